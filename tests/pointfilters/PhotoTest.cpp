// Camera photographs and an odd-width test image: the thumbnail size, and the 32-bit
// formats giving the same colours as ie24RGB on real pixels.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PointFilterTestUtil.h"
#include "imaging/io/TPictureIO.h"

using namespace pft;

namespace {

struct TPhoto {
  const char* path;
  int W, H;
  int thumbW, thumbH;  // (W div 8) x ((W div 8) * H div W)
};

const TPhoto kPhotos[] = {
    {"jpeg/libjpeg-turbo/testorig.jpg", 227, 149, 28, 18},  // 28*149 div 227 = 18.4
    {"jpeg/exif-orientation-examples/Portrait_1.jpg", 1200, 1800, 150, 225},
    {"jpeg/exif-py/hdr/canon_hdr_NO.jpg", 2048, 1536, 256, 192},
    {"jpeg/exif-py/mobile/HMD_Nokia_8.3_5G.jpg", 4608, 1976, 576, 247},  // 576*1976 div 4608 = 247
};

/// Loads a corpus file into Bitmap; skips the test when the corpus is missing.
bool LoadPhoto(const TPhoto& Photo, TIEBitmap& Bitmap) {
  const std::string path = std::string(THUMBCHAIN_CORPUS_DIR) + "/" + Photo.path;
  if (!std::filesystem::exists(path)) return false;
  TPictureIO io(&Bitmap);
  EXPECT_TRUE(io.LoadFromFile(path)) << path;
  return true;
}

TEST(Photos, ThumbnailRequestGivesAnEighthOfTheWidth) {
  for (const auto& p : kPhotos) {
    SCOPED_TRACE(p.path);
    TIEBitmap bmp;
    if (!LoadPhoto(p, bmp)) GTEST_SKIP() << "corpus not found at " << THUMBCHAIN_CORPUS_DIR;
    ASSERT_EQ(bmp.Width(), p.W);
    ASSERT_EQ(bmp.Height(), p.H);
    TIEBitmap original(bmp);
    TPictureProc proc(true);
    proc.SetAttachedIEBitmap(&bmp);
    proc.Resample(bmp.Width() / 8, -1, rfNone, false);
    ASSERT_EQ(bmp.Width(), p.thumbW);
    ASSERT_EQ(bmp.Height(), p.thumbH);
    EXPECT_EQ(proc.UndoCount(), 1);
    // Corner pixels come from the source's first pixel and from trunc(i * W / w) on the far
    // side, never past the last column or row.
    EXPECT_EQ(bmp.Pixels(0, 0), original.Pixels(0, 0));
    const int lastX = int(int64_t(p.thumbW - 1) * p.W / p.thumbW);
    const int lastY = int(int64_t(p.thumbH - 1) * p.H / p.thumbH);
    EXPECT_EQ(bmp.Pixels(p.thumbW - 1, p.thumbH - 1), original.Pixels(lastX, lastY));
  }
}

TEST(Photos, ThirtyTwoBitMatchesTwentyFourBitOnRealPixels) {
  const TPhoto& p = kPhotos[0];  // odd width: rows are padded
  TIEBitmap loaded;
  if (!LoadPhoto(p, loaded)) GTEST_SKIP() << "corpus not found at " << THUMBCHAIN_CORPUS_DIR;
  ASSERT_EQ(loaded.PixelFormat(), ie24RGB);
  auto bmp32 = To32(loaded);
  TPictureProc::CreateFromBitmap(&loaded)->GammaCorrect(2.0);
  TPictureProc::CreateFromBitmap(bmp32.get())->GammaCorrect(2.0);
  TPictureProc::CreateFromBitmap(&loaded)->IntensityRGBAll(20, 20, 20);
  TPictureProc::CreateFromBitmap(bmp32.get())->IntensityRGBAll(20, 20, 20);
  ASSERT_EQ(bmp32->PixelFormat(), ie32RGB);
  for (int y = 0; y < p.H; ++y)
    for (int x = 0; x < p.W; ++x) {
      const TRGBA q = bmp32->Pixels_ie32RGB(x, y);
      ASSERT_EQ(loaded.Pixels_ie24RGB(x, y), (TRGB{q.b, q.g, q.r})) << x << "," << y;
      ASSERT_EQ(q.a, uint8_t(x * 7 + y * 13)) << x << "," << y;
    }
}

}  // namespace
