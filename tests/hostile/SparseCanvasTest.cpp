// Large canvases that small files declare. A run-length BMP whose own codes end the picture
// and a GIF whose frames' places reach across its screen are valid however little data
// they hold: the rest is background. Data that merely stops, or frames that only claim a
// screen, stay refused before the buffer is allocated. Canvases are just above the 16
// megapixels below which no data rule applies; the expected pixels follow from the codes.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>

#include "hostile/HostileFixtures.h"
#include "imaging/buffer/TIEBitmap.h"

using namespace hostile;

namespace {

// 4100 x 4100 is 16 810 000 pixels, above the 16 777 216 of the data rules' floor.
constexpr int kSide = 4100;

const TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{0, 0, 255}, kGreen{0, 255, 0},
    kBlue{255, 0, 0};
// Index 0 black (the BMP background) or white (the GIF background), 1 red, 2 green, 3 blue.
const std::vector<uint32_t> kBmpPalette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
const std::vector<uint32_t> kGifPalette = {0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF};

using TPixels = std::map<std::pair<int, int>, TRGB>;  // (x, y) -> colour

// Every pixel is Background except those listed; with Alpha, the listed ones are opaque
// and the rest transparent.
void ExpectCanvas(TIEBitmap& b, int Width, int Height, TRGB Background, const TPixels& Set,
                  bool Alpha) {
  ASSERT_EQ(b.Width(), Width);
  ASSERT_EQ(b.Height(), Height);
  ASSERT_EQ(b.PixelFormat(), ie24RGB);
  TIEBitmap* alpha = Alpha ? b.AlphaChannelOpt() : nullptr;
  if (Alpha) {
    ASSERT_NE(alpha, nullptr);
  }
  const std::vector<TRGB> plain(size_t(Width), Background);
  const std::vector<uint8_t> clear(size_t(Width), 0);
  for (int y = 0; y < Height; y++) {
    std::vector<TRGB> want = plain;
    std::vector<uint8_t> wantAlpha = clear;
    for (const auto& [at, c] : Set)
      if (at.second == y) {
        want[size_t(at.first)] = c;
        wantAlpha[size_t(at.first)] = 255;
      }
    const auto* row = static_cast<const TRGB*>(b.Scanline(y));
    if (std::memcmp(row, want.data(), want.size() * sizeof(TRGB)) != 0) {
      for (int x = 0; x < Width; x++)
        ASSERT_TRUE(row[x] == want[size_t(x)]) << "pixel " << x << "," << y;
    }
    if (alpha) {
      ASSERT_EQ(std::memcmp(alpha->Scanline(y), wantAlpha.data(), wantAlpha.size()), 0)
          << "alpha of row " << y;
    }
  }
}

// Deltas of (0, 255) climbing Rows rows.
Bytes Climb(int Rows) {
  Bytes d;
  for (int i = 0; i < Rows / 255; i++) Append(d, {0, 2, 0, 255});
  return d;
}

struct TRleCase {
  const char* Name;
  uint32_t Compression;  // 1 RLE8, 2 RLE4
  Bytes Data;
  TPixels Set;  // rows from the top: the file's first row is y = kSide - 1
};

std::vector<TRleCase> ValidRleCases() {
  const int bottom = kSide - 1;
  std::vector<TRleCase> c;
  // Three red, an end of line, two green, the end of bitmap.
  c.push_back({"rle8_end_of_bitmap_after_two_rows",
               1,
               {3, 1, 0, 0, 2, 2, 0, 1},
               {{{0, bottom}, kRed},
                {{1, bottom}, kRed},
                {{2, bottom}, kRed},
                {{0, bottom - 1}, kGreen},
                {{1, bottom - 1}, kGreen}}});
  // Four pixels of indices 1, 3, 1, 3, the end of bitmap.
  c.push_back(
      {"rle4_end_of_bitmap_after_one_run",
       2,
       {4, 0x13, 0, 1},
       {{{0, bottom}, kRed}, {{1, bottom}, kBlue}, {{2, bottom}, kRed}, {{3, bottom}, kBlue}}});
  {
    // One green, 16 deltas of 255 rows up and one of 19 rows and 5 columns: the top row,
    // column 6, where two blue end the data with no row left.
    Bytes d = {1, 2};
    Append(d, Climb(16 * 255));
    Append(d, {0, 2, 5, 19, 2, 3});
    c.push_back({"rle8_deltas_reach_the_top_row",
                 1,
                 d,
                 {{{0, bottom}, kGreen}, {{6, 0}, kBlue}, {{7, 0}, kBlue}}});
  }
  {
    // One red, 16 deltas up to row 19 from the top, one blue there, then a delta of 200
    // rows leaves the picture: the run after it is never drawn.
    Bytes d = {1, 1};
    Append(d, Climb(16 * 255));
    Append(d, {1, 3, 0, 2, 0, 200, 5, 2});
    c.push_back({"rle8_delta_past_the_last_row", 1, d, {{{0, bottom}, kRed}, {{1, 19}, kBlue}}});
  }
  return c;
}

TEST(SparseCanvas, RunLengthBmpWhoseCodesEndThePictureOpensWithTheBackground) {
  for (const TRleCase& c : ValidRleCases()) {
    SCOPED_TRACE(c.Name);
    TPictureIO io;
    const Bytes file =
        BmpFile(kSide, kSide, c.Compression == 1 ? 8 : 4, c.Compression, kBmpPalette, c.Data);
    const TLoadResult r = LoadStream(TFormat::Bmp, file, &io);
    ASSERT_TRUE(r.Ok) << r.Message;
    EXPECT_TRUE(r.Warnings.empty()) << r.Warnings.front();
    ExpectCanvas(*io.IEBitmap(), kSide, kSide, kBlack, c.Set, false);
  }
}

TEST(SparseCanvas, RunLengthBmpDataThatStopsShortIsRefusedAboveTheDensityRule) {
  // 31 rows of three red and an end of line, then the data stops: no code says what the
  // rows above hold.
  Bytes rows;
  for (int i = 0; i < 31; i++) Append(rows, {3, 1, 0, 0});
  {
    // 4100 x 4100 for 124 bytes: above 16 777 216 pixels and 4096 a byte.
    const TLoadResult r = LoadFile(BmpFile(kSide, kSide, 8, 1, kBmpPalette, rows), ".bmp");
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Width, 0) << "refused before the buffer was allocated";
    EXPECT_NE(r.Message.find("4100 x 4100 pixels declared for 124 bytes of run-length data"),
              std::string::npos)
        << r.Message;
    EXPECT_NE(r.Message.find("thumbchain-hostile-"), std::string::npos) << r.Message;
  }
  {
    // Just inside: 4096 x 4096 is the floor, and 4096 rows need 62 bytes at most 64 rows
    // a byte. It loads with its warning, the rows above the data blank: after 31 ends of
    // line the cursor is on row 32 from the bottom, with 4064 rows above it.
    TPictureIO io;
    const TLoadResult r =
        LoadStream(TFormat::Bmp, BmpFile(4096, 4096, 8, 1, kBmpPalette, rows), &io);
    ASSERT_TRUE(r.Ok) << r.Message;
    ASSERT_EQ(r.Warnings.size(), 1u);
    EXPECT_NE(r.Warnings[0].find("ends 4064 rows before the last one"), std::string::npos)
        << r.Warnings[0];
    TPixels set;
    for (int y = 4096 - 31; y < 4096; y++)
      for (int x = 0; x < 3; x++) set[{x, y}] = kRed;
    ExpectCanvas(*io.IEBitmap(), 4096, 4096, kBlack, set, false);
  }
}

