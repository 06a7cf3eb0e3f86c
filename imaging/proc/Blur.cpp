// Blur: a separable Gaussian of standard deviation radius, with integer weights in 16.16
// fixed point; samples beyond the border repeat the border sample.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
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

ieproc::TIEVectorPath& ieproc::BlurVectorPath() {
  static TIEVectorPath path = ievpWidest;
  return path;
}

namespace {

using ieproc::TIEBlurKernel;

/// out[i] = (32768 + sum over t of w[t] * src[t][i]) >> 16 for i < n, clamped to 255.
/// Every weight is at most 65536 and every sample at most 255, and the weights add up to at
/// most 65536 + 201 / 2, so every sum is a whole number below 2^24: 32-bit integers hold it
/// exactly, in any order of addition.
template <typename TOut>
void ConvolveScalar(const int16_t* const* src, const int32_t* w, int taps, TOut* out, int i,
                    int n) {
  for (; i < n; ++i) {
    int32_t acc = 32768;
    for (int t = 0; t < taps; ++t) acc += w[t] * src[t][i];
    out[i] = TOut(std::min(acc >> 16, 255));
  }
}

template <typename TOut>
void ConvolvePlain(const int16_t* const* src, const int32_t* w, int taps, TOut* out, int n) {
  ConvolveScalar(src, w, taps, out, 0, n);
}

/// dst[i] = src[i] for i < n, bytes to 16-bit samples.
void WidenPlain(const uint8_t* src, int16_t* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = src[i];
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
template <typename TOut>
__attribute__((target("avx2"))) void ConvolveAvx2(const int16_t* const* src, const int32_t* w,
                                                  int taps, TOut* out, int n) {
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
    if constexpr (sizeof(TOut) == 1) {
      const __m128i bytes =
          _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_min_epu16(r, _mm256_set1_epi16(255)));
    }
  }
  ConvolveScalar(src, w, taps, out, i, n);
}

/// As ConvolveAvx2, 32 outputs a step.
template <typename TOut>
__attribute__((target("avx512f,avx512bw"))) void ConvolveAvx512(const int16_t* const* src,
                                                                const int32_t* w, int taps,
                                                                TOut* out, int n) {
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
    // The masked forms: GCC's unmasked ones start from an undefined register.
    const __m512i r = _mm512_packus_epi32(_mm512_maskz_srli_epi32(0xFFFF, lo, 16),
                                          _mm512_maskz_srli_epi32(0xFFFF, hi, 16));
    if constexpr (sizeof(TOut) == 1)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm512_maskz_cvtusepi16_epi8(0xFFFFFFFF, r));
    else
      _mm512_storeu_si512(out + i, _mm512_min_epu16(r, _mm512_set1_epi16(255)));
  }
  ConvolveScalar(src, w, taps, out, i, n);
}

__attribute__((target("avx2"))) void WidenAvx2(const uint8_t* src, int16_t* dst, int n) {
  int i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst + i),
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  for (; i < n; ++i) dst[i] = src[i];
}

