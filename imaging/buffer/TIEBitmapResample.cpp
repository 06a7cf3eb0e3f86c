// The buffer's resampling: the target-size rule, the dispatch on the filter and the
// nearest-sample (rfNone) kernel, shared with the processing frame's entry points.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/IEParallel.h"
#include "imaging/buffer/IEResampleNearest.h"
#include "imaging/buffer/TIEBitmap.h"

namespace {

int ClampToInt(int64_t v) { return int(IEClamp<int64_t>(v, INT_MIN, INT_MAX)); }

/// The target-size rule. A positive side is a size, 0 keeps the current side, -1 derives it
/// from the other one, any other negative value is taken as its absolute value. Products
/// are formed in 64 bits: a side times the other current side may pass 2^31. The fit of
/// keep (MaintainAspectRatio) touches the box on its tighter side, the other side rounded.
void TargetSize(int& w, int& h, bool keep, int W0, int H0) {
  if (w < 1 || h < 1) keep = false;
  if (w < 0 && h < 0) {
    // Both negative: a side other than -1 is taken as its size first, so that -1 can be
    // derived from it; two -1s keep the current size. The result is always a valid size.
    if (w == -1 && h == -1) {
      w = W0;
      h = H0;
      return;
    }
    if (w != -1) w = ClampToInt(-int64_t(w));
    if (h != -1) h = ClampToInt(-int64_t(h));
  }
  int64_t nw;
  if (w == -1)
    nw = int64_t(h) * W0 / H0;
  else if (w == 0)
    nw = W0;
  else
    nw = std::llabs(int64_t(w));
  if (nw < 1) nw = 1;
  int64_t nh;
  if (h == -1)
    nh = nw * H0 / W0;
  else if (h == 0)
    nh = H0;
  else
    nh = std::llabs(int64_t(h));
  if (nh < 1) nh = 1;
  if (keep) {
    // Fit W0 x H0 inside the box nw x nh, touching it on the tighter side.
    if (nw * int64_t(H0) <= nh * int64_t(W0))
      nh = std::max<int64_t>(1, Round(static_cast<long double>(nw) * H0 / W0));
    else
      nw = std::max<int64_t>(1, Round(static_cast<long double>(nh) * W0 / H0));
  }
  w = ClampToInt(nw);
  h = ClampToInt(nh);
}

/// Sets a buffer's data access for the length of a copy and restores it afterwards, also
/// when a progress handler throws.
class TAccessGuard {
 public:
  TAccessGuard(TIEBitmap& bmp, TIEDataAccess access) : fBitmap(bmp), fSaved(bmp.Access()) {
    bmp.SetAccess(access);
  }
  ~TAccessGuard() { fBitmap.SetAccess(fSaved); }
  TAccessGuard(const TAccessGuard&) = delete;
  TAccessGuard& operator=(const TAccessGuard&) = delete;

