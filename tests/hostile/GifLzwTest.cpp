// GIF image data with codes past the table, a full table, odd code sizes, indices past the
// colour table, too many pixels and frames outside the screen. Expected pixels are worked
// out by hand from the codes.

#include <gtest/gtest.h>

#include "hostile/HostileFixtures.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"

using namespace hostile;

namespace {

// Global table of 4 entries (size field 1): black, red, green, blue.
const std::vector<uint32_t> kTable = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};

char Letter(const TRGB& p) {
  if (p.r == 0 && p.g == 0 && p.b == 0) return 'k';
  if (p.r == 255 && p.g == 0 && p.b == 0) return 'r';
  if (p.r == 0 && p.g == 255 && p.b == 0) return 'g';
  if (p.r == 0 && p.g == 0 && p.b == 255) return 'b';
  return '?';
}

std::vector<std::string> Rows(TIEBitmap& bmp) {
  std::vector<std::string> rows;
  for (int y = 0; y < bmp.Height(); y++) {
    const TRGB* p = static_cast<const TRGB*>(bmp.Scanline(y));
    std::string s;
    for (int x = 0; x < bmp.Width(); x++) s += Letter(p[x]);
    rows.push_back(s);
  }
  return rows;
}

Bytes OneFrame(uint16_t W, uint16_t H, int MinCodeSize, const Bytes& Lzw, bool Interlaced = false,
               int SizeField = 1) {
  Bytes f = GifHeader(W, H, kTable, SizeField);
  Append(f, GifImage(0, 0, W, H, MinCodeSize, Lzw, Interlaced));
  f.push_back(0x3B);
  return f;
}

// Codes of width 3 (minimum code size 2: clear 4, end 5, first free code 6).
Bytes Codes3(std::initializer_list<uint32_t> Codes) {
  TGifCodeWriter w;
  for (uint32_t c : Codes) w.Code(c, 3);
  return w.Finish();
}

struct TLzwCase {
  const char* Name;
  Bytes File;
  bool Ok;
  std::vector<std::string> Rows;  // checked when Ok
};

std::vector<TLzwCase> Cases() {
  std::vector<TLzwCase> v;
  // After clear and one literal the next free code is 6: code 7 lies past the table.
  v.push_back({"code_past_next_free", OneFrame(3, 1, 2, Codes3({4, 1, 7, 2, 5})), false, {}});
  // Code 6 right after clear: nothing is in the table yet; taken as the literal 0.
  v.push_back({"first_code_past_table_reads_as_zero",
               OneFrame(2, 1, 2, Codes3({4, 6, 1, 5})),
               true,
               {"kr"}});
  // Code 6 equal to the next free code: the previous string plus its own first index.
  v.push_back({"code_equal_to_next_free", OneFrame(3, 1, 2, Codes3({4, 1, 6, 5})), true, {"rrr"}});
  // Minimum code sizes outside 2 to 9 decode nothing.
  v.push_back({"min_code_size_1", OneFrame(2, 1, 1, Codes3({2, 1, 0, 3})), false, {}});
  v.push_back({"min_code_size_12", OneFrame(2, 1, 12, Bytes{0, 0x10, 0x01, 0x10}), false, {}});
  // Code size 3 allows indices up to 7; the table has 4 entries: 5, 6 and 7 are black.
  {
    TGifCodeWriter w;
    for (uint32_t c : {8u, 1u, 5u, 6u, 7u, 2u, 9u}) w.Code(c, 4);
    v.push_back({"index_past_colour_table", OneFrame(5, 1, 3, w.Finish()), true, {"rkkkg"}});
  }
  // 10 pixels for a 3 x 2 image: the excess is dropped, also when interlaced (rows 0, 1).
  v.push_back({"excess_pixels",
               OneFrame(3, 2, 2, GifLzwLiterals({1, 1, 1, 2, 2, 2, 3, 3, 3, 3}, 2)),
               true,
               {"rrr", "ggg"}});
  v.push_back({"excess_pixels_interlaced",
               OneFrame(3, 2, 2, GifLzwLiterals({1, 1, 1, 2, 2, 2, 3, 3, 3, 3}, 2), true),
               true,
               {"rrr", "ggg"}});
  // No end code and no clear code: the table fills up at 4096 entries and the codes go on
  // at 12 bits. Every code is the literal 1, so every pixel is red.
  {
    TGifCodeWriter w;
    int width = 3;
    uint32_t next = 6;
    w.Code(4, width);
    const int codes = 4200;
    for (int i = 0; i < codes; i++) {
      w.Code(1, width);
      if (i == 0) continue;  // the first code after a clear adds nothing
      if (next < 4096) next++;
      if (next == (1u << width) && width < 12) width++;
    }
    v.push_back({"table_full_without_clear", OneFrame(70, 60, 2, w.Finish()), true,
                 std::vector<std::string>(60, std::string(70, 'r'))});
  }
  return v;
}

}  // namespace

