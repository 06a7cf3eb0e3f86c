// Run-length BMPs whose runs, deltas and absolute runs try to leave the image. Every
// write stays inside it; the expected pixels are worked out by hand from the codes.

#include <gtest/gtest.h>

#include "hostile/HostileFixtures.h"
#include "imaging/buffer/TIEBitmap.h"

using namespace hostile;

namespace {

// Palette of the cases: 0 black, 1 red, 2 green, 3 blue.
const std::vector<uint32_t> kPalette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
constexpr char K = 'k', R = 'r', G = 'g', B = 'b';

struct TRleCase {
  const char* Name;
  uint32_t Compression;  // 1 RLE8, 2 RLE4
  int Width, Height;
  Bytes Data;
  std::vector<std::string> Rows;  // top row first, one letter a pixel
};

TRGB Colour(char c) {
  switch (c) {
    case R:
      return TRGB{0, 0, 255};
    case G:
      return TRGB{0, 255, 0};
    case B:
      return TRGB{255, 0, 0};
    default:
      return TRGB{0, 0, 0};
  }
}

const TRleCase kCases[] = {
    // A run of 6 in a 4-wide row: the 8-bit decoder keeps writing at the last column.
    {"rle8_run_past_right_edge", 1, 4, 2, {6, 1, 0, 0, 2, 2, 0, 1}, {"ggkk", "rrrr"}},
    // The 4-bit decoder drops the pixels past the edge (run 7 of alternating 2 and 3).
    {"rle4_run_past_right_edge", 2, 4, 2, {7, 0x23, 0, 0, 2, 0x11, 0, 1}, {"rrkk", "gbgb"}},
    // A delta 200 rows down leaves the image: decoding ends, later codes are not drawn.
    {"rle8_delta_below_last_row", 1, 3, 3, {3, 1, 0, 2, 0, 200, 3, 2, 0, 1}, {"kkk", "kkk", "rrr"}},
    // A delta 255 columns right stops at the edge; the next pixel lands in the last column.
    {"rle8_delta_past_right_edge", 1, 3, 2, {1, 1, 0, 2, 255, 0, 1, 3, 0, 1}, {"kkk", "rkb"}},
    // An absolute run of 200 with 3 bytes left decodes those 3 and ends.
    {"rle8_absolute_run_past_end_of_data", 1, 4, 1, {0, 200, 1, 2, 3}, {"rgbk"}},
    // More end-of-line codes than rows: the extra ones change nothing.
    {"rle8_rows_past_top", 1, 2, 2, {2, 1, 0, 0, 2, 2, 0, 0, 0, 0, 2, 3, 0, 0, 0, 1}, {"gg", "rr"}},
    // Index 9 of a 4-entry table is black, not a read past the table.
    {"rle8_index_past_palette", 1, 3, 1, {1, 9, 2, 1, 0, 1}, {"krr"}},
};

}  // namespace

TEST(BmpRle, RunsAndDeltasStayInsideTheImage) {
  for (const TRleCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TPictureIO io;
    const Bytes file =
        BmpFile(c.Width, c.Height, c.Compression == 1 ? 8 : 4, c.Compression, kPalette, c.Data);
    const TLoadResult r = LoadStream(TFormat::Bmp, file, &io);
    ASSERT_TRUE(r.Ok) << r.Message;
    TIEBitmap& bmp = *io.IEBitmap();
    ASSERT_EQ(bmp.Width(), c.Width);
    ASSERT_EQ(bmp.Height(), c.Height);
    ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
    for (int y = 0; y < c.Height; y++) {
      const TRGB* row = static_cast<const TRGB*>(bmp.Scanline(y));
      for (int x = 0; x < c.Width; x++) {
        SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
        const TRGB want = Colour(c.Rows[size_t(y)][size_t(x)]);
        EXPECT_EQ(row[x].r, want.r);
        EXPECT_EQ(row[x].g, want.g);
        EXPECT_EQ(row[x].b, want.b);
      }
    }
  }
}

// The run-length buffer was sized from the header's image size field (up to 4 GB); the
// data actually present is what counts.
TEST(BmpRle, HeaderImageSizeDoesNotSizeTheBuffer) {
  const Bytes file = BmpFile(2, 1, 8, 1, kPalette, {2, 1, 0, 1}, 0xFFFFFFF0u);
  TPictureIO io;
  const TLoadResult r = LoadStream(TFormat::Bmp, file, &io);
  ASSERT_TRUE(r.Ok) << r.Message;
  const TRGB* row = static_cast<const TRGB*>(io.IEBitmap()->Scanline(0));
  EXPECT_EQ(row[0].r, 255);
  EXPECT_EQ(row[1].r, 255);
}
