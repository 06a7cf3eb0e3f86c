// Format identification, the buffered stream, and the loader's roads (extension first,
// content second, "::" indices, missing files).

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include "IOTestUtil.h"
#include "imaging/io/IEFileFormats.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/TIEBufferedReadStream.h"
#include "imaging/io/TPictureIO.h"

using namespace iotest;

namespace {

// Runs identification from byte 0 of an in-memory copy of a file. The tests below take 0 to mean
// that no format was recognised.
TIOFileType IdentifyBytes(const Bytes& b) {
  TIEMemoryStream s(b.data(), int64_t(b.size()));
  return IdentifyStreamFormat(s);
}

// Only the size is set here; colour, the JFIF header and 72 x 72 density come from the TJpegLayout
// defaults. The loader tests count on the width of 8.
Bytes SmallJpeg() {
  TJpegLayout s;
  s.Width = 8;
  s.Height = 8;
  return EncodeJpeg(s);
}

// The filler holds no 0xFF, so a JPEG start marker cannot appear inside it. A JPEG appended after
// n of these bytes is therefore first found at offset n exactly.
Bytes Junk(size_t n) { return Bytes(n, 0x55); }

// The first argument is taken by value, so the caller's vector stays unchanged and can be joined
// again with another prefix.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The leading dot is optional and letter case is ignored. An unknown name, an empty string and a
// lone dot all give 0.
TEST(FileTypeFromExtension, RegistryAndVideoNames) {
  struct {
    const char* ext;
    TIOFileType want;
  } cases[] = {{"jpg", 3},  {".JPG", 3}, {"jpeg", 3}, {"jpe", 3},  {"bmp", 5},   {".dib", 5},
               {"rle", 5},  {"png", 8},  {"gif", 2},  {"tif", 1},  {"TIFF", 1},  {"pcx", 4},
               {"tga", 11}, {"ppm", 12}, {"psd", 24}, {"mp4", 23}, {".MPG", 23}, {"wmv", 22},
               {"xyz", 0},  {"", 0},     {".", 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(FileTypeFromExtension(c.ext), c.want);
  }
}

TEST(FileTypeFromExtension, WicListWinsOverTheRegistry) {
  // IEIOSettings() hands out shared state, so the old list is kept and put back at the end. The
  // checks between are EXPECT_, which lets the test reach that restore even when one fails.
  std::string saved = IEIOSettings().WICFileTypes;
  IEIOSettings().WICFileTypes = "*.jxr;*.heic";
  EXPECT_EQ(FileTypeFromExtension("heic"), 99);
  EXPECT_EQ(FileTypeFromExtension(".HEIC"), 99);
  // An extension missing from the WIC list still falls through to its usual type.
  EXPECT_EQ(FileTypeFromExtension("jpg"), 3);
  IEIOSettings().WICFileTypes = saved;
}

TEST(IdentifyStreamFormat, HeaderTestsByContent) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0};
  Bytes bm = {'B', 'M'};
  // Two letters are weak evidence, so length matters as well: the same "BM" start is accepted at
  // 20 bytes here and refused at 14 bytes below.
  bm.resize(20, 0);
  Bytes bmShort = {'B', 'M'};
  bmShort.resize(14, 0);
  // WebP and AVI both open with "RIFF"; only the four characters at offset 8 tell them apart.
  Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 0, 0, 0, 0};
  Bytes avi = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 0, 0, 0, 0};
  // The hundred leading spaces require the SVG test to search for its tag instead of expecting it
  // at byte 0.
  std::string svgText = std::string(100, ' ') + "<svg xmlns='x'/>";
  Bytes svg(svgText.begin(), svgText.end());
  Bytes j2k = {0xFF, 0x4F, 0xFF, 0x51, 0, 0};
  Bytes jp2 = {0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A, 0, 0};
  // A 3 x 2 grey image with maximum 255 and six zero pixels. The comment line between "P5" and the
  // size is legal and must not upset the header test.
  Bytes pgm = {'P', '5', '\n', '#',  ' ', 'c', '\n', '3', ' ', '2', '\n',
               '2', '5', '5',  '\n', 0,   0,   0,    0,   0,   0};
  Bytes psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0,
               3,   0,   0,   0,   4, 0, 0, 0, 4, 0, 8, 0, 3};
  // Width (256) and height (257) are the only tags. Build gives 8 header bytes plus 2 + 2 * 12 + 4
  // for the directory, 38 in all, and the padding below extends that to 64.
  TTiffWriter t(true);
  int d0 = t.AddDir();
  t.Long(d0, 256, {4});
  t.Long(d0, 257, {4});
  Bytes tiff = t.Build();
  tiff.resize(64, 0);
  // "DICM" sits after a 128-byte preamble, so the data must reach at least 132 bytes for the
  // signature to be present.
  Bytes dicom(140, 0);
  std::memcpy(dicom.data() + 128, "DICM", 4);

  struct {
    const char* name;
    Bytes data;
    TIOFileType want;
  } cases[] = {
      {"png", png, 8},      {"gif", gif, 2},
      {"bmp", bm, 5},       {"bmp of 14 bytes", bmShort, 0},
      {"webp", webp, 34},   {"avi", avi, 15},
      {"svg", svg, 31},     {"j2k", j2k, 14},
      {"jp2", jp2, 13},     {"pgm", pgm, 12},
      {"psd", psd, 24},     {"tiff", tiff, 1},
      {"dicom", dicom, 28}, {"jpeg", SmallJpeg(), 3},
      {"empty", {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IdentifyBytes(c.data), c.want);
  }
}

