#include "imaging/io/formats/PCX.h"

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/IEReaderUtils.h"
#include "imaging/io/TStreamByteReader.h"

namespace {

using iereader::TByteReader;

constexpr const char* kFormat = "PCX";
constexpr size_t kHeaderBytes = 128;
// The 256-colour palette: a 12 marker and 768 bytes at the very end of the file.
constexpr size_t kPaletteBytes = 769;

// The run-length coding: a byte with its two top bits set repeats the next byte up to
// 63 times; any other byte is itself. Runs may cross planes and lines.
class TPcxRuns {
 public:
  TPcxRuns(iereader::TStreamByteReader& r, bool Coded) : fR(r), fCoded(Coded) {}
  /// False when the data ends first.
  bool Next(uint8_t& v) {
    if (!fCoded) {
      if (fR.AtEnd()) return false;
      v = fR.U8();
      return true;
    }
    // A count of 0 repeats nothing: a loop, since a file of such runs would nest a call
    // for each.
    while (fLeft == 0) {
      if (fR.AtEnd()) return false;
      uint8_t b = fR.U8();
      if ((b & 0xC0) == 0xC0) {
        fLeft = b & 0x3F;
        if (fR.AtEnd()) return false;
        fValue = fR.U8();
      } else {
        fValue = b;
        fLeft = 1;
      }
    }
    fLeft--;
    v = fValue;
    return true;
  }

 private:
  iereader::TStreamByteReader& fR;
  bool fCoded;
  int fLeft = 0;
  uint8_t fValue = 0;
};

}  // namespace

