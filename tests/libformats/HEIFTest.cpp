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
      // Decoded one row of tiles at a time, each tile's data joined from two extents.
      {"grid.heic", ioHEIF, false},
      {"grid.avif", ioAVIF, false},
      // The grid's turn and mirror apply to the whole picture, not to each row of tiles.
      {"grid_turned.heic", ioHEIF, false},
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

// Single pictures go from libde265's or dav1d's planes straight into the buffer, converted
// with libheif's arithmetic: every chroma layout, both ranges, several matrices, a turn,
// and more than 8 bits must come out as libheif's own conversion (heif-convert) gives them.
TEST(HEIFReader, SinglePicturesMatchLibheifsOwnConversion) {
  const char* const eightBit[] = {
      "single420.heic",
      "single422.heic",
      "single444.heic",
      "single709limited.heic",
      "single2020limited444.heic",
      "single240m.heic",
      "single_turned.heic",
      "single420.avif",
      "single444limited.avif",
  };
  for (const char* file : eightBit) {
    SCOPED_TRACE(file);
    REQUIRE_FIXTURE(path, file);
    REQUIRE_FIXTURE(ref, std::string(file) + ".ref.png");
    auto l = LoadFile(path);
    ASSERT_TRUE(l->Ok) << l->Error();
    EXPECT_EQ(MaxDiff(l->Bmp(), Pillow(ref)), 0);
  }
  // 10 bits, limited range: heif-convert writes each sample v as v << 6 in a 16-bit PNG
  // (turned into a 16-bit PPM); the reader spreads v over 16 bits, round(v * 65535 / 1023).
  REQUIRE_FIXTURE(deep, "single10limited.heic");
  REQUIRE_FIXTURE(deepRef, "single10limited.heic.ref.ppm");
  auto l = LoadFile(deep, true);
  auto r = LoadFile(deepRef, true);
  ASSERT_TRUE(l->Ok) << l->Error();
  ASSERT_TRUE(r->Ok) << r->Error();
  ASSERT_EQ(l->Bmp().PixelFormat(), ie48RGB);
  ASSERT_EQ(r->Bmp().PixelFormat(), ie48RGB);
  ASSERT_EQ(l->Bmp().Width(), r->Bmp().Width());
  ASSERT_EQ(l->Bmp().Height(), r->Bmp().Height());
  int wrong = 0;
  for (int y = 0; y < l->Bmp().Height(); ++y)
    for (int x = 0; x < l->Bmp().Width(); ++x) {
      const TRGB48 got = static_cast<const TRGB48*>(l->Bmp().Scanline(y))[x];
      const TRGB48 ref = static_cast<const TRGB48*>(r->Bmp().Scanline(y))[x];
      auto spread = [](uint16_t v) { return uint16_t(((v >> 6) * 65535u + 511) / 1023); };
      wrong += got.r != spread(ref.r) || got.g != spread(ref.g) || got.b != spread(ref.b);
    }
  EXPECT_EQ(wrong, 0);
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

namespace {

// A HEIF file of one item made here: its type, its coded-stream configuration (av1C),
// its stated size (ispe) and its data, which iloc may split into several extents and place
// in the mdat box, in the idat box or (construction method 2) in other items.
struct TCrafted {
  std::string Type = "av01";
  std::vector<uint8_t> Config;  // the av1C payload; none when empty
  uint32_t Width = 64, Height = 64;
  std::vector<uint8_t> Data;
  std::vector<size_t> Cuts;  // where the extents split the data
  int Method = 0;
  // With a size, the primary item is a grid of this size made of the one item (item 2, its
  // description in the idat box; the item's own data then stays in the mdat box).
  uint32_t GridWidth = 0, GridHeight = 0;
  int Repeats = 1;  // how many times iloc lists the extents over again
};

std::vector<uint8_t> Box(const char* Type, const std::vector<uint8_t>& Payload) {
  fmt_test::TBytes b;
  b.u32be(uint32_t(8 + Payload.size())).str(Type).bytes(Payload);
  return b.v;
}

std::vector<uint8_t> Crafted(const TCrafted& c) {
  const std::vector<uint8_t> ftyp = [] {
    fmt_test::TBytes b;
    b.str("avif").u32be(0).str("avif").str("mif1").str("miaf");
    return Box("ftyp", b.v);
  }();
  auto meta = [&](uint32_t DataAt) {
    fmt_test::TBytes hdlr, pitm, iloc, iinf, infe, ispe, ipco, ipma;
    const bool grid = c.GridWidth != 0;
    hdlr.u32be(0).u32be(0).str("pict").u32be(0).u32be(0).u32be(0).u8(0);
    pitm.u32be(0).u16be(grid ? 2 : 1);
    // Version 1: offsets and lengths of 4 bytes, no base offset, the construction method.
    std::vector<size_t> bounds = {0};
    bounds.insert(bounds.end(), c.Cuts.begin(), c.Cuts.end());
    bounds.push_back(c.Data.size());
    iloc.u32be(1u << 24).u8(0x44).u8(0).u16be(grid ? 2 : 1).u16be(1).u16be(uint32_t(c.Method));
    iloc.u16be(0);
    iloc.u16be(uint32_t((bounds.size() - 1) * size_t(c.Repeats)));
    for (int r = 0; r < c.Repeats; ++r)
      for (size_t i = 0; i + 1 < bounds.size(); ++i)
        iloc.u32be(uint32_t((c.Method == 0 ? DataAt : 0) + bounds[i]))
            .u32be(uint32_t(bounds[i + 1] - bounds[i]));
    if (grid) iloc.u16be(2).u16be(1).u16be(0).u16be(1).u32be(0).u32be(8);
    infe.u32be(2u << 24).u16be(1).u16be(0).str(c.Type).u8(0);
    iinf.u32be(0).u16be(grid ? 2 : 1).bytes(Box("infe", infe.v));
    if (grid) {
      fmt_test::TBytes g;
      g.u32be(2u << 24).u16be(2).u16be(0).str("grid").u8(0);
      iinf.bytes(Box("infe", g.v));
    }
    ispe.u32be(0).u32be(c.Width).u32be(c.Height);
    ipco.bytes(Box("ispe", ispe.v));
    ipma.u32be(0).u32be(grid ? 2 : 1).u16be(1).u8(c.Config.empty() ? 1 : 2).u8(0x81);
    if (!c.Config.empty()) {
      ipco.bytes(Box("av1C", c.Config));
      ipma.u8(0x82);
    }
    if (grid) {
      fmt_test::TBytes g;
      g.u32be(0).u32be(c.GridWidth).u32be(c.GridHeight);
      ipco.bytes(Box("ispe", g.v));
      ipma.u16be(2).u8(1).u8(c.Config.empty() ? 0x82 : 0x83);
    }
    fmt_test::TBytes iprp, m;
    iprp.bytes(Box("ipco", ipco.v)).bytes(Box("ipma", ipma.v));
    m.u32be(0).bytes(Box("hdlr", hdlr.v)).bytes(Box("pitm", pitm.v)).bytes(Box("iloc", iloc.v));
    m.bytes(Box("iinf", iinf.v)).bytes(Box("iprp", iprp.v));
    if (c.Method == 1) m.bytes(Box("idat", c.Data));
    if (grid) {
      fmt_test::TBytes iref, dimg, desc;
      dimg.u16be(2).u16be(1).u16be(1);
      iref.u32be(0).bytes(Box("dimg", dimg.v));
      desc.u8(0).u8(0).u8(0).u8(0).u16be(c.GridWidth).u16be(c.GridHeight);
      m.bytes(Box("iref", iref.v)).bytes(Box("idat", desc.v));
    }
    return Box("meta", m.v);
  };
  // The offsets have a fixed width: the second pass places the data where the first ends.
  const uint32_t dataAt = uint32_t(ftyp.size() + meta(0).size() + 8);
  fmt_test::TBytes f;
  f.bytes(ftyp)
      .bytes(meta(dataAt))
      .bytes(Box("mdat", c.Method == 1 ? std::vector<uint8_t>{} : c.Data));
  return f.v;
}

// An AV1 sequence header OBU: a reduced one (a still picture of the maximum size) or a
// full one with one operating point, whose frames may state their own size in Bits bits.
std::vector<uint8_t> SequenceHeader(bool Reduced, int Bits, uint32_t Width, uint32_t Height) {
  std::vector<uint8_t> p;
  int used = 0;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i, ++used) {
      if (used % 8 == 0) p.push_back(0);
      p.back() |= uint8_t((v >> i & 1) << (7 - used % 8));
    }
  };
  put(0, 3);  // seq_profile
  put(1, 1);  // still_picture
  put(Reduced, 1);
  if (Reduced) {
    put(0, 5);  // seq_level_idx
  } else {
    put(0, 1);   // timing_info_present_flag
    put(0, 1);   // initial_display_delay_present_flag
    put(0, 5);   // operating_points_cnt_minus_1
    put(0, 12);  // operating_point_idc
    put(0, 5);   // seq_level_idx
  }
  put(uint32_t(Bits - 1), 4);
  put(uint32_t(Bits - 1), 4);
  put(Width - 1, Bits);
  put(Height - 1, Bits);
  put(0, 24);  // the rest of the header, as far as the check is concerned
  fmt_test::TBytes obu;
  obu.u8(0x0A).u8(unsigned(p.size())).bytes(p);  // OBU_SEQUENCE_HEADER with its size
  return obu.v;
}

