// The netpbm, Targa, PCX, icon/cursor and PSD readers: files Pillow writes and files
// built here compared pixel for pixel with Pillow's decoding, the layouts Pillow cannot
// read against the pixels they were built from, the corpus against exiftool, and hostile
// files (declared sizes, truncation, run overruns) failing with the format and the fault.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FormatsTestUtil.h"
#include "OwnReaderFixtures.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/IEFileFormats.h"

using namespace fmt_test;
using namespace own_fixtures;
namespace fs = std::filesystem;

namespace {

/// A scratch folder of the test process, removed at the end.
struct TScratch {
  fs::path Dir = fs::temp_directory_path() / ("thumbchain-own-" + std::to_string(::getpid()));
  TScratch() { fs::create_directories(Dir); }
  ~TScratch() { fs::remove_all(Dir); }
  std::string Write(const std::string& Name, const std::vector<uint8_t>& Bytes) const {
    const fs::path p = Dir / Name;
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f) {
      if (!Bytes.empty()) std::fwrite(Bytes.data(), 1, Bytes.size(), f);
      std::fclose(f);
    }
    return p.string();
  }
};

/// A file load through the loader's whole road: extension, content, registry, reader.
struct TFileLoad {
  TIEBitmap Bmp;
  TPictureIO IO{&Bmp};
  bool Ok = false;
  explicit TFileLoad(const std::string& Path, bool Native = false) {
    IO.Params().NativePixelFormat = Native;
    Ok = IO.LoadFromFile(Path, true);
  }
  const std::string& Message() { return IO.Params().LastErrorMessage; }
};

// Every pixel (RGB and alpha) equal to the reference; MaskBits keeps the top bits of
// each colour channel only (5 for the 16-bit Targa layouts).
void ExpectPixels(TIEBitmap& b, int W, int H, const uint8_t* RGBA, int MaskBits = 8,
                  bool CompareAlpha = true) {
  ASSERT_EQ(b.Width(), W);
  ASSERT_EQ(b.Height(), H);
  const int mask = (0xFF << (8 - MaskBits)) & 0xFF;
  int diffs = 0;
  for (int y = 0; y < H && diffs < 5; y++)
    for (int x = 0; x < W && diffs < 5; x++) {
      const uint8_t* p = RGBA + (size_t(y) * W + x) * 4;
      const TRGB got = Px(b, x, y);
      const int a = AlphaAt(b, x, y);
      if ((got.r & mask) != (p[0] & mask) || (got.g & mask) != (p[1] & mask) ||
          (got.b & mask) != (p[2] & mask) || (CompareAlpha && a != p[3])) {
        ADD_FAILURE() << "pixel " << x << "," << y << " got " << int(got.r) << "," << int(got.g)
                      << "," << int(got.b) << "," << a << " expected " << int(p[0]) << ","
                      << int(p[1]) << "," << int(p[2]) << "," << int(p[3]);
        diffs++;
      }
    }
}

}  // namespace

// Pillow's own files of each layout it writes, against Pillow's decoding.
TEST(OwnReaders, FilesPillowWritesMatchPillow) {
  TScratch scratch;
  const std::string cmd = std::string("/usr/bin/python3 ") + THUMBCHAIN_SOURCE_DIR +
                          "/scripts/own_reader_fixtures.py " + scratch.Dir.string() +
                          " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "Pillow (python3-pil) is not available";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(scratch.Dir)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 14u);
  const auto ref = PillowReference(files, false);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const auto it = ref.find(f);
    ASSERT_TRUE(it != ref.end() && it->second.Ok);
    TFileLoad l(f);
    ASSERT_TRUE(l.Ok) << l.Message();
    // Pillow's icons hold 16 x 16 and 32 x 32: the larger one is the picture.
    ExpectPixels(l.Bmp, it->second.Width, it->second.Height, it->second.RGBA.data(), 8,
                 it->second.Mode == "RGBA" || it->second.Mode == "LA");
  }
}

