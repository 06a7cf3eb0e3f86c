// Hostile files for the netpbm, Targa, PCX, icon and PSD readers: declared sizes the data
// cannot hold, every truncation of valid files, runs that overrun their rows. Each must
// fail with the format and the fault named, or (a truncation that loses nothing the
// image needs) give exactly the full file's pixels.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "formats/OwnReaderFixtures.h"
#include "imaging/io/IEFileFormats.h"

using namespace fmt_test;
using namespace own_fixtures;

namespace {

struct TDecoded {
  bool Ok = false;
  std::string Message;
  std::unique_ptr<TIEBitmap> Bmp = std::make_unique<TIEBitmap>();
};

// Runs the registry's reader of Type on the bytes, as the loader does.
TDecoded Decode(TIOFileType Type, const std::vector<uint8_t>& Bytes) {
  TDecoded d;
  const TIEFileFormatInfo* info = IEFileFormatGetInfo(Type);
  if (!info || !info->ReadFunction) {
    ADD_FAILURE() << "no reader registered for type " << Type;
    return d;
  }
  TIEMemoryStream s(Bytes.data(), int64_t(Bytes.size()));
  TIOParams params;
  params.FileType = Type;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIEReadContext context;
  info->ReadFunction(s, *d.Bmp, params, progress, context);
  d.Ok = !aborting;
  d.Message = params.LastErrorMessage;
  return d;
}

std::vector<uint8_t> PixelsOf(TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); y++)
    for (int x = 0; x < b.Width(); x++) {
      const TRGB p = Px(b, x, y);
      v.insert(v.end(), {p.r, p.g, p.b, uint8_t(AlphaAt(b, x, y))});
    }
  return v;
}

std::vector<uint8_t> IconOf(const std::vector<uint8_t>& Image) {
  TBytes f;
  f.u16(0).u16(1).u16(1).u8(4).u8(2).u8(0).u8(0).u16(1).u16(24).u32(uint32_t(Image.size())).u32(22);
  return f.bytes(Image).v;
}

std::vector<uint8_t> Dib24(int W, int H) {
  TBytes b;
  b.u32(40)
      .u32(uint32_t(W))
      .u32(uint32_t(2 * H))
      .u16(1)
      .u16(24)
      .u32(0)
      .u32(0)
      .u32(0)
      .u32(0)
      .u32(0)
      .u32(0);
  const int stride = (W * 24 + 31) / 32 * 4, maskStride = (W + 31) / 32 * 4;
  for (int i = 0; i < stride * H; i++) b.u8(unsigned(i * 7));
  for (int i = 0; i < maskStride * H; i++) b.u8(i % 2 ? 0x40 : 0);
  return b.v;
}

struct TValid {
  const char* Name;
  TIOFileType Type;
  std::vector<uint8_t> Bytes;
};

std::vector<TValid> ValidFiles() {
  const TPixels rgba = Pattern(7, 4, true), rgb = Pattern(7, 4, false);
  std::vector<uint32_t> samples;
  for (int i = 0; i < 7 * 4 * 3; i++) samples.push_back(uint32_t(i * 3));
  // A plain file cut inside its last number reads as a shorter number: nothing can tell,
  // so the last sample has one digit.
  samples.back() = 7;
  TBytes pcx;
  pcx.u8(0x0A).u8(5).u8(1).u8(8).u16(0).u16(0).u16(6).u16(3).u16(72).u16(72);
  pcx.bytes(std::vector<uint8_t>(48, 0)).u8(0).u8(3).u16(8).u16(1);
  pcx.bytes(std::vector<uint8_t>(128 - pcx.size(), 0));
  for (int y = 0; y < 4; y++) pcx.u8(0xC8).u8(unsigned(y * 40)).u8(0xD0).u8(9).u8(0xC1).u8(0xC5);
  return {
      {"raw ppm", ioPXM, MakePNM(6, 7, 4, 255, samples)},
      {"plain ppm", ioPXM, MakePNM(3, 7, 4, 255, samples)},
      {"tga rle", ioTGA, MakeTGA(rgba, 32, true, false)},
      {"tga raw", ioTGA, MakeTGA(rgb, 24, false, true)},
      {"pcx rgb rle", ioPCX, pcx.v},
      {"ico bmp", ioICO, IconOf(Dib24(4, 2))},
      {"psd rle", ioPSD, MakePSD(7, 4, 3, 8, PlanesOf(rgba, 4), true)},
      {"psd raw", ioPSD, MakePSD(7, 4, 3, 8, PlanesOf(rgb, 3), false)},
  };
}

const char* FormatName(TIOFileType t) {
  switch (t) {
    case ioPXM:
      return "PNM: ";
    case ioTGA:
      return "TGA: ";
    case ioPCX:
      return "PCX: ";
    case ioICO:
      return "ICO: ";
    default:
      return "PSD: ";
  }
}

}  // namespace

// Each prefix of a valid file fails naming its format, or decodes to the whole image.
TEST(OwnReadersHostile, TruncationAtEveryLengthFailsCleanly) {
  for (const TValid& v : ValidFiles()) {
    SCOPED_TRACE(v.Name);
    TDecoded full = Decode(v.Type, v.Bytes);
    ASSERT_TRUE(full.Ok) << full.Message;
    const std::vector<uint8_t> want = PixelsOf(*full.Bmp);
    int failures = 0;
    for (size_t n = 0; n < v.Bytes.size(); n++) {
      const std::vector<uint8_t> cut(v.Bytes.begin(), v.Bytes.begin() + long(n));
      TDecoded d = Decode(v.Type, cut);
      if (d.Ok) {
        EXPECT_EQ(PixelsOf(*d.Bmp), want) << "a wrong image from " << n << " bytes";
        continue;
      }
      failures++;
      EXPECT_EQ(d.Message.rfind(FormatName(v.Type), 0), 0u) << n << " bytes: " << d.Message;
    }
    // Nearly every cut loses pixels: most of them must have failed.
    EXPECT_GT(failures, int(v.Bytes.size()) / 2);
  }
}

