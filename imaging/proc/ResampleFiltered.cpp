// Convolution resampling: kernels, weight tables and the two separable passes.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IE_RESAMPLE_X86 1
#endif

#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/IEResampleFilters.h"
#include "imaging/proc/TPictureProc.h"

namespace {

struct TKernelDef {
  const char* Name;
  double (*Weight)(double);
  double Support;
};

double BoxWeight(double x) { return x > -0.5 && x <= 0.5 ? 1.0 : 0.0; }

double TriangleWeight(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

double HammingWeight(double x) {
  x = std::fabs(x);
  if (x == 0.0) return 1.0;
  if (x >= 1.0) return 0.0;
  x *= std::numbers::pi;
  return std::sin(x) / x * (0.54 + 0.46 * std::cos(x));
}

double BicubicWeight(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

double MitchellWeight(double x) {
  constexpr double B = 1.0 / 3.0, C = 1.0 / 3.0;
  x = std::fabs(x);
  if (x < 1.0)
    return ((12.0 - 9.0 * B - 6.0 * C) * x * x * x + (-18.0 + 12.0 * B + 6.0 * C) * x * x +
            (6.0 - 2.0 * B)) /
           6.0;
  if (x < 2.0)
    return ((-B - 6.0 * C) * x * x * x + (6.0 * B + 30.0 * C) * x * x + (-12.0 * B - 48.0 * C) * x +
            (8.0 * B + 24.0 * C)) /
           6.0;
  return 0.0;
}

double Sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double LanczosWeight(double x) { return -3.0 <= x && x < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0; }

// In TIEResampleKernel order.
constexpr TKernelDef kKernels[] = {
    {"box", BoxWeight, 0.5},           {"triangle", TriangleWeight, 1.0},
    {"hamming", HammingWeight, 1.0},   {"bicubic", BicubicWeight, 2.0},
    {"mitchell", MitchellWeight, 2.0}, {"lanczos3", LanczosWeight, 3.0},
};

// Weights in 8-bit passes carry 22 fraction bits: 255 times the largest sum of absolute
// weights a kernel reaches (about 1.3 for Lanczos) plus the rounding half stays in 31 bits.
constexpr int kPrecisionBits = 32 - 8 - 2;

/// The weights of one axis: for output sample i, Count[i] input samples from First[i],
/// weighted by W[i * KSize + k] (normalised to a sum of 1) or their fixed-point form.
struct TAxisWeights {
  int KSize = 0;
  std::vector<int> First, Count;
  std::vector<double> W;
  std::vector<int32_t> Fixed;
};

TAxisWeights MakeWeights(int InSize, int OutSize, const TKernelDef& Kernel) {
  TAxisWeights a;
  // The input extent is a single-precision value, as in the resamplers this one matches.
  const double scale = double(float(InSize)) / OutSize;
  const double filterScale = std::max(scale, 1.0);
  const double support = Kernel.Support * filterScale;
  a.KSize = int(std::ceil(support)) * 2 + 1;
  const size_t total = size_t(OutSize) * size_t(a.KSize);
  a.First.resize(size_t(OutSize));
  a.Count.resize(size_t(OutSize));
  a.W.assign(total, 0.0);
  a.Fixed.assign(total, 0);
  const double ss = 1.0 / filterScale;
  for (int i = 0; i < OutSize; ++i) {
    const double center = (i + 0.5) * scale;
    int first = int(center - support + 0.5);
    if (first < 0) first = 0;
    int end = int(center + support + 0.5);
    if (end > InSize) end = InSize;
    const int count = std::max(0, std::min(end - first, a.KSize));
    double* w = &a.W[size_t(i) * size_t(a.KSize)];
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
      w[k] = Kernel.Weight((k + first - center + 0.5) * ss);
      sum += w[k];
    }
    if (sum != 0.0)
      for (int k = 0; k < count; ++k) w[k] /= sum;
    int32_t* f = &a.Fixed[size_t(i) * size_t(a.KSize)];
    for (int k = 0; k < count; ++k)
      f[k] = w[k] < 0 ? int32_t(-0.5 + w[k] * (1 << kPrecisionBits))
                      : int32_t(0.5 + w[k] * (1 << kPrecisionBits));
    a.First[size_t(i)] = first;
    a.Count[size_t(i)] = count;
  }
  return a;
}

inline uint8_t ClipFixed(int32_t v) {
  if (v >= (1 << kPrecisionBits << 8)) return 255;
  if (v <= 0) return 0;
  return uint8_t(v >> kPrecisionBits);
}

inline uint16_t ClipWord(double v) {
  if (!(v > 0)) return 0;
  if (v >= 65535) return 65535;
  return uint16_t(std::lround(v));
}

/// x * a / 255, rounded, in integers (premultiplying 8-bit colour by alpha).
inline uint8_t MulDiv255(unsigned x, unsigned a) {
  const unsigned t = x * a + 128;
  return uint8_t(((t >> 8) + t) >> 8);
}

/// Samples of one interleaved row: 8-bit samples sum in fixed point, 16-bit in doubles.
template <typename T>
struct TSampleOps;

template <>
struct TSampleOps<uint8_t> {
  using Acc = int32_t;
  static Acc Start() { return Acc(1) << (kPrecisionBits - 1); }
  static Acc Term(uint8_t s, const TAxisWeights& a, size_t k) { return Acc(s) * a.Fixed[k]; }
  static uint8_t Finish(Acc v) { return ClipFixed(v); }
};

template <>
struct TSampleOps<double> {
  using Acc = double;
  static Acc Start() { return 0.0; }
  static Acc Term(double s, const TAxisWeights& a, size_t k) { return s * a.W[k]; }
  static double Finish(Acc v) { return v; }
};

/// One output row of the horizontal pass: Channels interleaved samples a pixel.
template <typename T>
void ConvolveRow(const T* in, T* out, int OutWidth, int Channels, const TAxisWeights& a) {
  using Ops = TSampleOps<T>;
  for (int x = 0; x < OutWidth; ++x) {
    const size_t base = size_t(x) * size_t(a.KSize);
    const T* src = in + size_t(a.First[size_t(x)]) * size_t(Channels);
    const int count = a.Count[size_t(x)];
    for (int c = 0; c < Channels; ++c) {
      typename Ops::Acc acc = Ops::Start();
      for (int k = 0; k < count; ++k)
        acc += Ops::Term(src[size_t(k) * size_t(Channels) + size_t(c)], a, base + size_t(k));
      out[size_t(x) * size_t(Channels) + size_t(c)] = Ops::Finish(acc);
    }
  }
}

// The 8-bit horizontal pass with the channel count known to the compiler: each pixel's
// sums run over its taps together. Integer sums are exact in any order (the bound above
// holds for every partial sum), so every road below gives the same bytes.
template <int C>
void ConvolveRow8(const uint8_t* in, int, uint8_t* out, int OutWidth, const TAxisWeights& a) {
  for (int x = 0; x < OutWidth; ++x) {
    const int32_t* w = &a.Fixed[size_t(x) * size_t(a.KSize)];
    const uint8_t* s = in + size_t(a.First[size_t(x)]) * C;
    const int count = a.Count[size_t(x)];
    int32_t acc[C];
    for (int c = 0; c < C; ++c) acc[c] = TSampleOps<uint8_t>::Start();
    for (int k = 0; k < count; ++k)
      for (int c = 0; c < C; ++c) acc[c] += int32_t(s[k * C + c]) * w[k];
    for (int c = 0; c < C; ++c) out[size_t(x) * C + size_t(c)] = ClipFixed(acc[c]);
  }
}

#ifdef IE_RESAMPLE_X86
// Three or four channels: one pixel's samples in each 128-bit part of a vector (the fourth
// lane of a three-channel pixel is zero), two taps a step with AVX2, four with AVX-512.
// Three-channel steps whose load would pass the end of the row take fewer taps.

/// The taps from k on, two and then one at a time, added to Sum.
template <int C>
__attribute__((target("avx2"))) inline __m128i TapsAvx2(const uint8_t* s, const int32_t* w, int k,
                                                        int count, size_t room, __m128i sum) {
  const __m128i spread =
      C == 3 ? _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1)
             : _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  __m256i acc = _mm256_setzero_si256();
  for (; k + 1 < count && size_t(k) * C + 8 <= room; k += 2) {
    const __m128i px = _mm_shuffle_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + size_t(k) * C)), spread);
    const __m256i wk = _mm256_permutevar8x32_epi32(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k))), halves);
    acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(px), wk));
  }
  sum = _mm_add_epi32(sum,
                      _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
  for (; k < count; ++k) {
    int32_t p = 0;
    std::memcpy(&p, s + size_t(k) * C, C);
    sum = _mm_add_epi32(
        sum, _mm_mullo_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(p)), _mm_set1_epi32(w[k])));
  }
  return sum;
}