void IEReadPCX(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview) {
  auto fail = [&](const std::string& why) { iereader::FailRead(Params, Progress, kFormat, why); };
  // The header, then the palette at the end, then the lines front to back from the stream:
  // the file is never held whole beside the buffer.
  const int64_t base = Stream.Position();
  const int64_t total = iereader::StreamRemaining(Stream);
  if (total < int64_t(kHeaderBytes)) return fail("the file ends inside the 128-byte header");
  uint8_t header[kHeaderBytes];
  if (!Stream.ReadExact(header, kHeaderBytes))
    return fail("the file ends inside the 128-byte header");
  TByteReader r(header, kHeaderBytes);
  const uint8_t maker = r.U8();
  r.U8();  // version: the layout fields say all
  const uint8_t encoding = r.U8(), bits = r.U8();
  const int xMin = r.U16LE(), yMin = r.U16LE(), xMax = r.U16LE(), yMax = r.U16LE();
  const int dpiX = r.U16LE(), dpiY = r.U16LE();
  uint8_t egaPalette[48];
  r.Bytes(egaPalette, 48);
  r.U8();
  const int planes = r.U8();
  const int bytesPerLine = r.U16LE();
  if (maker != 0x0A) return fail("no 0x0A manufacturer byte");
  if (encoding > 1) return fail("encoding " + std::to_string(encoding) + " is not 0 or 1");
  const int64_t w = int64_t(xMax) - xMin + 1, h = int64_t(yMax) - yMin + 1;
  if (w <= 0 || h <= 0)
    return fail("the window " + std::to_string(xMin) + "," + std::to_string(yMin) + " to " +
                std::to_string(xMax) + "," + std::to_string(yMax) + " is empty");
  // The layouts in use: 1, 2, 4 or 8 bits in one plane (palette or gray), 1 bit in 2 to 4
  // planes (EGA, index bits from the planes), 8 bits in 3 or 4 planes (RGB, RGBA).
  const bool packed = planes == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8);
  const bool ega = bits == 1 && planes >= 2 && planes <= 4;
  const bool rgb = bits == 8 && (planes == 3 || planes == 4);
  if (!packed && !ega && !rgb)
    return fail(std::to_string(bits) + " bits in " + std::to_string(planes) + " planes");
  if (int64_t(bytesPerLine) * 8 < w * bits)
    return fail(std::to_string(bytesPerLine) + " bytes a line cannot hold " + std::to_string(w) +
                " pixels of " + std::to_string(bits) + " bits");

  // The 256-colour palette sits at the end; the image data stops before it.
  int64_t dataEnd = total;
  bool palette256 = false;
  uint8_t paletteBytes[kPaletteBytes];
  if (bits == 8 && planes == 1 && total >= int64_t(kHeaderBytes + kPaletteBytes)) {
    Stream.SetPosition(base + total - int64_t(kPaletteBytes));
    if (Stream.ReadExact(paletteBytes, kPaletteBytes) && paletteBytes[0] == 12) {
      palette256 = true;
      dataEnd -= int64_t(kPaletteBytes);
    }
  }
  std::string bad =
      iereader::CheckDeclaredSize(w, h, iereader::OwnReaderPeak(0, w, h, 24, rgb && planes == 4));
  if (!bad.empty()) return fail(bad);
  const int64_t lineBytes = int64_t(bytesPerLine) * planes;
  // Two bytes of run give at most 63 bytes of lines.
  const int64_t needed = encoding ? iereader::CeilDiv(lineBytes * h, 63) * 2 : lineBytes * h;
  bad = iereader::CheckDataFor(w, h, needed, dataEnd - int64_t(kHeaderBytes));
  if (!bad.empty()) return fail(bad);

  const bool alpha = rgb && planes == 4;
  const bool gray = bits == 8 && planes == 1 && !palette256;
  Params.ImageCount = 1;
  Params.SetWidth(int(w));
  Params.SetHeight(int(h));
  Params.OriginalWidth = int(w);
  Params.OriginalHeight = int(h);
  Params.BitsPerSample = rgb ? 8 : bits;
  Params.SamplesPerPixel = rgb ? planes : 1;
  Params.UpdateDpi(dpiX, dpiY);
  Params.FreeColorMap();

  // Colours of the indexed layouts: the 256-colour palette, else the header's 16.
  std::vector<TRGB> palette;
  if (palette256) {
    const uint8_t* p = paletteBytes + 1;
    for (int i = 0; i < 256; i++) palette.push_back(TRGB{p[3 * i + 2], p[3 * i + 1], p[3 * i]});
  } else if (!rgb && !gray && !(bits == 1 && planes == 1)) {
    for (int i = 0; i < 16; i++)
      palette.push_back(TRGB{egaPalette[3 * i + 2], egaPalette[3 * i + 1], egaPalette[3 * i]});
  }
  if (!palette.empty()) {
    Params.ColorMap = palette;
    Params.ColorMapCount = int(palette.size());
  }
  if (Preview) return;

  const bool bilevel = bits == 1 && planes == 1;
  iereader::TSampleSink sink;
  if (bilevel) {
    if (!Bitmap.Allocate(int(w), int(h), ie1g, 0, 255)) return fail("cannot allocate the image");
  } else if (!sink.Begin(Bitmap, int(w), int(h),
                         iereader::SampleFormat(Params.NativePixelFormat, gray, false), alpha)) {
    return fail("cannot allocate the image");
  }
  iereader::TStreamByteReader body(Stream, base + int64_t(kHeaderBytes), base + dataEnd);
  TPcxRuns runs(body, encoding == 1);
  std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
  const int channels = rgb ? 4 : 3;
  std::vector<uint16_t> row(size_t(w) * channels);
  for (int y = 0; y < int(h); y++) {
    for (auto& b : line)
      if (!runs.Next(b))
        return fail("the image data ends in line " + std::to_string(y) + " of " +
                    std::to_string(h));
    if (bilevel) {
      // A set bit is white, in the file as in ie1g.
      std::memcpy(Bitmap.Scanline(y), line.data(), size_t((w + 7) / 8));
    } else {
      for (int x = 0; x < int(w); x++) {
        uint16_t* o = &row[size_t(x) * channels];
        if (rgb) {
          for (int c = 0; c < planes; c++)
            o[c] = uint16_t(line[size_t(c) * bytesPerLine + x] * 257);
          if (planes == 3) o[3] = 65535;
          continue;
        }
        unsigned index = 0;
        if (ega) {
          for (int c = 0; c < planes; c++)
            index |= ((line[size_t(c) * bytesPerLine + (x >> 3)] >> (7 - (x & 7))) & 1u) << c;
        } else {
          const int perByteIdx = 8 / bits;
          const uint8_t b = line[size_t(x / perByteIdx)];
          index = (b >> (8 - bits * (x % perByteIdx + 1))) & ((1u << bits) - 1);
        }
        if (gray) {
          o[0] = o[1] = o[2] = uint16_t(index * 257);
        } else {
          const TRGB c = index < palette.size() ? palette[index] : TRGB{0, 0, 0};
          o[0] = uint16_t(c.r * 257);
          o[1] = uint16_t(c.g * 257);
          o[2] = uint16_t(c.b * 257);
        }
      }
      sink.Store(y, row.data(), channels);
    }
    if (!TPictureProc::ReportStageProgress(Progress, int(int64_t(y + 1) * 100 / h))) return;
  }
}
