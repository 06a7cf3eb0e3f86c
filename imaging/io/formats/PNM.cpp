#include "imaging/io/formats/PNM.h"

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/IEReaderUtils.h"

namespace {

using iereader::TByteReader;

constexpr const char* kFormat = "PNM";
// A header is a few dozen bytes; comments beyond this are not worth keeping.
constexpr size_t kMaxCommentBytes = 64 * 1024;
// The start of a file read for its header: far beyond any header but one padded with
// comments, which then reads the whole file.
constexpr int64_t kHeadBytes = 256 * 1024;

bool IsSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct THeader {
  int Kind = 0;  // 1 to 7
  int64_t Width = 0, Height = 0;
  int Depth = 0;  // samples a pixel
  uint32_t MaxVal = 0;
  bool Alpha = false;
  bool BlackIsOne = false;  // PBM: 1 is black; PAM BLACKANDWHITE: 1 is white
};

// Whitespace and comments; comments go into Params.PXM_Comments (bounded).
void SkipSpace(TByteReader& r, TIOParams& p, size_t& commentBytes) {
  while (!r.AtEnd()) {
    uint8_t c = *r.Current();
    if (IsSpace(c)) {
      r.U8();
    } else if (c == '#') {
      std::string text;
      while (!r.AtEnd() && *r.Current() != '\n' && *r.Current() != '\r')
        text.push_back(char(r.U8()));
      if (commentBytes + text.size() <= kMaxCommentBytes) {
        commentBytes += text.size();
        size_t from = text.size() > 1 && text[1] == ' ' ? 2 : 1;
        p.PXM_Comments.push_back(text.substr(from));
      }
    } else {
      return;
    }
  }
}

// A decimal number of at most 10 digits; false when none is there or it is too long.
bool Number(TByteReader& r, uint64_t& v) {
  v = 0;
  int digits = 0;
  while (!r.AtEnd() && *r.Current() >= '0' && *r.Current() <= '9') {
    if (++digits > 10) return false;
    v = v * 10 + (r.U8() - '0');
  }
  return digits > 0;
}

std::string Token(TByteReader& r) {
  std::string t;
  while (!r.AtEnd() && !IsSpace(*r.Current()) && t.size() < 64) t.push_back(char(r.U8()));
  return t;
}

bool ReadClassicHeader(TByteReader& r, THeader& h, TIOParams& p, std::string& why) {
  size_t commentBytes = 0;
  uint64_t v[3] = {};
  const int count = (h.Kind == 1 || h.Kind == 4) ? 2 : 3;
  static const char* const kNames[3] = {"width", "height", "maximum value"};
  for (int i = 0; i < count; i++) {
    SkipSpace(r, p, commentBytes);
    if (!Number(r, v[i])) {
      why = r.AtEnd() ? "the header ends before the " + std::string(kNames[i])
                      : "the " + std::string(kNames[i]) + " is not a number";
      return false;
    }
  }
  // One whitespace byte ends the header of the binary kinds; the plain kinds skip any.
  if (r.AtEnd() || !IsSpace(*r.Current())) {
    why = "the header ends without whitespace";
    return false;
  }
  r.U8();
  h.Width = int64_t(v[0]);
  h.Height = int64_t(v[1]);
  h.MaxVal = count == 3 ? uint32_t(std::min<uint64_t>(v[2], UINT32_MAX)) : 1;
  h.Depth = (h.Kind == 3 || h.Kind == 6) ? 3 : 1;
  h.BlackIsOne = count == 2;
  return true;
}

bool ReadPamHeader(TByteReader& r, THeader& h, TIOParams& p, std::string& why) {
  size_t commentBytes = 0;
  std::string tuple;
  bool gotW = false, gotH = false, gotD = false, gotM = false;
  for (int lines = 0; lines < 1000; lines++) {
    SkipSpace(r, p, commentBytes);
    if (r.AtEnd()) break;
    const std::string key = Token(r);
    if (key == "ENDHDR") {
      // The line ends with one newline, then the raster starts.
      while (!r.AtEnd() && *r.Current() != '\n') r.U8();
      r.U8();
      if (!gotW || !gotH || !gotD || !gotM) {
        why = "the header lacks WIDTH, HEIGHT, DEPTH or MAXVAL";
        return false;
      }
      if (h.Depth < 1 || h.Depth > 4) {
        why = "DEPTH " + std::to_string(h.Depth) + " is not 1 to 4";
        return false;
      }
      if (tuple.empty())
        tuple = h.Depth == 1   ? "GRAYSCALE"
                : h.Depth == 2 ? "GRAYSCALE_ALPHA"
                : h.Depth == 3 ? "RGB"
                               : "RGB_ALPHA";
      const bool bw = tuple.rfind("BLACKANDWHITE", 0) == 0;
      const bool gray = bw || tuple.rfind("GRAYSCALE", 0) == 0;
      const bool alpha = tuple.size() > 6 && tuple.compare(tuple.size() - 6, 6, "_ALPHA") == 0;
      const int need = (gray ? 1 : 3) + (alpha ? 1 : 0);
      if ((!gray && tuple != "RGB" && tuple != "RGB_ALPHA") || need != h.Depth) {
        why = "tuple type " + tuple + " with DEPTH " + std::to_string(h.Depth);
        return false;
      }
      h.Alpha = alpha;
      return true;
    }
    while (!r.AtEnd() && (*r.Current() == ' ' || *r.Current() == '\t')) r.U8();
    if (key == "TUPLTYPE") {
      // The value runs to the end of the line; several lines are joined by spaces.
      std::string value;
      while (!r.AtEnd() && *r.Current() != '\n' && value.size() < 64) value.push_back(char(r.U8()));
      while (!value.empty() && IsSpace(uint8_t(value.back()))) value.pop_back();
      tuple += (tuple.empty() ? "" : " ") + value;
      continue;
    }
    uint64_t v = 0;
    if (!Number(r, v)) {
      why = key.empty() ? "a broken header line" : "the value of " + key + " is not a number";
      return false;
    }
    if (key == "WIDTH")
      h.Width = int64_t(v), gotW = true;
    else if (key == "HEIGHT")
      h.Height = int64_t(v), gotH = true;
    else if (key == "DEPTH")
      h.Depth = int(std::min<uint64_t>(v, 1000)), gotD = true;
    else if (key == "MAXVAL")
      h.MaxVal = uint32_t(std::min<uint64_t>(v, UINT32_MAX)), gotM = true;
    else {
      why = "unknown header line " + key;
      return false;
    }
  }
  why = "the header has no ENDHDR";
  return false;
}

// Sample scaled to 16 bits, rounded; values above the maximum count as the maximum.
inline uint16_t Scale16(uint32_t v, uint32_t maxVal) {
  if (v >= maxVal) return 65535;
  return uint16_t((uint64_t(v) * 65535 + maxVal / 2) / maxVal);
}

}  // namespace