template <int C>
__attribute__((target("avx2"))) inline void StorePixel(__m128i sum, uint8_t* out) {
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum);
  for (int c = 0; c < C; ++c) out[c] = ClipFixed(lanes[c] + TSampleOps<uint8_t>::Start());
}

template <int C>
__attribute__((target("avx2"))) void ConvolveRow8Avx2(const uint8_t* in, int InWidth, uint8_t* out,
                                                      int OutWidth, const TAxisWeights& a) {
  static_assert(C == 3 || C == 4);
  const size_t rowBytes = size_t(InWidth) * C;
  for (int x = 0; x < OutWidth; ++x) {
    const size_t first = size_t(a.First[size_t(x)]) * C;
    const __m128i sum = TapsAvx2<C>(in + first, &a.Fixed[size_t(x) * size_t(a.KSize)], 0,
                                    a.Count[size_t(x)], rowBytes - first, _mm_setzero_si128());
    StorePixel<C>(sum, out + size_t(x) * C);
  }
}

// GCC 12 takes the undefined upper lanes inside its own AVX-512 intrinsics for
// uninitialised values (its bug 105593).
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC warning clang does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <int C>
__attribute__((target("avx512f,avx2"))) void ConvolveRow8Avx512(const uint8_t* in, int InWidth,
                                                                uint8_t* out, int OutWidth,
                                                                const TAxisWeights& a) {
  static_assert(C == 3 || C == 4);
  const __m128i spread = C == 3
                             ? _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                             : _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i quarters = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const size_t rowBytes = size_t(InWidth) * C;
  for (int x = 0; x < OutWidth; ++x) {
    const size_t first = size_t(a.First[size_t(x)]) * C;
    const uint8_t* s = in + first;
    const int32_t* w = &a.Fixed[size_t(x) * size_t(a.KSize)];
    const int count = a.Count[size_t(x)];
    const size_t room = rowBytes - first;
    __m512i acc = _mm512_setzero_si512();
    int k = 0;
    __m128i sum = _mm_setzero_si128();
    if constexpr (C == 3) {
      // Five taps a step in fifteen lanes, the pixels as they lie in the row (the sixteenth
      // lane weighs 0), folded to one pixel at the end.
      const __m512i fifths = _mm512_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 0);
      __m512i acc5 = _mm512_setzero_si512();
      for (; k + 4 < count && size_t(k) * C + 16 <= room; k += 5) {
        const __m512i px = _mm512_cvtepu8_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + size_t(k) * C)));
        const __m512i wk =
            _mm512_maskz_permutexvar_epi32(0x7FFF, fifths, _mm512_maskz_loadu_epi32(0x1F, w + k));
        acc5 = _mm512_add_epi32(acc5, _mm512_mullo_epi32(px, wk));
      }
      const __m512i by6 =
          _mm512_setr_epi32(6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15, 15, 15, 15, 15);
      const __m512i by3 =
          _mm512_setr_epi32(3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15, 15);
      const __m512i by12 =
          _mm512_setr_epi32(12, 13, 14, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15);
      __m512i t = _mm512_add_epi32(acc5, _mm512_permutexvar_epi32(by6, acc5));
      t = _mm512_add_epi32(t, _mm512_permutexvar_epi32(by3, t));
      t = _mm512_add_epi32(t, _mm512_permutexvar_epi32(by12, acc5));
      sum = _mm512_castsi512_si128(_mm512_maskz_mov_epi32(0x7, t));
    }
    for (; k + 3 < count && size_t(k) * C + 16 <= room; k += 4) {
      const __m128i px = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + size_t(k) * C)), spread);
      const __m512i wk = _mm512_permutexvar_epi32(
          quarters,
          _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))));
      acc = _mm512_add_epi32(acc, _mm512_mullo_epi32(_mm512_cvtepu8_epi32(px), wk));
    }
    const __m256i half =
        _mm256_add_epi32(_mm512_castsi512_si256(acc), _mm512_extracti64x4_epi64(acc, 1));
    sum = _mm_add_epi32(
        sum, _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1)));
    StorePixel<C>(TapsAvx2<C>(s, w, k, count, room, sum), out + size_t(x) * C);
  }
}
#pragma GCC diagnostic pop
#endif

