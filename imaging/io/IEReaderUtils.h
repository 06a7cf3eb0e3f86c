#pragma once

// Helpers shared by the readers of imaging/io and imaging/io/formats: a bounds-checked byte reader
// over memory, stream helpers that never read past what the stream holds, and the size limits every
// reader checks before it allocates.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

namespace iereader {

/// The multi-byte reads of a byte reader, each made of its U8 reads (which handle the end).
template <typename Reader>
class TWordReads {
 public:
  uint16_t U16LE() {
    uint16_t a = Self().U8();
    return uint16_t(a | (uint16_t(Self().U8()) << 8));
  }
  uint32_t U32LE() {
    uint32_t a = U16LE();
    return a | (uint32_t(U16LE()) << 16);
  }
  uint16_t U16BE() {
    uint16_t a = Self().U8();
    return uint16_t((a << 8) | Self().U8());
  }
  uint32_t U32BE() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | Self().U8();
    return v;
  }
  uint64_t U64BE() {
    uint64_t a = U32BE();
    return (a << 32) | U32BE();
  }

 private:
  Reader& Self() { return static_cast<Reader&>(*this); }
};

/// A byte span plus a position. A read past the end never touches memory beyond it:
/// it yields zeros, copies what is there and marks the reader truncated.
class TByteReader : public TWordReads<TByteReader> {
 public:
  TByteReader() = default;
  TByteReader(const uint8_t* Data, size_t Size) : fData(Data), fSize(Size) {}

  size_t Size() const { return fSize; }
  size_t Position() const { return fPos; }
  size_t Remaining() const { return fSize - fPos; }
  bool AtEnd() const { return fPos >= fSize; }
  bool Truncated() const { return fTruncated; }
  const uint8_t* Data() const { return fData; }
  const uint8_t* Current() const { return fData + fPos; }

  void Seek(size_t Pos) {
    if (Pos > fSize) {
      fTruncated = true;
      Pos = fSize;
    }
    fPos = Pos;
  }
  void Skip(size_t n) { Seek(n > Remaining() ? fSize + 1 : fPos + n); }

  uint8_t U8() {
    if (fPos >= fSize) {
      fTruncated = true;
      return 0;
    }
    return fData[fPos++];
  }
  /// Copies up to n bytes; the rest of Dest (when short) is zeroed. Returns bytes copied.
  size_t Bytes(void* Dest, size_t n) {
    size_t got = std::min(n, Remaining());
    if (got) std::memcpy(Dest, fData + fPos, got);
    if (got < n) {
      std::memset(static_cast<uint8_t*>(Dest) + got, 0, n - got);
      fTruncated = true;
    }
    fPos += got;
    return got;
  }

 private:
  const uint8_t* fData = nullptr;
  size_t fSize = 0;
  size_t fPos = 0;
  bool fTruncated = false;
};

/// Bytes of the stream from its position to its end (never negative).
inline int64_t StreamRemaining(TIEStream& s) {
  int64_t r = s.Size() - s.Position();
  return r > 0 ? r : 0;
}

/// Reads up to Count bytes of the stream into a vector, never asking for more than the
/// stream holds, so a header that claims gigabytes costs no more than the file.
inline std::vector<uint8_t> ReadUpTo(TIEStream& s, int64_t Count) {
  int64_t n = std::min<int64_t>(std::max<int64_t>(Count, 0), StreamRemaining(s));
  std::vector<uint8_t> v(static_cast<size_t>(n));
  if (n > 0) v.resize(size_t(std::max<int64_t>(s.Read(v.data(), n), 0)));
  return v;
}

/// True when an image of Width x Height stays within the largest-image setting.
inline bool WithinMaxPixels(int64_t Width, int64_t Height) {
  if (Width <= 0 || Height <= 0) return false;
  if (Width > (int64_t(1) << 31) || Height > (int64_t(1) << 31)) return false;
  return Width * Height <= IEGlobalSettings().MaxImagePixels;
}