std::vector<uint8_t> Av1C(const std::vector<uint8_t>& Obus) {
  std::vector<uint8_t> c = {0x81, 0x00, 0x0C, 0x00};  // version 1, profile 0, 4:2:0
  c.insert(c.end(), Obus.begin(), Obus.end());
  return c;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(HEIFHostile, Av1SequenceHeadersBeyondTheStatedSizeAreRefused) {
  // A temporal delimiter, then a frame OBU of filler: nothing a decoder could use.
  const std::vector<uint8_t> delimiter = {0x12, 0x00}, frame = {0x32, 0x04, 1, 2, 3, 4};
  const auto small = SequenceHeader(true, 7, 64, 64);
  const auto huge = SequenceHeader(true, 16, 40000, 30000);
  struct TCase {
    const char* Name;
    TCrafted File;
    const char* Want;  // in the message; "" for a file the check lets through
  } cases[] = {
      {"the av1C box declares 40000 x 30000",
       {"av01", Av1C(huge), 64, 64, Join(delimiter, frame), {}},
       "AVIF: the coded picture of item 1 declares 40000 x 30000 pixels for an item of 64 x 64"},
      // The decoder reads the header in the data after the box's, and takes the later one.
      {"the data's own header declares it",
       {"av01", Av1C(small), 64, 64, Join(Join(delimiter, huge), frame), {}},
       "the coded picture of item 1 declares 40000 x 30000 pixels"},
      // Split between two extents, the header is only whole in the joined data.
      {"split across extents",
       {"av01", Av1C(small), 64, 64, Join(Join(delimiter, huge), frame), {5}},
       "the coded picture of item 1 declares 40000 x 30000 pixels"},
      // A full header of 64 x 64 whose frames may state up to 65536 pixels a side (16 bits).
      {"frames stated in 16 bits",
       {"av01", Av1C(SequenceHeader(false, 16, 64, 64)), 64, 64, frame, {}},
       "the sequence header (its frames' bit counts) of item 1 declares 65536 x 65536 pixels"},
      // 3000 pixels need 12 bits: the frames may state up to 4096, as encoders write it.
      {"a full header just inside",
       {"av01", Av1C(SequenceHeader(false, 12, 3000, 2000)), 3000, 2000, frame, {}},
       ""},
      {"a reduced header of the stated size", {"av01", Av1C(small), 64, 64, frame, {}}, ""},
      // A grid of 64 x 64 whose one tile states (and declares) 30000 x 30000.
      {"a tile far larger than its grid",
       {"av01", Av1C(SequenceHeader(true, 15, 30000, 30000)), 30000, 30000, frame, {}, 0, 64, 64},
       "AVIF: item 1, part of the grid of item 2, states 30000 x 30000 pixels for a picture of "
       "64 x 64"},
      // A picture of 300 x 200 in one tile of 512 x 512: the tile may pass the picture.
      {"one tile larger than a small grid",
       {"av01", Av1C(SequenceHeader(true, 10, 512, 512)), 512, 512, frame, {}, 0, 300, 200},
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto l = LoadBytes(Crafted(c.File), ioAVIF);
    // The data is filler: a file the check lets through fails in the decoder instead.
    EXPECT_FALSE(l->Ok);
    if (*c.Want)
      EXPECT_NE(l->Error().find(c.Want), std::string::npos) << l->Error();
    else
      EXPECT_EQ(l->Error().find("declares"), std::string::npos) << l->Error();
  }
  // A flat 8192 x 8192 AVIF of 1 KB made by heif-enc, its ispe rewritten to 64 x 64: the
  // decoder made the whole frame (450 MB resident) before the size mismatch showed.
  auto kept = LoadFile(std::string(THUMBCHAIN_SOURCE_DIR) +
                       "/fuzz/crashes/heif/oom-6dbb91dfff4c6183c891dc8dbbd56c3d3c1d7f2d");
  EXPECT_FALSE(kept->Ok);
  EXPECT_NE(kept->Error().find("AVIF: the coded picture of item 1 declares 8192 x 8192 pixels "
                               "for an item of 64 x 64"),
            std::string::npos)
      << kept->Error();
  // The same flat frame as the one tile of a 64 x 64 grid, its size stated truly this time.
  auto tile = LoadFile(std::string(THUMBCHAIN_SOURCE_DIR) +
                       "/fuzz/crashes/heif/oom-52ac0a61dcb8f0777a786862ef2ba94fc68dbdbb");
  EXPECT_FALSE(tile->Ok);
  EXPECT_NE(tile->Error().find("AVIF: item 1, part of the grid of item 2, states 8192 x 8192 "
                               "pixels for a picture of 64 x 64"),
            std::string::npos)
      << tile->Error();
}

TEST(HEIFHostile, ItemDataIsReadAcrossItsExtentsOrRefused) {
  // A grid of 1 x 1 declaring 40000 x 30000 (16-bit fields) behind an item of 64 x 64.
  const std::vector<uint8_t> grid = {0, 0, 0, 0, 0x9C, 0x40, 0x75, 0x30};
  struct TCase {
    const char* Name;
    TCrafted File;
    const char* Want;
  } cases[] = {
      {"in the idat box",
       {"grid", {}, 64, 64, grid, {}, 1},
       "the grid of item 1 declares 40000 x 30000"},
      // Only the joined extents hold the output size: the first ends inside the width.
      {"in the idat box, in three extents",
       {"grid", {}, 64, 64, grid, {3, 5}, 1},
       "the grid of item 1 declares 40000 x 30000"},
      {"in the mdat box, in two extents",
       {"grid", {}, 64, 64, grid, {6}, 0},
       "the grid of item 1 declares 40000 x 30000"},
      // The same 208 bytes listed 30 times (libheif takes 32 extents at the most): joined,
      // more than the whole file.
      {"extents repeating the data",
       {"grid", {}, 64, 64, Join(grid, std::vector<uint8_t>(200, 0)), {}, 0, 0, 0, 30},
       "the data of item 1 joins 6240 bytes from its extents, more than the file's"},
      // libheif refuses data built from other items itself, before the check.
      {"built from other items", {"grid", {}, 64, 64, grid, {}, 2}, "not a readable HEIF file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto l = LoadBytes(Crafted(c.File), ioHEIF);
    EXPECT_FALSE(l->Ok);
    EXPECT_NE(l->Error().find(c.Want), std::string::npos) << l->Error();
  }
}
