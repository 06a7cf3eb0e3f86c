// The JPEG 2000 reader against the source images of lossless files, opj_decompress's
// decode of a lossy one, 16-bit components, and hostile input.

#include "libformats/LibFormatsTestUtil.h"

using namespace lib_test;

TEST(JPEG2000Reader, LosslessFilesGiveTheirSourceBackAndLossyOnesMatchOpjDecompress) {
  struct TCase {
    const char* File;
    const char* Reference;
    TIOFileType Type;
    bool Alpha;
  };
  const TCase cases[] = {
      {"rgb.jp2", "base.png", ioJP2, false},      {"rgb.j2k", "base.png", ioJ2K, false},
      {"tiled.j2k", "base.png", ioJ2K, false},    {"gray.jp2", "base.pgm", ioJP2, false},
      {"rgba.jp2", "base_rgba.png", ioJP2, true}, {"lossy.jp2", "lossy.jp2.ref.png", ioJP2, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    REQUIRE_FIXTURE(path, c.File);
    REQUIRE_FIXTURE(ref, c.Reference);
    auto l = LoadFile(path);
    ASSERT_TRUE(l->Ok) << l->Error();
    EXPECT_EQ(l->Params().FileType, c.Type);
    EXPECT_EQ(l->Bmp().HasAlphaChannel(), c.Alpha);
    EXPECT_EQ(MaxDiff(l->Bmp(), Pillow(ref)), 0);
  }
}

// Components too large for one pass are decoded a band of rows at a time (on one decoder,
// or rows of tiles each on a decoder of its own): the lossless files give their source
// back, the irreversible one with its picture offset on the grid gives opj_decompress's
// pixels.
TEST(JPEG2000Reader, ComponentsDecodedInBandsGiveTheWholeDecodesPixels) {
  const TMadeFixtures made("jp2-bands", "--bands");
  if (!made.Ok()) GTEST_SKIP() << "the fixtures could not be made";
  const fs::path& dir = made.Dir();
  const std::pair<const char*, const char*> cases[] = {
      {"bands_lossless.jp2", "bands.ppm"},
      {"bands_tiled.j2k", "bands.ppm"},
      {"bands_lossy.j2k", "bands_lossy.j2k.ref.png"}};
  for (const auto& [file, reference] : cases) {
    SCOPED_TRACE(file);
    const fs::path path = dir / file, ref = dir / reference;
    if (!fs::exists(path) || !fs::exists(ref)) GTEST_SKIP() << "opj_compress is missing";
    auto l = LoadFile(path.string());
    ASSERT_TRUE(l->Ok) << l->Error();
    EXPECT_EQ(MaxDiff(l->Bmp(), Pillow(ref.string())), 0);
  }
}

TEST(JPEG2000Reader, SixteenBitComponentsKeepEveryBit) {
  REQUIRE_FIXTURE(path, "rgb16.jp2");
  auto l = LoadFile(path);
  ASSERT_TRUE(l->Ok) << l->Error();
  ASSERT_EQ(l->Bmp().PixelFormat(), ie48RGB);
  EXPECT_EQ(l->Params().BitsPerSample, 16);
  int wrong = 0;
  for (int y = 0; y < l->Bmp().Height(); ++y)
    for (int x = 0; x < l->Bmp().Width(); ++x)
      wrong += l->Bmp().Pixels_ie48RGB(x, y) !=
               TRGB48{Value16(x, y, 0), Value16(x, y, 1), Value16(x, y, 2)};
  EXPECT_EQ(wrong, 0);
}

TEST(JPEG2000Hostile, SizesBeyondTheSettingAndTruncationsFailCleanly) {
  REQUIRE_FIXTURE(path, "rgb.jp2");
  {
    TMaxPixelsScope limit(850);
    auto l = LoadFile(path);
    EXPECT_FALSE(l->Ok);
    EXPECT_NE(l->Error().find("exceed the largest-image setting"), std::string::npos) << l->Error();
  }
  // A code stream whose SIZ marker claims 2^31 - 1 x 2^31 - 1 pixels in 60 bytes.
  fmt_test::TBytes siz;
  siz.u16be(0xFF4F).u16be(0xFF51).u16be(41).u16be(0);
  siz.u32be(0x7FFFFFFF).u32be(0x7FFFFFFF).u32be(0).u32be(0);
  siz.u32be(0x7FFFFFFF).u32be(0x7FFFFFFF).u32be(0).u32be(0);
  siz.u16be(1).u8(7).u8(1).u8(1);
  siz.bytes(std::vector<uint8_t>(16, 0));
  auto huge = LoadBytes(siz.v, ioJ2K);
  EXPECT_FALSE(huge->Ok);
  EXPECT_EQ(huge->Error().rfind("JPEG 2000: ", 0), 0u) << huge->Error();
  for (const char* f : {"rgb.jp2", "tiled.j2k"}) {
    SCOPED_TRACE(f);
    REQUIRE_FIXTURE(p, f);
    ExpectEveryTruncationFails(p, ioJP2, "JPEG 2000: ", 29);
  }
}