/// Bytes of a buffer of Width x Height at BitsPerPixel with 32-bit aligned rows (what
/// TIEBitmap allocates in memory); saturates instead of overflowing.
inline int64_t BufferBytes(int64_t Width, int64_t Height, int BitsPerPixel) {
  if (Width <= 0 || Height <= 0 || BitsPerPixel <= 0) return 0;
  if (Width > (int64_t(1) << 32) || Height > (int64_t(1) << 32)) return INT64_MAX / 4;
  const int64_t row = (Width * BitsPerPixel + 31) / 32 * 4;
  return row > (INT64_MAX / 4) / Height ? INT64_MAX / 4 : row * Height;
}

/// Why a declared picture may not be loaded, or empty when it may: Width x Height against
/// the largest-image setting, and PeakBytes (everything the load holds at once: the
/// buffer, its alpha channel, the reader's working buffers) against the memory cap of one
/// load. Readers call it before they allocate anything that grows with the declared size.
std::string DeclaredSizeRefusal(int64_t Width, int64_t Height, int64_t PeakBytes);

/// A declared image above this many pixels per byte of data cannot come from that data
/// (the tightest JPEG needs about one bit per 8x8 block and scan); buffers below
/// kRatioFloorPixels are cheap whatever the data, so the ratio applies only above it.
constexpr int64_t kMaxPixelsPerByte = 4096;
constexpr int64_t kRatioFloorPixels = 16 * 1024 * 1024;

/// True when Pixels is a size that DataBytes of file could plausibly describe, at most
/// PixelsPerByte pixels a byte.
inline bool PlausibleForData(int64_t Pixels, int64_t DataBytes,
                             int64_t PixelsPerByte = kMaxPixelsPerByte) {
  // Saturates: a reader without a ratio bound passes a huge PixelsPerByte.
  const int64_t data = std::max<int64_t>(DataBytes, 0);
  const int64_t bound =
      data != 0 && PixelsPerByte > INT64_MAX / data ? INT64_MAX : data * PixelsPerByte;
  return Pixels <= std::max(kRatioFloorPixels, bound);
}

/// Big-endian reads over a TByteReader (the formats that store them: PSD, PNG inside icons).
inline uint16_t U16BE(TByteReader& r) { return r.U16BE(); }
inline uint64_t U64BE(TByteReader& r) { return r.U64BE(); }

/// The failure of a plug-in reader: sets *Progress.Aborting and, unless an earlier fault
/// is already recorded, LastErrorMessage as "FORMAT: why".
inline void FailRead(TIOParams& Params, TProgressRec& Progress, const char* Format,
                     const std::string& Why) {
  if (Params.LastErrorMessage.empty()) Params.LastErrorMessage = std::string(Format) + ": " + Why;
  if (Progress.Aborting) *Progress.Aborting = true;
}

/// Checks a declared Width x Height against the largest-image setting. Empty when the
/// size is allowed, else the reason. Once it passed, Width x Height x a few bytes fits
/// 64 bits.
inline std::string CheckDeclaredSize(int64_t Width, int64_t Height) {
  const std::string size = std::to_string(Width) + " x " + std::to_string(Height);
  if (Width <= 0 || Height <= 0) return "a size of " + size + " pixels";
  // The memory cap of one load is weighed with the least such a load holds: a 24-bit
  // buffer of the declared size.
  return DeclaredSizeRefusal(Width, Height, BufferBytes(Width, Height, 24));
}

/// The same with the load's real peak: PeakBytes is everything it holds at once.
inline std::string CheckDeclaredSize(int64_t Width, int64_t Height, int64_t PeakBytes) {
  if (Width <= 0 || Height <= 0)
    return "a size of " + std::to_string(Width) + " x " + std::to_string(Height) + " pixels";
  return DeclaredSizeRefusal(Width, Height, PeakBytes);
}

/// What an own reader holds at once: the whole file it reads from, a buffer of
/// BitsPerPixel and, with Alpha, an alpha channel.
inline int64_t OwnReaderPeak(int64_t FileBytes, int64_t Width, int64_t Height, int BitsPerPixel,
                             bool Alpha) {
  const int64_t buffer = BufferBytes(Width, Height, BitsPerPixel);
  const int64_t alpha = Alpha ? BufferBytes(Width, Height, 8) : 0;
  return std::min(INT64_MAX / 4, FileBytes + buffer + alpha);
}

