// Blur: a separable Gaussian of standard deviation radius, with integer weights in 16.16
// fixed point; samples beyond the border repeat the border sample.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/buffer/IEParallel.h"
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

/// Outputs computed at once: their sums stay in the first-level cache through all taps.
constexpr int kChunk = 256;

/// out[i] = (32768 + sum over t of w[t] * src[t][i]) >> 16 for i < n, clamped to 255.
/// The sums are taken in Singles: every weight is at most 65536 and every sample at most
/// 255, and the weights add up to at most 65536 + 201 / 2, so every product and every
/// partial sum is a whole number below 2^24, held exactly. The result is the integer sum's.
// AVX2 doubles the lanes where the processor has it; the sums are the same exact integers.
// The clones' resolver runs while the program is being linked at start-up, before the race
// detector is set up, and its instrumented entry crashes there: that build keeps one version.
#if defined(__SANITIZE_THREAD__)
#define THUMBCHAIN_AVX2_CLONE
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THUMBCHAIN_AVX2_CLONE
#endif
#endif
#ifndef THUMBCHAIN_AVX2_CLONE
#define THUMBCHAIN_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#endif
THUMBCHAIN_AVX2_CLONE void ConvolveLanes(const float* const* src, const float* w, int taps,
                                         uint8_t* out, int n) {
  alignas(64) float acc[kChunk];
  for (int j = 0; j < n; j += kChunk) {
    const int m = std::min(kChunk, n - j);
#pragma omp simd
    for (int i = 0; i < m; ++i) acc[i] = 32768.0f;
    // Four taps a pass over the sums (exact sums may be taken in any order).
    int t = 0;
    for (; t + 4 <= taps; t += 4) {
      const float w0 = w[t], w1 = w[t + 1], w2 = w[t + 2], w3 = w[t + 3];
      const float *s0 = src[t] + j, *s1 = src[t + 1] + j, *s2 = src[t + 2] + j,
                  *s3 = src[t + 3] + j;
#pragma omp simd
      for (int i = 0; i < m; ++i) acc[i] += (w0 * s0[i] + w1 * s1[i]) + (w2 * s2[i] + w3 * s3[i]);
    }
    for (; t < taps; ++t) {
      const float wt = w[t];
      const float* s = src[t] + j;
#pragma omp simd
      for (int i = 0; i < m; ++i) acc[i] += wt * s[i];
    }
    uint8_t* o = out + j;
#pragma omp simd
    for (int i = 0; i < m; ++i) o[i] = uint8_t(std::min(int32_t(acc[i]) >> 16, 255));
  }
}

/// dst[i] = src[i] for i < n, bytes to Singles.
THUMBCHAIN_AVX2_CLONE void BytesToSingles(const uint8_t* src, float* dst, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) dst[i] = src[i];
}

/// Rows ahead of the vertical pass that are fetched into the cache.
constexpr int kPrefetchRows = 8;

/// Columns of one band of the vertical pass: a band runs down its columns on its own.
int ColumnsPerBand(int nch) { return nch == 3 ? 64 : 192; }

void BlurImage(TPictureProc* Sender, TIEBitmap& bmp, const TIEBlurKernel& k,
               const TIEProgressEvent& OnProgress) {
  const int width = bmp.Width();
  const int height = bmp.Height();
  const int nch = bmp.PixelFormat() == ie24RGB ? 3 : 1;
  const double share = double(100.0L / ((long double)width + height));  // held as a Double
  int last = -1;
  const int R = k.R;
  const int taps = 2 * R + 1;
  float w[2 * 100 + 1];
  for (int t = 0; t < taps; ++t) w[t] = float(k.w[100 - R + t]);
  const bool parallel = ieparallel::UseThreads(int64_t(width) * height);

  // Horizontal pass, row by row: the row with R copies of each border pixel on either side,
  // in Singles, convolved straight back into the row.
  const int lanes = width * nch;
  ieparallel::ForBands(
      height, ieparallel::LinesPerBand(width), parallel,
      [&](int, int first, int end) {
        std::vector<float> pad(size_t(width + 2 * R) * nch);
        std::vector<const float*> src(static_cast<size_t>(taps));
        for (int t = 0; t < taps; ++t) src[size_t(t)] = pad.data() + size_t(t) * nch;
        for (int y = first; y < end; ++y) {
          uint8_t* row = static_cast<uint8_t*>(bmp.Scanline(y));
          float* p = pad.data();
          for (int i = 0; i < R; ++i)
            for (int c = 0; c < nch; ++c) *p++ = row[c];
          BytesToSingles(row, p, lanes);
          p += lanes;
          const uint8_t* lastPx = row + size_t(width - 1) * nch;
          for (int i = 0; i < R; ++i)
            for (int c = 0; c < nch; ++c) *p++ = lastPx[c];
          ConvolveLanes(src.data(), w, taps, row, lanes);
        }
      },
      [&](int y) {
        TPictureProc::ReportProgress(Sender, int(Trunc(y * (long double)share)), last, OnProgress);
      });

  // Vertical pass in bands of columns, each walking down its columns with the last 2R + 1
  // rows of the horizontal result in a ring (row r in slot r mod 2R + 1): row y is read into
  // the ring R rows before it is overwritten, and beyond the first and last rows the ring
  // pointers repeat those rows.
  const int perBand = ColumnsPerBand(nch);
  ieparallel::ForBands(
      width, perBand, parallel,
      [&](int, int xa, int xe) {
        const int bandLanes = (xe - xa) * nch;
        const size_t ofs = size_t(xa) * nch;
        std::vector<float> ring(size_t(taps) * bandLanes);
        std::vector<const float*> src(static_cast<size_t>(taps));
        auto slot = [&](int r) { return ring.data() + size_t(r % taps) * bandLanes; };
        auto load = [&](int r) {
          const uint8_t* row = static_cast<const uint8_t*>(bmp.Scanline(r)) + ofs;
          float* s = slot(r);
          BytesToSingles(row, s, bandLanes);
          // A band's rows lie a whole image row apart, which the processor does not fetch
          // ahead by itself: ask for the row a few loads later.
          if (r + kPrefetchRows < height) {
            const char* next = static_cast<const char*>(bmp.Scanline(r + kPrefetchRows)) + ofs;
            for (int j = 0; j < bandLanes; j += 64) __builtin_prefetch(next + j);
            __builtin_prefetch(next + bandLanes - 1);
          }
        };
        int loaded = 0;  // rows 0..loaded - 1 have been read into the ring
        for (int y = 0; y < height; ++y) {
          const int need = std::min(height - 1, y + R);
          for (; loaded <= need; ++loaded) load(loaded);
          for (int t = 0; t < taps; ++t)
            src[size_t(t)] = slot(std::clamp(y - R + t, 0, height - 1));
          ConvolveLanes(src.data(), w, taps, static_cast<uint8_t*>(bmp.Scanline(y)) + ofs,
                        bandLanes);
        }
      },
      [&](int x) {
        TPictureProc::ReportProgress(Sender, int(Trunc(((long double)x + height) * share)), last,
                                     OnProgress);
      });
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
