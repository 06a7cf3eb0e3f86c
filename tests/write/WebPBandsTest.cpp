// The lossy WebP writer converts pictures with alpha (and every picture that is not 24-bit
// RGB rows in one block) to libwebp's planes a band of rows at a time; the file must be the
// one libwebp makes when it converts the whole ARGB picture itself.

#include <webp/encode.h>

#include <cstdint>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "imaging/proc/TPictureProc.h"
#include "write/WriteTestUtil.h"

namespace {

// libwebp's own road: the whole picture as ARGB, converted and encoded by WebPEncode.
std::vector<uint8_t> LibwebpWhole(const std::vector<uint32_t>& Argb, int W, int H, int Quality) {
  WebPConfig config;
  EXPECT_TRUE(WebPConfigInit(&config));
  config.quality = float(Quality);
  WebPPicture pic;
  EXPECT_TRUE(WebPPictureInit(&pic));
  pic.width = W;
  pic.height = H;
  pic.use_argb = 1;
  EXPECT_TRUE(WebPPictureAlloc(&pic));
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      pic.argb[size_t(y) * size_t(pic.argb_stride) + size_t(x)] = Argb[size_t(y) * W + x];
  WebPMemoryWriter out;
  WebPMemoryWriterInit(&out);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &out;
  EXPECT_TRUE(WebPEncode(&config, &pic));
  std::vector<uint8_t> bytes(out.mem, out.mem + out.size);
  WebPMemoryWriterClear(&out);
  WebPPictureFree(&pic);
  return bytes;
}

std::vector<uint8_t> Ours(TIEBitmap& Bitmap, int Quality) {
  TIEMemoryStream s;
  TIOParams params;
  params.WebP_Quality = Quality;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  WriteWebPStream(s, Bitmap, params, progress);
  EXPECT_FALSE(aborting) << params.LastErrorMessage;
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

}  // namespace

TEST(WebPWriter, LossyPicturesConvertedInBandsAreLibwebpsWholeConversion) {
  struct TCase {
    const char* Name;
    int W, H;
    bool Gray, Alpha;
  };
  // Heights that end on a full band, on an odd row and within the first band; alpha that is
  // opaque in whole bands (no alpha plane of their own), transparent in others.
  const TCase cases[] = {
      {"rgb alpha 150 x 131", 150, 131, false, true},
      {"rgb alpha 33 x 128", 33, 128, false, true},
      {"gray 97 x 67", 97, 67, true, false},
      {"gray alpha 5 x 3", 5, 3, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(c.W, c.H, c.Gray ? ie8g : ie24RGB));
    TIEBitmap* alpha = c.Alpha ? b.AlphaChannel() : nullptr;
    std::vector<uint32_t> argb(size_t(c.W) * c.H);
    for (int y = 0; y < c.H; y++)
      for (int x = 0; x < c.W; x++) {
        const uint32_t r = uint32_t(x * 7 + y) & 255, g = uint32_t(y * 5 + x * x) & 255,
                       bl = uint32_t((x ^ y) * 3) & 255;
        const uint32_t a = !c.Alpha || y < 64 || (y >= 100 && y < 110) ? 255
                           : x < c.W / 3                               ? 0
                                                                       : uint32_t(x * 3 + y) & 255;
        uint32_t& p = argb[size_t(y) * c.W + x];
        if (c.Gray) {
          static_cast<uint8_t*>(b.Scanline(y))[x] = uint8_t(g);
          p = a << 24 | g << 16 | g << 8 | g;
        } else {
          static_cast<TRGB*>(b.Scanline(y))[x] = {uint8_t(bl), uint8_t(g), uint8_t(r)};
          p = a << 24 | r << 16 | g << 8 | bl;
        }
        if (alpha) static_cast<uint8_t*>(alpha->Scanline(y))[x] = uint8_t(a);
      }
    if (alpha) alpha->SetFull(false);
    for (int quality : {75, 30}) {
      SCOPED_TRACE(quality);
      EXPECT_EQ(Ours(b, quality), LibwebpWhole(argb, c.W, c.H, quality));
    }
  }
}
