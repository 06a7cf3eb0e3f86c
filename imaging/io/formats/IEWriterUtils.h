#pragma once

// Shared by the writers of this folder: the rows of a buffer in the layout a file takes,
// and the failure report. Private to imaging/io/formats.

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

namespace iewriter {

/// How a writer wants its rows: the largest depth and the channel order it takes.
struct TRowWants {
  bool Sixteen = false;  // 16-bit samples for ie16g and ie48RGB (native byte order)
  bool Alpha = false;    // an alpha sample when the buffer carries alpha
  bool BGR = false;      // 8-bit colour in the buffer's own B, G, R order (else R, G, B)
};

/// The rows of a buffer as gray or colour, 8 or 16 bits a sample, with or without alpha.
/// Rows in the wanted layout are handed out as the buffer's own scanlines; the others are
/// assembled one row at a time. Formats that no file takes (palette, 1-bit, float, CMYK,
/// Lab) are converted to 8-bit gray or RGB once, in a private copy, the way the buffer's
/// own conversion does it. The source is never changed.
class TWriteRows {
 public:
  /// Throws std::runtime_error for an empty image or a failed conversion.
  TWriteRows(TIEBitmap& Source, TRowWants Wants) : fWants(Wants) {
    if (Source.IsEmpty() || Source.PixelFormat() == ieNull)
      throw std::runtime_error("the image is empty");
    fWidth = Source.Width();
    fHeight = Source.Height();
    const TIEPixelFormat pf = Source.PixelFormat();
    fGray = pf == ie1g || pf == ie8g || pf == ie16g || pf == ie32f;
    if ((pf == ie16g || pf == ie48RGB) && Wants.Sixteen) {
      fBits = 16;
      fColor = &Source;
    } else if (pf == (fGray ? ie8g : ie24RGB)) {
      fColor = &Source;
    } else {
      const TIEPixelFormat wanted = fGray ? ie8g : ie24RGB;
      fConverted = std::make_unique<TIEBitmap>(Source);
      fConverted->SetPixelFormat(wanted);
      if (fConverted->PixelFormat() != wanted || fConverted->Width() != fWidth ||
          fConverted->Height() != fHeight)
        throw std::runtime_error(std::string("cannot convert ") + IEPixelFormatNames[pf] + " to " +
                                 IEPixelFormatNames[wanted]);
      fColor = fConverted.get();
    }
    fSource = fColor;
    if (Wants.Alpha) {
      if (pf == ie32RGB && Source.AlphaLocation() == iaRGBA) {
        fPixelAlpha = &Source;
      } else if (TIEBitmap* a = Source.AlphaChannelOpt()) {
        if (a->Width() != fWidth || a->Height() != fHeight || a->PixelFormat() != ie8g)
          throw std::runtime_error("the alpha channel does not match the image");
        fAlpha = a;
      }
    }
    fRowBytes = size_t(fWidth) * size_t(Channels()) * size_t(fBits / 8);
    fDirect = !HasAlpha() && (fGray || fBits == 16 || Wants.BGR);
    if (!fDirect) fScratch.resize(fRowBytes);
  }
  TWriteRows(const TWriteRows&) = delete;
  TWriteRows& operator=(const TWriteRows&) = delete;

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  bool Gray() const { return fGray; }
  int Bits() const { return fBits; }
  bool HasAlpha() const { return fAlpha != nullptr || fPixelAlpha != nullptr; }
  int Channels() const { return (fGray ? 1 : 3) + (HasAlpha() ? 1 : 0); }
  size_t RowBytes() const { return fRowBytes; }

  /// Row y (0 = top), valid until the next call. Never throws: a failure of the buffer
  /// (its file storage) gives none and keeps the reason in Failure(), so the caller can
  /// raise it through its library's own error road.
  const uint8_t* Row(int y) noexcept {
    try {
      const uint8_t* c = static_cast<const uint8_t*>(fSource->Scanline(y));
      if (!c) throw std::runtime_error("row " + std::to_string(y) + " is missing");
      if (fDirect) return c;
      const uint8_t* a = nullptr;
      std::vector<uint8_t>& s = fScratch;
      if (fPixelAlpha) {
        // ie32RGB: the colour conversion made fSource 24-bit; the alpha sits in the source.
        const uint8_t* p = static_cast<const uint8_t*>(fPixelAlpha->Scanline(y));
        if (!p) throw std::runtime_error("row " + std::to_string(y) + " is missing");
        fPixelAlphaRow.resize(size_t(fWidth));
        for (int x = 0; x < fWidth; x++) fPixelAlphaRow[size_t(x)] = p[4 * x + 3];
        a = fPixelAlphaRow.data();
        // The 24-bit copy's scanline may be remapped by the call above.
        c = static_cast<const uint8_t*>(fSource->Scanline(y));
      } else if (fAlpha) {
        a = static_cast<const uint8_t*>(fAlpha->Scanline(y));
        if (!a) throw std::runtime_error("alpha row " + std::to_string(y) + " is missing");
      }
      const int ch = Channels();
      if (fBits == 16) {
        const uint16_t* c16 = reinterpret_cast<const uint16_t*>(c);
        uint16_t* d = reinterpret_cast<uint16_t*>(s.data());
        const int cc = fGray ? 1 : 3;
        for (int x = 0; x < fWidth; x++) {
          for (int k = 0; k < cc; k++) d[x * ch + k] = c16[x * cc + k];
          if (a) d[x * ch + cc] = uint16_t(a[x] * 257);
        }
      } else if (fGray) {
        for (int x = 0; x < fWidth; x++) {
          s[size_t(x) * ch] = c[x];
          if (a) s[size_t(x) * ch + 1] = a[x];
        }
      } else {
        const int r = fWants.BGR ? 2 : 0, b = fWants.BGR ? 0 : 2;
        for (int x = 0; x < fWidth; x++) {
          uint8_t* d = s.data() + size_t(x) * ch;
          d[r] = c[3 * x + 2];
          d[1] = c[3 * x + 1];
          d[b] = c[3 * x];
          if (a) d[3] = a[x];
        }
      }
      return s.data();
    } catch (const std::exception& e) {
      fFailure = e.what();
    } catch (...) {
      fFailure = "unknown error reading the image";
    }
    return nullptr;
  }
  const std::string& Failure() const { return fFailure; }

 private:
  TRowWants fWants;
  std::unique_ptr<TIEBitmap> fConverted;
  TIEBitmap* fColor = nullptr;
  TIEBitmap* fSource = nullptr;
  TIEBitmap* fAlpha = nullptr;
  TIEBitmap* fPixelAlpha = nullptr;
  std::vector<uint8_t> fScratch, fPixelAlphaRow;
  std::string fFailure;
  int fWidth = 0, fHeight = 0, fBits = 8;
  size_t fRowBytes = 0;
  bool fGray = false;
  bool fDirect = false;
};

/// Marks the write failed with the reason; the first reason stays.
inline void Fail(TProgressRec& Progress, TIOParams& Params, const std::string& Reason) {
  if (Progress.Aborting) *Progress.Aborting = true;
  if (Params.LastErrorMessage.empty()) Params.LastErrorMessage = Reason;
}

/// Progress after row y of Height, in whole percent, raised only when it changes.
inline void RowProgress(TProgressRec& Progress, int y, int Height, int& Last) {
  if (!Progress.OnProgress || Height <= 0) return;
  const int per = int(int64_t(y + 1) * 100 / Height);
  if (per != Last) {
    Last = per;
    Progress.OnProgress(Progress.Sender, per);
  }
}

}  // namespace iewriter