using TConvolveRow8 = void (*)(const uint8_t*, int, uint8_t*, int, const TAxisWeights&);

TConvolveRow8 PickConvolveRow8(int Channels) {
#ifdef IE_RESAMPLE_X86
  const bool avx512 = __builtin_cpu_supports("avx512f");
  if (avx512 && Channels == 3) return ConvolveRow8Avx512<3>;
  if (avx512 && Channels == 4) return ConvolveRow8Avx512<4>;
  const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && Channels == 3) return ConvolveRow8Avx2<3>;
  if (avx2 && Channels == 4) return ConvolveRow8Avx2<4>;
#endif
  switch (Channels) {
    case 1:
      return ConvolveRow8<1>;
    case 2:
      return ConvolveRow8<2>;
    case 3:
      return ConvolveRow8<3>;
    case 4:
      return ConvolveRow8<4>;
    default:
      return ConvolveRow8<5>;
  }
}

// The 8-bit vertical pass: Count rows weighed into one, sample by sample.
using TConvolveColumn8 = void (*)(const uint8_t* const* Rows, const int32_t* W, int Count,
                                  uint8_t* Out, int Samples);

void ConvolveColumn8(const uint8_t* const* Rows, const int32_t* W, int Count, uint8_t* Out,
                     int Samples) {
  for (int s = 0; s < Samples; ++s) {
    int32_t acc = TSampleOps<uint8_t>::Start();
    for (int k = 0; k < Count; ++k) acc += int32_t(Rows[k][s]) * W[k];
    Out[s] = ClipFixed(acc);
  }
}