// A version 2 file's extension area says whether the fourth byte is alpha: its size field
// is the 16-bit 495, and attribute type 3 means alpha, 0 means no alpha data.
TEST(OwnReaders, TargaExtensionAreaDecidesTheAlpha) {
  TScratch scratch;
  const TPixels rgba = Pattern(5, 3, true);
  for (const int attribute : {0, 3}) {
    SCOPED_TRACE(attribute);
    std::vector<uint8_t> b = MakeTGA(rgba, 32, false, false);
    const uint32_t extAt = uint32_t(b.size());
    std::vector<uint8_t> ext(495, 0);
    ext[0] = 495 & 0xFF;
    ext[1] = 495 >> 8;
    ext[494] = uint8_t(attribute);
    b.insert(b.end(), ext.begin(), ext.end());
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(extAt >> (8 * i)));
    for (int i = 0; i < 4; i++) b.push_back(0);
    const char sig[] = "TRUEVISION-XFILE.";
    b.insert(b.end(), sig, sig + 18);
    TFileLoad l(scratch.Write("ext" + std::to_string(attribute) + ".tga", b));
    ASSERT_TRUE(l.Ok) << l.Message();
    ExpectPixels(l.Bmp, 5, 3, rgba.RGBA.data(), 8, attribute == 3);
    EXPECT_EQ(l.Bmp.HasAlphaChannel(true), attribute == 3);
  }
}

