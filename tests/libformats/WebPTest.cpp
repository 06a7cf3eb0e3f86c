// The WebP reader against the source images (lossless) and dwebp's decode (lossy), the
// first frame of an animation, the metadata chunks, and hostile input.

#include <cstring>

#include "libformats/LibFormatsTestUtil.h"

using namespace lib_test;

TEST(WebPReader, MatchesTheSourceOrDwebp) {
  struct TCase {
    const char* File;
    const char* Reference;  // lossless: the source image; lossy: dwebp's PNG
    bool Alpha;
  };
  const TCase cases[] = {
      {"lossless.webp", "base.png", false},
      {"lossy.webp", "lossy.ref.png", false},
      {"alpha.webp", "base_rgba.png", true},
      {"alpha_lossy.webp", "alpha_lossy.ref.png", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    REQUIRE_FIXTURE(path, c.File);
    REQUIRE_FIXTURE(ref, c.Reference);
    auto l = LoadFile(path);
    ASSERT_TRUE(l->Ok) << l->Error();
    EXPECT_EQ(l->Params().FileType, ioWebP);
    EXPECT_EQ(l->Bmp().PixelFormat(), ie24RGB);
    EXPECT_EQ(l->Bmp().HasAlphaChannel(), c.Alpha);
    EXPECT_EQ(MaxDiff(l->Bmp(), Pillow(ref)), 0);
  }
}

// Large files with alpha are decoded incrementally, their rows taken a band at a time;
// the pixels must be dwebp's whole decode, and a file one byte short of its RIFF size
// fails as a whole decode fails (the incremental decoder alone takes it).
TEST(WebPReader, LargeAlphaFilesTakenInBandsGiveTheWholeDecodesPixels) {
  const TMadeFixtures made("webp-bands", "--webp-bands");
  if (!made.Ok()) GTEST_SKIP() << "the fixtures could not be made";
  const fs::path& dir = made.Dir();
  for (const char* name : {"bands_alpha_lossy", "bands_alpha_lossless"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir / (std::string(name) + ".webp");
    const fs::path ref = dir / (std::string(name) + ".ref.png");
    if (!fs::exists(path) || !fs::exists(ref)) GTEST_SKIP() << "cwebp or dwebp is missing";
    auto l = LoadFile(path.string());
    ASSERT_TRUE(l->Ok) << l->Error();
    ASSERT_TRUE(l->Bmp().HasAlphaChannel());
    EXPECT_EQ(MaxDiff(l->Bmp(), Pillow(ref.string())), 0);

    const std::vector<uint8_t> whole = fmt_test::ReadFile(path.string());
    ASSERT_GT(whole.size(), 8u * 64 * 1024);  // several steps of the decoder
    std::vector<uint8_t> shortened(whole.begin(), whole.end() - 1);
    auto s = LoadBytes(shortened, ioWebP);
    EXPECT_FALSE(s->Ok);
    EXPECT_EQ(s->Error().rfind("WebP: broken or truncated image data", 0), 0u) << s->Error();
  }
}

TEST(WebPReader, AnimationGivesItsFirstFrame) {
  REQUIRE_FIXTURE(path, "anim.webp");
  REQUIRE_FIXTURE(first, "base.png");
  auto l = LoadFile(path);
  ASSERT_TRUE(l->Ok) << l->Error();
  EXPECT_EQ(l->Params().ImageCount, 2);
  // Composed on the canvas with its alpha; a lossless frame over nothing is opaque.
  EXPECT_EQ(MaxDiff(l->Bmp(), Pillow(first)), 0);
}

TEST(WebPReader, ProfileExifAndXmpChunksGoIntoTheParameters) {
  REQUIRE_FIXTURE(path, "meta.webp");
  REQUIRE_FIXTURE(icc, "srgb.icc");
  auto l = LoadFile(path);
  ASSERT_TRUE(l->Ok) << l->Error();
  ASSERT_TRUE(l->Params().InputICCProfile);
  EXPECT_EQ(l->Params().InputICCProfile->Raw(), fmt_test::ReadFile(icc));
  EXPECT_EQ(l->Params().EXIF_Make, "FixtureMaker");
  EXPECT_EQ(l->Params().EXIF_Model, "FixtureModel");
  EXPECT_EQ(l->Params().EXIF_Orientation(), 6);
  EXPECT_NE(l->Params().XMP_Info.find("x:xmpmeta"), std::string::npos);
}

TEST(WebPHostile, SizesBeyondTheSettingAndTruncationsFailCleanly) {
  REQUIRE_FIXTURE(path, "lossless.webp");
  {
    // 37 x 23 = 851 pixels.
    TMaxPixelsScope limit(850);
    auto l = LoadFile(path);
    EXPECT_FALSE(l->Ok);
    EXPECT_NE(l->Error().find("exceed the largest-image setting"), std::string::npos) << l->Error();
  }
  for (const char* f : {"lossless.webp", "lossy.webp", "alpha.webp", "alpha_lossy.webp",
                        "anim.webp", "meta.webp"}) {
    SCOPED_TRACE(f);
    REQUIRE_FIXTURE(p, f);
    ExpectEveryTruncationFails(p, ioWebP, "WebP: ", 13);
  }
}
