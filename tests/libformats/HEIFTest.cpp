// The HEIF/AVIF reader against heif-convert's decode of the same files, its metadata and
// colour description, identification by brand, and hostile input.

#include "libformats/LibFormatsTestUtil.h"

using namespace lib_test;

TEST(HEIFReader, MatchesHeifConvert) {
  struct TCase {
    const char* File;
    TIOFileType Type;
    bool Alpha;
  };
  const TCase cases[] = {
      {"rgb.heic", ioHEIF, false},
      {"alpha.heic", ioHEIF, true},
      {"rgb.avif", ioAVIF, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    REQUIRE_FIXTURE(path, c.File);
    REQUIRE_FIXTURE(ref, std::string(c.File) + ".ref.png");
    TIEFileStream fs(path);
    EXPECT_EQ(IdentifyStreamFormat(fs), c.Type);
    auto l = LoadFile(path);
    ASSERT_TRUE(l->Ok) << l->Error();
    EXPECT_EQ(l->Params().FileType, c.Type);
    EXPECT_EQ(l->Bmp().HasAlphaChannel(), c.Alpha);
    // The same decoder and colour conversion behind both: no difference at all.
    EXPECT_EQ(MaxDiff(l->Bmp(), Pillow(ref)), 0);
  }
}

TEST(HEIFReader, ExifAndColourDescriptionGoIntoTheParameters) {
  REQUIRE_FIXTURE(path, "exif.heic");
  auto l = LoadFile(path);
  ASSERT_TRUE(l->Ok) << l->Error();
  EXPECT_EQ(l->Params().EXIF_Make, "FixtureMaker");
  EXPECT_EQ(l->Params().EXIF_Model, "FixtureModel");
  // The container's transformations already turned the pixels; the EXIF turn is spent.
  EXPECT_LE(l->Params().EXIF_Orientation(), 1);
  EXPECT_FALSE(l->Params().HEIF_ColorDescription.Present);

  REQUIRE_FIXTURE(nclx, "nclx.avif");
  auto a = LoadFile(nclx);
  ASSERT_TRUE(a->Ok) << a->Error();
  // The code points as exiftool reads the colr box (heif-enc does not write every one
  // it is given), and full range as it was told.
  const std::string want = Output(
      "exiftool -s3 -n -ColorPrimaries -TransferCharacteristics "
      "-MatrixCoefficients " +
      nclx);
  if (want.empty()) GTEST_SKIP() << "exiftool is missing";
  const TIEHEIFColorDescription& d = a->Params().HEIF_ColorDescription;
  EXPECT_TRUE(d.Present);
  EXPECT_EQ(std::to_string(d.ColorPrimaries) + "\n" + std::to_string(d.TransferCharacteristics) +
                "\n" + std::to_string(d.MatrixCoefficients) + "\n",
            want);
  EXPECT_EQ(d.MatrixCoefficients, 6);
  EXPECT_TRUE(d.FullRange);
  // A copy of the parameters keeps it; the next load's reset clears it.
  TIOParams copy(a->Params());
  EXPECT_EQ(copy.HEIF_ColorDescription, d);
  copy.ResetInfo(0);
  EXPECT_FALSE(copy.HEIF_ColorDescription.Present);
}

TEST(HEIFReader, TheIccProfileGoesIntoTheParameters) {
  REQUIRE_FIXTURE(path, "icc.heic");
  REQUIRE_FIXTURE(icc, "srgb.icc");
  auto l = LoadFile(path);
  ASSERT_TRUE(l->Ok) << l->Error();
  ASSERT_TRUE(l->Params().InputICCProfile);
  EXPECT_EQ(l->Params().InputICCProfile->Raw(), fmt_test::ReadFile(icc));
}

TEST(HEIFReader, BrandsDecideBetweenHeifAvifAndOtherIsoFiles) {
  auto ftyp = [](const char* major, std::vector<const char*> compatible) {
    fmt_test::TBytes b;
    b.u32be(uint32_t(16 + 4 * compatible.size())).str("ftyp").str(major).u32be(0);
    for (const char* c : compatible) b.str(c);
    b.bytes(std::vector<uint8_t>(64, 0));
    return b.v;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
    TIOFileType Want;
  };
  const TCase cases[] = {
      {"heic", ftyp("heic", {"mif1", "heic"}), ioHEIF},
      {"mif1 with heic", ftyp("mif1", {"mif1", "heic"}), ioHEIF},
      {"avif", ftyp("avif", {"mif1", "avif"}), ioAVIF},
      {"mif1 with avif", ftyp("mif1", {"mif1", "miaf", "avif"}), ioAVIF},
      // Canon CR3 shares the box structure; camera RAW claims it.
      {"cr3", ftyp("crx ", {"crx ", "isom"}), ioRAW},
      {"mp4", ftyp("isom", {"isom", "mp41"}), ioUnknown},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEMemoryStream s(c.Data.data(), int64_t(c.Data.size()));
    EXPECT_EQ(IdentifyStreamFormat(s), c.Want);
  }
}

TEST(HEIFHostile, SizesBeyondTheSettingAndTruncationsFailCleanly) {
  REQUIRE_FIXTURE(path, "rgb.heic");
  {
    TMaxPixelsScope limit(850);
    auto l = LoadFile(path);
    EXPECT_FALSE(l->Ok);
    EXPECT_NE(l->Error().find("exceed the largest-image setting"), std::string::npos) << l->Error();
  }
  ExpectEveryTruncationFails(path, ioHEIF, "HEIF: ", 11);
  // Cut before its brands, an AVIF file cannot say what it is: HEIF names it then.
  REQUIRE_FIXTURE(avif, "rgb.avif");
  ExpectEveryTruncationFails(avif, ioAVIF, "", 11);
}

TEST(HEIFHostile, PicturesDeclaredInsideItemsBeyondTheirStatedSizeAreRefused) {
  // Found by fuzzing: a grid of 37 x 23 over an overlay item stated (ispe) as 64 x 64,
  // whose own description declares a canvas of 50649 x 16944 (read off the file by hand).
  auto l = LoadFile(std::string(THUMBCHAIN_SOURCE_DIR) +
                    "/fuzz/crashes/heif/oom-e1332f896326596ff7f7046290e9ac2ebcf772e8");
  EXPECT_FALSE(l->Ok);
  EXPECT_NE(l->Error().find(
                "HEIF: the overlay of item 1 declares 50649 x 16944 pixels for an item of 64 x 64"),
            std::string::npos)
      << l->Error();
  // The same overlay without a stated size of its own: held to the largest an item states.
  auto bare = LoadFile(std::string(THUMBCHAIN_SOURCE_DIR) +
                       "/fuzz/crashes/heif/oom-95e7716b6ead2619ca73d9ac720c66dff03e1eb9");
  EXPECT_FALSE(bare->Ok);
  EXPECT_NE(bare->Error().find("HEIF: the overlay of item 1 declares 50649 x 16944 pixels for a "
                               "file whose items state at most 37 pixels a side"),
            std::string::npos)
      << bare->Error();
  // An overlay whose item is listed a second time, as an HEVC image.
  auto twice = LoadFile(std::string(THUMBCHAIN_SOURCE_DIR) +
                        "/fuzz/crashes/heif/oom-412b33f97ab2d6146fd320c608a63d43b7024088");
  EXPECT_FALSE(twice->Ok);
  EXPECT_NE(twice->Error().find("HEIF: the overlay of item 1 declares 40908 x 17424 pixels"),
            std::string::npos)
      << twice->Error();
}