// Layouts built here that Pillow reads too: both decoders must give the pixels built in.
TEST(OwnReaders, FixturesBuiltHereMatchTheirPixelsAndPillow) {
  TScratch scratch;
  const TPixels rgba = Pattern(13, 6, true), rgb = Pattern(13, 6, false),
                gray = Pattern(11, 5, false, true);
  struct TCase {
    std::string Name;
    std::vector<uint8_t> Bytes;
    const TPixels* Expected;
    // Pillow reads a set bit of a bitmap-mode PSD as white; Photoshop, GIMP and
    // ImageMagick read it as black.
    bool PillowAgrees = true;
  };
  std::vector<TCase> cases;
  cases.push_back({"rgba_rle_top.tga", MakeTGA(rgba, 32, true, true), &rgba});
  cases.push_back({"rgba_raw_bottom.tga", MakeTGA(rgba, 32, false, false), &rgba});
  cases.push_back({"rgb_rle_right_to_left.tga", MakeTGA(rgb, 24, true, true, true), &rgb});
  cases.push_back({"rgba_rle.psd", MakePSD(13, 6, 3, 8, PlanesOf(rgba, 4), true), &rgba});
  cases.push_back({"rgb_raw.psd", MakePSD(13, 6, 3, 8, PlanesOf(rgb, 3), false), &rgb});
  cases.push_back({"gray_rle.psd", MakePSD(11, 5, 1, 8, PlanesOf(gray, 1), true), &gray});
  {
    // Indexed: pixel i has index i % 200 of a palette whose entry k is (k, 255 - k, 3k).
    TPixels idx;
    idx.W = 9, idx.H = 4;
    std::vector<uint16_t> plane;
    std::vector<uint8_t> mode(768);
    for (int k = 0; k < 256; k++) {
      mode[size_t(k)] = uint8_t(k), mode[256 + size_t(k)] = uint8_t(255 - k),
      mode[512 + size_t(k)] = uint8_t(3 * k);
    }
    for (int i = 0; i < 36; i++) {
      const int k = (i * 37) % 200;
      plane.push_back(uint16_t(k));
      idx.RGBA.insert(idx.RGBA.end(), {uint8_t(k), uint8_t(255 - k), uint8_t(3 * k), 255});
    }
    static TPixels keep;
    keep = idx;
    cases.push_back({"indexed.psd", MakePSD(9, 4, 2, 8, {plane}, true, false, mode), &keep});
  }
  {
    // Bitmap mode: 1 is black.
    static TPixels bits;
    bits.W = 10, bits.H = 3;
    std::vector<uint16_t> plane;
    for (int i = 0; i < 30; i++) {
      const bool black = (i * 7) % 3 == 0;
      plane.push_back(black);
      const uint8_t v = black ? 0 : 255;
      bits.RGBA.insert(bits.RGBA.end(), {v, v, v, 255});
    }
    cases.push_back({"bitmap.psd", MakePSD(10, 3, 0, 1, {plane}, false), &bits, false});
  }
  {
    // Plain netpbm of all three kinds; P2 with a maximum of 15 scales by exactly 17.
    static TPixels pbm, pgm, ppm;
    std::vector<uint32_t> sb, sg, sc;
    pbm.W = 9, pbm.H = 2, pgm.W = 5, pgm.H = 3, ppm.W = 4, ppm.H = 2;
    for (int i = 0; i < 18; i++) {
      sb.push_back(i % 3 == 0);
      const uint8_t v = i % 3 == 0 ? 0 : 255;
      pbm.RGBA.insert(pbm.RGBA.end(), {v, v, v, 255});
    }
    for (int i = 0; i < 15; i++) {
      sg.push_back(uint32_t(i));
      pgm.RGBA.insert(pgm.RGBA.end(), {uint8_t(17 * i), uint8_t(17 * i), uint8_t(17 * i), 255});
    }
    for (int i = 0; i < 8; i++) {
      sc.insert(sc.end(), {uint32_t(i * 30), uint32_t(255 - i), uint32_t(i)});
      ppm.RGBA.insert(ppm.RGBA.end(), {uint8_t(i * 30), uint8_t(255 - i), uint8_t(i), 255});
    }
    cases.push_back({"plain.pbm", MakePNM(1, 9, 2, 1, sb), &pbm});
    cases.push_back({"plain.pgm", MakePNM(2, 5, 3, 15, sg), &pgm});
    cases.push_back({"plain.ppm", MakePNM(3, 4, 2, 255, sc), &ppm});
    cases.push_back({"raw.pbm", MakePNM(4, 9, 2, 1, sb), &pbm});
  }
  std::vector<std::string> paths;
  for (const TCase& c : cases) paths.push_back(scratch.Write(c.Name, c.Bytes));
  const auto ref = PillowReference(paths, false);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].Name);
    TFileLoad l(paths[i]);
    ASSERT_TRUE(l.Ok) << l.Message();
    const TPixels& e = *cases[i].Expected;
    ExpectPixels(l.Bmp, e.W, e.H, e.RGBA.data());
    const auto it = ref.find(paths[i]);
    if (it == ref.end() || !cases[i].PillowAgrees) continue;  // no Pillow, or it reads otherwise
    ASSERT_TRUE(it->second.Ok) << "Pillow refuses the fixture";
    EXPECT_EQ(it->second.RGBA, e.RGBA) << "the fixture is not what Pillow reads";
  }
}

