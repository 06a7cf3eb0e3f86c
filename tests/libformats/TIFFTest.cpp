// The TIFF reader against Pillow's decode of the same files, against the values the
// 16-bit and CMYK fixtures were written with, and on hostile input.

#include <cstring>

#include "libformats/LibFormatsTestUtil.h"

using namespace lib_test;

namespace {

struct TPillowCase {
  const char* File;
  int Tolerance;
  TIEPixelFormat Format;
};

}  // namespace

TEST(TIFFReader, MatchesPillowOnEveryLayoutAndCompression) {
  // Pillow decodes through libtiff too, but maps the samples on its own; JPEG-in-TIFF is
  // turned to RGB by libjpeg in both, so it matches as exactly as the lossless ones.
  const TPillowCase cases[] = {
      {"rgb_raw.tif", 0, ie24RGB},
      {"rgb_tiff_lzw.tif", 0, ie24RGB},
      {"rgb_tiff_adobe_deflate.tif", 0, ie24RGB},
      {"rgb_packbits.tif", 0, ie24RGB},
      {"rgb_jpeg.tif", 0, ie24RGB},
      {"rgba_lzw.tif", 0, ie24RGB},
      {"gray.tif", 0, ie24RGB},
      {"bilevel_g4.tif", 0, ie1g},
      {"palette.tif", 0, ie24RGB},
      {"rgb_tiled.tif", 0, ie24RGB},
      {"rgb_planar.tif", 0, ie24RGB},
      {"rgb_predictor.tif", 0, ie24RGB},
      {"rgba_tiled_planar.tif", 0, ie24RGB},
      {"pages.tif", 0, ie24RGB},
  };
  for (const TPillowCase& c : cases) {
    SCOPED_TRACE(c.File);
    REQUIRE_FIXTURE(path, c.File);
    auto l = LoadFile(path);
    ASSERT_TRUE(l->Ok) << l->Error();
    EXPECT_EQ(l->Params().FileType, ioTIFF);
    EXPECT_EQ(l->Bmp().PixelFormat(), c.Format);
    const fmt_test::TRefImage ref = Pillow(path);
    ASSERT_TRUE(ref.Ok);
    EXPECT_LE(MaxDiff(l->Bmp(), ref), c.Tolerance);
    EXPECT_EQ(l->Bmp().HasAlphaChannel(), std::strstr(c.File, "rgba") != nullptr);
  }
}

TEST(TIFFReader, NativePixelFormatsKeepGrayAndPalette) {
  REQUIRE_FIXTURE(gray, "gray.tif");
  REQUIRE_FIXTURE(palette, "palette.tif");
  auto g = LoadFile(gray, true);
  ASSERT_TRUE(g->Ok) << g->Error();
  EXPECT_EQ(g->Bmp().PixelFormat(), ie8g);
  EXPECT_EQ(MaxDiff(g->Bmp(), Pillow(gray)), 0);
  auto p = LoadFile(palette, true);
  ASSERT_TRUE(p->Ok) << p->Error();
  EXPECT_EQ(p->Bmp().PixelFormat(), ie8p);
  EXPECT_EQ(MaxDiff(p->Bmp(), Pillow(palette)), 0);
}