__attribute__((target("avx512f,avx512bw"))) void WidenAvx512(const uint8_t* src, int16_t* dst,
                                                             int n) {
  int i = 0;
  for (; i + 32 <= n; i += 32)
    _mm512_storeu_si512(
        dst + i,
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
  for (; i < n; ++i) dst[i] = src[i];
}
#endif

/// The loops of one blur, chosen once for the processor and the kernel.
struct TBlurLoops {
  void (*ToBytes)(const int16_t* const*, const int32_t*, int, uint8_t*, int);
  void (*ToShorts)(const int16_t* const*, const int32_t*, int, int16_t*, int);
  void (*Widen)(const uint8_t*, int16_t*, int);
};

/// The widest vectors of this processor, or the narrower ones a test asks for. The pairs
/// need every weight to fit in 16 signed bits, which only a kernel with nearly all its
/// weight on offset 0 misses: its sums take the plain loop.
TBlurLoops PickLoops(const int32_t* w, int taps) {
  TBlurLoops loops{ConvolvePlain<uint8_t>, ConvolvePlain<int16_t>, WidenPlain};
#if defined(__x86_64__) || defined(__i386__)
  bool symmetric = true;
  for (int t = 0; t < taps; ++t) symmetric = symmetric && w[t] == w[taps - 1 - t];
  const bool paired = symmetric && *std::max_element(w, w + taps) <= 32767;
  const ieproc::TIEVectorPath asked = ieproc::BlurVectorPath();
  if (asked <= ieproc::ievpAVX512 && __builtin_cpu_supports("avx512bw")) {
    loops.Widen = WidenAvx512;
    if (paired) loops = {ConvolveAvx512<uint8_t>, ConvolveAvx512<int16_t>, WidenAvx512};
  } else if (asked <= ieproc::ievpAVX2 && __builtin_cpu_supports("avx2")) {
    loops.Widen = WidenAvx2;
    if (paired) loops = {ConvolveAvx2<uint8_t>, ConvolveAvx2<int16_t>, WidenAvx2};
  }
#endif
  return loops;
}

/// The row with R copies of each border pixel on either side, in 16-bit samples.
void PadRow(const uint8_t* row, int width, int nch, int R, const TBlurLoops& loops, int16_t* pad) {
  int16_t* p = pad;
  for (int i = 0; i < R; ++i)
    for (int c = 0; c < nch; ++c) *p++ = row[c];
  loops.Widen(row, p, width * nch);
  p += size_t(width) * nch;
  const uint8_t* lastPx = row + size_t(width - 1) * nch;
  for (int i = 0; i < R; ++i)
    for (int c = 0; c < nch; ++c) *p++ = lastPx[c];
}

/// A padded row and the start of each tap's samples in it. Its samples are all written before
/// they are read, so they are left uninitialised.
struct TPaddedRow {
  TPaddedRow(int width, int nch, int R)
      : Samples(std::make_unique_for_overwrite<int16_t[]>(size_t(width + 2 * R) * nch)),
        Taps(size_t(2 * R + 1)) {
    for (size_t t = 0; t < Taps.size(); ++t) Taps[t] = Samples.get() + t * size_t(nch);
  }
  std::unique_ptr<int16_t[]> Samples;
  std::vector<const int16_t*> Taps;
};

/// Rows ahead of the vertical pass that are fetched into the cache.
constexpr int kPrefetchRows = 8;

/// Columns of one band of the vertical pass: a band runs down its columns on its own.
int ColumnsPerBand(int nch) { return nch == 3 ? 64 : 192; }

/// The blur in one pass over the image: each band of rows keeps the horizontal results of
/// its last 2R + 1 rows in a ring and writes each finished row at once, so a row crosses the
/// memory bus once each way. Kernels up to this half-width take it: wider ones are bound by
/// the arithmetic, not by the memory.
constexpr int kFusedMaxR = 16;

/// The ring of 2R + 1 rows of 16-bit samples stays below this many bytes for the fused pass.
constexpr int64_t kFusedRingBytes = int64_t(8) << 20;

/// Rows of one band of the fused pass: about 64 bands, and at least 16 R rows, so that the
/// rows kept for the neighbouring bands stay at most an eighth of the image.
int FusedRowsPerBand(int height, int R) { return std::max(16 * R, (height + 63) / 64); }

/// The fused pass. A band writes its rows in place, while its neighbours need the
/// horizontal results of the R rows on either side of each band boundary: those are
/// computed first, into bytes kept aside, and every band reads them from there. False, before
/// any work, when there is no memory for those rows.
bool BlurFused(TPictureProc* Sender, TIEBitmap& bmp, const int32_t* w, int R,
               const TBlurLoops& loops, bool parallel, const TIEProgressEvent& OnProgress) {
  const int width = bmp.Width();
  const int height = bmp.Height();
  const int nch = bmp.PixelFormat() == ie24RGB ? 3 : 1;
  const int taps = 2 * R + 1;
  const int lanes = width * nch;
  const int perBand = FusedRowsPerBand(height, R);
  const int bands = ieparallel::BandCount(height, perBand);
  auto bandFirst = [&](int b) { return b * perBand; };
  auto bandEnd = [&](int b) { return int(std::min<int64_t>(height, int64_t(b + 1) * perBand)); };

  // The boundary rows: band b's first R rows (for band b - 1) and last R rows (for b + 1).
  // Bands other than the last are at least 16 R rows high, so the two sets never meet.
  std::vector<int> keptIndex(static_cast<size_t>(height), -1);
  int kept = 0;
  for (int b = 0; b < bands; ++b) {
    if (b > 0)
      for (int r = bandFirst(b); r < std::min(bandEnd(b), bandFirst(b) + R); ++r)
        keptIndex[size_t(r)] = kept++;
    if (b + 1 < bands)
      for (int r = std::max(bandFirst(b), bandEnd(b) - R); r < bandEnd(b); ++r)
        if (keptIndex[size_t(r)] < 0) keptIndex[size_t(r)] = kept++;
  }
  // Without memory for them, the caller takes the two passes, which need none.
  const std::unique_ptr<uint8_t[]> keptRows(new (std::nothrow) uint8_t[size_t(kept) * lanes]);
  if (!keptRows) return false;
  auto keptRow = [&](int r) { return keptRows.get() + size_t(keptIndex[size_t(r)]) * lanes; };

  if (kept > 0)
    ieparallel::ForBands(bands, 1, parallel, [&](int, int b, int) {
      const TPaddedRow pad(width, nch, R);
      for (int r = std::max(0, bandFirst(b)); r < bandEnd(b); ++r) {
        if (keptIndex[size_t(r)] < 0) continue;
        PadRow(static_cast<const uint8_t*>(bmp.Scanline(r)), width, nch, R, loops,
               pad.Samples.get());
        loops.ToBytes(pad.Taps.data(), w, taps, keptRow(r), lanes);
      }
    });

  // Progress over width + height steps as the two passes would report them: after row y,
  // the steps up to (y + 1) (width + height) / height.
  const double share = double(100.0L / ((long double)width + height));  // held as a Double
  const int64_t steps = int64_t(width) + height;
  int64_t reported = 0;
  int last = -1;
  ieparallel::ForBands(
      height, perBand, parallel,
      [&](int, int first, int end) {
        const TPaddedRow pad(width, nch, R);
        const auto ring = std::make_unique_for_overwrite<int16_t[]>(size_t(taps) * lanes);
        std::vector<const int16_t*> vsrc(static_cast<size_t>(taps));
        auto slot = [&](int r) { return ring.get() + size_t(r % taps) * lanes; };
        // Row r's horizontal result into its slot: rows of this band are still untouched in
        // the image until the band writes them, which is R rows after they are read.
        auto load = [&](int r) {
          if (keptIndex[size_t(r)] >= 0) {
            loops.Widen(keptRow(r), slot(r), lanes);
          } else {
            PadRow(static_cast<const uint8_t*>(bmp.Scanline(r)), width, nch, R, loops,
                   pad.Samples.get());
            loops.ToShorts(pad.Taps.data(), w, taps, slot(r), lanes);
          }
        };
        int loaded = std::max(0, first - R);  // rows before `loaded` are in the ring
        for (int y = first; y < end; ++y) {
          const int need = std::min(height - 1, y + R);
          for (; loaded <= need; ++loaded) load(loaded);
          for (int t = 0; t < taps; ++t)
            vsrc[size_t(t)] = slot(std::clamp(y - R + t, 0, height - 1));
          loops.ToBytes(vsrc.data(), w, taps, static_cast<uint8_t*>(bmp.Scanline(y)), lanes);
        }
      },
      [&](int y) {
        for (const int64_t upTo = (int64_t(y) + 1) * steps / height; reported < upTo; ++reported)
          TPictureProc::ReportProgress(Sender, int(Trunc(reported * (long double)share)), last,
                                       OnProgress);
      });
  return true;
}

/// The two passes over the whole image, for wide kernels.
void BlurTwoPass(TPictureProc* Sender, TIEBitmap& bmp, const int32_t* w, int R,
                 const TBlurLoops& loops, bool parallel, const TIEProgressEvent& OnProgress) {
  const int width = bmp.Width();
  const int height = bmp.Height();
  const int nch = bmp.PixelFormat() == ie24RGB ? 3 : 1;
  const double share = double(100.0L / ((long double)width + height));  // held as a Double
  int last = -1;
  const int taps = 2 * R + 1;

  // Horizontal pass, row by row: the padded row convolved straight back into the row.
  const int lanes = width * nch;
  ieparallel::ForBands(
      height, ieparallel::LinesPerBand(width), parallel,
      [&](int, int first, int end) {
        const TPaddedRow pad(width, nch, R);
        for (int y = first; y < end; ++y) {
          uint8_t* row = static_cast<uint8_t*>(bmp.Scanline(y));
          PadRow(row, width, nch, R, loops, pad.Samples.get());
          loops.ToBytes(pad.Taps.data(), w, taps, row, lanes);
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
        const auto ring = std::make_unique_for_overwrite<int16_t[]>(size_t(taps) * bandLanes);
        std::vector<const int16_t*> src(static_cast<size_t>(taps));
        auto slot = [&](int r) { return ring.get() + size_t(r % taps) * bandLanes; };
        auto load = [&](int r) {
          const uint8_t* row = static_cast<const uint8_t*>(bmp.Scanline(r)) + ofs;
          loops.Widen(row, slot(r), bandLanes);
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
          loops.ToBytes(src.data(), w, taps, static_cast<uint8_t*>(bmp.Scanline(y)) + ofs,
                        bandLanes);
        }
      },
      [&](int x) {
        TPictureProc::ReportProgress(Sender, int(Trunc(((long double)x + height) * share)), last,
                                     OnProgress);
      });
}

void BlurImage(TPictureProc* Sender, TIEBitmap& bmp, const TIEBlurKernel& k,
               const TIEProgressEvent& OnProgress) {
  const int nch = bmp.PixelFormat() == ie24RGB ? 3 : 1;
  const int R = k.R;
  const int taps = 2 * R + 1;
  int32_t w[2 * 100 + 1];
  for (int t = 0; t < taps; ++t) w[t] = k.w[100 - R + t];
  const TBlurLoops loops = PickLoops(w, taps);
  const bool parallel = ieparallel::UseThreads(int64_t(bmp.Width()) * bmp.Height());
  if (R <= kFusedMaxR && int64_t(taps) * bmp.Width() * nch * 2 <= kFusedRingBytes &&
      BlurFused(Sender, bmp, w, R, loops, parallel, OnProgress))
    return;
  BlurTwoPass(Sender, bmp, w, R, loops, parallel, OnProgress);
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
