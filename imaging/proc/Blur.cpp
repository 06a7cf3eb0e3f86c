// Blur: a separable Gaussian of standard deviation radius, with integer weights in 16.16
// fixed point; samples beyond the border repeat the border sample.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"

namespace {

/// Offsets -100..100 of the kernel; the weights beyond R are zero and skipped.
constexpr int kMaxTaps = 100;

}  // namespace

ieproc::TIEBlurKernel ieproc::IEBlurKernel(double radius) {
  TIEBlurKernel k;
  double G[2 * kMaxTaps + 1];
  for (int j = -kMaxTaps; j <= kMaxTaps; ++j) {
    const long double t = j / (long double)radius;
    G[kMaxTaps + j] = double(std::exp(-(t * t) / 2));
  }
  // The sum runs from offset -100 to 100 and is held as a Double after every addition.
  double S = 0;
  for (double g : G) S = double(S + (long double)g);
  for (int i = 0; i <= 2 * kMaxTaps; ++i) k.w[i] = int32_t(Round(65536.0L * G[i] / S));
  int R = kMaxTaps;
  while (R > 1 && k.w[kMaxTaps + R] == 0 && k.w[kMaxTaps - R] == 0) --R;
  k.R = R;
  return k;
}

namespace {

using ieproc::TIEBlurKernel;

/// Convolves n samples (stride apart in src) into out (stride apart). pad holds n + 2R
/// samples: the line with R copies of each border sample on either side, so a position
/// before the first sample reads s(0) and one after the last reads s(n - 1). The sums are
/// exact integers, so accumulating tap by tap over the whole line gives the same values.
void ConvolveLine(const TIEBlurKernel& k, const uint8_t* src, int srcStride, uint8_t* out,
                  int outStride, int n, std::vector<int32_t>& pad, std::vector<int32_t>& acc) {
  const int R = k.R;
  pad.resize(size_t(n) + 2 * R);
  acc.assign(size_t(n), 32768);  // one half in 16.16
  for (int i = 0; i < R; ++i) pad[i] = src[0];
  for (int i = 0; i < n; ++i) pad[R + i] = src[size_t(i) * srcStride];
  for (int i = 0; i < R; ++i) pad[size_t(R) + n + i] = src[size_t(n - 1) * srcStride];
  const int32_t* w = k.w + kMaxTaps - R;  // w[0] is offset -R
  int32_t* a = acc.data();
  for (int t = 0; t <= 2 * R; ++t) {
    const int32_t wt = w[t];
    const int32_t* s = pad.data() + t;
    for (int i = 0; i < n; ++i) a[i] += wt * s[i];
  }
  // The weights sum to 65536 give or take half a unit each, so a >> 16 stays <= 255.
  for (int i = 0; i < n; ++i) out[size_t(i) * outStride] = uint8_t(std::min(a[i] >> 16, 255));
}

/// Columns the vertical pass gathers at once: results and progress values are those of
/// one column at a time, but the rows are read and written far fewer times.
constexpr int kStripColumns = 32;

void BlurImage(TPictureProc* Sender, TIEBitmap& bmp, const TIEBlurKernel& k,
               const TIEProgressEvent& OnProgress) {
  const int width = bmp.Width();
  const int height = bmp.Height();
  const int nch = bmp.PixelFormat() == ie24RGB ? 3 : 1;
  const double share = double(100.0L / ((long double)width + height));  // held as a Double
  int last = -1;
  std::vector<int32_t> pad, acc;

  // Horizontal pass, row by row through a line buffer.
  std::vector<uint8_t> line(size_t(width) * nch);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = static_cast<uint8_t*>(bmp.Scanline(y));
    for (int c = 0; c < nch; ++c)
      ConvolveLine(k, row + c, nch, line.data() + c, nch, width, pad, acc);
    std::memcpy(row, line.data(), line.size());
    TPictureProc::ReportProgress(Sender, int(Trunc(y * (long double)share)), last, OnProgress);
  }

  // Vertical pass: each column is gathered into a contiguous buffer, convolved into a
  // second one and scattered back.
  std::vector<uint8_t> strip(size_t(kStripColumns) * nch * height);
  std::vector<uint8_t> column(static_cast<size_t>(height));
  for (int xa = 0; xa < width; xa += kStripColumns) {
    const int cols = std::min(kStripColumns, width - xa);
    const int lanes = cols * nch;
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = static_cast<const uint8_t*>(bmp.Scanline(y)) + size_t(xa) * nch;
      for (int j = 0; j < lanes; ++j) strip[size_t(j) * height + y] = row[j];
    }
    for (int j = 0; j < lanes; ++j) {
      uint8_t* lane = strip.data() + size_t(j) * height;
      ConvolveLine(k, lane, 1, column.data(), 1, height, pad, acc);
      std::memcpy(lane, column.data(), size_t(height));
    }
    for (int y = 0; y < height; ++y) {
      uint8_t* row = static_cast<uint8_t*>(bmp.Scanline(y)) + size_t(xa) * nch;
      for (int j = 0; j < lanes; ++j) row[j] = strip[size_t(j) * height + y];
    }
    for (int x = xa; x < xa + cols; ++x)
      TPictureProc::ReportProgress(Sender, int(Trunc(((long double)x + height) * share)), last,
                                   OnProgress);
  }
}

}  // namespace

void TPictureProc::Blur(double radius) {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie8g, ie24RGB}, x1, y1, x2, y2, IEMsg::Blur, ProcBitmap, mask, 14,
                            true))
    return;

  TIEBitmap& bmp = *ProcBitmap;
  const TIEPixelFormat pf = bmp.PixelFormat();
  // A NaN radius is treated like one of 0: its weights would be undefined.
  if (radius > 0 && bmp.Width() > 0 && bmp.Height() > 0 && (pf == ie24RGB || pf == ie8g))
    BlurImage(this, bmp, ieproc::IEBlurKernel(radius), OnProgress);

  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}