// What Pillow cannot read or decodes otherwise: PAM with alpha, 16-bit samples (kept
// with NativePixelFormat, rounded to 8 bits without), 16-bit Targa words, CMYK PSD,
// PSB, EGA planes.
TEST(OwnReaders, LayoutsBeyondPillowGiveTheirPixels) {
  TScratch scratch;
  {
    // PAM RGB_ALPHA, maximum 255, two pixels.
    TBytes b;
    b.str("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n");
    b.bytes({10, 20, 30, 40, 200, 100, 50, 0});
    TFileLoad l(scratch.Write("a.pam", b.v));
    ASSERT_TRUE(l.Ok) << l.Message();
    const uint8_t want[] = {10, 20, 30, 40, 200, 100, 50, 0};
    ExpectPixels(l.Bmp, 2, 1, want);
  }
  {
    // PAM GRAYSCALE_ALPHA at 16 bits: 0x1234 is kept whole natively; 8 bits round
    // v / 257: 0x1234 = 4660 -> 18.1 -> 18, 0xFF80 = 65408 -> 254.5... -> 255 (v + 128) / 257.
    TBytes b;
    b.str("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n");
    b.u16be(0x1234).u16be(0xFFFF).u16be(0xFF80).u16be(0x0101);
    const std::string path = scratch.Write("ga16.pam", b.v);
    TFileLoad native(path, true);
    ASSERT_TRUE(native.Ok) << native.Message();
    ASSERT_EQ(native.Bmp.PixelFormat(), ie16g);
    EXPECT_EQ(native.Bmp.Pixels_ie16g(0, 0), 0x1234);
    EXPECT_EQ(native.Bmp.Pixels_ie16g(1, 0), 0xFF80);
    EXPECT_EQ(native.IO.Params().BitsPerSample, 16);
    TFileLoad eight(path);
    ASSERT_TRUE(eight.Ok) << eight.Message();
    const uint8_t want[] = {18, 18, 18, 255, 255, 255, 255, 1};
    ExpectPixels(eight.Bmp, 2, 1, want);
  }
  {
    // P6 at maximum 1000: 16-bit samples; 500 of 1000 is 32768 of 65535 natively
    // (32767.5 rounded up), 1000 is full.
    TFileLoad l(scratch.Write("wide.ppm", MakePNM(6, 1, 1, 1000, {500, 1000, 0})), true);
    ASSERT_TRUE(l.Ok) << l.Message();
    ASSERT_EQ(l.Bmp.PixelFormat(), ie48RGB);
    EXPECT_EQ(l.Bmp.Pixels_ie48RGB(0, 0), (TRGB48{32768, 65535, 0}));
  }
  {
    // Targa 16-bit words with the attribute bit as alpha, RLE: 0x7C00 is pure red, opaque
    // with the top bit; 0x03E0 green without it is transparent. One run of 3, crossing
    // from the first row to the second (rows of 2 pixels), then a raw packet of 1.
    TBytes b;
    b.u8(0).u8(0).u8(10).u16(0).u16(0).u8(0).u16(0).u16(0).u16(2).u16(2).u8(16).u8(0x21);
    b.u8(0x82).u16(0xFC00).u8(0x00).u16(0x03E0);
    TFileLoad l(scratch.Write("w16.tga", b.v));
    ASSERT_TRUE(l.Ok) << l.Message();
    const uint8_t want[] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 0};
    ExpectPixels(l.Bmp, 2, 2, want);
  }
  {
    // CMYK as Photoshop stores it (255 is no ink), through the formula of the colour
    // engine with its profile off: r = k * c / 255 on the stored values; (255, 0, 255, 128)
    // is full magenta at half black: r = 128, g = 0, b = 128.
    const bool saved = IEGlobalSettings().UseCMYKProfile;
    IEGlobalSettings().UseCMYKProfile = false;
    TFileLoad l(scratch.Write("cmyk.psd", MakePSD(1, 1, 4, 8, {{255}, {0}, {255}, {128}}, false)));
    IEGlobalSettings().UseCMYKProfile = saved;
    ASSERT_TRUE(l.Ok) << l.Message();
    const uint8_t want[] = {128, 0, 128, 255};
    ExpectPixels(l.Bmp, 1, 1, want);
  }
  {
    // PSB, 16 bits, RLE with 4-byte row counts; 0xABCD rounds to 0xAC.
    TFileLoad l(scratch.Write(
                    "rgb16.psb",
                    MakePSD(2, 1, 3, 16, {{0xABCD, 0}, {0x0100, 0xFFFF}, {0, 0x8000}}, true, true)),
                true);
    ASSERT_TRUE(l.Ok) << l.Message();
    ASSERT_EQ(l.Bmp.PixelFormat(), ie48RGB);
    EXPECT_EQ(l.Bmp.Pixels_ie48RGB(0, 0), (TRGB48{0xABCD, 0x0100, 0}));
    EXPECT_EQ(l.Bmp.Pixels_ie48RGB(1, 0), (TRGB48{0, 0xFFFF, 0x8000}));
  }
  {
    // PCX, 1 bit in 4 planes: pixel x takes bit c of its index from plane c; the header's
    // palette entry k is (16k, 0, 255 - 16k).
    TBytes b;
    b.u8(0x0A).u8(5).u8(0).u8(1).u16(0).u16(0).u16(7).u16(0).u16(72).u16(72);
    for (int k = 0; k < 16; k++) b.u8(unsigned(16 * k)).u8(0).u8(unsigned(255 - 16 * k));
    b.u8(0).u8(4).u16(2).u16(1);
    b.bytes(std::vector<uint8_t>(128 - b.size(), 0));
    // Planes 0-3 of one 8-pixel line: indices 0, 1, ..., 7 and their bits.
    for (int c = 0; c < 4; c++) {
      uint8_t v = 0;
      for (int x = 0; x < 8; x++)
        if ((x >> c) & 1) v |= uint8_t(0x80 >> x);
      b.u8(v).u8(0);
    }
    TFileLoad l(scratch.Write("ega.pcx", b.v));
    ASSERT_TRUE(l.Ok) << l.Message();
    std::vector<uint8_t> want;
    for (int x = 0; x < 8; x++)
      want.insert(want.end(), {uint8_t(16 * x), 0, uint8_t(255 - 16 * x), 255});
    ExpectPixels(l.Bmp, 8, 1, want.data());
  }
}