#ifdef IE_RESAMPLE_X86
// Sixteen samples a step, kept in registers over all the rows. The packs saturate as
// ClipFixed clips: below 0 to 0, from 256 on to 255.
__attribute__((target("avx2"))) void ConvolveColumn8Avx2(const uint8_t* const* Rows,
                                                         const int32_t* W, int Count, uint8_t* Out,
                                                         int Samples) {
  const __m256i start = _mm256_set1_epi32(TSampleOps<uint8_t>::Start());
  int s = 0;
  for (; s + 16 <= Samples; s += 16) {
    __m256i lo = start, hi = start;
    for (int k = 0; k < Count; ++k) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Rows[k] + s));
      const __m256i w = _mm256_set1_epi32(W[k]);
      lo = _mm256_add_epi32(lo, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(px), w));
      hi = _mm256_add_epi32(
          hi, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(px, px)), w));
    }
    lo = _mm256_srai_epi32(lo, kPrecisionBits);
    hi = _mm256_srai_epi32(hi, kPrecisionBits);
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + s), _mm256_castsi256_si128(bytes));
  }
  if (s < Samples) {
    const uint8_t* rest[64];
    if (Count <= 64) {
      for (int k = 0; k < Count; ++k) rest[k] = Rows[k] + s;
      ConvolveColumn8(rest, W, Count, Out + s, Samples - s);
    } else {
      for (; s < Samples; ++s) {
        int32_t acc = TSampleOps<uint8_t>::Start();
        for (int k = 0; k < Count; ++k) acc += int32_t(Rows[k][s]) * W[k];
        Out[s] = ClipFixed(acc);
      }
    }
  }
}
#endif

TConvolveColumn8 PickConvolveColumn8() {
#ifdef IE_RESAMPLE_X86
  if (__builtin_cpu_supports("avx2")) return ConvolveColumn8Avx2;
#endif
  return ConvolveColumn8;
}