void IEReadPNM(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview) {
  auto fail = [&](const std::string& why) { iereader::FailRead(Params, Progress, kFormat, why); };
  // The header is read from the file's start; a binary raster then comes row by row from
  // the stream, so the file is never held beside the buffer. The plain kinds, and a header
  // that runs past the start, read the whole file.
  const int64_t base = Stream.Position();
  const int64_t total = iereader::StreamRemaining(Stream);
  std::vector<uint8_t> data;
  TByteReader r;
  THeader h;
  std::string why;
  bool whole = false, parsed = false;
  for (int attempt = 0; attempt < 2 && !whole; attempt++) {
    Stream.SetPosition(base);
    data = iereader::ReadUpTo(Stream, attempt == 0 ? std::min(total, kHeadBytes) : total);
    whole = int64_t(data.size()) >= total;
    r = TByteReader(data.data(), data.size());
    h = THeader{};
    Params.PXM_Comments.clear();
    if (r.U8() != 'P' || r.Remaining() == 0 || *r.Current() < '1' || *r.Current() > '7') {
      if (whole || data.size() >= 2) return fail("no P1 to P7 signature");
      continue;
    }
    h.Kind = r.U8() - '0';
    parsed = h.Kind == 7 ? ReadPamHeader(r, h, Params, why) : ReadClassicHeader(r, h, Params, why);
    if (parsed && !r.AtEnd() && h.Kind >= 4) break;
  }
  if (!parsed) return fail(why);
  const int64_t headerBytes = int64_t(r.Position());
  const int64_t rasterBytes = total - headerBytes;
  if (h.MaxVal < 1 || h.MaxVal > 65535)
    return fail("maximum value " + std::to_string(h.MaxVal) + " is not 1 to 65535");
  const bool plain = h.Kind <= 3;
  const bool bits = h.Kind == 1 || h.Kind == 4;
  const int bytesPerSample = h.MaxVal > 255 ? 2 : 1;
  // The file read whole beside the buffer (16-bit samples stay 16 bits when native).
  std::string bad = iereader::CheckDeclaredSize(
      h.Width, h.Height,
      iereader::OwnReaderPeak(whole ? int64_t(data.size()) : 0, h.Width, h.Height,
                              bytesPerSample == 2 && Params.NativePixelFormat ? 48 : 24,
                              h.Depth == 2 || h.Depth == 4));
  if (!bad.empty()) return fail(bad);
  // The densest coding: packed rows for raw PBM, a digit a pixel for plain PBM, a digit
  // and a separator a sample for plain PGM/PPM (the last needs no separator), the sample
  // bytes for the rest.
  const int64_t pixels = h.Width * h.Height, samples = pixels * h.Depth;
  const int64_t needed = h.Kind == 4   ? (h.Width + 7) / 8 * h.Height
                         : h.Kind == 1 ? pixels
                         : plain       ? 2 * samples - 1
                                       : samples * bytesPerSample;
  bad = iereader::CheckDataFor(h.Width, h.Height, needed, rasterBytes);
  if (!bad.empty()) return fail(bad);
  const int w = int(h.Width), hh = int(h.Height);

  Params.ImageCount = 1;
  Params.SetWidth(w);
  Params.SetHeight(hh);
  Params.OriginalWidth = w;
  Params.OriginalHeight = hh;
  Params.BitsPerSample = bits ? 1 : (bytesPerSample == 2 ? 16 : 8);
  Params.SamplesPerPixel = h.Depth;
  Params.UpdateDpi(0, 0);
  Params.FreeColorMap();
  if (Preview) return;

  const bool gray = h.Depth <= 2;
  const bool bilevel = bits || (h.Kind == 7 && h.MaxVal == 1 && gray && !h.Alpha);
  if (bilevel && !Bitmap.Allocate(w, hh, ie1g, 0, 255)) return fail("cannot allocate the image");
  iereader::TSampleSink sink;
  if (!bilevel &&
      !sink.Begin(Bitmap, w, hh,
                  iereader::SampleFormat(Params.NativePixelFormat, gray, bytesPerSample == 2),
                  h.Alpha))
    return fail("cannot allocate the image");

  const size_t samplesPerRow = size_t(w) * size_t(h.Depth);
  std::vector<uint16_t> row(bilevel ? 0 : samplesPerRow);
  const size_t packedBytes = (size_t(w) + 7) / 8;
  auto truncated = [&](int y) {
    fail("the pixel data ends in row " + std::to_string(y) + " of " + std::to_string(hh));
  };
  // The next n bytes of a binary raster, from memory or the stream; nullptr when the data
  // ends before them.
  std::vector<uint8_t> rowBytes;
  if (!whole) Stream.SetPosition(base + headerBytes);
  auto nextBytes = [&](size_t n) -> const uint8_t* {
    if (whole) {
      if (r.Remaining() < n) return nullptr;
      const uint8_t* p = r.Current();
      r.Skip(n);
      return p;
    }
    rowBytes.resize(n);
    return Stream.Read(rowBytes.data(), int64_t(n)) == int64_t(n) ? rowBytes.data() : nullptr;
  };
  for (int y = 0; y < hh; y++) {
    if (bilevel) {
      auto* d = static_cast<uint8_t*>(Bitmap.Scanline(y));
      // ie1g: a set bit is white.
      if (h.Kind == 4) {
        const uint8_t* p = nextBytes(packedBytes);
        if (!p) return truncated(y);
        for (size_t i = 0; i < packedBytes; i++) d[i] = uint8_t(~p[i]);
      } else if (h.Kind == 7) {
        const uint8_t* p = nextBytes(size_t(w));
        if (!p) return truncated(y);
        std::fill(d, d + packedBytes, uint8_t(0));
        for (int x = 0; x < w; x++)
          if (p[x] != 0) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      } else {
        std::fill(d, d + packedBytes, uint8_t(0));
        for (int x = 0; x < w; x++) {
          // Plain PBM digits need no separators.
          while (!r.AtEnd() && *r.Current() != '0' && *r.Current() != '1') {
            if (*r.Current() == '#') {
              size_t ignored = kMaxCommentBytes;
              SkipSpace(r, Params, ignored);
            } else if (IsSpace(*r.Current())) {
              r.U8();
            } else {
              return fail("a plain bitmap holds '" + std::string(1, char(*r.Current())) + "'");
            }
          }
          if (r.AtEnd()) return truncated(y);
          if (r.U8() == '0') d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
      }
    } else if (plain) {
      for (size_t i = 0; i < samplesPerRow; i++) {
        size_t ignored = kMaxCommentBytes;
        SkipSpace(r, Params, ignored);
        uint64_t v = 0;
        if (r.AtEnd()) return truncated(y);
        if (!Number(r, v)) return fail("a sample in row " + std::to_string(y) + " is not a number");
        row[i] = Scale16(uint32_t(std::min<uint64_t>(v, UINT32_MAX)), h.MaxVal);
      }
      sink.Store(y, row.data(), h.Depth);
    } else {
      const uint8_t* p = nextBytes(samplesPerRow * bytesPerSample);
      if (!p) return truncated(y);
      if (bytesPerSample == 2) {
        for (size_t i = 0; i < samplesPerRow; i++)
          row[i] = Scale16(uint32_t(p[2 * i]) << 8 | p[2 * i + 1], h.MaxVal);
      } else if (h.MaxVal == 255) {
        for (size_t i = 0; i < samplesPerRow; i++) row[i] = uint16_t(p[i] * 257);
      } else {
        for (size_t i = 0; i < samplesPerRow; i++) row[i] = Scale16(p[i], h.MaxVal);
      }
      sink.Store(y, row.data(), h.Depth);
    }
    if (!TPictureProc::ReportStageProgress(Progress, int(int64_t(y + 1) * 100 / hh))) return;
  }
}