TEST(TIFFReader, SixteenBitSamplesKeepEveryBit) {
  for (const char* f : {"rgb16.tif", "rgb16_lzw.tif", "rgb16_tiled.tif"}) {
    SCOPED_TRACE(f);
    REQUIRE_FIXTURE(path, f);
    auto l = LoadFile(path);
    ASSERT_TRUE(l->Ok) << l->Error();
    ASSERT_EQ(l->Bmp().PixelFormat(), ie48RGB);
    ASSERT_EQ(l->Bmp().Width(), 37);
    int wrong = 0;
    for (int y = 0; y < l->Bmp().Height(); ++y)
      for (int x = 0; x < l->Bmp().Width(); ++x) {
        const TRGB48 p = l->Bmp().Pixels_ie48RGB(x, y);
        wrong += p != TRGB48{Value16(x, y, 0), Value16(x, y, 1), Value16(x, y, 2)};
      }
    EXPECT_EQ(wrong, 0);
  }
  REQUIRE_FIXTURE(gray16, "gray16.tif");
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "default");
    auto l = LoadFile(gray16, native);
    ASSERT_TRUE(l->Ok) << l->Error();
    ASSERT_EQ(l->Bmp().PixelFormat(), native ? ie16g : ie48RGB);
    int wrong = 0;
    for (int y = 0; y < l->Bmp().Height(); ++y)
      for (int x = 0; x < l->Bmp().Width(); ++x) {
        const uint16_t v = Value16(x, y, 0);
        wrong += native ? l->Bmp().Pixels_ie16g(x, y) != v
                        : l->Bmp().Pixels_ie48RGB(x, y) != TRGB48{v, v, v};
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(TIFFReader, CmykGoesThroughTheColourEngine) {
  REQUIRE_FIXTURE(path, "cmyk.tif");
  // The fixture's ink bytes are (i * 37) mod 256 in sample order.
  auto ink = [](int x, int y, int k) { return uint8_t(((y * 37 + x) * 4 + k) * 37 % 256); };
  const bool oldProfile = IEGlobalSettings().UseCMYKProfile;
  IEGlobalSettings().UseCMYKProfile = false;
  auto l = LoadFile(path);
  IEGlobalSettings().UseCMYKProfile = oldProfile;
  ASSERT_TRUE(l->Ok) << l->Error();
  ASSERT_EQ(l->Bmp().PixelFormat(), ie24RGB);
  int wrong = 0;
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) {
      // Without a profile: each colour is (255 - ink) * (255 - black) / 255, truncated.
      const int k = 255 - ink(x, y, 3);
      const TRGB want{uint8_t((255 - ink(x, y, 2)) * k / 255),
                      uint8_t((255 - ink(x, y, 1)) * k / 255),
                      uint8_t((255 - ink(x, y, 0)) * k / 255)};
      wrong += l->Bmp().Pixels_ie24RGB(x, y) != want;
    }
  EXPECT_EQ(wrong, 0);
  auto n = LoadFile(path, true);
  ASSERT_TRUE(n->Ok) << n->Error();
  ASSERT_EQ(n->Bmp().PixelFormat(), ieCMYK);
  // The buffer's CMYK bytes say 255 for no ink.
  const TCMYK p = n->Bmp().Pixels_ieCMYK(5, 7);
  EXPECT_EQ(p, (TCMYK{uint8_t(255 - ink(5, 7, 0)), uint8_t(255 - ink(5, 7, 1)),
                      uint8_t(255 - ink(5, 7, 2)), uint8_t(255 - ink(5, 7, 3))}));
}

TEST(TIFFReader, PagesAreCountedAndPickedByIndex) {
  REQUIRE_FIXTURE(path, "pages.tif");
  REQUIRE_FIXTURE(gray, "gray.tif");
  auto first = LoadFile(path);
  ASSERT_TRUE(first->Ok) << first->Error();
  EXPECT_EQ(first->Params().ImageCount, 2);
  auto second = LoadFile(path + "::1");
  ASSERT_TRUE(second->Ok) << second->Error();
  EXPECT_EQ(second->Params().ImageCount, 2);
  EXPECT_EQ(MaxDiff(second->Bmp(), Pillow(gray)), 0);
  auto third = LoadFile(path + "::2");
  EXPECT_FALSE(third->Ok);
  EXPECT_NE(third->Error().find("page 2 is not in the file of 2 pages"), std::string::npos)
      << third->Error();
}

TEST(TIFFReader, MetadataGoesIntoTheParameters) {
  REQUIRE_FIXTURE(path, "meta.tif");
  REQUIRE_FIXTURE(icc, "srgb.icc");
  auto l = LoadFile(path);
  ASSERT_TRUE(l->Ok) << l->Error();
  EXPECT_EQ(l->Params().DpiX(), 150);
  EXPECT_EQ(l->Params().DpiY(), 75);
  EXPECT_EQ(l->Params().TIFF_Orientation(), 6);
  EXPECT_EQ(l->Params().EXIF_Orientation(), 6);
  ASSERT_TRUE(l->Params().InputICCProfile);
  EXPECT_EQ(l->Params().InputICCProfile->Raw(), fmt_test::ReadFile(icc));
  EXPECT_EQ(l->Bmp().Width(), 37);  // the pixels stay as stored; turning is the caller's
}