/// One output row of the vertical pass from the rows Rows(First .. First + Count - 1).
/// Acc holds Samples accumulators of the caller's.
template <typename T, typename RowAt>
void ConvolveColumn(RowAt&& rowAt, int Row, T* out, int Samples, const TAxisWeights& a,
                    std::vector<typename TSampleOps<T>::Acc>& acc) {
  using Ops = TSampleOps<T>;
  const size_t base = size_t(Row) * size_t(a.KSize);
  const int first = a.First[size_t(Row)], count = a.Count[size_t(Row)];
  // Sums run over the rows for a whole row of samples at a time, so each input row is
  // read once and in order.
  acc.assign(size_t(Samples), Ops::Start());
  for (int k = 0; k < count; ++k) {
    const T* in = rowAt(first + k);
    for (int s = 0; s < Samples; ++s) acc[size_t(s)] += Ops::Term(in[s], a, base + size_t(k));
  }
  for (int s = 0; s < Samples; ++s) out[s] = Ops::Finish(acc[size_t(s)]);
}

/// How the buffer's rows map to interleaved samples.
struct TLayout {
  TIEPixelFormat Format = ie24RGB;
  int Channels = 3;       // samples a pixel in the buffer's rows
  int Premultiplied = 3;  // the first this many are premultiplied by alpha
  bool Wide = false;      // 16-bit samples
};

TLayout LayoutOf(TIEPixelFormat f) {
  switch (f) {
    case ie8g:
      return {f, 1, 1, false};
    case ie16g:
      return {f, 1, 1, true};
    case ie32RGB:
      return {f, 4, 3, false};  // the fourth byte is carried along as data
    case ieCMYK:
      return {f, 4, 4, false};
    case ie48RGB:
      return {f, 3, 3, true};
    default:
      return {ie24RGB, 3, 3, false};
  }
}

class TProgressSteps {
 public:
  TProgressSteps(const std::function<void(int)>& Progress, int64_t Total)
      : fProgress(Progress), fTotal(std::max<int64_t>(Total, 1)) {}
  void Step() {
    ++fDone;
    const int per = int(fDone * 100 / fTotal);
    if (fProgress && per != fLast) {
      fLast = per;
      fProgress(per);
    }
  }
  void Start() {
    if (fProgress) fProgress(fLast = 0);
  }

 private:
  const std::function<void(int)>& fProgress;
  int64_t fTotal;
  int64_t fDone = 0;
  int fLast = -1;
};

