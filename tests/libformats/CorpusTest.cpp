// The real files of a metadata tool's test suite (../shared/corpus/formats/exiftool):
// each is identified, opens or is refused with a message, and what it opens with matches
// exiftool's reading of the file. Camera RAW pixels against LibRaw's own dcraw_emu.

#include <nlohmann/json.hpp>

#include "imaging/io/formats/IELibraryReaders.h"
#include "libformats/LibFormatsTestUtil.h"

using namespace lib_test;

namespace {

std::string ExiftoolDir() { return fmt_test::CorpusDir() + "/formats/exiftool"; }

enum TOutcome { kOpens, kRefused, kEither };

struct TCorpusCase {
  const char* File;
  TIOFileType Type;
  // Refused: the stubs hold metadata with too little or no image data (the CR3 claims
  // 24 megapixels in 52 KB, the HEIC has no coded image at all). Either: a RAW stub whose
  // data ends early; LibRaw then decodes from buffers it never filled, and whether it
  // reports the short data depends on what those held.
  TOutcome Outcome;
  bool Raw;
};

const TCorpusCase kCorpus[] = {
    {"CanonRaw.cr2", ioRAW, kRefused, true}, {"CanonRaw.cr3", ioRAW, kRefused, true},
    {"DNG.dng", ioRAW, kEither, true},       {"ExifTool.tif", ioTIFF, kOpens, false},
    {"FujiFilm.raf", ioRAW, kRefused, true}, {"GeoTiff.tif", ioTIFF, kOpens, false},
    {"Jpeg2000.jp2", ioJP2, kOpens, false},  {"Nikon.nef", ioRAW, kEither, true},
    {"Panasonic.rw2", ioRAW, kEither, true}, {"QuickTime.heic", ioHEIF, kRefused, false},
    {"RIFF.webp", ioWebP, kOpens, false},
};

}  // namespace

TEST(LibraryCorpus, EachFileIsIdentifiedAndOpensOrIsRefusedCleanly) {
  if (!fs::exists(ExiftoolDir())) GTEST_SKIP() << "no corpus at " << ExiftoolDir();
  std::string list;
  for (const TCorpusCase& c : kCorpus) list += " " + ExiftoolDir() + "/" + c.File;
  const std::string json = Output(
      "exiftool -j -n -Make -Model -Orientation -ModifyDate -ImageWidth -ImageHeight" + list);
  if (json.empty()) GTEST_SKIP() << "exiftool is missing";
  const nlohmann::json tool = nlohmann::json::parse(json);
  ASSERT_EQ(tool.size(), std::size(kCorpus));
  for (size_t i = 0; i < std::size(kCorpus); ++i) {
    const TCorpusCase& c = kCorpus[i];
    SCOPED_TRACE(c.File);
    const std::string path = ExiftoolDir() + "/" + c.File;
    EXPECT_EQ(IdentifyFileFormat(path), c.Type);
    auto l = LoadFile(path);
    if (c.Outcome != kEither) {
      EXPECT_EQ(l->Ok, c.Outcome == kOpens) << l->Error();
    }
    if (!l->Ok) {
      // A reason named by its format, and the file.
      const std::string prefix = c.Type == ioRAW ? "RAW: " : "HEIF: ";
      EXPECT_EQ(l->Error().rfind(prefix, 0), 0u) << l->Error();
      EXPECT_NE(l->Error().find(c.File), std::string::npos) << l->Error();
    }
    // A camera file's metadata is read before its pixels, so a refused one has it too,
    // except the CR2, which LibRaw does not open at all.
    if (!l->Ok && !(c.Raw && std::string(c.File) != "CanonRaw.cr2")) continue;
    const nlohmann::json& t = tool[i];
    const TIOParams& p = l->Params();
    // exiftool drops the padding spaces of ASCII values and adds the time zone a camera
    // keeps elsewhere: the fields are compared without either.
    auto trimmed = [](std::string v) {
      while (!v.empty() && v.back() == ' ') v.pop_back();
      return v;
    };
    if (t.contains("Make")) {
      EXPECT_EQ(trimmed(p.EXIF_Make), t["Make"].get<std::string>());
    }
    if (t.contains("Model")) {
      EXPECT_EQ(trimmed(p.EXIF_Model), t["Model"].get<std::string>());
    }
    if (t.contains("Orientation")) {
      EXPECT_EQ(p.EXIF_Orientation(), t["Orientation"].get<int>());
    }
    if (t.contains("ModifyDate")) {
      EXPECT_EQ(p.EXIF_DateTime, t["ModifyDate"].get<std::string>().substr(0, 19));
    }
    // A RAW file's stated sizes are its sensor's or its previews'; the image LibRaw
    // makes has the visible area, checked against dcraw_emu below.
    if (!c.Raw && l->Ok) {
      EXPECT_EQ(l->Bmp().Width(), t["ImageWidth"].get<int>());
      EXPECT_EQ(l->Bmp().Height(), t["ImageHeight"].get<int>());
    }
  }
}