// Headers that declare far more pixels than their data can code, or than the largest-image
// setting allows: refused before allocation, with the reason.
TEST(OwnReadersHostile, DeclaredSizesBeyondTheDataAreRefused) {
  TBytes tga;  // 20000 x 20000 RLE true colour from 64 bytes: 128 pixels a 4-byte packet at most
  tga.u8(0).u8(0).u8(10).u16(0).u16(0).u8(0).u16(0).u16(0).u16(20000).u16(20000).u8(24).u8(0);
  tga.bytes(std::vector<uint8_t>(64, 0xFF));
  TBytes pcx;  // 20000 x 20000 of RLE from 16 bytes: 63 bytes of line a 2-byte run at most
  pcx.u8(0x0A).u8(5).u8(1).u8(8).u16(0).u16(0).u16(19999).u16(19999).u16(72).u16(72);
  pcx.bytes(std::vector<uint8_t>(48, 0)).u8(0).u8(1).u16(20000).u16(1);
  pcx.bytes(std::vector<uint8_t>(128 - pcx.size(), 0)).bytes(std::vector<uint8_t>(16, 0xFF));
  TBytes psd = TBytes{MakePSD(1, 1, 3, 8, {{1}, {2}, {3}}, true)};
  // Height 20000, width 20000 in the header of that 1 x 1 file: its RLE table is missing.
  psd.v[16] = psd.v[20] = 0x4E, psd.v[17] = psd.v[21] = 0x20;
  std::vector<uint8_t> psb = MakePSD(1, 1, 3, 8, {{1}, {2}, {3}}, false, true);
  psb[15] = 0x04, psb[16] = 0x93, psb[17] = 0xE1;  // height 300001: above PSB's largest side
  struct TCase {
    const char* Name;
    TIOFileType Type;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } cases[] = {
      {"ppm beyond its data", ioPXM, TBytes{}.str("P6\n20000 20000\n255\n").str("abcdef").v,
       "need at least"},
      {"pgm beyond the largest image", ioPXM, TBytes{}.str("P5\n100000 100000\n255\n").v,
       "largest-image"},
      {"pbm of zero width", ioPXM, TBytes{}.str("P4\n0 5\n").u8(0).v, "a size of 0 x 5"},
      {"pgm maximum above 16 bits", ioPXM, TBytes{}.str("P5\n1 1\n70000\n").u16(0).v,
       "maximum value 70000"},
      {"pam tuple against depth", ioPXM,
       TBytes{}
           .str("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n")
           .str("abc")
           .v,
       "tuple type"},
      {"tga rle beyond its data", ioTGA, tga.v, "need at least"},
      {"pcx rle beyond its data", ioPCX, pcx.v, "need at least"},
      {"ico bitmap beyond its data", ioICO,
       IconOf(TBytes{}
                  .u32(40)
                  .u32(20000)
                  .u32(40000)
                  .u16(1)
                  .u16(24)
                  .bytes(std::vector<uint8_t>(40, 0))
                  .v),
       "need at least"},
      {"ico png broken", ioICO,
       IconOf(TBytes{}.u8(0x89).str("PNG\r\n\x1a\n").u32be(13).str("IHDR").v),
       "ICO: the embedded PNG: "},
      {"psd without its RLE table", ioPSD, psd.v, "RLE row table"},
      {"psb above its largest side", ioPSD, psb, "a side above 300000"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDecoded d = Decode(c.Type, c.Bytes);
    EXPECT_FALSE(d.Ok);
    EXPECT_EQ(d.Message.rfind(FormatName(c.Type), 0), 0u) << d.Message;
    EXPECT_NE(d.Message.find(c.Reason), std::string::npos) << d.Message;
    EXPECT_LE(int64_t(d.Bmp->Width()) * d.Bmp->Height(), 1) << "allocated before refusing";
  }
}

// PackBits runs that pass the end of their row, and rows whose counts pass the data, are
// faults of the row they are in.
TEST(OwnReadersHostile, PsdRunsOverrunningTheirRowFail) {
  auto withRow = [](std::vector<uint8_t> Row) {
    // A 4 x 1 gray RLE file whose one row is Row.
    TBytes b;
    b.str("8BPS").u16be(1).u32be(0).u16be(0).u16be(1).u32be(1).u32be(4).u16be(8).u16be(1);
    b.u32be(0).u32be(0).u32be(0).u16be(1).u16be(unsigned(Row.size())).bytes(Row);
    return b.v;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } cases[] = {
      {"literal of 6 in a row of 4", withRow({5, 1, 2, 3, 4, 5, 6}), "does not make one row"},
      {"repeat of 5 in a row of 4", withRow({0xFC, 9}), "does not make one row"},
      {"row ends before its run's byte", withRow({0x01, 7, 0xFE}), "does not make one row"},
      {"row count past the data",
       [&] {
         std::vector<uint8_t> v = withRow({0xFD, 9});
         v[v.size() - 3] = 0x10;  // count 4098 for a 2-byte row
         return v;
       }(),
       "pass the end of the file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDecoded d = Decode(ioPSD, c.Bytes);
    EXPECT_FALSE(d.Ok);
    EXPECT_NE(d.Message.find(c.Reason), std::string::npos) << d.Message;
  }
  TDecoded ok = Decode(ioPSD, withRow({0xFD, 9}));
  ASSERT_TRUE(ok.Ok) << ok.Message;
  EXPECT_EQ(Px(*ok.Bmp, 3, 0), (TRGB{9, 9, 9}));
}
