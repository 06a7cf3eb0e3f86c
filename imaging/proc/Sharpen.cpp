// Sharpen: every channel moves away from the mean of a square window around the pixel
// from which the pixel's own row and column are left out:
// out = Trunc(v + (v - mean) * Intensity / 10), clamped.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"

namespace {

/// Running column sums over the window rows of one band of rows. A band starts from
/// scratch at its first row, so bands can run independently of each other.
class TSharpenBand {
 public:
  TSharpenBand(TIEBitmap& src, int h, int p, int cx0, int cx1)
      : fSrc(src), fH(h), fP(p), fCx0(cx0), fCols(cx1 - cx0 + 1) {
    fColSum.assign(size_t(fCols) * 3, 0);
    fPrefix.assign(size_t(fCols + 1) * 3, 0);
    fExcl.assign(size_t(fCols) * 3, 0);
  }

  /// Moves the window rows to those of row y (y0..ye); rows only go forward.
  void MoveTo(int y) {
    const int y0 = std::max(0, y - fH);
    const int ye = std::min(fSrc.Height() - 1, y + fH);
    if (fY0 < 0 || y0 > fYe + 1) {
      std::fill(fColSum.begin(), fColSum.end(), 0);
      for (int r = y0; r <= ye; ++r) AddRow(r, 1);
    } else {
      for (int r = fY0; r < y0; ++r) AddRow(r, -1);
      for (int r = fYe + 1; r <= ye; ++r) AddRow(r, 1);
    }
    fY0 = y0;
    fYe = ye;
  }

  int Y0() const { return fY0; }
  int Ye() const { return fYe; }

  /// With the window rows of row y in place: prefix sums over the columns of the column
  /// sums without row y (cur is row y of the source).
  void PreparePrefix(const uint8_t* cur) {
    const uint8_t* px = cur + size_t(fCx0) * fP;
    for (int i = 0; i < fCols; ++i, px += fP) {
      for (int c = 0; c < 3; ++c) {
        const int64_t d = fColSum[size_t(i) * 3 + c] - px[c];
        fExcl[size_t(i) * 3 + c] = d;
        fPrefix[size_t(i + 1) * 3 + c] = fPrefix[size_t(i) * 3 + c] + d;
      }
    }
  }

  /// Channel sum of columns x0..xe without column x (rows of the window without row y).
  int64_t Sum(int x0, int xe, int x, int c) const {
    return fPrefix[size_t(xe + 1 - fCx0) * 3 + c] - fPrefix[size_t(x0 - fCx0) * 3 + c] -
           fExcl[size_t(x - fCx0) * 3 + c];
  }

 private:
  void AddRow(int r, int sign) {
    // Scanline maps a single working row, so this pointer is used up before the next call.
    const uint8_t* px = static_cast<const uint8_t*>(fSrc.Scanline(r)) + size_t(fCx0) * fP;
    for (int i = 0; i < fCols; ++i, px += fP)
      for (int c = 0; c < 3; ++c) fColSum[size_t(i) * 3 + c] += sign * int64_t(px[c]);
  }

  TIEBitmap& fSrc;
  int fH, fP, fCx0, fCols;
  int fY0 = -1, fYe = -1;
  // 64-bit sums: a window as large as a big image would overflow 32 bits.
  std::vector<int64_t> fColSum, fPrefix, fExcl;
};

/// The result of rows y1..lastY, columns x1..lastX, into result; every other byte of the
/// result is the source's.
void SharpenRows(TPictureProc* Sender, TIEBitmap& src, TIEBitmap& result, int x1, int y1, int lastX,
                 int lastY, int h, double f, int p, const TIEProgressEvent& OnProgress) {
  const int width = src.Width();
  const int height = src.Height();
  const size_t rowBytes = size_t(width) * p;

  // Rows outside the rectangle keep the source's pixels.
  for (int y = 0; y < height; ++y) {
    if (y >= y1 && y <= lastY) continue;
    std::memcpy(result.Scanline(y), src.Scanline(y), rowBytes);
  }

  const int n = lastY - y1 + 1;
  if (n <= 0) return;
  // 100 / (n - 0.5) is held as a Double; the last report exceeds 100 for n <= 50.
  const double rowShare = double(100.0L / (n - 0.5L));
  int last = -1;

  const bool haveWindow = h > 0 && lastX >= x1;
  const int cx0 = std::max(0, x1 - h);
  const int cx1 = std::min(width - 1, lastX + h);
  std::optional<TSharpenBand> band;
  if (haveWindow) band.emplace(src, h, p, cx0, cx1);

  for (int y = y1; y <= lastY; ++y) {
    // GetRow keeps this row mapped while the window rows are read through Scanline.
    const uint8_t* cur = static_cast<const uint8_t*>(src.GetRow(y));
    uint8_t* dst = static_cast<uint8_t*>(result.Scanline(y));
    // Columns outside the rectangle and the fourth byte of ie32RGB keep the source's value.
    std::memcpy(dst, cur, rowBytes);
    int64_t rowsOut = 0;
    if (haveWindow) {
      band->MoveTo(y);
      band->PreparePrefix(cur);
      rowsOut = band->Ye() - band->Y0();
    }
    for (int x = x1; x <= lastX; ++x) {
      const uint8_t* s = cur + size_t(x) * p;
      uint8_t* d = dst + size_t(x) * p;
      int64_t mean[3] = {0, 0, 0};
      if (haveWindow) {
        const int x0 = std::max(0, x - h);
        const int xe = std::min(width - 1, x + h);
        const int64_t count = int64_t(xe - x0) * rowsOut;
        if (count != 0)
          for (int c = 0; c < 3; ++c) mean[c] = band->Sum(x0, xe, x, c) / count;
      }
      for (int c = 0; c < 3; ++c) {
        const long double v = s[c];
        d[c] = ieproc::TruncClampByte(v + (v - mean[c]) * f);  // Trunc, then clamped
      }
    }
    src.FreeRow(y);
    TPictureProc::ReportProgress(Sender, int(Trunc((y - y1 + 1) * (long double)rowShare)), last,
                                 OnProgress);
  }
}

}  // namespace

void TPictureProc::Sharpen(int Intensity, int Neighbourhood) {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie24RGB, ie32RGB}, x1, y1, x2, y2, IEMsg::Sharpen, ProcBitmap, mask,
                            91, true))
    return;

  TIEBitmap& src = *ProcBitmap;
  const TIEPixelFormat pf = src.PixelFormat();
  if ((pf == ie24RGB || pf == ie32RGB) && !src.IsEmpty()) {
    const int lastX = std::min(x2, src.Width()) - 1;
    const int lastY = std::min(y2, src.Height()) - 1;
    const int h = Neighbourhood / 2;  // truncates towards zero
    const double f = double(Intensity / 10.0L);
    const int p = src.BitCount() / 8;

    // Means come from the untouched source; the results go into a buffer of their own.
    TIEBitmap result;
    if (!result.Allocate(src.Width(), src.Height(), pf, -1, 255))
      throw EIEException(ieproc::NoMemoryMessage("Sharpen", src.Width(), src.Height(), pf));
    SharpenRows(this, src, result, std::max(0, x1), std::max(0, y1), lastX, lastY, h, f, p,
                OnProgress);
    src.AssignImage(&result);
  }

  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}
