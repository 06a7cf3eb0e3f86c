// Windows bitmap reader: every header version from the 12-byte OS/2 core header to the
// 124-byte version-5 header, 1/4/8/16/24/32 bits, RLE4 and RLE8, bit-field masks and
// 32-bit alpha.

#include "imaging/io/formats/BMP.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/IEReaderUtils.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IEFormatReaders.h"
#include "imaging/proc/TPictureProc.h"

using iereader::TByteReader;

namespace {

constexpr uint16_t kBmpType = 19778;  // "BM"

// A run-length image of h rows needs at least one end-of-line pair (2 bytes) for every
// row, or a delta (4 bytes) for at most 255 rows. A header that declares more rows than
// its data could ever reach is hostile (bmpsuite reallybig: 3 billion pixels from a few
// bytes) and is refused before the buffer is allocated.
constexpr int64_t kRleRowsPerByte = 64;

// An uncompressed image needs all of its rows in the file. A file holding less than an
// eighth of them is refused before allocation; a file that is merely cut short decodes
// the rows it has and reports failure.
constexpr int64_t kUncompressedShortfallRatio = 8;

// Where a walk over run-length codes stopped.
struct TRleEnd {
  bool RanOut = false;   // the data ended before a code ended the picture
  int64_t RowsLeft = 0;  // file rows below the cursor when it ran out
  /// The data stopped with rows still to come, which nothing but the header claims.
  bool LeavesRows() const { return RanOut && RowsLeft > 0; }
};

// Walks RLE4/RLE8 codes from the bottom row (c = height - 1) up, giving Pixel(c, x, index)
// each pixel inside the image and NextRow(c) each end of line (false stops the walk).
// Without Draw only the rows are followed: the codes alone tell whether the stream ends
// the picture itself (end of bitmap, the last row's end of line, a delta past the last
// row) or runs out with rows to come, at a cost in proportion to the data, not the
// pixels.
template <bool Draw, typename TPixel, typename TNextRow>
TRleEnd WalkRle(const uint8_t* data, size_t size, bool rle8, int64_t width, int64_t height,
                TPixel&& Pixel, TNextRow&& NextRow) {
  TByteReader r(data, size);
  int64_t c = height - 1;  // file row counted from the end
  int64_t x = 0;
  auto put = [&](unsigned idx) {
    if (x >= width) {
      // Past the right edge: the 8-bit decoder keeps writing at the last column, the
      // 4-bit decoder drops the pixel.
      if (!rle8) return;
      x = width - 1;
    }
    Pixel(c, x, idx);
    x++;
  };
  while (r.Remaining() >= 2) {
    const uint8_t n = r.U8();
    const uint8_t b = r.U8();
    if (n > 0) {
      if constexpr (Draw)
        for (int i = 0; i < n; i++) put(rle8 ? b : ((i & 1) ? (b & 0x0F) : (b >> 4)));
      continue;
    }
    if (b == 0) {
      if (c == 0) return {};
      c--;
      x = 0;
      if (!NextRow(c)) return {};
    } else if (b == 1) {
      return {};
    } else if (b == 2) {
      if (r.Remaining() < 2) break;
      const int dx = r.U8(), dy = r.U8();
      // A delta moves right and on to later rows; one that leaves the image below its
      // last row ends decoding, and the column stays within the row.
      if (dy > c) return {};
      c -= dy;
      x = std::min<int64_t>(x + dx, width);
    } else {
      // An absolute run cut off by the end of the data decodes what is there.
      const int count = b;
      const size_t bytes = rle8 ? size_t(count) : size_t(count + 1) / 2;
      const size_t have = std::min(bytes, r.Remaining());
      if constexpr (Draw) {
        const uint8_t* p = r.Current();
        const int pixels = rle8 ? int(have) : std::min(count, int(have * 2));
        for (int i = 0; i < pixels; i++)
          put(rle8 ? p[i] : ((i & 1) ? (p[i >> 1] & 0x0F) : (p[i >> 1] >> 4)));
      }
      if (have < bytes) break;
      r.Skip(bytes + (bytes & 1));
    }
  }
  return TRleEnd{true, c};
}

struct TBmpMaskChannel {
  uint32_t Mask = 0;
  int Shift = 0;  // lowest set bit
  int Bits = 0;   // consecutive set bits from Shift
};

TBmpMaskChannel AnalyseMask(uint32_t mask) {
  TBmpMaskChannel c;
  c.Mask = mask;
  if (mask == 0) return c;  // no lowest set bit: the channel is 0
  while (((mask >> c.Shift) & 1u) == 0) c.Shift++;
  while (c.Shift + c.Bits < 32 && ((mask >> (c.Shift + c.Bits)) & 1u)) c.Bits++;
  return c;
}

// 16-bit channel: the value under the mask, shifted down by its lowest set bit and then
// placed into the top bits of a byte. Each channel uses only its own mask, so masks in
// any order work; for 5-5-5 and 5-6-5 this is the classic shift.
inline uint8_t Channel16(uint32_t v, const TBmpMaskChannel& c) {
  if (c.Bits == 0) return 0;
  uint32_t x = (v & c.Mask) >> c.Shift;
  if (c.Bits >= 8) return uint8_t((x >> (c.Bits - 8)) & 0xFF);
  return uint8_t((x << (8 - c.Bits)) & 0xFF);
}

// 32-bit channel: ((v and mask) >> s) div 2^max(0, n-8) * 2^max(0, 8-n), clamped. The
// arithmetic is 64-bit so that a mask of 32 set bits never shifts by 32.
inline uint8_t Channel32(uint32_t v, const TBmpMaskChannel& c) {
  if (c.Bits == 0) return 0;
  uint64_t x = uint64_t(v & c.Mask) >> c.Shift;
  if (c.Bits > 8) x >>= (c.Bits - 8);
  if (c.Bits < 8) x <<= (8 - c.Bits);
  return uint8_t(x > 255 ? 255 : x);
}

struct TBmpHeader {
  uint32_t HeaderSize = 0;
  int64_t Width = 0;
  int64_t RawHeight = 0;
  int BitCount = 0;
  uint32_t Compression = 0;
  uint32_t ImageSize = 0;
  int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
  uint32_t ColorsUsed = 0;
  uint32_t MaskR = 0, MaskG = 0, MaskB = 0, MaskA = 0;
  bool MasksFromHeader = false;
  bool AlphaCleared = false;
  TIOBMPVersion Version = ioBMP_BM;
};

class TBmpDecoder {
 public:
  TBmpDecoder(TIEStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress, TIOParams& Params)
      : s(Stream), bmp(Bitmap), prog(Progress), io(Params) {}

