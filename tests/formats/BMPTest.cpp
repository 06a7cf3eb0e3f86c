// BMP reader: fixtures written byte by byte, hostile headers, and the bmpsuite and
// image-rs files compared with Pillow.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "FormatsTestUtil.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/formats/BMP.h"

using namespace fmt_test;

namespace {

struct TBmpLayout {
  uint32_t HeaderSize = 40;
  int32_t Width = 1, Height = 1;
  int Bits = 24;
  uint32_t Compression = 0;
  std::vector<TRGB> Palette;
  uint32_t ColorsUsed = 0;
  int32_t PelsPerMeter = 2835;
  std::vector<uint32_t> HeaderMasks;  // in the 56/108/124-byte headers
  std::vector<uint32_t> MasksAfter;   // after a 40-byte header
  std::vector<uint8_t> Pixels;
  uint32_t ImageSize = 0;
};

std::vector<uint8_t> MakeBmp(const TBmpLayout& s) {
  const int entry = s.HeaderSize == 12 ? 3 : 4;
  const uint32_t offset =
      14 + s.HeaderSize + uint32_t(s.MasksAfter.size()) * 4 + uint32_t(s.Palette.size()) * entry;
  TBytes b;
  b.str("BM").u32(offset + uint32_t(s.Pixels.size())).u32(0).u32(offset);
  if (s.HeaderSize == 12) {
    b.u32(12).u16(uint16_t(s.Width)).u16(uint16_t(s.Height)).u16(1).u16(uint16_t(s.Bits));
  } else {
    TBytes h;
    h.u32(s.HeaderSize).u32(uint32_t(s.Width)).u32(uint32_t(s.Height)).u16(1).u16(uint16_t(s.Bits));
    h.u32(s.Compression)
        .u32(s.ImageSize)
        .u32(uint32_t(s.PelsPerMeter))
        .u32(uint32_t(s.PelsPerMeter));
    h.u32(s.ColorsUsed).u32(0);
    for (uint32_t m : s.HeaderMasks) h.u32(m);
    h.v.resize(s.HeaderSize, 0);  // a short header keeps only its first bytes
    b.bytes(h.v);
  }
  for (uint32_t m : s.MasksAfter) b.u32(m);
  for (const TRGB& c : s.Palette) {
    b.u8(c.b).u8(c.g).u8(c.r);
    if (entry == 4) b.u8(0);
  }
  b.bytes(s.Pixels);
  return b.v;
}

constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{0, 0, 255}, kBlue{255, 0, 0},
    kGreen{0, 255, 0};

TEST(BMPReader, Rgb24BottomUpAndTopDown) {
  // 3 x 2, rows of 9 pixel bytes + 3 padding. File row 0: red, green, blue; file row 1:
  // white, black, (10, 20, 30).
  std::vector<uint8_t> px = {0,   0,   255, 0, 255, 0, 255, 0,  0,  0, 0, 0,
                             255, 255, 255, 0, 0,   0, 30,  20, 10, 0, 0, 0};
  for (int sign : {1, -1}) {
    SCOPED_TRACE(sign);
    TBmpLayout s;
    s.Width = 3;
    s.Height = 2 * sign;
    s.Pixels = px;
    TLoaded l;
    ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
    ASSERT_EQ(l.Bmp().PixelFormat(), ie24RGB);
    ASSERT_EQ(l.Bmp().Width(), 3);
    ASSERT_EQ(l.Bmp().Height(), 2);
    const int first = sign > 0 ? 1 : 0;  // the buffer row of the first file row
    EXPECT_EQ(Px(l.Bmp(), 0, first), kRed);
    EXPECT_EQ(Px(l.Bmp(), 1, first), kGreen);
    EXPECT_EQ(Px(l.Bmp(), 2, first), kBlue);
    EXPECT_EQ(Px(l.Bmp(), 0, 1 - first), kWhite);
    EXPECT_EQ(Px(l.Bmp(), 2, 1 - first), (TRGB{30, 20, 10}));
    EXPECT_EQ(l.Params().Width(), 3);
    EXPECT_EQ(l.Params().Height(), 2);
    EXPECT_EQ(l.Params().OriginalHeight, 2);
    EXPECT_EQ(l.Params().FileType, ioBMP);
    EXPECT_EQ(l.Params().BitsPerSample, 8);
    EXPECT_EQ(l.Params().SamplesPerPixel, 3);
    EXPECT_EQ(l.Params().BMP_Version, ioBMP_BM3);
    // 2835 pixels per metre: 72 dots per inch.
    EXPECT_EQ(l.Params().DpiX(), 72);
    EXPECT_EQ(l.Params().DpiY(), 72);
  }
}

TEST(BMPReader, OneBitColourTables) {
  // 2 x 1, pixels 0 then 1 (bits 01xxxxxx).
  struct TCase {
    const char* name;
    std::vector<TRGB> table;
    uint32_t colorsUsed;
    bool native;
    TIEPixelFormat format;
    TRGB pixel0, pixel1;
  };
  const TCase cases[] = {
      {"white,black inverts", {kWhite, kBlack}, 0, false, ie1g, kWhite, kBlack},
      {"black,white as is", {kBlack, kWhite}, 0, false, ie1g, kBlack, kWhite},
      {"red,blue to colour", {kRed, kBlue}, 0, false, ie24RGB, kRed, kBlue},
      {"red,blue native stays 1 bit", {kRed, kBlue}, 0, true, ie1g, kBlack, kWhite},
      // A one-entry table is used, not ignored: index 1 lies past it and is black.
      {"one entry red", {kRed}, 1, false, ie24RGB, kRed, kBlack},
      {"one entry white", {kWhite}, 1, false, ie1g, kWhite, kBlack},
      // More than two entries: mapped through the table as well.
      {"three entries", {kGreen, kRed, kBlue}, 3, false, ie24RGB, kGreen, kRed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TBmpLayout s;
    s.Width = 2;
    s.Bits = 1;
    s.Palette = c.table;
    s.ColorsUsed = c.colorsUsed;
    s.Pixels = {0x40, 0, 0, 0};
    TLoaded l;
    l.Params().NativePixelFormat = c.native;
    ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
    EXPECT_EQ(l.Bmp().PixelFormat(), c.format);
    EXPECT_EQ(Px(l.Bmp(), 0, 0), c.pixel0);
    EXPECT_EQ(Px(l.Bmp(), 1, 0), c.pixel1);
    EXPECT_EQ(l.Params().ColorMapCount, int(c.table.size()));
  }
}

TEST(BMPReader, EightBitSixteenColoursBothFormats) {
  std::vector<TRGB> pal;
  for (int i = 0; i < 16; i++) pal.push_back(TRGB{uint8_t(i * 16), uint8_t(255 - i), uint8_t(i)});
  TBmpLayout s;
  s.Width = 4;
  s.Bits = 8;
  s.Palette = pal;
  s.ColorsUsed = 16;
  // Index 20 lies past the 16-entry table: black, never read beyond the map.
  s.Pixels = {0, 5, 15, 20};
  for (bool native : {false, true}) {
    SCOPED_TRACE(native);
    TLoaded l;
    l.Params().NativePixelFormat = native;
    ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
    EXPECT_EQ(l.Bmp().PixelFormat(), native ? ie8p : ie24RGB);
    EXPECT_EQ(Px(l.Bmp(), 0, 0), pal[0]);
    EXPECT_EQ(Px(l.Bmp(), 1, 0), pal[5]);
    EXPECT_EQ(Px(l.Bmp(), 2, 0), pal[15]);
    EXPECT_EQ(Px(l.Bmp(), 3, 0), kBlack);
    if (native) {
      EXPECT_EQ(l.Bmp().Pixels_ie8(1, 0), 5);
      for (int i = 0; i < 16; i++) EXPECT_EQ(l.Bmp().Palette(i), pal[size_t(i)]);
    }
    EXPECT_EQ(l.Params().ColorMapCount, 16);
  }
}

TEST(BMPReader, FourBitNibbles) {
  TBmpLayout s;
  s.Width = 3;
  s.Bits = 4;
  s.Palette = {kBlack, kRed, kGreen, kBlue};
  s.Pixels = {0x12, 0x30, 0, 0};  // high nibble is the left pixel
  TLoaded l;
  ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
  EXPECT_EQ(Px(l.Bmp(), 0, 0), kRed);
  EXPECT_EQ(Px(l.Bmp(), 1, 0), kGreen);
  EXPECT_EQ(Px(l.Bmp(), 2, 0), kBlue);
  EXPECT_EQ(l.Params().BitsPerSample, 4);
}

std::vector<uint8_t> Pixels32(const std::vector<uint32_t>& v) {
  TBytes b;
  for (uint32_t x : v) b.u32(x);
  return b.v;
}

TEST(BMPReader, ThirtyTwoBitAlpha) {
  struct TCase {
    const char* name;
    std::vector<uint32_t> px;
    bool alpha;
  };
  const TCase cases[] = {
      {"fourth byte 0 everywhere", {0x00112233, 0x00445566}, false},
      {"fourth byte 255 everywhere", {0xFF112233, 0xFF445566}, false},
      {"mixed", {0x80112233, 0x00445566}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TBmpLayout s;
    s.Width = 2;
    s.Bits = 32;
    s.Pixels = Pixels32(c.px);
    TLoaded l;
    ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
    ASSERT_EQ(l.Bmp().PixelFormat(), ie24RGB);
    EXPECT_EQ(Px(l.Bmp(), 0, 0), (TRGB{0x33, 0x22, 0x11}));
    EXPECT_EQ(Px(l.Bmp(), 1, 0), (TRGB{0x66, 0x55, 0x44}));
    EXPECT_EQ(l.Bmp().AlphaChannelOpt() != nullptr, c.alpha);
    EXPECT_EQ(l.Params().BMP_HandleTransparency, c.alpha);
    if (c.alpha) {
      EXPECT_EQ(AlphaAt(l.Bmp(), 0, 0), 0x80);
      EXPECT_EQ(AlphaAt(l.Bmp(), 1, 0), 0);
    }
    EXPECT_EQ(l.Params().SamplesPerPixel, 4);
  }
  // Native: ie32RGB with the alpha in the fourth byte.
  TBmpLayout s;
  s.Width = 2;
  s.Bits = 32;
  s.Pixels = Pixels32({0x80112233, 0x00445566});
  TLoaded l;
  l.Params().NativePixelFormat = true;
  ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
  ASSERT_EQ(l.Bmp().PixelFormat(), ie32RGB);
  EXPECT_EQ(l.Bmp().Pixels_ie32RGB(0, 0), (TRGBA{0x33, 0x22, 0x11, 0x80}));
}

TEST(BMPReader, FortyByteHeaderWithBitFieldsNeverHasAlpha) {
  TBmpLayout s;
  s.Width = 2;
  s.Bits = 32;
  s.Compression = 3;
  s.MasksAfter = {0x00FF0000, 0x0000FF00, 0x000000FF};
  s.Pixels = Pixels32({0x80112233, 0x00445566});
  for (bool native : {false, true}) {
    TLoaded l;
    l.Params().NativePixelFormat = native;
    ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
    EXPECT_EQ(l.Bmp().PixelFormat(), ie24RGB);
    EXPECT_EQ(l.Bmp().AlphaChannelOpt(), nullptr);
    EXPECT_EQ(Px(l.Bmp(), 0, 0), (TRGB{0x33, 0x22, 0x11}));
  }
}

TEST(BMPReader, SixteenBitMasks) {
  struct TCase {
    const char* name;
    std::vector<uint32_t> masks;  // empty: default 5-5-5
    uint16_t pixel;
    TRGB expected;
  };
  const TCase cases[] = {
      // 5-6-5 white: each channel's bits in the top of its byte: 248, 252, 248.
      {"565 white", {0xF800, 0x07E0, 0x001F}, 0xFFFF, TRGB{248, 252, 248}},
      // 5-5-5: red 10000b -> 128, green 00001b -> 8, blue 11111b -> 248.
      {"555 default", {}, 0x4000 | 0x0020 | 0x001F, TRGB{248, 8, 128}},
      // Blue in the high bits, red in the low ones: each channel uses its own mask.
      // red 0x001F -> 31 -> 248; green 0x07E0 = 0 -> 0; blue 0xF800 = 10000b -> 128.
      {"reversed 565", {0x001F, 0x07E0, 0xF800}, 0x8000 | 0x001F, TRGB{128, 0, 248}},
      // A mask of 0 gives 0 without an undefined shift; 2-bit red 11b -> 192.
      {"zero mask", {0x0003, 0, 0x0000}, 0x0003, TRGB{0, 0, 192}},
      // A mask of 32 set bits: 16-bit gray, its high byte in all three channels.
      {"full mask gray", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 0xAB12, TRGB{0xAB, 0xAB, 0xAB}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TBmpLayout s;
    s.Width = 1;
    s.Bits = 16;
    s.Compression = c.masks.empty() ? 0 : 3;
    s.MasksAfter = c.masks;
    s.Pixels = {uint8_t(c.pixel & 0xFF), uint8_t(c.pixel >> 8), 0, 0};
    TLoaded l;
    ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
    EXPECT_EQ(Px(l.Bmp(), 0, 0), c.expected);
    EXPECT_EQ(l.Params().BitsPerSample, 5);
  }
  // Native with three full masks: ie16g keeps the value.
  TBmpLayout s;
  s.Width = 1;
  s.Bits = 16;
  s.Compression = 3;
  s.MasksAfter = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  s.Pixels = {0x12, 0xAB, 0, 0};
  TLoaded l;
  l.Params().NativePixelFormat = true;
  ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
  ASSERT_EQ(l.Bmp().PixelFormat(), ie16g);
  EXPECT_EQ(l.Bmp().Pixels_ie16g(0, 0), 0xAB12);
}

TEST(BMPReader, ThirtyTwoBitMaskEdges) {
  // V5 header with compression 3. Red mask of 32 set bits: value >> 24 (divisor 2^24);
  // green mask 0: 0; blue 2 bits at 30..31 -> (v >> 30) * 64; alpha 0 -> 0.
  TBmpLayout s;
  s.HeaderSize = 124;
  s.Width = 1;
  s.Bits = 32;
  s.Compression = 3;
  s.HeaderMasks = {0xFFFFFFFF, 0, 0xC0000000, 0};
  s.Pixels = Pixels32({0x9A000000});
  TLoaded l;
  ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
  EXPECT_EQ(Px(l.Bmp(), 0, 0), (TRGB{128, 0, 0x9A}));
  EXPECT_EQ(l.Params().BMP_Version, ioBMP_V5);
  EXPECT_EQ(l.Bmp().AlphaChannelOpt(), nullptr);  // alpha 0 everywhere
}

struct TRleCase {
  const char* name;
  int bits;
  int width, height;
  std::vector<uint8_t> data;
  // Expected indices, top row first (-1: not written, stays black).
  std::vector<std::vector<int>> rows;
};

TEST(BMPReader, RunLengthExamples) {
  const std::vector<TRleCase> cases = {
      {"8-bit run then end of line", 8, 4, 1, {4, 7, 0, 0}, {{7, 7, 7, 7}}},
      // 00 03 01 02 03 is followed by one padding byte (here 0x09, never a pixel).
      {"absolute run with padding", 8, 4, 1, {0, 3, 1, 2, 3, 9, 1, 4, 0, 1}, {{1, 2, 3, 4}}},
      {"absolute run without padding", 8, 4, 1, {0, 4, 1, 2, 3, 4, 0, 1}, {{1, 2, 3, 4}}},
      // The first file row is the bottom one; end of line moves up.
      {"two rows", 8, 2, 2, {2, 1, 0, 0, 2, 2, 0, 1}, {{2, 2}, {1, 1}}},
      // Delta (0, 2, 1, 1): one right and one row on.
      {"delta", 8, 3, 2, {1, 5, 0, 2, 1, 1, 1, 6, 0, 1}, {{-1, -1, 6}, {5, -1, -1}}},
      // 8 bits: pixels past the right edge keep overwriting the last column.
      {"8-bit overrun", 8, 2, 1, {3, 1, 1, 2, 0, 1}, {{1, 2}}},
      // 4 bits: they are dropped.
      {"4-bit overrun", 4, 2, 1, {3, 0x12, 1, 0x30, 0, 1}, {{1, 2}}},
      {"4-bit run alternates nibbles", 4, 4, 1, {4, 0x12, 0, 1}, {{1, 2, 1, 2}}},
      {"4-bit absolute run", 4, 3, 1, {0, 3, 0x12, 0x30, 0, 1}, {{1, 2, 3}}},
      // A delta that leaves the image below its last row ends decoding (no write
      // outside the buffer); the pixels before it stay.
      {"delta past the last row", 8, 2, 2, {1, 3, 0, 2, 0, 200, 2, 4}, {{-1, -1}, {3, -1}}},
      {"delta past the right edge", 8, 2, 1, {0, 2, 250, 0, 1, 4, 0, 1}, {{-1, 4}}},
      // Data used up in the middle of an absolute run.
      {"cut absolute run", 8, 4, 1, {0, 4, 1, 2}, {{1, 2, -1, -1}}},
  };
  std::vector<TRGB> pal;
  for (int i = 0; i < 16; i++) pal.push_back(TRGB{uint8_t(10 * i), uint8_t(i), uint8_t(200 - i)});
  pal[0] = TRGB{9, 9, 9};
  for (const TRleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TBmpLayout s;
    s.Width = c.width;
    s.Height = c.height;
    s.Bits = c.bits;
    s.Compression = c.bits == 8 ? 1 : 2;
    s.Palette = pal;
    s.ColorsUsed = 16;
    s.Pixels = c.data;
    s.ImageSize = uint32_t(c.data.size());
    TLoaded l;
    ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
    EXPECT_EQ(l.Params().BMP_Compression, ioBMP_RLE);
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++) {
        const int e = c.rows[size_t(y)][size_t(x)];
        EXPECT_EQ(Px(l.Bmp(), x, y), e < 0 ? kBlack : pal[size_t(e)]) << x << "," << y;
      }
  }
}

TEST(BMPReader, HeaderVersionsAndCoreHeader) {
  // OS/2 core header: 3-byte table entries, no resolution (default 300 dpi).
  TBmpLayout core;
  core.HeaderSize = 12;
  core.Width = 2;
  core.Bits = 8;
  core.Palette.assign(256, kBlack);
  core.Palette[1] = kRed;
  core.Palette[2] = kBlue;
  core.Pixels = {1, 2, 0, 0};
  TLoaded l;
  ASSERT_TRUE(LoadBMP(l, MakeBmp(core)));
  EXPECT_EQ(l.Params().BMP_Version, ioBMP_BMOS2V1);
  EXPECT_EQ(Px(l.Bmp(), 0, 0), kRed);
  EXPECT_EQ(Px(l.Bmp(), 1, 0), kBlue);
  EXPECT_EQ(l.Params().DpiX(), 300);

  const std::pair<uint32_t, TIOBMPVersion> versions[] = {
      {40, ioBMP_BM3}, {56, ioBMP_V3}, {64, ioBMP_BMOS2V2}, {108, ioBMP_V4},
      {124, ioBMP_V5}, {16, ioBMP_BM}, {52, ioBMP_BM}};
  for (auto [size, version] : versions) {
    SCOPED_TRACE(size);
    TBmpLayout s;
    s.HeaderSize = size;
    s.Width = 1;
    s.Pixels = {1, 2, 3, 0};
    TLoaded v;
    ASSERT_TRUE(LoadBMP(v, MakeBmp(s)));
    EXPECT_EQ(v.Params().BMP_Version, version);
    EXPECT_EQ(Px(v.Bmp(), 0, 0), (TRGB{1, 2, 3}));
  }
}

TEST(BMPReader, ColourTableEndsWhereThePixelsBegin) {
  // A core header promises 2^8 entries, but the pixel data starts after 3: the table is
  // those 3 entries, and index 200 lies past it (black), not in the pixel bytes.
  TBmpLayout s;
  s.HeaderSize = 12;
  s.Width = 3;
  s.Bits = 8;
  s.Palette = {kRed, kGreen, kBlue};
  s.Pixels = {2, 0, 200, 0};
  TLoaded l;
  ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
  EXPECT_EQ(l.Params().ColorMapCount, 3);
  EXPECT_EQ(Px(l.Bmp(), 0, 0), kBlue);
  EXPECT_EQ(Px(l.Bmp(), 1, 0), kRed);
  EXPECT_EQ(Px(l.Bmp(), 2, 0), kBlack);
}

TEST(BMPReader, OS2CoreHeaderWith32BitsReadsNoTable) {
  // A core header with 32 bits would read 2^32 colour-table entries.
  TBmpLayout s;
  s.HeaderSize = 12;
  s.Width = 1;
  s.Bits = 32;
  s.Pixels = Pixels32({0x00102030});
  TLoaded l;
  ASSERT_TRUE(LoadBMP(l, MakeBmp(s)));
  EXPECT_EQ(l.Params().ColorMapCount, 0);
  EXPECT_EQ(Px(l.Bmp(), 0, 0), (TRGB{0x30, 0x20, 0x10}));
}

TEST(BMPReader, CleanFailures) {
  TBmpLayout ok;
  ok.Width = 2;
  ok.Height = 2;
  ok.Pixels.assign(16, 7);
  const std::vector<uint8_t> good = MakeBmp(ok);
  struct TCase {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<TCase> cases;
  {
    auto d = good;
    d[0] = 'X';  // not "BM"
    cases.push_back({"bad type", d});
  }
  {
    auto d = good;
    d[14] = 0xFF;  // header size larger than the stream
    d[15] = 0xFF;
    cases.push_back({"header larger than file", d});
  }
  {
    TBmpLayout s = ok;
    s.Bits = 64;
    cases.push_back({"bit count 64", MakeBmp(s)});
  }
  // Bit counts that decode nothing are failures, not empty images.
  for (int bits : {0, 2, 3, 7}) {
    TBmpLayout s = ok;
    s.Bits = bits;
    s.Palette = {kBlack, kWhite, kRed, kBlue};
    cases.push_back({"bit count that decodes nothing", MakeBmp(s)});
  }
  {
    TBmpLayout s = ok;
    s.Compression = 4;  // an embedded JPEG read as pixels would be garbage
    cases.push_back({"24 bits with compression 4", MakeBmp(s)});
  }
  {
    TBmpLayout s = ok;
    s.Bits = 1;
    s.Compression = 3;
    s.Palette = {kBlack, kWhite};
    cases.push_back({"compressed 1 bit", MakeBmp(s)});
  }
  {
    TBmpLayout s = ok;
    s.Width = -2;
    cases.push_back({"negative width", MakeBmp(s)});
  }
  {
    // 60000 x 60000 with 16 bytes of pixels: refused before the allocation.
    TBmpLayout s = ok;
    s.Width = 60000;
    s.Height = 60000;
    cases.push_back({"huge image, no data", MakeBmp(s)});
  }
  {
    // Run-length data declaring 4 GB in its image-size field, 20000 rows, 4 bytes: a run
    // and an end of line, then the data stops with 19999 rows that no code accounts for.
    TBmpLayout s;
    s.Width = 20000;
    s.Height = 20000;
    s.Bits = 8;
    s.Compression = 1;
    s.Palette = {kBlack};
    s.ImageSize = 0xFFFFFFFF;
    s.Pixels = {1, 0, 0, 0};
    cases.push_back({"huge RLE image", MakeBmp(s)});
  }
  {
    // The file ends in the middle of the pixels: a failure, and the undelivered row
    // is black, not old memory.
    auto d = good;
    d.resize(d.size() - 8);
    cases.push_back({"short file", d});
  }
  {
    // The file ends inside the information header, or inside the colour table.
    TBmpLayout s = ok;
    s.Bits = 8;
    s.Palette.assign(256, kRed);
    const auto d = MakeBmp(s);
    cases.push_back({"cut in the header", std::vector<uint8_t>(d.begin(), d.begin() + 40)});
    cases.push_back({"cut in the colour table", std::vector<uint8_t>(d.begin(), d.begin() + 300)});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLoaded l;
    EXPECT_FALSE(LoadBMP(l, c.data));
    EXPECT_TRUE(l.IO->Aborting());
    EXPECT_FALSE(l.Params().LastErrorMessage.empty());
  }
  TLoaded shortLoad;
  auto d = good;
  d.resize(d.size() - 8);
  EXPECT_FALSE(LoadBMP(shortLoad, d));
  ASSERT_EQ(shortLoad.Bmp().Height(), 2);
  EXPECT_EQ(Px(shortLoad.Bmp(), 0, 1), (TRGB{7, 7, 7}));  // the first file row arrived
  EXPECT_EQ(Px(shortLoad.Bmp(), 0, 0), kBlack);
}

TEST(BMPReader, LargestImageSettingRefusesBeforeAllocation) {
  const int64_t saved = IEGlobalSettings().MaxImagePixels;
  IEGlobalSettings().MaxImagePixels = 3;
  TBmpLayout s;
  s.Width = 2;
  s.Height = 2;
  s.Pixels.assign(16, 0);
  TLoaded l;
  EXPECT_FALSE(LoadBMP(l, MakeBmp(s)));
  IEGlobalSettings().MaxImagePixels = saved;
  TLoaded ok;
  EXPECT_TRUE(LoadBMP(ok, MakeBmp(s)));
}

TEST(BMPReader, EveryTruncationFailsOrLoadsCleanly) {
  TBmpLayout s;
  s.Width = 5;
  s.Height = 3;
  s.Bits = 4;
  s.Compression = 2;
  s.Palette = {kBlack, kRed, kGreen, kBlue};
  s.Pixels = {5, 0x12, 0, 0, 0, 5, 0x31, 0x20, 0, 2, 2, 1, 3, 0x33, 0, 1};
  const std::vector<uint8_t> full = MakeBmp(s);
  for (size_t n = 0; n < full.size(); n++) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + long(n));
    TLoaded l;
    const bool ok = LoadBMP(l, cut);
    if (ok) {
      EXPECT_EQ(l.Bmp().Width(), 5);
    }
  }
}

// Pixels of a loaded file against the trusted rendering; 16-bit files compare only the
// bits the file has.
void CompareWithReference(TLoaded& l, const TRefImage& r, const std::string& name) {
  ASSERT_EQ(l.Bmp().Width(), r.Width);
  ASSERT_EQ(l.Bmp().Height(), r.Height);
  // 16-bit channels: Pillow scales 5 and 6 bits to the full byte (v * 255 / 31), while
  // this reader places a channel's bits in the top of its byte (v << 3), as the classic
  // decoders do. Only the channel's own top bits are compared for those files.
  const bool sixteen = l.Params().BitsPerSample == 5;
  const int rbMask = sixteen ? 0xF8 : 0xFF;
  const int gMask = sixteen ? (name.find("565") != std::string::npos ? 0xFC : 0xF8) : 0xFF;
  int diffs = 0;
  for (int y = 0; y < r.Height && diffs < 5; y++)
    for (int x = 0; x < r.Width && diffs < 5; x++) {
      const uint8_t* p = &r.RGBA[(size_t(y) * r.Width + x) * 4];
      const TRGB got = Px(l.Bmp(), x, y);
      if ((got.r & rbMask) != (p[0] & rbMask) || (got.g & gMask) != (p[1] & gMask) ||
          (got.b & rbMask) != (p[2] & rbMask)) {
        ADD_FAILURE() << "pixel " << x << "," << y << " got " << int(got.r) << "," << int(got.g)
                      << "," << int(got.b) << " reference " << int(p[0]) << "," << int(p[1]) << ","
                      << int(p[2]);
        diffs++;
      }
      // Alpha is compared where the reference decodes an alpha channel (Pillow's BGRA
      // files). A file without an alpha mask whose fourth byte varies (rgb32fakealpha)
      // gets an alpha channel here, since a 32-bit pixel's fourth byte counts as alpha
      // unless it is 0 or 255 everywhere; Pillow ignores that byte.
      if (r.Mode == "RGBA" && AlphaAt(l.Bmp(), x, y) != p[3]) {
        ADD_FAILURE() << "alpha " << x << "," << y << " got " << AlphaAt(l.Bmp(), x, y)
                      << " reference " << int(p[3]);
        diffs++;
      }
    }
}

// Every corpus file loads or fails cleanly; the ones that load match Pillow, or, for
// run-length files, bmpsuite's own renderings.
TEST(BMPReader, CorpusMatchesTrustedDecoder) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(CorpusDir()) / "bmp";
  if (!fs::exists(root)) GTEST_SKIP() << "corpus not found at " << root;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".bmp") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  // Run-length files are compared with bmpsuite's renderings, where pixels the runs
  // never reach are black (the "-b" renderings), as they are here: Pillow 9 fills them
  // with palette entry 0 and misreads the nibbles of some RLE4 runs (g/pal4rle).
  const std::map<std::string, std::string> rleReference = {{"pal4rle.bmp", "pal4.png"},
                                                           {"pal8rle.bmp", "pal8.png"},
                                                           {"pal8rletrns.bmp", "pal8rletrns-b.png"},
                                                           {"pal4rletrns.bmp", "pal4rletrns-b.png"},
                                                           {"pal8rlecut.bmp", "pal8rlecut-b.png"},
                                                           {"rletopdown.bmp", "pal8.png"}};
  std::vector<std::string> refFiles = files;
  const fs::path refDir = root / "bmpsuite" / "reference";
  for (const auto& [bmp, png] : rleReference) refFiles.push_back((refDir / png).string());
  const auto ref = PillowReference(refFiles, false);
  if (ref.empty()) GTEST_SKIP() << "Pillow (python3-pil) is not available";
  // Truncated, absurd bit count, negative width, 3000000 x 2000000 from a few bytes.
  const std::set<std::string> mustFail = {"badbitcount.bmp", "badwidth.bmp", "reallybig.bmp",
                                          "shortfile.bmp",   "rgba64.bmp",   "ba-bm.bmp"};
  // Runs that try to leave the image: they load, clipped; there is no rendering to
  // compare with. pal8badindex: indices past the table are black here, while Pillow
  // pads the palette with its own colours.
  const std::set<std::string> noCompare = {"badrle.bmp", "badrle4.bmp", "badrlebis.bmp",
                                           "pal8badindex.bmp"};
  int compared = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string name = fs::path(f).filename().string();
    TLoaded l;
    const bool ok = LoadBMP(l, ReadFile(f), f);
    if (mustFail.count(name)) {
      EXPECT_FALSE(ok);
    }
    if (!ok) {
      EXPECT_FALSE(l.Params().LastErrorMessage.empty());
      continue;
    }
    if (noCompare.count(name)) continue;
    std::string key = f;
    if (l.Params().BMP_Compression == ioBMP_RLE) {
      const auto r = rleReference.find(name);
      ASSERT_NE(r, rleReference.end()) << "run-length file without a rendering";
      key = (refDir / r->second).string();
    }
    const auto it = ref.find(key);
    if (it == ref.end() || !it->second.Ok) continue;  // Pillow refuses it: nothing to compare
    CompareWithReference(l, it->second, name);
    compared++;
  }
  EXPECT_GT(compared, 40);
}

}  // namespace