namespace {

// A little-endian TIFF of one 8-bit gray strip: Width x Height declared, Data stored
// (coded by Compression).
std::vector<uint8_t> GrayTiff(uint32_t w, uint32_t h, const std::vector<uint8_t>& data,
                              uint16_t Compression = 1) {
  fmt_test::TBytes b;
  b.str("II").u16(42).u32(8);
  const uint32_t dataAt = 8 + 2 + 9 * 12 + 4;
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    b.u16(tag).u16(type).u32(1);
    if (type == 3)
      b.u16(value).u16(0);
    else
      b.u32(value);
  };
  b.u16(9);
  entry(256, 4, w);
  entry(257, 4, h);
  entry(258, 3, 8);
  entry(259, 3, Compression);
  entry(262, 3, 1);
  entry(273, 4, dataAt);
  entry(277, 3, 1);
  entry(278, 4, h);
  entry(279, 4, uint32_t(data.size()));
  b.u32(0);
  b.bytes(data);
  return b.v;
}

}  // namespace

// One PackBits strip of 18 MB, which is read a row at a time: every pixel as coded, and a
// strip whose last rows are missing fails with the strip named.
TEST(TIFFReader, OneLargeCodedStripIsReadByRows) {
  const uint32_t w = 4500, h = 4000;
  auto value = [](uint32_t x, uint32_t y) {
    return uint8_t(x < 1000 ? y & 0xFF : (x * 7 + y * 13) ^ (x >> 3));
  };
  std::vector<uint8_t> coded;
  for (uint32_t y = 0; y < h; ++y) {
    // A run of 1000 equal bytes (in runs of 128 and less), then literals of 128 and less.
    for (uint32_t x = 0; x < 1000;) {
      const uint32_t n = std::min<uint32_t>(128, 1000 - x);
      coded.push_back(uint8_t(257 - n));
      coded.push_back(value(x, y));
      x += n;
    }
    for (uint32_t x = 1000; x < w;) {
      const uint32_t n = std::min<uint32_t>(128, w - x);
      coded.push_back(uint8_t(n - 1));
      for (uint32_t i = 0; i < n; ++i) coded.push_back(value(x + i, y));
      x += n;
    }
  }
  auto l = LoadBytes(GrayTiff(w, h, coded, 32773), ioTIFF);
  ASSERT_TRUE(l->Ok) << l->Error();
  int wrong = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      wrong += fmt_test::Px(l->Bmp(), int(x), int(y)).g != value(x, y);
  EXPECT_EQ(wrong, 0);
  // The strip's byte count still claims every row; the file ends 64 rows early.
  std::vector<uint8_t> cut = GrayTiff(w, h, coded, 32773);
  cut.resize(cut.size() - coded.size() / h * 64);
  auto c = LoadBytes(cut, ioTIFF);
  EXPECT_FALSE(c->Ok);
  EXPECT_EQ(c->Error().rfind("TIFF: cannot read strip 0", 0), 0u) << c->Error();
}

TEST(TIFFHostile, DeclaredSizesBeyondTheLimitsFailBeforeAllocation) {
  // 4 x 4 from its 16 bytes loads; the same file with a lowered setting is refused.
  std::vector<uint8_t> px(16);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 16);
  auto ok = LoadBytes(GrayTiff(4, 4, px), ioTIFF);
  ASSERT_TRUE(ok->Ok) << ok->Error();
  EXPECT_EQ(fmt_test::Px(ok->Bmp(), 3, 2).r, 11 * 16);
  {
    TMaxPixelsScope limit(15);
    auto l = LoadBytes(GrayTiff(4, 4, px), ioTIFF);
    EXPECT_FALSE(l->Ok);
    EXPECT_NE(l->Error().find("exceed the largest-image setting"), std::string::npos) << l->Error();
  }
  // 200000 x 200000 (40 gigapixels) claimed by a file of 134 bytes.
  auto huge = LoadBytes(GrayTiff(200000, 200000, px), ioTIFF);
  EXPECT_FALSE(huge->Ok);
  EXPECT_EQ(huge->Error().rfind("TIFF: ", 0), 0u) << huge->Error();
  // 60000 x 60000 is within the setting, but 16 bytes cannot describe it.
  auto implausible = LoadBytes(GrayTiff(60000, 60000, px), ioTIFF);
  EXPECT_FALSE(implausible->Ok);
  EXPECT_NE(implausible->Error().find("Possible corrupt input?"), std::string::npos)
      << implausible->Error();
}

TEST(TIFFHostile, EveryTruncationFailsCleanly) {
  // Pillow writes the directory after the pixels: any cut loses it or the strips.
  for (const char* f : {"rgb_tiff_lzw.tif", "rgb_tiled.tif", "rgb16_lzw.tif"}) {
    SCOPED_TRACE(f);
    REQUIRE_FIXTURE(path, f);
    ExpectEveryTruncationFails(path, ioTIFF, "TIFF: ", 97);
  }
}