// Frames of 2 x 1 pixels (index 1 then 2 at each place) on a kSide x kSide screen.
Bytes GifFramesAt(const std::vector<std::pair<int, int>>& Places) {
  Bytes f = GifHeader(kSide, kSide, kGifPalette, 1);
  for (const auto& [x, y] : Places) {
    Append(f, GifGraphicControl(1, false, 0));
    Append(f, GifImage(uint16_t(x), uint16_t(y), 2, 1, 2, GifLzwLiterals({1, 2}, 2)));
  }
  f.push_back(0x3B);
  return f;
}

TEST(SparseCanvas, GifWhoseFramesReachAcrossTheScreenOpensWithTheBackground) {
  // One frame at the top left, one at the bottom right corner: the screen is theirs.
  const Bytes corners = GifFramesAt({{0, 0}, {kSide - 2, kSide - 1}});
  const TPixels first = {{{0, 0}, kRed}, {{1, 0}, kGreen}};
  TPixels both = first;
  both[{kSide - 2, kSide - 1}] = kRed;
  both[{kSide - 1, kSide - 1}] = kGreen;
  for (int frame : {0, 1}) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    TPictureIO io;
    io.Params().GIF_ImageIndex = frame;
    const TLoadResult r = LoadStream(TFormat::Gif, corners, &io);
    ASSERT_TRUE(r.Ok) << r.Message;
    ExpectCanvas(*io.IEBitmap(), kSide, kSide, kWhite, frame == 0 ? first : both, true);
  }
  {
    // Just inside: the frames reach 2050 x 2050, a quarter of the screen.
    TPictureIO io;
    io.Params().GIF_ImageIndex = 1;
    const TLoadResult r = LoadStream(TFormat::Gif, GifFramesAt({{0, 0}, {2048, 2049}}), &io);
    ASSERT_TRUE(r.Ok) << r.Message;
    ExpectCanvas(*io.IEBitmap(), kSide, kSide, kWhite,
                 {{{0, 0}, kRed}, {{1, 0}, kGreen}, {{2048, 2049}, kRed}, {{2049, 2049}, kGreen}},
                 true);
  }
}

TEST(SparseCanvas, GifScreenThatFramesDoNotReachIsRefused) {
  struct TCase {
    const char* Name;
    Bytes File;
  };
  Bytes farFrame = GifHeader(kSide, kSide, kGifPalette, 1);
  Append(farFrame, GifImage(0, 0, 2, 1, 2, GifLzwLiterals({1, 2}, 2)));
  // A 100 x 100 frame at the bottom right whose two literals cannot fill it.
  Append(farFrame, GifImage(kSide - 100, kSide - 100, 100, 100, 2, GifLzwLiterals({1, 2}, 2)));
  farFrame.push_back(0x3B);
  const TCase cases[] = {
      // Just outside: 2050 x 2049 reached, a little less than a quarter of the screen.
      {"frames_reach_just_under_a_quarter", GifFramesAt({{0, 0}, {2048, 2048}})},
      {"far_frame_its_data_cannot_fill", farFrame},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TLoadResult r = LoadFile(c.File, ".gif");
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(int64_t(r.Width) * r.Height < int64_t(kSide) * kSide / 16, true)
        << "refused before the canvas was allocated";
    EXPECT_NE(r.Message.find("logical screen of 4100 x 4100 pixels"), std::string::npos)
        << r.Message;
    EXPECT_NE(r.Message.find("thumbchain-hostile-"), std::string::npos) << r.Message;
  }
}

}  // namespace