  void Run(int64_t DataLength, bool IgnoreAlpha, std::unique_ptr<TIEMask>& AlphaMask,
           bool NoFileHeader, bool ParamsOnly);

 private:
  void Fail(const std::string& why) {
    *prog.Aborting = true;
    if (io.LastErrorMessage.empty()) io.LastErrorMessage = "BMP: " + why;
  }
  bool Aborted() const { return *prog.Aborting; }
  // dataStart: stream position of the pixels, or -1 when the file does not say.
  bool ReadHeader(int64_t dataStart);
  bool Report(int per) { return TPictureProc::ReportStageProgress(prog, per); }
  TRGB MapColor(unsigned index) const { return index < fMap.size() ? fMap[index] : TRGB{0, 0, 0}; }
  int BufferRow(int64_t c) const { return int(c > fD ? c - fD : fD - c); }
  // Whether a 1-bit image stays ie1g. The two colours an index shows: entries past the
  // table are black, so a one-entry table shows its colour for index 0 instead of being
  // ignored.
  bool KeepsTwoColours() const {
    const TRGB c0 = MapColor(0), c1 = MapColor(1), black{0, 0, 0}, white{255, 255, 255};
    return (c0 == white && c1 == black) || (c0 == black && c1 == white) ||
           (fNative && fMap.size() == 2);
  }

  void Decode1();
  void DecodeIndexed();
  void DecodeRle(const std::vector<uint8_t>& data);
  void Decode16();
  void Decode24();
  void Decode32(bool IgnoreAlpha, std::unique_ptr<TIEMask>& AlphaMask);
  // Reads one file row; false when the stream ended before the row's pixels.
  bool ReadRow(uint8_t* dst, int64_t rowLen, int64_t pixelBytes);