TEST(IdentifyStreamFormat, JpegIsFoundBehindAtMost149Bytes) {
  // Positions 0 to 149 are searched. With 149 filler bytes the JPEG starts on the last of them;
  // with 150 it starts one too late.
  Bytes j = SmallJpeg();
  EXPECT_EQ(IdentifyBytes(Cat(Junk(149), j)), 3);
  EXPECT_EQ(IdentifyBytes(Cat(Junk(150), j)), 0);
  EXPECT_EQ(IdentifyBytes(Cat(Junk(1), j)), 3);
}

TEST(IdentifyStreamFormat, BmpOnlyAfterTheEarlierTests) {
  // "BM" followed by a JPEG start inside the first 150 bytes: the JPEG test comes first.
  Bytes b = {'B', 'M'};
  // Twenty bytes would be enough for a BMP match on their own, so the result 3 really depends on
  // the order of the tests.
  b.resize(20, 0);
  EXPECT_EQ(IdentifyBytes(Cat(b, SmallJpeg())), 3);
  // "BM" followed by a GIF signature would be BMP: the GIF test looks only at byte 0.
  Bytes g = {'B', 'M', 'G', 'I', 'F'};
  g.resize(20, 0);
  EXPECT_EQ(IdentifyBytes(g), 5);
}

TEST(IdentifyStreamFormat, LeavesTheStreamWhereItWas) {
  Bytes b = Cat(Junk(10), SmallJpeg());
  TIEMemoryStream s(b.data(), int64_t(b.size()));
  // A start other than 0 shows that the position is restored, not merely rewound to the beginning.
  s.SetPosition(10);
  EXPECT_EQ(IdentifyStreamFormat(s), 3);
  EXPECT_EQ(s.Position(), 10);
}

TEST(IdentifyStreamFormat, HostileTiffDirectoryCountIsBounded) {
  // IFD0 claims 65535 entries in a 64-byte file: only the entries present are looked at.
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF};
  // The directory starts at offset 8 and its entries at 10, so at most four whole 12-byte entries
  // fit in 64 bytes. All of them are zero, which gives nothing to identify as TIFF.
  b.resize(64, 0);
  EXPECT_EQ(IdentifyBytes(b), 0);
}