// Targa, PCX and PSD read their data from the stream in chunks: pictures of several
// chunks, with runs and rows crossing the chunk ends, give every pixel they were made
// from, from a file and from a stream that starts inside a larger block; a truncated copy
// still fails with the format and the fault.
TEST(OwnReaders, RunsAndRowsAcrossTheStreamsChunksKeepEveryPixel) {
  const TPixels rgba = Pattern(521, 347, true), rgb = Pattern(509, 331, false);
  // PCX version 5, three 8-bit planes a line, run-length coded.
  auto pcx = [](const TPixels& p) {
    TBytes b;
    const unsigned line = unsigned(p.W + (p.W & 1));
    b.u8(0x0A).u8(5).u8(1).u8(8).u16(0).u16(0).u16(unsigned(p.W - 1)).u16(unsigned(p.H - 1));
    b.u16(72).u16(72).bytes(std::vector<uint8_t>(49, 0)).u8(3).u16(line).u16(1);
    b.bytes(std::vector<uint8_t>(128 - b.size(), 0));
    std::vector<uint8_t> plane(line, 0);
    for (int y = 0; y < p.H; y++)
      for (int c = 0; c < 3; c++) {
        for (int x = 0; x < p.W; x++) plane[size_t(x)] = p.At(x, y)[c];
        for (size_t x = 0; x < line;) {
          size_t n = 1;
          while (x + n < line && n < 63 && plane[x + n] == plane[x]) n++;
          if (n > 1 || plane[x] >= 0xC0) b.u8(unsigned(0xC0 | n));
          b.u8(plane[x]);
          x += n;
        }
      }
    return b.v;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const TPixels* Expected;
    TIOFileType Type;
  } cases[] = {
      {"rle.tga", MakeTGA(rgba, 32, true, false), &rgba, ioTGA},
      {"raw.tga", MakeTGA(rgb, 24, false, true), &rgb, ioTGA},
      {"rle.pcx", pcx(rgb), &rgb, ioPCX},
      {"rle.psd", MakePSD(rgba.W, rgba.H, 3, 8, PlanesOf(rgba, 4), true), &rgba, ioPSD},
      {"raw.psd", MakePSD(rgb.W, rgb.H, 3, 8, PlanesOf(rgb, 3), false), &rgb, ioPSD},
  };
  TScratch scratch;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_GT(c.Bytes.size(), size_t(300000));
    const TPixels& e = *c.Expected;
    {
      TFileLoad l(scratch.Write(c.Name, c.Bytes));
      ASSERT_TRUE(l.Ok) << l.Message();
      ExpectPixels(l.Bmp, e.W, e.H, e.RGBA.data());
    }
    {
      std::vector<uint8_t> block(777, 0x5A);
      block.insert(block.end(), c.Bytes.begin(), c.Bytes.end());
      TIEMemoryStream s(block.data(), int64_t(block.size()));
      s.SetPosition(777);
      TIEBitmap b;
      TPictureIO io(&b);
      ASSERT_TRUE(io.LoadFromStream(s, c.Type, c.Name)) << io.Params().LastErrorMessage;
      ExpectPixels(b, e.W, e.H, e.RGBA.data());
    }
    {
      // Cut inside the last rows: the declared size still fits the data that is left for
      // the run-length files, so the decoder itself meets the end.
      std::vector<uint8_t> cut(c.Bytes.begin(), c.Bytes.end() - long(c.Bytes.size() / 50));
      TFileLoad l(scratch.Write(std::string("cut.") + c.Name, cut));
      EXPECT_FALSE(l.Ok);
      EXPECT_EQ(l.Message().rfind(std::string(c.Name).substr(4) == "tga"   ? "TGA: "
                                  : std::string(c.Name).substr(4) == "pcx" ? "PCX: "
                                                                           : "PSD: ",
                                  0),
                0u)
          << l.Message();
    }
  }
}