/// Checks that the data can describe the declared image before it is allocated: Needed
/// is the fewest bytes the format's densest coding spends on it. Empty when DataBytes
/// suffice, else the reason.
inline std::string CheckDataFor(int64_t Width, int64_t Height, int64_t Needed, int64_t DataBytes) {
  if (Needed <= DataBytes) return {};
  return std::to_string(Width) + " x " + std::to_string(Height) + " pixels need at least " +
         std::to_string(Needed) + " bytes of data, the file has " +
         std::to_string(std::max<int64_t>(DataBytes, 0)) + ". Possible corrupt input?";
}

/// Ceiling of A / B for non-negative A and positive B.
constexpr int64_t CeilDiv(int64_t A, int64_t B) { return A / B + (A % B != 0 ? 1 : 0); }

/// A 16-bit sample to 8 bits, rounded to the nearest (v * 257 comes back as v).
constexpr uint8_t Sample8(uint32_t v) { return uint8_t((v + 128) / 257); }

/// The buffer format of decoded samples: with NativePixelFormat gray stays gray and 16-bit
/// samples keep 16 bits; otherwise every colour image becomes ie24RGB.
inline TIEPixelFormat SampleFormat(bool Native, bool Gray, bool Wide) {
  if (!Native) return ie24RGB;
  if (Gray) return Wide ? ie16g : ie8g;
  return Wide ? ie48RGB : ie24RGB;
}

/// The target of readers that decode to samples: the buffer format is chosen once, then
/// each row arrives as 16-bit samples (8-bit data times 257) and is stored in that format,
/// alpha into the alpha channel.
class TSampleSink {
 public:
  /// Allocates Bitmap cleared to black, with an alpha channel when Alpha; false when
  /// memory runs out.
  [[nodiscard]] bool Begin(TIEBitmap& Bitmap, int Width, int Height, TIEPixelFormat Format,
                           bool Alpha) {
    fBitmap = &Bitmap;
    fWidth = Width;
    if (!Bitmap.Allocate(Width, Height, Format, 0, 255)) return false;
    fAlpha = nullptr;
    if (Alpha) {
      fAlpha = Bitmap.AlphaChannel();
      if (!fAlpha || fAlpha->IsEmpty()) return false;
      fAlpha->SetFull(false);
    }
    return true;
  }
  /// Row y from Width pixels of Channels samples each: 1 gray, 2 gray and alpha, 3 RGB,
  /// 4 RGBA. Alpha samples are dropped when the buffer has no alpha channel.
  void Store(int y, const uint16_t* s, int Channels) {
    const bool gray = Channels < 3;
    const int alphaAt = Channels == 2 ? 1 : (Channels == 4 ? 3 : -1);
    void* row = fBitmap->Scanline(y);
    switch (fBitmap->PixelFormat()) {
      case ie8g: {
        auto* d = static_cast<uint8_t*>(row);
        for (int x = 0; x < fWidth; x++) d[x] = Sample8(s[size_t(x) * Channels]);
        break;
      }
      case ie16g: {
        auto* d = static_cast<uint16_t*>(row);
        for (int x = 0; x < fWidth; x++) d[x] = s[size_t(x) * Channels];
        break;
      }
      case ie48RGB: {
        auto* d = static_cast<TRGB48*>(row);
        for (int x = 0; x < fWidth; x++) {
          const uint16_t* p = s + size_t(x) * Channels;
          d[x] = gray ? TRGB48{p[0], p[0], p[0]} : TRGB48{p[0], p[1], p[2]};
        }
        break;
      }
      default: {
        auto* d = static_cast<TRGB*>(row);
        for (int x = 0; x < fWidth; x++) {
          const uint16_t* p = s + size_t(x) * Channels;
          const uint8_t r = Sample8(p[0]);
          d[x] = gray ? TRGB{r, r, r} : TRGB{Sample8(p[2]), Sample8(p[1]), r};
        }
        break;
      }
    }
    if (fAlpha && alphaAt >= 0) {
      auto* a = static_cast<uint8_t*>(fAlpha->Scanline(y));
      for (int x = 0; x < fWidth; x++) a[x] = Sample8(s[size_t(x) * Channels + alphaAt]);
    }
  }

 private:
  TIEBitmap* fBitmap = nullptr;
  TIEBitmap* fAlpha = nullptr;
  int fWidth = 0;
};

}  // namespace iereader
