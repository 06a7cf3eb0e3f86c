// Blur: a separable Gaussian of standard deviation radius, with integer weights in 16.16
// fixed point; samples beyond the border repeat the border sample.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

/// out[i] = (32768 + sum over t of w[t] * src[t][i]) >> 16 for i < n, clamped to 255.
/// Every weight is at most 65536 and every sample at most 255, and the weights add up to at
/// most 65536 + 201 / 2, so every sum is a whole number below 2^24: 32-bit integers hold it
/// exactly, in any order of addition.
void ConvolveScalar(const int16_t* const* src, const int32_t* w, int taps, uint8_t* out, int i,
                    int n) {
  for (; i < n; ++i) {
    int32_t acc = 32768;
    for (int t = 0; t < taps; ++t) acc += w[t] * src[t][i];
    out[i] = uint8_t(std::min(acc >> 16, 255));
  }
}

#if defined(__x86_64__) || defined(__i386__)
/// The kernel is symmetric, so the samples of taps t and 2R - t are added first (at most 510,
/// still 16 bits) and take their weight once. The terms are taken in pairs, their 16-bit
/// weights side by side, for the multiply-add of pairs: sums (t, t + 1) of the folded taps,
/// then the centre, alone or beside the last folded sum.
struct TFolded {
  int R;
  int32_t w[51];  // pairs of weights, low 16 bits the first
  const int16_t* lo[101];
  const int16_t* hi[101];
  const int16_t* centre;
};

void Fold(const int16_t* const* src, const int32_t* w, int taps, TFolded& f) {
  const int R = taps / 2;
  f.R = R;
  for (int t = 0; t < R; ++t) {
    f.lo[t] = src[t];
    f.hi[t] = src[taps - 1 - t];
  }
  f.centre = src[R];
  for (int q = 0; 2 * q <= R; ++q) {
    const int t = 2 * q;
    const int32_t w1 = t + 1 <= R ? w[t + 1] : 0;
    f.w[q] = int32_t(uint32_t(w[t]) | (uint32_t(w1) << 16));
  }
}

__attribute__((target("avx2"))) inline __m256i Load2(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

/// lo, hi += the products of a pair of terms a, b and their weights wp, summed by pairs.
__attribute__((target("avx2"))) inline void Add2(__m256i& lo, __m256i& hi, __m256i a, __m256i b,
                                                 int32_t wp) {
  const __m256i v = _mm256_set1_epi32(wp);
  lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), v));
  hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), v));
}

__attribute__((target("avx512f,avx512bw"))) inline void Add512(__m512i& lo, __m512i& hi, __m512i a,
                                                               __m512i b, int32_t wp) {
  const __m512i v = _mm512_set1_epi32(wp);
  lo = _mm512_add_epi32(lo, _mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), v));
  hi = _mm512_add_epi32(hi, _mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), v));
}

/// 16 outputs a step, in 32-bit sums; the same integers as ConvolveScalar.
__attribute__((target("avx2"))) void ConvolveAvx2(const int16_t* const* src, const int32_t* w,
                                                  int taps, uint8_t* out, int n) {
  TFolded f;
  Fold(src, w, taps, f);
  const int R = f.R;
  const __m256i half = _mm256_set1_epi32(32768);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i lo = half, hi = half;
    int t = 0;
    for (; t + 1 < R; t += 2)
      Add2(lo, hi, _mm256_add_epi16(Load2(f.lo[t] + i), Load2(f.hi[t] + i)),
           _mm256_add_epi16(Load2(f.lo[t + 1] + i), Load2(f.hi[t + 1] + i)), f.w[t / 2]);
    const __m256i c = Load2(f.centre + i);
    if (t < R)
      Add2(lo, hi, _mm256_add_epi16(Load2(f.lo[t] + i), Load2(f.hi[t] + i)), c, f.w[t / 2]);
    else
      Add2(lo, hi, c, _mm256_setzero_si256(), f.w[t / 2]);
    // The unpacking split each 128-bit lane in halves; packing the halves restores the order.
    const __m256i r = _mm256_packus_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
    const __m128i bytes =
        _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  ConvolveScalar(src, w, taps, out, i, n);
}