TEST(FindJpegStart, SearchesOneHundredFiftyPositions) {
  Bytes j = SmallJpeg();
  for (size_t lead : {size_t(0), size_t(5), size_t(149), size_t(150)}) {
    SCOPED_TRACE(lead);
    Bytes b = Cat(Junk(lead), j);
    TIEMemoryStream s(b.data(), int64_t(b.size()));
    // The flag selects the search: true scans forward and returns the offset found, false accepts
    // a JPEG only at the current position. Both give -1 on failure and leave the position alone.
    EXPECT_EQ(FindJpegStart(s, true), lead < 150 ? int64_t(lead) : -1);
    EXPECT_EQ(FindJpegStart(s, false), lead == 0 ? 0 : -1);
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(TIEBufferedReadStream, ReadsAndSeeksLikeTheSource) {
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  TIEMemoryStream src(data.data(), int64_t(data.size()));
  // Sizes 0 and 1 are the degenerate buffers, 7 and 64 force many refills, and 4096 holds the
  // whole 1000-byte source at once.
  for (int bufSize : {0, 1, 7, 64, 4096}) {
    SCOPED_TRACE(bufSize);
    // The source is shared by all rounds and the previous round's reader moved it, so it must be
    // rewound first.
    src.SetPosition(0);
    TIEBufferedReadStream b(&src, bufSize, false);
    Bytes got(1000);
    int64_t pos = 0;
    // Reads of varying sizes cover the refills at buffer boundaries.
    for (int n = 1; pos < 1000; n = n % 13 + 1) {
      int64_t r = b.Read(got.data() + pos, std::min<int64_t>(n, 1000 - pos));
      // This has to stop the test: with a result of 0, pos would not advance and the loop would
      // never end.
      ASSERT_GT(r, 0);
      pos += r;
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(b.Seek(500, soBeginning), 500);
    uint8_t c;
    ASSERT_EQ(b.Read(&c, 1), 1);
    EXPECT_EQ(c, data[500]);
    // The one-byte read after the seek to 500 left the position at 501, and 501 - 10 = 491. A
    // relative seek must count from the bytes handed out, not from where the buffer has read ahead
    // to.
    EXPECT_EQ(b.Seek(-10, soCurrent), 491);
    ASSERT_EQ(b.Read(&c, 1), 1);
    EXPECT_EQ(c, data[491]);
    EXPECT_EQ(b.Seek(-3, soEnd), 997);
    ASSERT_EQ(b.Read(&c, 1), 1);
    EXPECT_EQ(c, data[997]);
    // A target before the start is clamped to 0.
    EXPECT_EQ(b.Seek(-5000, soBeginning), 0);
  }
}

// OverPosition is already true when the position equals the size, before any read fails, and
// seeking back clears it.
TEST(TIEBufferedReadStream, OverPositionAtAndPastTheEnd) {
  Bytes data(100, 1);
  TIEMemoryStream src(data.data(), 100);
  TIEBufferedReadStream b(&src, 16, false);
  EXPECT_FALSE(b.OverPosition());
  EXPECT_EQ(b.Seek(100, soBeginning), 100);
  EXPECT_TRUE(b.OverPosition());
  EXPECT_EQ(b.Seek(50, soBeginning), 50);
  EXPECT_FALSE(b.OverPosition());
  uint8_t buf[80];
  // Only 50 of the 80 bytes asked for remain, so the read is short; the next one returns 0.
  EXPECT_EQ(b.Read(buf, 80), 50);
  EXPECT_TRUE(b.OverPosition());
  EXPECT_EQ(b.Read(buf, 1), 0);
  // A target past the end is clamped to the size, 100.
  EXPECT_EQ(b.Seek(500, soBeginning), 100);
  EXPECT_TRUE(b.OverPosition());
}

TEST(TIEBufferedReadStream, RelativeViewAndSourcePositionOnDestruction) {
  Bytes data(100);
  for (size_t i = 0; i < 100; ++i) data[i] = uint8_t(i);
  TIEMemoryStream src(data.data(), 100);
  src.SetPosition(40);
  {
    // With true as the last argument, position 0 of the reader is where the source stood, byte 40.
    // Seeking to 10 therefore yields source byte 50.
    TIEBufferedReadStream b(&src, 8, true);
    EXPECT_EQ(b.Position(), 0);
    uint8_t c;
    ASSERT_EQ(b.Read(&c, 1), 1);
    EXPECT_EQ(c, 40);
    EXPECT_EQ(b.Seek(10, soBeginning), 10);
    ASSERT_EQ(b.Read(&c, 1), 1);
    EXPECT_EQ(c, 50);
  }
  // The inner block ends the reader's life before this check. Its destructor leaves the source
  // after the last byte consumed, 40 + 11 = 51, whatever the 8-byte buffer had fetched beyond
  // that.
  EXPECT_EQ(src.Position(), 51);
}

// ---- the loader's roads

namespace {
// Supplies the target bitmap and records each callback, so tests can check how often work started
// and finished and with which code. The tests declare the view before the TPictureIO that points
// to it, so it is destroyed after it.
struct TRecordingView : TIEIOViewLink {
  TIEBitmap Bitmap;
  std::vector<int> Finishes, Starts;
  int Changes = 0;
  TIEBitmap* IOViewBitmap() override { return &Bitmap; }
  void IOViewWorkStart(int Kind) override { Starts.push_back(Kind); }
  void IOViewWorkFinish(int Code) override { Finishes.push_back(Code); }
  void IOViewImageChanged() override { ++Changes; }
};
}  // namespace

TEST(LoadFromFile, JpegWithItsExtensionIsReadOnce) {
  TTempDir dir;
  std::string name = dir.Write("a.jpg", SmallJpeg());
  TRecordingView view;
  // With nullptr there is no bitmap of its own; the pixels go to the one supplied by the view.
  TPictureIO io(nullptr);
  io.SetPictureView(&view);
  std::vector<int> progress;
  int finished = 0;
  io.OnProgress = [&](void*, int per) { progress.push_back(per); };
  io.OnFinishWork = [&](void*) { ++finished; };
  EXPECT_TRUE(io.LoadFromFile(name));
  EXPECT_EQ(io.Params().FileType, 3);
  EXPECT_EQ(io.Params().Filename, name);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(finished, 1);
  // Comparing whole vectors checks the count too: one finish with code 1, the success code, and
  // below it one start of kind 0.
  EXPECT_EQ(view.Finishes, std::vector<int>{1});
  EXPECT_EQ(view.Starts, std::vector<int>{0});
  EXPECT_EQ(view.Changes, 1);
  EXPECT_EQ(view.Bitmap.Width(), 8);
  EXPECT_EQ(io.ProgressTask(), ietUnknown);
}

TEST(LoadFromFile, MisnamedFileIsReadAsItsContent) {
  TTempDir dir;
  std::string name = dir.Write("photo.png", SmallJpeg());
  TPictureIO io;
  EXPECT_TRUE(io.LoadFromFile(name));
  // The type reported is that of the content, JPEG, and not the PNG suggested by the name.
  EXPECT_EQ(io.Params().FileType, 3);
  EXPECT_EQ(io.IEBitmap()->Width(), 8);
}

TEST(LoadFromFile, UnknownExtensionAndContent) {
  TTempDir dir;
  std::string name = dir.Write("noise.xyz", Junk(300));
  TRecordingView view;
  TPictureIO io(nullptr);
  io.SetPictureView(&view);
  int finished = 0;
  io.OnFinishWork = [&](void*) { ++finished; };
  // Starting from true means the check below passes only if the call really returned false.
  bool ok = true;
  EXPECT_NO_THROW(ok = io.LoadFromFile(name));
  EXPECT_FALSE(ok);
  // One finish with code 8 for the whole attempt, although both extension and content were tried.
  EXPECT_EQ(view.Finishes, std::vector<int>{8});
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(io.Aborting());
}

// The two roads differ: a known extension leads to an attempt to open the file, which raises,
// while an unknown one only makes the load return false.
TEST(LoadFromFile, MissingFiles) {
  TTempDir dir;
  TPictureIO io;
  std::string jpg = dir.Path("missing.jpg");
  try {
    (void)io.LoadFromFile(jpg);
    FAIL() << "no error raised";
  } catch (const EFOpenError& e) {
    // rfind with position 0 works as a "starts with" test. The rest of the message is left open
    // and is printed on failure.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + jpg + "\". ", 0), 0u) << e.what();
  }
  bool ok = true;
  EXPECT_NO_THROW(ok = io.LoadFromFile(dir.Path("missing.xyz")));
  EXPECT_FALSE(ok);
}

// A named pipe without a writer: opening it for reading would wait for ever.
TEST(LoadFromFile, NamedPipeIsRefusedWithoutWaiting) {
  TTempDir dir;
  // The .jpg name gives the loader a known extension, so the pipe is refused when it is opened and
  // not for an unknown type.
  const std::string fifo = dir.Path("pipe.jpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TPictureIO io;
  try {
    (void)io.LoadFromFile(fifo);
    FAIL() << "no error raised";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("Not a regular file"), std::string::npos) << e.what();
  }
}

TEST(LoadFromFile, ImageIndexSuffix) {
  TTempDir dir;
  std::string name = dir.Write("a.jpg", SmallJpeg());
  TPictureIO io;
  // The suffix is cut from the stored file name and kept as ImageIndex. A JPEG holds one image,
  // yet index 2 does not make the load fail.
  EXPECT_TRUE(io.LoadFromFile(name + "::2"));
  EXPECT_EQ(io.Params().ImageIndex, 2);
  EXPECT_EQ(io.Params().Filename, name);
  EXPECT_TRUE(io.LoadFromFile(name + "::abc"));
  // A suffix that is not a number counts as 0, replacing the 2 from the previous load.
  EXPECT_EQ(io.Params().ImageIndex, 0);
}

TEST(LoadFromFile, RoadsThatAreNotPartOfThisProgramFailCleanly) {
  TRecordingView view;
  TPictureIO io(nullptr);
  io.SetPictureView(&view);
  for (const char* n :
       {"http://example.com/a.jpg", "HTTPS://x/y.png", "ftp://h/f.gif", "WPD:device/a.jpg"}) {
    SCOPED_TRACE(n);
    // One view serves all the names, so old codes must go before each exact comparison.
    view.Finishes.clear();
    EXPECT_FALSE(io.LoadFromFile(n));
    EXPECT_EQ(view.Finishes, std::vector<int>{8});
  }
}

TEST(LoadFromFile, FormatsWithoutAReaderHereFailWithCode8) {
  TTempDir dir;
  // DICOM: the 128-byte preamble and "DICM"; identified, but no reader is part of this
  // program.
  Bytes dicom(256, 0);
  std::memcpy(dicom.data() + 128, "DICM", 4);
  std::string name = dir.Write("a.dcm", dicom);
  TRecordingView view;
  TPictureIO io(nullptr);
  io.SetPictureView(&view);
  EXPECT_FALSE(io.LoadFromFile(name));
  ASSERT_FALSE(view.Finishes.empty());
  EXPECT_EQ(view.Finishes.back(), 8);
}

TEST(LoadFromFile, NoTargetBufferRaises) {
  TTempDir dir;
  std::string name = dir.Write("a.jpg", SmallJpeg());
  TPictureIO io(nullptr);
  // With neither a bitmap nor a view, the general call reports failure by its result, while the
  // JPEG-specific call below raises.
  EXPECT_FALSE(io.LoadFromFile(name, TIOFileType(3)));
  EXPECT_THROW((void)io.LoadFromFileJpeg(name), EIEException);
}

TEST(LoadFromFile, DispatchesToTheBmpPngAndGifReaders) {
  TTempDir dir;
  // 2 x 1, 24 bits, bottom-up: one row of 6 pixel bytes and 2 of padding.
  Bytes bmp = {'B',  'M',  62, 0, 0, 0, 0, 0,  0, 0, 54, 0, 0,  0,  40, 0,  0,  0,    2,    0, 0,
               0,    1,    0,  0, 0, 1, 0, 24, 0, 0, 0,  0, 0,  8,  0,  0,  0,  0x13, 0x0B, 0, 0,
               0x13, 0x0B, 0,  0, 0, 0, 0, 0,  0, 0, 0,  0, 10, 20, 30, 40, 50, 60,   0,    0};
  // 1 x 1, a two-entry palette, the pixel is index 0 (red).
  Bytes gif = {'G', 'I',  'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0,    0, 0,   0,
               0,   0x2C, 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 0x01, 0, 0x3B};
  // 1 x 1 RGB PNG written by libpng's simplified interface: red 200, green 100, blue 50.
  Bytes png;
  {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = 1;
    img.height = 1;
    img.format = PNG_FORMAT_RGB;
    uint8_t px[3] = {200, 100, 50};
    png_alloc_size_t size = 0;
    // Called without a buffer, libpng only stores the size needed. The second call writes the data
    // and updates the size, to which the vector is then cut.
    ASSERT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px, 0, nullptr));
    png.resize(size);
    ASSERT_TRUE(png_image_write_to_memory(&img, png.data(), &size, 0, px, 0, nullptr));
    png.resize(size);
  }
  // The expected colours are listed blue first: the PNG pixel with red 200, green 100, blue 50
  // becomes {50, 100, 200}. BMP already stores that order, so its bytes 10, 20, 30 appear
  // unchanged.
  struct {
    const char* name;
    Bytes data;
    TIOFileType type;
    int w, h;
    TRGB first;
  } cases[] = {
      {"a.png", png, 8, 1, 1, TRGB{50, 100, 200}},
      {"a.bmp", bmp, 5, 2, 1, TRGB{10, 20, 30}},
      {"a.gif", gif, 2, 1, 1, TRGB{0, 0, 255}},
      {"misnamed.jpg", bmp, 5, 2, 1, TRGB{10, 20, 30}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = dir.Write(c.name, c.data);
    TPictureIO io;
    EXPECT_TRUE(io.LoadFromFile(name));
    EXPECT_EQ(io.Params().FileType, c.type);
    ASSERT_EQ(io.IEBitmap()->Width(), c.w);
    ASSERT_EQ(io.IEBitmap()->Height(), c.h);
    EXPECT_EQ(io.IEBitmap()->Pixels(0, 0), c.first);
  }
}

namespace {
// A stream shorter than four bytes fails on the count before the signature is compared.
bool TryXyz(TIEStream& s, TIOFileType) {
  char b[4] = {};
  return s.Read(b, 4) == 4 && std::memcmp(b, "XYZ!", 4) == 0;
}
// Takes four signature bytes, then one byte each for width and height. The function returns
// nothing, so a short read or a failed allocation is reported through the Aborting flag, which
// makes the load return false.
void ReadXyz(TIEStream& s, TIEBitmap& bmp, TIOParams& params, TProgressRec& progress, bool) {
  uint8_t b[6] = {};
  if (s.Read(b, 6) != 6 || !bmp.Allocate(b[4], b[5], ie24RGB, 0, 255)) {
    *progress.Aborting = true;
    return;
  }
  params.SetWidth(b[4]);
  params.SetHeight(b[5]);
}
}  // namespace

TEST(LoadFromFile, PlugInFormatThroughItsReadAndTryFunctions) {
  TIEFileFormatInfo info;
  info.FileType = 4000;
  info.FullName = "Test format";
  info.Extensions = "XYZT";
  info.ReadFunction = &ReadXyz;
  info.TryFunction = &TryXyz;
  // The registry is shared by the whole program. The entry is removed at the end of this test with
  // pop_back, which relies on nothing else having been registered after it.
  IERegisterFileFormat(info);
  TTempDir dir;
  Bytes file = {'X', 'Y', 'Z', '!', 3, 2};
  EXPECT_EQ(IdentifyBytes(file), 4000);
  // The first name reaches the reader by its extension, registered in upper case; the second has
  // an unknown one and is found through TryXyz.
  for (const char* name : {"a.xyzt", "unnamed.bin"}) {
    SCOPED_TRACE(name);
    std::string path = dir.Write(name, file);
    TPictureIO io;
    EXPECT_TRUE(io.LoadFromFile(path));
    EXPECT_EQ(io.Params().FileType, 4000);
    EXPECT_EQ(io.Params().Filename, path);
    EXPECT_EQ(io.IEBitmap()->Width(), 3);
    EXPECT_EQ(io.IEBitmap()->Height(), 2);
  }
  // A file the reader rejects: false, no exception.
  std::string bad = dir.Write("bad.xyzt", {'X', 'Y', 'Z', '!'});
  TPictureIO io;
  // Four bytes satisfy TryXyz but not ReadXyz, which needs six, so the failure comes from the
  // reader itself.
  EXPECT_FALSE(io.LoadFromFile(bad, TIOFileType(4000)));
  IEFileFormats().pop_back();
}

// Mode 0 looks at content alone, mode 1 also requires the extension to agree, and mode 2 falls
// back to the extension when the content is unknown.
TEST(IdentifyFileFormat, Modes) {
  TTempDir dir;
  Bytes jpeg = SmallJpeg();
  std::string asPng = dir.Write("x.png", jpeg), asJpg = dir.Write("x.jpg", jpeg);
  std::string unknownJunk = dir.Write("j.png", Junk(40));
  EXPECT_EQ(IdentifyFileFormat(asPng, 0), 3);  // content decides
  EXPECT_EQ(IdentifyFileFormat(asPng, 1), 0);  // content and extension disagree
  EXPECT_EQ(IdentifyFileFormat(asJpg, 1), 3);
  EXPECT_EQ(IdentifyFileFormat(unknownJunk, 2), 8);  // no content: the extension
  EXPECT_EQ(IdentifyFileFormat(unknownJunk, 0), 0);
  EXPECT_EQ(IdentifyFileFormat("", 0), 0);
  // The fallback to the extension needs an existing file; a missing one gives 0 even in mode 2.
  EXPECT_EQ(IdentifyFileFormat(dir.Path("missing.jpg"), 2), 0);
  EXPECT_EQ(IdentifyFileFormat(dir.Path(""), 0), 0);  // a directory
}

TEST(TPictureIO, AdjustDPIStretchesToEqualResolutions) {
  TJpegLayout s;
  s.Width = 8;
  s.Height = 4;
  s.XDensity = 144;
  s.YDensity = 72;
  TTempDir dir;
  std::string name = dir.Write("a.jpg", EncodeJpeg(s));
  TPictureIO io;
  io.SetAutoAdjustDPI(true);
  ASSERT_TRUE(io.LoadFromFile(name));
  EXPECT_EQ(io.IEBitmap()->Width(), 8);
  // The lower resolution is raised to the higher: 144 / 72 = 2, so the height goes from 4 to 8
  // rows while the width stays, and DpiY becomes 144.
  EXPECT_EQ(io.IEBitmap()->Height(), 8);
  EXPECT_EQ(io.Params().DpiY(), 144);
}

TEST(TPictureIO, WorkNotificationsAndTheirOrder) {
  TPictureIO io;
  std::vector<std::string> events;
  io.OnProgress = [&](void*, int per) { events.push_back("progress " + std::to_string(per)); };
  io.OnFinishWork = [&](void*) { events.push_back("finish"); };
  io.NotifyWorkStart(ieLoading);
  EXPECT_EQ(io.ProgressTask(), ietLoading);
  io.NotifyWorkFinish(1);
  EXPECT_EQ(io.ProgressTask(), ietUnknown);
  // Starting work raises neither event. Finishing reports 100 percent first and the finish event
  // after it, so a listener sees full progress before the end.
  EXPECT_EQ(events, (std::vector<std::string>{"progress 100", "finish"}));
  try {
    // 7 is not an accepted kind of work, and the call raises instead of starting anything under
    // it.
    io.NotifyWorkStart(7);
    FAIL();
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Unexpected Error (#11021)");
  }
}