namespace {

// A binary PPM of 16-bit samples (big-endian), as dcraw_emu -6 writes it.
bool ReadPPM16(const std::string& path, int& w, int& h, std::vector<uint16_t>& px) {
  const std::vector<uint8_t> d = fmt_test::ReadFile(path);
  std::string head(d.begin(), d.begin() + long(std::min<size_t>(d.size(), 64)));
  int maxv = 0, used = 0;
  if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &w, &h, &maxv, &used) != 3 || maxv != 65535)
    return false;
  const size_t at = size_t(used) + 1, n = size_t(w) * size_t(h) * 3;
  if (d.size() < at + n * 2) return false;
  px.resize(n);
  for (size_t i = 0; i < n; ++i) px[i] = uint16_t(d[at + 2 * i] << 8 | d[at + 2 * i + 1]);
  return true;
}

}  // namespace

TEST(LibraryCorpus, RawPixelsMatchDcrawEmu) {
  if (!fs::exists(ExiftoolDir())) GTEST_SKIP() << "no corpus at " << ExiftoolDir();
  // Only the NEF: the DNG and RW2 stubs end early, and LibRaw then decodes from buffers
  // it never filled, so their pixels (and under AddressSanitizer's fill, whether the RW2
  // decodes at all) depend on what those held.
  for (const char* f : {"Nikon.nef"}) {
    SCOPED_TRACE(f);
    // dcraw_emu writes beside its input: a copy in a folder of the test's own.
    const fs::path dir =
        fs::temp_directory_path() / ("thumbchain-raw-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(ExiftoolDir() + "/" + f, dir / f, fs::copy_options::overwrite_existing);
    // From memory, camera white balance, 16 bits, no turn: the reader's settings (the
    // stubs end early, and LibRaw reads past the end of a file and of a buffer differently).
    const bool made = RunQuietly("dcraw_emu -mem -w -6 -t 0 " + (dir / f).string());
    int w = 0, h = 0;
    std::vector<uint16_t> ref;
    const bool read = made && ReadPPM16((dir / f).string() + ".ppm", w, h, ref);
    fs::remove_all(dir);
    if (!made) GTEST_SKIP() << "dcraw_emu is missing";
    ASSERT_TRUE(read);
    auto l = LoadFile(ExiftoolDir() + "/" + f);
    ASSERT_TRUE(l->Ok) << l->Error();
    ASSERT_EQ(l->Bmp().PixelFormat(), ie48RGB);
    ASSERT_EQ(l->Bmp().Width(), w);
    ASSERT_EQ(l->Bmp().Height(), h);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint16_t* r = ref.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
        wrong += l->Bmp().Pixels_ie48RGB(x, y) != TRGB48{r[0], r[1], r[2]};
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(LibraryCorpus, RawPreviewBecomesTheExifThumbnail) {
  const std::string path = ExiftoolDir() + "/Panasonic.rw2";
  if (!fs::exists(path)) GTEST_SKIP() << "no corpus at " << ExiftoolDir();
  const fs::path dir =
      fs::temp_directory_path() / ("thumbchain-thumb-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(path, dir / "p.rw2", fs::copy_options::overwrite_existing);
  const bool made = RunQuietly("cd " + dir.string() + " && simple_dcraw -e p.rw2");
  const fmt_test::TRefImage ref =
      made ? Pillow((dir / "p.rw2.thumb.jpg").string()) : fmt_test::TRefImage{};
  fs::remove_all(dir);
  if (!made) GTEST_SKIP() << "simple_dcraw is missing";
  // The preview without the pixels (the reader's preview road): the stub's pixel data
  // ends early, and LibRaw clears the whole object when it fails on it.
  const std::vector<uint8_t> data = fmt_test::ReadFile(path);
  TIEMemoryStream s(data.data(), int64_t(data.size()));
  TIEBitmap bitmap;
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  IEReadRAW(s, bitmap, params, progress, true);
  ASSERT_FALSE(aborting) << params.LastErrorMessage;
  ASSERT_TRUE(params.EXIF_Bitmap);
  ASSERT_FALSE(params.EXIF_Bitmap->IsEmpty());
  EXPECT_EQ(params.EXIF_Make, "Panasonic");
  // The same JPEG decoded by libjpeg on both sides.
  EXPECT_LE(MaxDiff(*params.EXIF_Bitmap, ref), 1);
}

TEST(RAWHostile, Cr3BoxesThatNeverAdvanceAreRefusedBeforeLibRaw) {
  // LibRaw steps over a CR3's boxes by their sizes; a 64-bit size of 0 kept it on the same
  // box forever (a fuzzed CR3). Built here: ftyp, moov, Canon's uuid, then the box.
  fmt_test::TBytes b;
  b.u32be(24).str("ftyp").str("crx ").u32be(1).str("crx ").str("isom");
  b.u32be(8 + 40).str("moov");
  b.u32be(40).str("uuid");
  b.bytes({0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0, 0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a,
           0x48});
  b.u32be(1).str("CMT4").u32be(0).u32be(0);
  b.bytes(std::vector<uint8_t>(64, 0));
  TIEMemoryStream s(b.v.data(), int64_t(b.v.size()));
  EXPECT_EQ(IdentifyStreamFormat(s), ioRAW);
  auto l = LoadBytes(b.v, ioRAW);
  EXPECT_FALSE(l->Ok);
  EXPECT_NE(l->Error().find("does not advance"), std::string::npos) << l->Error();
}
