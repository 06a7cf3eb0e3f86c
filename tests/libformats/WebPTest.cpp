// The WebP reader against the source images (lossless) and dwebp's decode (lossy), the
// first frame of an animation, the metadata chunks, and hostile input.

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
  for (const char* f : {"lossless.webp", "lossy.webp", "anim.webp", "meta.webp"}) {
    SCOPED_TRACE(f);
    REQUIRE_FIXTURE(p, f);
    ExpectEveryTruncationFails(p, ioWebP, "WebP: ", 13);
  }
}