// A 32-bit icon image with all alpha bytes zero takes its transparency from the AND mask;
// a cursor reads as an icon; the largest of several images is the one loaded.
TEST(OwnReaders, NetpbmRastersBeyondTheFilesStartOpenWhole) {
  // Rasters of several hundred kilobytes, read row by row after the header (and, behind
  // 300 KB of comments, with the header). Every pixel is the sample it was made from; one
  // byte short is refused before the buffer.
  struct TCase {
    const char* Name;
    int Kind, W, H, MaxVal;
    size_t CommentBytes;
  } cases[] = {{"P6 8-bit", 6, 400, 300, 255, 0},
               {"P5 16-bit", 5, 400, 400, 65535, 0},
               {"P4 bits", 4, 3000, 800, 1, 0},
               {"P6 behind long comments", 6, 400, 300, 255, 300000}};
  TScratch scratch;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int channels = c.Kind == 6 ? 3 : 1;
    std::vector<uint32_t> samples(size_t(c.W) * c.H * channels);
    for (size_t i = 0; i < samples.size(); i++)
      samples[i] =
          c.Kind == 4 ? uint32_t((i / 3 + i / 7) & 1) : uint32_t(i * 2654435761u) % (c.MaxVal + 1);
    std::vector<uint8_t> file = MakePNM(c.Kind, c.W, c.H, c.MaxVal, samples);
    if (c.CommentBytes) {
      const std::string comment = "#" + std::string(c.CommentBytes, 'c') + "\n";
      file.insert(file.begin() + 3, comment.begin(), comment.end());
    }
    TFileLoad l(scratch.Write("big.pnm", file));
    ASSERT_TRUE(l.Ok) << l.Message();
    ASSERT_EQ(l.Bmp.Width(), c.W);
    ASSERT_EQ(l.Bmp.Height(), c.H);
    for (int y = 0; y < c.H; y += 7)
      for (int x = 0; x < c.W; x += 3) {
        const TRGB p = Px(l.Bmp, x, y);
        const size_t i = (size_t(y) * c.W + x) * channels;
        // 16-bit samples come to 8 bits rounded; a set PBM bit is black.
        auto level = [&](size_t k) {
          return c.Kind == 4 ? (samples[k] ? 0 : 255)
                             : int((samples[k] * 255 + c.MaxVal / 2) / c.MaxVal);
        };
        ASSERT_EQ(p.r, level(i)) << x << "," << y;
        ASSERT_EQ(p.g, level(i + (channels == 3 ? 1 : 0))) << x << "," << y;
        ASSERT_EQ(p.b, level(i + (channels == 3 ? 2 : 0))) << x << "," << y;
      }
    file.pop_back();
    TFileLoad cut(scratch.Write("cut.pnm", file));
    EXPECT_FALSE(cut.Ok);
    EXPECT_NE(cut.Message().find("need at least"), std::string::npos) << cut.Message();
  }
}