/// The two passes over samples of type T (uint8_t for 8-bit buffers, double for 16-bit
/// ones). Alpha, when present, travels as one more channel behind the colour.
template <typename T>
void RunPasses(TIEBitmap& Source, TIEBitmap& Target, const TLayout& L, TIEBitmap* SrcAlpha,
               TIEBitmap* DstAlpha, const TAxisWeights& H, const TAxisWeights& V, bool NeedH,
               bool NeedV, const std::function<void(int)>& Progress) {
  const int inW = Source.Width(), inH = Source.Height();
  const int outW = Target.Width(), outH = Target.Height();
  const bool alpha = SrcAlpha != nullptr;
  const int ch = L.Channels + (alpha ? 1 : 0);
  constexpr bool kDirect = std::is_same_v<T, uint8_t>;

  // The rows the vertical pass reads: only those under its kernels.
  const int rowFirst = NeedV ? V.First[0] : 0;
  const int rowEnd = NeedV ? V.First[size_t(outH) - 1] + V.Count[size_t(outH) - 1] : inH;
  const int midRows = std::max(0, rowEnd - rowFirst);
  const int midW = NeedH ? outW : inW;
  // With nothing to convert on the way in, an unchanged width reads the source rows as
  // they are; otherwise the source rows pass through the intermediate rows.
  const bool midIsSource = !NeedH && !alpha && kDirect;
  std::vector<T> mid;
  if (!midIsSource) mid.resize(size_t(midW) * size_t(ch) * size_t(midRows));

  TProgressSteps steps(Progress, (midIsSource ? 0 : midRows) + outH);
  steps.Start();

  // A source row as interleaved samples of type T, premultiplied when alpha is present.
  auto loadRow = [&](int y, std::vector<T>& buf) -> const T* {
    const uint8_t* row = static_cast<const uint8_t*>(Source.Scanline(y));
    if constexpr (kDirect) {
      if (!alpha) return row;
      const uint8_t* a = static_cast<const uint8_t*>(SrcAlpha->Scanline(y));
      buf.resize(size_t(inW) * size_t(ch));
      for (int x = 0; x < inW; ++x) {
        T* p = &buf[size_t(x) * size_t(ch)];
        const uint8_t* s = row + size_t(x) * size_t(L.Channels);
        for (int c = 0; c < L.Channels; ++c)
          p[c] = c < L.Premultiplied ? MulDiv255(s[c], a[x]) : s[c];
        p[L.Channels] = a[x];
      }
      return buf.data();
    } else {
      const uint16_t* w = reinterpret_cast<const uint16_t*>(row);
      const uint8_t* a = alpha ? static_cast<const uint8_t*>(SrcAlpha->Scanline(y)) : nullptr;
      buf.resize(size_t(inW) * size_t(ch));
      for (int x = 0; x < inW; ++x) {
        T* p = &buf[size_t(x) * size_t(ch)];
        const double f = a ? a[x] / 255.0 : 1.0;
        for (int c = 0; c < L.Channels; ++c)
          p[c] = w[size_t(x) * size_t(L.Channels) + size_t(c)] * f;
        if (a) p[L.Channels] = a[x];
      }
      return buf.data();
    }
  };

  TConvolveRow8 row8 = nullptr;
  TConvolveColumn8 column8 = nullptr;
  if constexpr (kDirect) {
    row8 = PickConvolveRow8(ch);
    column8 = PickConvolveColumn8();
  }
  if (!midIsSource) {
    ieparallel::ForBands(
        midRows, ieparallel::LinesPerBand(int64_t(std::max(inW, midW)) * 3),
        ieparallel::UseThreads(int64_t(midRows) * std::max(inW, midW)),
        [&](int, int first, int end) {
          std::vector<T> buf;
          for (int r = first; r < end; ++r) {
            const T* in = loadRow(rowFirst + r, buf);
            T* out = &mid[size_t(r) * size_t(midW) * size_t(ch)];
            if constexpr (kDirect) {
              if (NeedH) {
                row8(in, inW, out, outW, H);
                continue;
              }
            }
            if (NeedH)
              ConvolveRow(in, out, outW, ch, H);
            else
              std::copy(in, in + size_t(inW) * size_t(ch), out);
          }
        },
        [&](int) { steps.Step(); });
  }

  auto midRow = [&](int y) -> const T* {
    if (midIsSource) return static_cast<const T*>(Source.Scanline(y));
    return &mid[size_t(y - rowFirst) * size_t(midW) * size_t(ch)];
  };

  // An interleaved output row into the target's row (and its alpha row).
  auto storeRow = [&](int j, const T* s) {
    uint8_t* row = static_cast<uint8_t*>(Target.Scanline(j));
    if constexpr (kDirect) {
      // Without alpha the samples are the row's bytes as they stand.
      if (!alpha) {
        std::memcpy(row, s, size_t(outW) * size_t(ch));
        return;
      }
    }
    uint8_t* a = alpha ? static_cast<uint8_t*>(DstAlpha->Scanline(j)) : nullptr;
    for (int x = 0; x < outW; ++x) {
      const T* p = s + size_t(x) * size_t(ch);
      if constexpr (kDirect) {
        uint8_t* d = row + size_t(x) * size_t(L.Channels);
        const unsigned av = p[L.Channels];
        a[x] = uint8_t(av);
        for (int c = 0; c < L.Channels; ++c)
          d[c] = (c >= L.Premultiplied || av == 255 || av == 0)
                     ? p[c]
                     : uint8_t(std::min(255u, 255u * p[c] / av));
      } else {
        uint16_t* d = reinterpret_cast<uint16_t*>(row) + size_t(x) * size_t(L.Channels);
        double av = 255.0;
        if (alpha) {
          av = std::clamp(std::round(p[L.Channels]), 0.0, 255.0);
          a[x] = uint8_t(av);
        }
        for (int c = 0; c < L.Channels; ++c)
          d[c] = ClipWord(alpha && av > 0 ? p[c] * 255.0 / av : p[c]);
      }
    }
  };

  ieparallel::ForBands(
      outH, ieparallel::LinesPerBand(int64_t(outW) * 3),
      ieparallel::UseThreads(int64_t(outW) * outH),
      [&](int, int first, int end) {
        std::vector<T> buf(size_t(outW) * size_t(ch));
        std::vector<typename TSampleOps<T>::Acc> acc;
        std::vector<const uint8_t*> rows;
        for (int j = first; j < end; ++j) {
          if constexpr (kDirect) {
            if (NeedV) {
              const int from = V.First[size_t(j)], count = V.Count[size_t(j)];
              rows.resize(size_t(count));
              for (int k = 0; k < count; ++k) rows[size_t(k)] = midRow(from + k);
              column8(rows.data(), &V.Fixed[size_t(j) * size_t(V.KSize)], count, buf.data(),
                      outW * ch);
              storeRow(j, buf.data());
              continue;
            }
          }
          if (NeedV) {
            ConvolveColumn<T>(midRow, j, buf.data(), outW * ch, V, acc);
            storeRow(j, buf.data());
          } else {
            storeRow(j, midRow(j));
          }
        }
      },
      [&](int) { steps.Step(); });
}

}  // namespace