  TIEStream& s;
  TIEBitmap& bmp;
  TProgressRec& prog;
  TIOParams& io;
  TBmpHeader h;
  std::vector<TRGB> fMap;
  int fWidth = 0, fHeight = 0;
  int64_t fD = 0;  // 0 bottom-up, height - 1 top-down
  int64_t fRowLen = 0;
  double fPer1 = 0;
  bool fNative = false;
  bool fShort = false;
  int64_t fCompressedSize = 0;
};

bool TBmpDecoder::ReadHeader(int64_t dataStart) {
  uint8_t sizeBytes[4];
  if (!s.ReadExact(sizeBytes, 4)) return false;
  h.HeaderSize = uint32_t(sizeBytes[0]) | (uint32_t(sizeBytes[1]) << 8) |
                 (uint32_t(sizeBytes[2]) << 16) | (uint32_t(sizeBytes[3]) << 24);
  if (int64_t(h.HeaderSize) > s.Size()) return false;
  s.Seek(-4, soCurrent);

  // Bytes of the header actually read; the rest of the layout reads as zero.
  const int64_t readLen = h.HeaderSize == 12 ? 12 : std::min<int64_t>(h.HeaderSize, 124);
  std::vector<uint8_t> raw = iereader::ReadUpTo(s, readLen);
  if (raw.size() < size_t(readLen)) return false;  // the file ends inside the header
  if (int64_t(h.HeaderSize) > readLen) s.Seek(int64_t(h.HeaderSize) - readLen, soCurrent);

  switch (h.HeaderSize) {
    case 12:
      h.Version = ioBMP_BMOS2V1;
      break;
    case 40:
      h.Version = ioBMP_BM3;
      break;
    case 56:
      h.Version = ioBMP_V3;
      break;
    case 64:
      h.Version = ioBMP_BMOS2V2;
      break;
    case 108:
      h.Version = ioBMP_V4;
      break;
    case 124:
      h.Version = ioBMP_V5;
      break;
    default:
      h.Version = ioBMP_BM;
      break;
  }

  int tableEntrySize = 4;
  int64_t tableCount = 0;
  if (h.HeaderSize == 12) {
    TByteReader r(raw.data(), raw.size());
    r.Skip(4);
    h.Width = r.U16LE();
    h.RawHeight = r.U16LE();
    r.Skip(2);
    h.BitCount = r.U16LE();
    tableEntrySize = 3;
    // 2^bits entries; above 8 bits a core header has no table (2^32 entries otherwise).
    tableCount = h.BitCount >= 1 && h.BitCount <= 8 ? (int64_t(1) << h.BitCount) : 0;
  } else {
    // Unrecognised sizes read as the 40-byte layout from their first min(size, 64) bytes.
    size_t layout = h.Version == ioBMP_BM ? std::min<size_t>(raw.size(), 64) : raw.size();
    std::vector<uint8_t> hdr(std::max<size_t>(layout, 124), 0);
    if (!raw.empty()) std::memcpy(hdr.data(), raw.data(), std::min(layout, raw.size()));
    TByteReader r(hdr.data(), hdr.size());
    r.Skip(4);
    h.Width = int32_t(r.U32LE());
    h.RawHeight = int32_t(r.U32LE());
    r.Skip(2);
    h.BitCount = r.U16LE();
    h.Compression = r.U32LE();
    h.ImageSize = r.U32LE();
    h.XPelsPerMeter = int32_t(r.U32LE());
    h.YPelsPerMeter = int32_t(r.U32LE());
    h.ColorsUsed = r.U32LE();
    r.U32LE();
    if (h.Version == ioBMP_V3 || h.Version == ioBMP_V4 || h.Version == ioBMP_V5) {
      h.MaskR = r.U32LE();
      h.MaskG = r.U32LE();
      h.MaskB = r.U32LE();
      h.MaskA = r.U32LE();
      h.MasksFromHeader = h.Compression == 3;
    } else if (h.Compression == 3 && (h.BitCount == 16 || h.BitCount == 32)) {
      // 40-byte and unrecognised headers: three masks follow the header. An unrecognised
      // header long enough to hold them (52 bytes and more) carries them itself.
      if (h.Version == ioBMP_BM && layout >= 52) {
        h.MaskR = r.U32LE();
        h.MaskG = r.U32LE();
        h.MaskB = r.U32LE();
      } else {
        uint8_t m[12] = {};
        if (!s.ReadExact(m, 12)) return false;
        TByteReader mr(m, 12);
        h.MaskR = mr.U32LE();
        h.MaskG = mr.U32LE();
        h.MaskB = mr.U32LE();
      }
      h.MaskA = 0;
      h.AlphaCleared = h.BitCount == 32;
      h.MasksFromHeader = true;
    }
    uint32_t used = h.ColorsUsed > 256 ? 0 : h.ColorsUsed;
    if (h.BitCount >= 1 && h.BitCount <= 8)
      tableCount = used == 0 ? (int64_t(1) << h.BitCount) : used;
  }

  // The colour table ends where the pixels begin (a short OS/2 table), and a file that
  // ends inside it is cut short.
  fMap.clear();
  if (dataStart >= 0 && dataStart > s.Position())
    tableCount = std::min<int64_t>(tableCount, (dataStart - s.Position()) / tableEntrySize);
  if (tableCount > 0) {
    std::vector<uint8_t> tab = iereader::ReadUpTo(s, tableCount * tableEntrySize);
    if (int64_t(tab.size()) < tableCount * tableEntrySize) return false;  // ends inside it
    fMap.resize(size_t(tableCount));
    for (int64_t i = 0; i < tableCount; i++) {
      const uint8_t* e = tab.data() + i * tableEntrySize;
      fMap[size_t(i)] = TRGB{e[0], e[1], e[2]};
    }
  }
  return true;
}

bool TBmpDecoder::ReadRow(uint8_t* dst, int64_t rowLen, int64_t pixelBytes) {
  int64_t got = s.Read(dst, rowLen);
  if (got < 0) got = 0;
  if (got < rowLen) std::memset(dst + got, 0, size_t(rowLen - got));
  if (got < pixelBytes) {
    fShort = true;
    return false;
  }
  return true;
}

void TBmpDecoder::Run(int64_t DataLength, bool IgnoreAlpha, std::unique_ptr<TIEMask>& AlphaMask,
                      bool NoFileHeader, bool ParamsOnly) {
  AlphaMask.reset();
  const int64_t p0 = s.Position();
  uint16_t type = kBmpType;
  uint32_t fileSize = 0, dataOffset = 0;
  if (NoFileHeader || io.IsResource) {
    fileSize = uint32_t(std::min<int64_t>(s.Size(), UINT32_MAX));
  } else {
    uint8_t fh[14];
    if (!s.ReadExact(fh, 14)) return Fail("file header cut short");
    TByteReader r(fh, 14);
    type = r.U16LE();
    fileSize = r.U32LE();
    r.Skip(4);
    dataOffset = r.U32LE();
  }
  if (DataLength <= 0 && fileSize != 0) DataLength = fileSize;
  if (type != kBmpType) return Fail("the file does not start with \"BM\"");

  io.FreeColorMap();
  if (!ReadHeader(dataOffset != 0 ? p0 + int64_t(dataOffset) : -1))
    return Fail("information header or colour table larger than the file");
  if (h.BitCount > 32) return Fail("bit count " + std::to_string(h.BitCount) + " above 32");

  io.BMP_Version = h.Version;
  io.ImageCount = 1;
  io.BMP_Compression = (h.Compression == 1 || h.Compression == 2) ? ioBMP_RLE : ioBMP_UNCOMPRESSED;
  io.ColorMap = fMap;
  io.ColorMapCount = int(fMap.size());

  // Size; a negative height stores the top row first.
  const int64_t absH = h.RawHeight < 0 ? -h.RawHeight : h.RawHeight;
  fD = h.RawHeight < 0 ? absH - 1 : 0;
  io.SetWidth(int(h.Width));
  io.SetHeight(int(absH));
  io.OriginalWidth = int(h.Width);
  io.OriginalHeight = int(absH);

  switch (h.BitCount) {
    case 1:
      io.BitsPerSample = 1;
      io.SamplesPerPixel = 1;
      break;
    case 4:
      io.BitsPerSample = 4;
      io.SamplesPerPixel = 1;
      break;
    case 8:
      io.BitsPerSample = 8;
      io.SamplesPerPixel = 1;
      break;
    case 16:
      io.BitsPerSample = 5;
      io.SamplesPerPixel = 3;
      break;
    case 24:
      io.BitsPerSample = 8;
      io.SamplesPerPixel = 3;
      break;
    case 32:
      io.BitsPerSample = 8;
      io.SamplesPerPixel = 4;
      break;
    default:
      break;
  }
  // 2835 pixels per metre is 72 dots per inch.
  io.UpdateDpi(double(static_cast<long double>(h.XPelsPerMeter) / 100 * 2.54L),
               double(static_cast<long double>(h.YPelsPerMeter) / 100 * 2.54L));

  if (dataOffset != 0 && s.Position() != p0 + int64_t(dataOffset))
    s.Seek(p0 + int64_t(dataOffset), soBeginning);
  {
    const int64_t remaining = iereader::StreamRemaining(s);
    int64_t size = DataLength > 0 ? DataLength - (s.Position() - p0) : int64_t(h.ImageSize);
    // The header's image size (up to 4 GB) and the file-size field are claims; the
    // compressed data is what the file holds.
    if (size <= 0 || size > remaining) size = remaining;
    fCompressedSize = size;
  }

  if (h.Width == 0 || absH == 0 || ParamsOnly) return;
  if (h.Width < 0) return Fail("negative width " + std::to_string(h.Width));
  if (!iereader::WithinMaxPixels(h.Width, absH))
    return Fail(iereader::DeclaredSizeRefusal(h.Width, absH, 0));
  fWidth = int(h.Width);
  fHeight = int(absH);
  fRowLen = ((int64_t(fWidth) * h.BitCount + 31) / 32) * 4;

  // Which bit counts and compressions decode anything; everything else is a failure
  // rather than an empty image reported as success.
  const bool rle =
      (h.BitCount == 8 && h.Compression == 1) || (h.BitCount == 4 && h.Compression == 2);
  bool decodable = false;
  switch (h.BitCount) {
    case 1:
      decodable = h.Compression == 0;
      break;
    case 4:
    case 8:
      decodable = h.Compression == 0 || rle;
      break;
    // Compressions 4 and 5 embed a JPEG or PNG stream, and OS/2 compression 4 at 24 bits
    // is RLE24: reading those bytes as pixels would show garbage.
    case 16:
    case 24:
    case 32:
      decodable = h.Compression == 0 || h.Compression == 3 || h.Compression == 6;
      break;
    default:
      break;
  }
  if (!decodable)
    return Fail("bit count " + std::to_string(h.BitCount) + " with compression " +
                std::to_string(h.Compression) + " is not supported");

  std::vector<uint8_t> rleData;
  if (rle) {
    rleData = iereader::ReadUpTo(s, fCompressedSize);
    // End-of-line and delta codes skip whole rows, so the rows alone do not bound the pixels
    // a few bytes can claim: a very wide image is weighed by its pixels as well. Above
    // that density only a stream whose own codes end the picture is read: the rest of
    // the canvas is background by its codes (a 20000 x 20000 bitmap of a few rows and an
    // end of bitmap), while data that merely stops far short claims rows nobody wrote.
    const bool dense = absH <= (fCompressedSize + 2) * kRleRowsPerByte &&
                       iereader::PlausibleForData(int64_t(h.Width) * absH, fCompressedSize);
    const auto noPixel = [](int64_t, int64_t, unsigned) {};
    const auto anyRow = [](int64_t) { return true; };
    if (!dense && WalkRle<false>(rleData.data(), rleData.size(), h.BitCount == 8, h.Width, absH,
                                 noPixel, anyRow)
                      .LeavesRows())
      return Fail(std::to_string(h.Width) + " x " + std::to_string(absH) + " pixels declared for " +
                  std::to_string(fCompressedSize) +
                  " bytes of run-length data. Possible corrupt input?");
  } else if (fRowLen * absH > iereader::StreamRemaining(s) * kUncompressedShortfallRatio + 65536) {
    return Fail(std::to_string(fRowLen * absH) + " bytes of pixels declared, " +
                std::to_string(iereader::StreamRemaining(s)) +
                " in the file. Possible corrupt input?");
  }

  TIEPixelFormat pf = ie24RGB;
  fNative = io.NativePixelFormat;
  const TBmpMaskChannel cr = AnalyseMask(h.MasksFromHeader ? h.MaskR : 0);
  const TBmpMaskChannel cg = AnalyseMask(h.MasksFromHeader ? h.MaskG : 0);
  const TBmpMaskChannel cb = AnalyseMask(h.MasksFromHeader ? h.MaskB : 0);
  if (h.BitCount == 1)
    pf = ie1g;
  else if ((h.BitCount == 4 || h.BitCount == 8) && fNative)
    pf = ie8p;
  else if (h.BitCount == 16 && fNative && h.MasksFromHeader && cr.Bits == 32 && cg.Bits == 32 &&
           cb.Bits == 32)
    pf = ie16g;
  else if (h.BitCount == 32 && fNative && !h.AlphaCleared)
    pf = ie32RGB;
  {
    // Everything the load holds at its peak: the buffer, the run-length data, a 32-bit
    // file's alpha (mask and channel), and a two-colour file's bits beside its colours.
    const int64_t pixels = int64_t(fWidth) * fHeight;
    int64_t peak = iereader::BufferBytes(fWidth, fHeight, IEBitsPerPixel[pf]);
    if (rle) peak += fCompressedSize;
    if (h.BitCount == 32 && pf == ie24RGB && !h.AlphaCleared) peak += 2 * pixels;
    if (h.BitCount == 1 && !KeepsTwoColours()) peak += iereader::BufferBytes(fWidth, fHeight, 24);
    const std::string refusal = iereader::DeclaredSizeRefusal(fWidth, fHeight, peak);
    if (!refusal.empty()) return Fail(refusal);
  }
  // Cleared first: rows a short file never delivers show black, not old memory.
  if (!bmp.Allocate(fWidth, fHeight, pf, 0, 255)) return Fail("cannot allocate the image");
  fPer1 = 100.0 / fHeight;

  switch (h.BitCount) {
    case 1:
      Decode1();
      break;
    case 4:
    case 8:
      if (fNative) {
        bmp.SetPaletteUsed(h.BitCount == 4 ? 16 : 256);
        for (int i = 0; i < 256 && i < bmp.PaletteLength(); i++)
          bmp.SetPalette(i, MapColor(unsigned(i)));
      }
      if (rle)
        DecodeRle(rleData);
      else
        DecodeIndexed();
      break;
    case 16:
      Decode16();
      break;
    case 24:
      Decode24();
      break;
    case 32:
      Decode32(IgnoreAlpha, AlphaMask);
      break;
    default:
      break;
  }
  if (fShort) Fail("the file ends inside the pixel data");
}

void TBmpDecoder::Decode1() {
  const int64_t pixelBytes = (int64_t(fWidth) + 7) / 8;
  std::vector<uint8_t> row(static_cast<size_t>(fRowLen));
  for (int64_t c = fHeight - 1; c >= 0; c--) {
    if (!Report(int(Trunc((fHeight - 1 - c) * static_cast<long double>(fPer1))))) return;
    const bool ok = ReadRow(row.data(), fRowLen, pixelBytes);
    std::memcpy(bmp.Scanline(BufferRow(c)), row.data(),
                size_t(std::min<int64_t>(pixelBytes, bmp.RowLen())));
    if (!ok) break;
  }
  const TRGB c0 = MapColor(0), c1 = MapColor(1);
  if (c0 == TRGB{255, 255, 255} && c1 == TRGB{0, 0, 0}) {
    // The buffer takes 1 as white.
    for (int y = 0; y < fHeight; y++) {
      uint8_t* p = static_cast<uint8_t*>(bmp.Scanline(y));
      for (int64_t i = 0; i < pixelBytes; i++) p[i] = uint8_t(~p[i]);
    }
    return;
  }
  if (KeepsTwoColours()) return;
  // Any other table: colours through the table, index past it black.
  TIEBitmap bits;
  if (!bits.Allocate(fWidth, fHeight, ie1g)) return Fail("cannot allocate the image");
  for (int y = 0; y < fHeight; y++)
    std::memcpy(bits.Scanline(y), bmp.Scanline(y), size_t(pixelBytes));
  if (!bmp.Allocate(fWidth, fHeight, ie24RGB, 0, 255)) return Fail("cannot allocate the image");
  for (int y = 0; y < fHeight; y++) {
    const uint8_t* src = static_cast<const uint8_t*>(bits.Scanline(y));
    TRGB* dst = static_cast<TRGB*>(bmp.Scanline(y));
    for (int x = 0; x < fWidth; x++) dst[x] = ((src[x >> 3] >> (7 - (x & 7))) & 1) ? c1 : c0;
  }
}

void TBmpDecoder::DecodeIndexed() {
  const int bits = h.BitCount;
  const int64_t pixelBytes = (int64_t(fWidth) * bits + 7) / 8;
  std::vector<uint8_t> row(static_cast<size_t>(fRowLen));
  for (int64_t c = fHeight - 1; c >= 0; c--) {
    if (!Report(int(Trunc((fHeight - 1 - c) * static_cast<long double>(fPer1))))) return;
    const bool ok = ReadRow(row.data(), fRowLen, pixelBytes);
    void* line = bmp.Scanline(BufferRow(c));
    for (int x = 0; x < fWidth; x++) {
      unsigned idx = bits == 8
                         ? row[size_t(x)]
                         : ((x & 1) ? (row[size_t(x >> 1)] & 0x0F) : (row[size_t(x >> 1)] >> 4));
      if (fNative)
        static_cast<uint8_t*>(line)[x] = uint8_t(idx);
      else
        static_cast<TRGB*>(line)[x] = MapColor(idx);
    }
    if (!ok) break;
  }
}

void TBmpDecoder::DecodeRle(const std::vector<uint8_t>& data) {
  const bool rle8 = h.BitCount == 8;
  const auto pixel = [&](int64_t c, int64_t x, unsigned idx) {
    void* line = bmp.Scanline(BufferRow(c));
    // An index past the colour table is black, and the cursor moves on as for any
    // other pixel: dropping it without advancing would shift the rest of the row.
    if (fNative)
      static_cast<uint8_t*>(line)[x] = uint8_t(idx);
    else
      static_cast<TRGB*>(line)[x] = MapColor(idx);
  };
  const auto nextRow = [&](int64_t c) {
    return Report(int(Trunc((fHeight - c) * static_cast<long double>(fPer1))));
  };
  const TRleEnd end =
      WalkRle<true>(data.data(), data.size(), rle8, fWidth, fHeight, pixel, nextRow);
  // The data ran out before its end-of-bitmap code, with rows still to come.
  if (end.LeavesRows())
    io.AddLoadWarning("BMP: the run-length data ends " + std::to_string(end.RowsLeft) +
                      " rows before the last one; those rows stay blank");
}

void TBmpDecoder::Decode16() {
  uint32_t mr = 0x7C00, mg = 0x03E0, mb = 0x001F;
  if (h.MasksFromHeader) {
    mr = h.MaskR;
    mg = h.MaskG;
    mb = h.MaskB;
  }
  const TBmpMaskChannel cr = AnalyseMask(mr), cg = AnalyseMask(mg), cb = AnalyseMask(mb);
  const bool gray = cr.Bits == 32 || cg.Bits == 32 || cb.Bits == 32;
  const int64_t pixelBytes = int64_t(fWidth) * 2;
  std::vector<uint8_t> row(static_cast<size_t>(fRowLen));
  for (int64_t c = fHeight - 1; c >= 0; c--) {
    if (!Report(int(Trunc((fHeight - 1 - c) * static_cast<long double>(fPer1))))) return;
    const bool ok = ReadRow(row.data(), fRowLen, pixelBytes);
    void* line = bmp.Scanline(BufferRow(c));
    for (int x = 0; x < fWidth; x++) {
      const uint32_t v = uint32_t(row[size_t(2 * x)]) | (uint32_t(row[size_t(2 * x + 1)]) << 8);
      if (bmp.PixelFormat() == ie16g) {
        static_cast<uint16_t*>(line)[x] = uint16_t(v);
      } else if (gray) {
        const uint8_t g = uint8_t(v >> 8);
        static_cast<TRGB*>(line)[x] = TRGB{g, g, g};
      } else {
        static_cast<TRGB*>(line)[x] = TRGB{Channel16(v, cb), Channel16(v, cg), Channel16(v, cr)};
      }
    }
    if (!ok) break;
  }
}

void TBmpDecoder::Decode24() {
  const int64_t pixelBytes = int64_t(fWidth) * 3;
  std::vector<uint8_t> row(static_cast<size_t>(fRowLen));
  for (int64_t c = fHeight - 1; c >= 0; c--) {
    if (!Report(int(Trunc((fHeight - 1 - c) * static_cast<long double>(fPer1))))) return;
    const bool ok = ReadRow(row.data(), fRowLen, pixelBytes);
    std::memcpy(bmp.Scanline(BufferRow(c)), row.data(), size_t(pixelBytes));
    if (!ok) break;
  }
}

void TBmpDecoder::Decode32(bool IgnoreAlpha, std::unique_ptr<TIEMask>& AlphaMask) {
  uint32_t mr = 0x00FF0000, mg = 0x0000FF00, mb = 0x000000FF, ma = 0xFF000000;
  if (h.MasksFromHeader) {
    mr = h.MaskR;
    mg = h.MaskG;
    mb = h.MaskB;
    ma = h.MaskA;
  }
  const TBmpMaskChannel cr = AnalyseMask(mr), cg = AnalyseMask(mg), cb = AnalyseMask(mb),
                        ca = AnalyseMask(ma);
  const bool rgba = bmp.PixelFormat() == ie32RGB;
  if (rgba) bmp.SetAlphaLocation(iaRGBA);
  std::unique_ptr<TIEMask> mask;
  if (!rgba && !h.AlphaCleared && !IgnoreAlpha) {
    mask = std::make_unique<TIEMask>(fWidth, fHeight, 8);
    for (int y = 0; y < fHeight; y++)
      for (int x = 0; x < fWidth; x++) mask->SetPixel(x, y, 255);
  }
  bool all0 = true, all255 = true;
  const int64_t pixelBytes = int64_t(fWidth) * 4;
  std::vector<uint8_t> row(static_cast<size_t>(fRowLen));
  for (int64_t c = fHeight - 1; c >= 0; c--) {
    if (!Report(int(Trunc((fHeight - 1 - c) * static_cast<long double>(fPer1))))) break;
    const bool ok = ReadRow(row.data(), fRowLen, pixelBytes);
    const int y = BufferRow(c);
    void* line = bmp.Scanline(y);
    for (int x = 0; x < fWidth; x++) {
      const uint8_t* p = row.data() + 4 * x;
      const uint32_t v =
          uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
      const uint8_t r = Channel32(v, cr), g = Channel32(v, cg), b = Channel32(v, cb);
      if (rgba) {
        static_cast<TRGBA*>(line)[x] = TRGBA{b, g, r, Channel32(v, ca)};
      } else {
        static_cast<TRGB*>(line)[x] = TRGB{b, g, r};
        if (mask) {
          const uint8_t a = Channel32(v, ca);
          mask->SetPixel(x, y, a);
          all0 = all0 && a == 0;
          all255 = all255 && a == 255;
        }
      }
    }
    if (!ok) break;
  }
  // A fourth byte that is 0 everywhere (the usual "unused" byte) or 255 everywhere
  // carries no transparency.
  if (mask && !all0 && !all255) AlphaMask = std::move(mask);
}

}  // namespace

void DecodeBmpStream(TIEStream& Stream, TIEBitmap& Bitmap, int64_t DataLength, bool IgnoreAlpha,
                     std::unique_ptr<TIEMask>& AlphaMask, bool NoFileHeader, bool ParamsOnly,
                     TProgressRec& Progress, TIOParams& IOParams) {
  TBmpDecoder dec(Stream, Bitmap, Progress, IOParams);
  dec.Run(DataLength, IgnoreAlpha, AlphaMask, NoFileHeader, ParamsOnly);
}

void IEReadBMP(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview) {
  std::unique_ptr<TIEMask> alphaMask;
  DecodeBmpStream(Stream, Bitmap, 0, false, alphaMask, false, false, Progress, Params);
  if (alphaMask) {
    TIEBitmap* alpha = Bitmap.AlphaChannel();
    for (int y = 0; y < Bitmap.Height(); y++) {
      uint8_t* a = static_cast<uint8_t*>(alpha->Scanline(y));
      for (int x = 0; x < Bitmap.Width(); x++) a[x] = uint8_t(alphaMask->GetPixel(x, y));
    }
    alpha->SetFull(false);
    Params.BMP_HandleTransparency = true;
  }
}