TEST(OwnReaders, IconMaskAndLargestImage) {
  TScratch scratch;
  auto dib = [](int W, int H, uint8_t Blue, bool MaskLeft) {
    TBytes b;
    b.u32(40)
        .u32(uint32_t(W))
        .u32(uint32_t(2 * H))
        .u16(1)
        .u16(32)
        .u32(0)
        .u32(0)
        .u32(0)
        .u32(0)
        .u32(0)
        .u32(0);
    for (int i = 0; i < W * H; i++) b.u8(Blue).u8(20).u8(30).u8(0);
    const int stride = (W + 31) / 32 * 4;
    for (int y = 0; y < H; y++) {
      std::vector<uint8_t> row(size_t(stride), 0);
      if (MaskLeft) row[0] = 0x80;  // the first pixel of every row is transparent
      b.bytes(row);
    }
    return b.v;
  };
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    const std::vector<uint8_t> small = dib(2, 2, 1, false), large = dib(3, 2, 9, true);
    TBytes f;
    f.u16(0).u16(unsigned(type)).u16(2);
    f.u8(2).u8(2).u8(0).u8(0).u16(1).u16(32).u32(uint32_t(small.size())).u32(6 + 32);
    f.u8(3)
        .u8(2)
        .u8(0)
        .u8(0)
        .u16(1)
        .u16(32)
        .u32(uint32_t(large.size()))
        .u32(uint32_t(6 + 32 + small.size()));
    f.bytes(small).bytes(large);
    TFileLoad l(scratch.Write(type == 1 ? "m.ico" : "m.cur", f.v));
    ASSERT_TRUE(l.Ok) << l.Message();
    EXPECT_EQ(l.IO.Params().ImageCount, 2);
    std::vector<uint8_t> want;
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++) want.insert(want.end(), {30, 20, 9, uint8_t(x == 0 ? 0 : 255)});
    ExpectPixels(l.Bmp, 3, 2, want.data());
  }
}

// The metadata tool's samples open, with the size exiftool reads, and match Pillow.
TEST(OwnReaders, CorpusSamplesOpenWithExiftoolsSize) {
  const std::string dir = CorpusDir() + "/formats/exiftool/";
  if (!fs::exists(dir + "PCX.pcx")) GTEST_SKIP() << "no corpus at " << dir;
  for (const char* name : {"PCX.pcx", "ICO.ico", "Photoshop.psd"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + name;
    const std::string cmd = "exiftool -s3 -ImageWidth -ImageHeight '" + path + "' 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    int w = 0, h = 0;
    const int got = std::fscanf(p, "%d %d", &w, &h);
    ::pclose(p);
    if (got != 2) GTEST_SKIP() << "exiftool is not available";
    TFileLoad l(path);
    ASSERT_TRUE(l.Ok) << l.Message();
    EXPECT_EQ(l.Bmp.Width(), w);
    EXPECT_EQ(l.Bmp.Height(), h);
    const auto ref = PillowReference({path}, false);
    const auto it = ref.find(path);
    if (it != ref.end() && it->second.Ok)
      ExpectPixels(l.Bmp, it->second.Width, it->second.Height, it->second.RGBA.data(), 8,
                   it->second.Mode == "RGBA");
  }
}