/// As ConvolveAvx2, 32 outputs a step.
__attribute__((target("avx512f,avx512bw"))) void ConvolveAvx512(const int16_t* const* src,
                                                                const int32_t* w, int taps,
                                                                uint8_t* out, int n) {
  TFolded f;
  Fold(src, w, taps, f);
  const int R = f.R;
  const __m512i half = _mm512_set1_epi32(32768);
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512i lo = half, hi = half;
    int t = 0;
    for (; t + 1 < R; t += 2)
      Add512(lo, hi,
             _mm512_add_epi16(_mm512_loadu_si512(f.lo[t] + i), _mm512_loadu_si512(f.hi[t] + i)),
             _mm512_add_epi16(_mm512_loadu_si512(f.lo[t + 1] + i),
                              _mm512_loadu_si512(f.hi[t + 1] + i)),
             f.w[t / 2]);
    const __m512i c = _mm512_loadu_si512(f.centre + i);
    if (t < R)
      Add512(lo, hi,
             _mm512_add_epi16(_mm512_loadu_si512(f.lo[t] + i), _mm512_loadu_si512(f.hi[t] + i)), c,
             f.w[t / 2]);
    else
      Add512(lo, hi, c, _mm512_setzero_si512(), f.w[t / 2]);
    const __m512i r = _mm512_packus_epi32(_mm512_maskz_srli_epi32(0xFFFF, lo, 16),
                                          _mm512_maskz_srli_epi32(0xFFFF, hi, 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm512_maskz_cvtusepi16_epi8(0xFFFFFFFF, r));
  }
  ConvolveScalar(src, w, taps, out, i, n);
}
#endif

using TConvolve = void (*)(const int16_t* const*, const int32_t*, int, uint8_t*, int);

void ConvolvePlain(const int16_t* const* src, const int32_t* w, int taps, uint8_t* out, int n) {
  ConvolveScalar(src, w, taps, out, 0, n);
}

/// The widest vectors of this processor. The pairs need every weight to fit in 16 signed bits,
/// which only a kernel with nearly all its weight on offset 0 misses.
TConvolve PickConvolve(const int32_t* w, int taps) {
#if defined(__x86_64__) || defined(__i386__)
  bool symmetric = true;
  for (int t = 0; t < taps; ++t) symmetric = symmetric && w[t] == w[taps - 1 - t];
  if (symmetric && *std::max_element(w, w + taps) <= 32767) {
    if (__builtin_cpu_supports("avx512bw")) return ConvolveAvx512;
    if (__builtin_cpu_supports("avx2")) return ConvolveAvx2;
  }
#endif
  return ConvolvePlain;
}

/// dst[i] = src[i] for i < n, bytes to 16-bit samples.
void BytesToShorts(const uint8_t* src, int16_t* dst, int n) {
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
  int32_t w[2 * 100 + 1];
  for (int t = 0; t < taps; ++t) w[t] = k.w[100 - R + t];
  const TConvolve ConvolveLanes = PickConvolve(w, taps);
  const bool parallel = ieparallel::UseThreads(int64_t(width) * height);

  // Horizontal pass, row by row: the row with R copies of each border pixel on either side,
  // in 16-bit samples, convolved straight back into the row.
  const int lanes = width * nch;
  ieparallel::ForBands(
      height, ieparallel::LinesPerBand(width), parallel,
      [&](int, int first, int end) {
        std::vector<int16_t> pad(size_t(width + 2 * R) * nch);
        std::vector<const int16_t*> src(static_cast<size_t>(taps));
        for (int t = 0; t < taps; ++t) src[size_t(t)] = pad.data() + size_t(t) * nch;
        for (int y = first; y < end; ++y) {
          uint8_t* row = static_cast<uint8_t*>(bmp.Scanline(y));
          int16_t* p = pad.data();
          for (int i = 0; i < R; ++i)
            for (int c = 0; c < nch; ++c) *p++ = row[c];
          BytesToShorts(row, p, lanes);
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
        std::vector<int16_t> ring(size_t(taps) * bandLanes);
        std::vector<const int16_t*> src(static_cast<size_t>(taps));
        auto slot = [&](int r) { return ring.data() + size_t(r % taps) * bandLanes; };
        auto load = [&](int r) {
          const uint8_t* row = static_cast<const uint8_t*>(bmp.Scanline(r)) + ofs;
          int16_t* s = slot(r);
          BytesToShorts(row, s, bandLanes);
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
