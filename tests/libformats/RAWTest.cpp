// The RAW reader's full load of a DNG built here: the picture and, read by LibRaw beside
// it, the file's preview as the EXIF thumbnail.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libformats/LibFormatsTestUtil.h"
#include "support/FileFixtures.h"

using namespace lib_test;

namespace {

constexpr int kPreviewW = 16, kPreviewH = 12;
TRGB PreviewPixel(int x, int y) { return {uint8_t(x * y), uint8_t(y * 20), uint8_t(x * 16)}; }

// IFD0: the 16-bit RGGB mosaic with the DNG tags; its SubIFD: an 8-bit RGB preview,
// uncompressed, which only LibRaw reads (the EXIF reader walks IFD0 and IFD1 alone).
std::vector<uint8_t> DngWithPreview(int W, int H, const std::string& Make = "Test",
                                    const std::string& Model = "Test Model") {
  const uint32_t n0 = 17, n1 = 10;
  const uint32_t ifd0 = 8, ifd1 = ifd0 + 2 + n0 * 12 + 4, extraAt = ifd1 + 2 + n1 * 12 + 4;
  std::vector<uint8_t> extra;
  auto external = [&](const std::vector<uint8_t>& v) {
    const uint32_t at = extraAt + uint32_t(extra.size());
    extra.insert(extra.end(), v.begin(), v.end());
    if (extra.size() & 1) extra.push_back(0);
    return at;
  };
  auto text = [](const std::string& t) {
    std::vector<uint8_t> v(t.begin(), t.end());
    v.push_back(0);
    return v;
  };
  const uint32_t make = external(text(Make));
  const uint32_t model = external(text(Model));
  std::vector<uint8_t> m;  // ColorMatrix1: identity, as SRATIONALs
  for (int i = 0; i < 9; i++) {
    fixtures::Put32LE(m, i % 4 == 0 ? 1 : 0);
    fixtures::Put32LE(m, 1);
  }
  const uint32_t matrix = external(m);
  const uint32_t bps = external({8, 0, 8, 0, 8, 0});
  std::vector<uint8_t> preview;
  for (int y = 0; y < kPreviewH; y++)
    for (int x = 0; x < kPreviewW; x++) {
      const TRGB p = PreviewPixel(x, y);
      preview.insert(preview.end(), {p.r, p.g, p.b});
    }
  const uint32_t previewAt = extraAt + uint32_t(extra.size());
  const uint32_t rawAt = previewAt + uint32_t(preview.size());
  const uint32_t rawBytes = uint32_t(W * H * 2);
  fixtures::TTiffWriter f(ifd0);
  f.Ifd(ifd0,
        {{254, 4, 1, 0},
         {256, 4, 1, uint32_t(W)},
         {257, 4, 1, uint32_t(H)},
         {258, 3, 1, 16},
         {259, 3, 1, 1},
         {262, 3, 1, 32803},
         {271, 2, uint32_t(Make.size() + 1), make},
         {272, 2, uint32_t(Model.size() + 1), model},
         {273, 4, 1, rawAt},
         {277, 3, 1, 1},
         {278, 4, 1, uint32_t(H)},
         {279, 4, 1, rawBytes},
         {330, 4, 1, ifd1},
         {33421, 3, 2, 2 | (2u << 16)},
         {33422, 1, 4, 0x02010100},
         {50706, 1, 4, 0x00000401},
         {50721, 10, 9, matrix}},
        0);
  f.Ifd(ifd1,
        {{254, 4, 1, 1},
         {256, 4, 1, kPreviewW},
         {257, 4, 1, kPreviewH},
         {258, 3, 3, bps},
         {259, 3, 1, 1},
         {262, 3, 1, 2},
         {273, 4, 1, previewAt},
         {277, 3, 1, 3},
         {278, 4, 1, kPreviewH},
         {279, 4, 1, uint32_t(preview.size())}},
        0);
  f.At(extraAt, extra);
  f.At(previewAt, preview);
  std::vector<uint8_t> mosaic;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) fixtures::Put16LE(mosaic, uint32_t((x * 37 + y * 11) % 4096));
  f.At(rawAt, mosaic);
  return f.Data();
}

}  // namespace