 private:
  TIEBitmap& fBitmap;
  TIEDataAccess fSaved;
};

template <int Bytes>
void CopyPixels(uint8_t* dst, const uint8_t* src, const int* colMap, int Wd) {
  for (int i = 0; i < Wd; ++i)
    std::memcpy(dst + int64_t(i) * Bytes, src + int64_t(colMap[i]) * Bytes, Bytes);
}

void CopyBits(uint8_t* dst, const uint8_t* src, const int* colMap, int Wd) {
  for (int i = 0; i < Wd; ++i) {
    const int sc = colMap[i];
    const uint8_t bit = uint8_t(0x80 >> (i & 7));
    if (src[sc >> 3] & (0x80 >> (sc & 7)))
      dst[i >> 3] |= bit;
    else
      dst[i >> 3] &= uint8_t(~bit);
  }
}

/// The nearest-sample kernel: every target pixel is the source pixel at its proportionally
/// scaled, truncated position. Rows are reported as trunc(j * 100 / (Hd + 0.5)), so the
/// kernel never reports 100 itself.
void ResampleNearest(TIEBitmap* Source, TIEBitmap* Target, void* Sender,
                     const TIEProgressEvent* OnProgress) {
  if (Source == nullptr || Target == nullptr) return;
  const int Ws = Source->Width(), Hs = Source->Height();
  const int Wd = Target->Width(), Hd = Target->Height();
  if (Wd <= 0 || Hd <= 0 || Ws <= 0 || Hs <= 0) return;
  const TIEPixelFormat pf = Source->PixelFormat();
  // Whole source pixels go into the target's rows, so both must have the same layout.
  if (pf == ieNull || Target->PixelFormat() != pf) return;

  // Only read the source and only write the target: file-backed rows are then neither
  // read in for the target nor written back for the source.
  TAccessGuard sourceAccess(*Source, {iedRead});
  TAccessGuard targetAccess(*Target, {iedWrite});

  // The ratios are Doubles; the products are formed with a 64-bit significand.
  const double rx = double(Ws) / Wd;
  const double ry = double(Hs) / Hd;
  std::vector<int> colMap(Wd);
  for (int i = 0; i < Wd; ++i)
    colMap[i] = int(std::min<int64_t>(Trunc(i * static_cast<long double>(rx)), Ws - 1));
  const long double rowShare = 100 / (static_cast<long double>(Hd) + 0.5L);

  // Every target row reads one source row and writes only itself, so bands of target rows
  // run independently.
  auto copyRow = [&](int j) {
    const int sy = int(std::min<int64_t>(Trunc(j * static_cast<long double>(ry)), Hs - 1));
    const uint8_t* src = static_cast<const uint8_t*>(Source->Scanline(sy));
    uint8_t* dst = static_cast<uint8_t*>(Target->Scanline(j));
    switch (pf) {
      case ie1g:
        CopyBits(dst, src, colMap.data(), Wd);
        break;
      case ie8p:
      case ie8g:
        CopyPixels<1>(dst, src, colMap.data(), Wd);
        break;
      case ie16g:
        CopyPixels<2>(dst, src, colMap.data(), Wd);
        break;
      case ie24RGB:
      case ieCIELab:
        CopyPixels<3>(dst, src, colMap.data(), Wd);
        break;
      case ie32f:
      case ieCMYK:
      case ie32RGB:
        CopyPixels<4>(dst, src, colMap.data(), Wd);
        break;
      case ie48RGB:
        CopyPixels<6>(dst, src, colMap.data(), Wd);
        break;
      default:
        break;
    }
  };
  int last = -1;
  ieparallel::ForBands(
      Hd, ieparallel::LinesPerBand(Wd), ieparallel::UseThreads(int64_t(Wd) * Hd),
      [&](int, int first, int end) {
        for (int j = first; j < end; ++j) copyRow(j);
      },
      [&](int j) {
        if (OnProgress != nullptr) {
          // Each value once, as the frame's progress reports do.
          const int per = int(Trunc(j * rowShare));
          if (*OnProgress && per != last) (*OnProgress)(Sender, per);
          last = per;
        }
      });
  if (pf == ie8p) Source->CopyPaletteTo(*Target);
}

/// Resamples Source into Target, already allocated at the new size.
void ResampleDispatch(TIEBitmap* Source, TIEBitmap* Target, TResampleFilter FilterType,
                      void* Sender, const TIEProgressEvent& OnProgress) {
  if (Source->Width() == Target->Width() && Source->Height() == Target->Height()) {
    Target->AssignEx(Source, false);
    return;
  }
  // Only the nearest-sample kernel exists; every other filter, 1-bit projections included,
  // falls back to it rather than failing, so 1-bit sources stay 1-bit.
  (void)FilterType;
  ResampleNearest(Source, Target, Sender, &OnProgress);

  TIEBitmap* sourceAlpha = Source->AlphaChannelOpt();
  if (sourceAlpha != nullptr) {
    TIEBitmap* targetAlpha = Target->AlphaChannel();
    ResampleNearest(sourceAlpha, targetAlpha, nullptr, nullptr);
    targetAlpha->SetFull(sourceAlpha->Full());
  } else if (Target->AlphaChannelOpt() != nullptr) {
    // A reused target keeps its channel across an unchanged Allocate; the copy has none.
    Target->RemoveAlphaChannel();
  }
}

}  // namespace

int IERoundToInt(long double v) {
  if (v != v) return 0;
  return int(Round(IEClamp<long double>(v, INT_MIN, INT_MAX)));
}

void IETargetSize(int& w, int& h, bool keep, int W0, int H0) { TargetSize(w, h, keep, W0, H0); }

void IEResampleDispatch(TIEBitmap* Source, TIEBitmap* Target, TResampleFilter FilterType,
                        void* Sender, const TIEProgressEvent& OnProgress) {
  ResampleDispatch(Source, Target, FilterType, Sender, OnProgress);
}

std::string IENoMemoryMessage(const char* Operation, int Width, int Height, TIEPixelFormat Format) {
  return std::string(Operation) + ": not enough memory for a " + std::to_string(Width) + " x " +
         std::to_string(Height) + " " + IEPixelFormatNames[Format] + " working buffer";
}

void TIEBitmap::Resample(int NewWidth, int NewHeight, TResampleFilter FilterType,
                         bool MaintainAspectRatio, bool ShrinkOnly) {
  if (IsEmpty()) return;
  if (NewWidth == Width() && NewHeight == Height()) return;
  int w = NewWidth, h = NewHeight;
  TargetSize(w, h, MaintainAspectRatio, Width(), Height());
  const bool proceed = !ShrinkOnly || (w < Width() && h < Height());
  if (proceed && (w != Width() || h != Height())) {
    auto temp = std::make_unique<TIEBitmap>();
    if (w < 1 || h < 1 || !temp->Allocate(w, h, PixelFormat(), -1, 255))
      throw EIEException(IENoMemoryMessage("Resample", w, h, PixelFormat()));
    ResampleDispatch(this, temp.get(), FilterType, this, OnProgress);
    // SwitchTo moves the temporary's (empty) events along with its storage; the buffer's
    // own handlers belong to its owner and stay.
    TNotifyEvent onChanged = std::move(OnChanged);
    TIEProgressEvent onProgress = std::move(OnProgress);
    temp->SwitchTo(*this);
    OnChanged = std::move(onChanged);
    OnProgress = std::move(onProgress);
  }
  Changed();
}

void TIEBitmap::Resample(double ScaleBy, TResampleFilter FilterType) {
  if (IsEmpty() || ScaleBy == 0) return;
  const int newHeight = IERoundToInt(static_cast<long double>(Height()) * ScaleBy);
  const int newWidth = IERoundToInt(static_cast<long double>(Width()) * ScaleBy);
  Resample(newWidth, newHeight, FilterType, false, false);
}