TEST(GifLzw, CorruptCodesAndIndicesStayInBounds) {
  for (const TLzwCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    TPictureIO io;
    const TLoadResult r = LoadStream(TFormat::Gif, c.File, &io);
    EXPECT_EQ(r.Ok, c.Ok);
    if (c.Ok && r.Ok) {
      ASSERT_EQ(io.IEBitmap()->PixelFormat(), ie24RGB);
      EXPECT_EQ(Rows(*io.IEBitmap()), c.Rows);
    }
  }
}

// A frame placed partly outside the logical screen is clipped when composed: frame 1 of
// 3 x 3 at (2, 2) on a 3 x 3 screen over a red frame 0 shows in the corner pixel only.
TEST(GifLzw, FrameOutsideTheScreenIsClipped) {
  Bytes f = GifHeader(3, 3, kTable, 1);
  Append(f, GifGraphicControl(1, false, 0));
  Append(f, GifImage(0, 0, 3, 3, 2, GifLzwLiterals(Bytes(9, 1), 2)));
  Append(f, GifGraphicControl(1, false, 0));
  Append(f, GifImage(2, 2, 3, 3, 2, GifLzwLiterals(Bytes(9, 3), 2)));
  f.push_back(0x3B);
  TPictureIO io;
  io.Params().GIF_ImageIndex = 1;
  io.Params().ImageIndex = 1;
  const TLoadResult r = LoadStream(TFormat::Gif, f, &io);
  ASSERT_TRUE(r.Ok) << r.Message;
  const std::vector<std::string> rows = Rows(*io.IEBitmap());
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0].substr(0, 3), "rrr");
  EXPECT_EQ(rows[1].substr(0, 3), "rrr");
  EXPECT_EQ(rows[2].substr(0, 3), "rrb");
}

// A comment extension of 400 000 one-byte sub-blocks: every sub-block is a comment, and
// the comments kept (bytes and strings) stay within the metadata setting; the image loads.
TEST(GifLzw, CommentsStayWithinTheMetadataSetting) {
  TLimitsGuard guard;
  const int64_t limit = int64_t(1) << 20;
  IEGlobalSettings().MaxMetadataBytes = limit;
  Bytes f = GifHeader(3, 3, kTable, 1);
  f.insert(f.end(), {0x21, 0xFE});
  for (int i = 0; i < 400000; i++) f.insert(f.end(), {1, uint8_t('a' + i % 26)});
  f.push_back(0);
  Append(f, GifImage(0, 0, 3, 3, 2, GifLzwLiterals(Bytes(9, 1), 2)));
  f.push_back(0x3B);
  TPictureIO io;
  const TLoadResult r = LoadStream(TFormat::Gif, f, &io);
  ASSERT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(r.Width, 3);
  const std::vector<std::string>& c = io.Params().GIF_Comments;
  ASSERT_GT(c.size(), 1000u);
  EXPECT_LT(c.size(), 400000u);
  EXPECT_LE(int64_t(c.size()) * int64_t(1 + sizeof(std::string)), limit);
  EXPECT_EQ(c[0], "a");
  EXPECT_EQ(c[1], "b");
}

// A wide frame on a tiny screen, then a high one: composing frame 1 grows the canvas to the
// width of the first and the height of the second, and that size is what the
// largest-image setting checks (a fuzzed 181-byte file asked for 43268 x 12289 this way).
TEST(GifLzw, CanvasGrownByAWideAndAHighFrameStaysWithinTheSetting) {
  TLimitsGuard guard;
  IEGlobalSettings().MaxImagePixels = int64_t(1) << 20;
  Bytes f = GifHeader(2, 2, kTable, 1);
  Append(f, GifGraphicControl(1, false, 0));
  Append(f, GifImage(0, 0, 2000, 2, 2, GifLzwLiterals(Bytes(4000, 1), 2)));
  Append(f, GifGraphicControl(1, false, 0));
  Append(f, GifImage(0, 0, 1, 2000, 2, GifLzwLiterals(Bytes(2000, 2), 2)));
  f.push_back(0x3B);
  TPictureIO io;
  io.Params().GIF_ImageIndex = 1;
  io.Params().ImageIndex = 1;
  const TLoadResult r = LoadStream(TFormat::Gif, f, &io);
  EXPECT_FALSE(r.Ok);
  EXPECT_FALSE(r.Message.empty()) << "a refusal says why";
  EXPECT_LE(int64_t(io.IEBitmap()->Width()) * io.IEBitmap()->Height(), int64_t(1) << 20);
  // Frame 0 alone fits.
  TPictureIO first;
  EXPECT_TRUE(LoadStream(TFormat::Gif, f, &first).Ok);
}