// The preview of a full load is read while the picture is processed, not after: a file let
// go of too early, or a preview object that never opened, leaves the thumbnail empty.
TEST(RAWReader, FullLoadKeepsThePreviewAsTheExifThumbnail) {
  const std::vector<uint8_t> dng = DngWithPreview(64, 48);
  auto l = LoadBytes(dng, ioRAW);
  ASSERT_TRUE(l->Ok) << l->Error();
  EXPECT_EQ(l->Bmp().PixelFormat(), ie48RGB);
  EXPECT_EQ(l->Bmp().Width(), 64);
  EXPECT_EQ(l->Bmp().Height(), 48);
  EXPECT_EQ(l->Params().EXIF_Make, "Test");
  ASSERT_TRUE(l->Params().EXIF_Bitmap);
  TIEBitmap& t = *l->Params().EXIF_Bitmap;
  ASSERT_EQ(t.Width(), kPreviewW);
  ASSERT_EQ(t.Height(), kPreviewH);
  ASSERT_EQ(t.PixelFormat(), ie24RGB);
  int wrong = 0;
  for (int y = 0; y < kPreviewH; y++)
    for (int x = 0; x < kPreviewW; x++) wrong += !(t.Pixels_ie24RGB(x, y) == PreviewPixel(x, y));
  EXPECT_EQ(wrong, 0);
}

// LibRaw 0.20 appends a sensor suffix to a Hasselblad model with strcat into 64 bytes: a
// model that runs on (a fuzzed file's ran for 63 bytes) aborted the process. Such a file
// is refused before LibRaw; a real Hasselblad name still opens.
TEST(RAWHostile, HasselbladNamesLongerThanRealOnesAreRefusedBeforeLibRaw) {
  {
    auto l = LoadBytes(DngWithPreview(64, 48, "Hasselblad", "Hasselblad H6D-100c"), ioRAW);
    EXPECT_TRUE(l->Ok) << l->Error();
  }
  auto l = LoadBytes(DngWithPreview(64, 48, "Hasselblad", std::string(62, 'X')), ioRAW);
  EXPECT_FALSE(l->Ok);
  EXPECT_EQ(l->Error().rfind("RAW: a camera name of the Hasselblad file runs past 40", 0), 0u)
      << l->Error();
}

// Leaves the heap's free blocks of up to half a megabyte full of a pattern: freeing a large
// block first raises the allocator's threshold for fresh pages, so later allocations of that
// size reuse these blocks.
void DirtyTheHeap() {
  std::free(std::malloc(size_t(8) << 20));
  std::vector<void*> blocks;
  for (int i = 0; i < 16; ++i) {
    blocks.push_back(std::malloc(size_t(512) << 10));
    if (blocks.back()) std::memset(blocks.back(), 0xA5, size_t(512) << 10);
  }
  for (void* b : blocks) std::free(b);
}

// LibRaw's decoders read their own bit buffers and leave parts of their working buffers
// unwritten on short files: a short Panasonic file gave other pixels, or failed, and a short
// DNG gave other pixels, after other files had been loaded.
TEST(RAWReader, ShortFilesGiveTheSamePixelsWhateverTheHeapHeld) {
  for (const char* name : {"Panasonic.rw2", "DNG.dng"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(THUMBCHAIN_CORPUS_DIR) + "/formats/exiftool/" + name;
    if (!std::ifstream(path)) GTEST_SKIP() << "no corpus";
    auto first = LoadFile(path);
    ASSERT_TRUE(first->Ok) << first->Error();
    const std::vector<uint8_t> expected = ToRGBA(first->Bmp());
    first.reset();
    DirtyTheHeap();
    auto again = LoadFile(path);
    ASSERT_TRUE(again->Ok) << again->Error();
    EXPECT_TRUE(ToRGBA(again->Bmp()) == expected);
  }
}