const char* IEResampleKernelName(TIEResampleKernel Kernel) { return kKernels[Kernel].Name; }

void IEResampleFiltered(TIEBitmap& Source, TIEBitmap& Target, int NewWidth, int NewHeight,
                        TIEResampleKernel Kernel, const std::function<void(int)>& Progress) {
  if (NewWidth < 1 || NewHeight < 1 || Source.IsEmpty())
    throw EIEException("Resample: invalid size " + std::to_string(NewWidth) + " x " +
                       std::to_string(NewHeight));
  if (Kernel > iekLanczos3) throw EIEException("Resample: unknown filter");

  // Formats without a per-channel meaning of their bytes go through a converted copy.
  TIEBitmap* src = &Source;
  std::unique_ptr<TIEBitmap> converted;
  const TLayout L = LayoutOf(Source.PixelFormat() == ie1g ? ie8g : Source.PixelFormat());
  if (L.Format != Source.PixelFormat()) {
    converted = std::make_unique<TIEBitmap>(Source);
    converted->SetPixelFormat(L.Format);
    src = converted.get();
  }
  TIEBitmap* srcAlpha = Source.AlphaChannelOpt();
  if (srcAlpha && srcAlpha->Full()) srcAlpha = nullptr;  // known opaque: nothing to weigh
  if (srcAlpha && (srcAlpha->Width() != Source.Width() || srcAlpha->Height() != Source.Height()))
    srcAlpha = nullptr;

  const TKernelDef& def = kKernels[Kernel];
  const bool needH = NewWidth != src->Width();
  const bool needV = NewHeight != src->Height();
  const TAxisWeights h = MakeWeights(src->Width(), NewWidth, def);
  const TAxisWeights v = MakeWeights(src->Height(), NewHeight, def);

  // The result is built aside and moved into Target only once complete.
  TIEBitmap result;
  if (!result.Allocate(NewWidth, NewHeight, L.Format))
    throw EIEException("Resample: not enough memory for a " + std::to_string(NewWidth) + " x " +
                       std::to_string(NewHeight) + " image");
  TIEBitmap* dstAlpha = nullptr;
  if (srcAlpha) {
    dstAlpha = result.AlphaChannel();
    if (!dstAlpha || dstAlpha->Width() != NewWidth || dstAlpha->Height() != NewHeight)
      throw EIEException("Resample: not enough memory for the alpha channel");
  }
  if (L.Wide)
    RunPasses<double>(*src, result, L, srcAlpha, dstAlpha, h, v, needH, needV, Progress);
  else
    RunPasses<uint8_t>(*src, result, L, srcAlpha, dstAlpha, h, v, needH, needV, Progress);
  if (dstAlpha) dstAlpha->SetFull(false);
  // A copy, not a move of the storage: the target keeps its own events and settings.
  Target.AssignEx(&result, false);
  if (!dstAlpha && Target.AlphaChannelOpt()) Target.RemoveAlphaChannel();
}
