#pragma once

// Exact shortcuts of the automatic enhancement (private to imaging/proc/): each gives the
// long double rule's result with cheaper arithmetic and hands the rare cases it cannot
// decide to the rule itself.

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "imaging/buffer/IEDefs.h"
#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/ProcSimd.h"

namespace ieproc::enhance {

/// Y of a pixel, the JPEG luma Trunc(0.299 R + 0.587 G + 0.114 B) clamped to a byte, in
/// long double.
inline uint8_t LumaPlain(const TRGB& px) {
  return ieproc::TruncClampByte(0.299L * px.r + 0.587L * px.g + 0.114L * px.b);
}

/// The same Y from N = 299 R + 587 G + 114 B. The long double value is N / 1000 within a few
/// units of 2^-53 relative to 255 (the constants, the three products and the two sums each
/// rounded once), far less than the 1 / 1000 between N / 1000 and a whole number when N is
/// no multiple of 1000: then Y is N div 1000. Multiples (greys among them) are evaluated.
inline uint8_t Luma(const TRGB& px) {
  const unsigned N = 299u * px.r + 587u * px.g + 114u * px.b;
  const unsigned q = N / 1000;
  return N != q * 1000 ? uint8_t(q) : LumaPlain(px);
}

/// TruncClampByte(a * f) for a whole a in 1..255. The long double product is exact (a has 8
/// bits, f 53), so this is the exact product's integer part, clamped. The Double product p is
/// the nearest Double to it, and every whole number below 2^53 is a Double: so no whole
/// number lies strictly between the two, and the integer parts differ only when p is itself
/// whole and the exact product lies just below it, which the exact product then decides.
inline uint8_t TruncClampProduct(int a, double f) {
  const double p = a * f;
  if (!(p > 0)) return 0;  // also NaN; the exact product has p's sign
  if (p > 255) return 255;
  int t = int(p);
  if (double(t) == p && (long double)a * f < p) --t;
  return uint8_t(t);
}

/// RoundClampByte with the clamps taken after the rounding, which cannot cross them:
/// v + 2^63 - 2^63 rounds v to a whole number (halves to even) keeping v's sign, also
/// beyond 2^62, and so does its Double; NaN stays NaN and ends as 0. The saturation step's
/// values lie on both sides of the clamps all over a picture, which makes branches costly.
inline uint8_t RoundClampByteLate(long double v) {
  if constexpr (ieproc::kX87LongDouble) {
    const double t = double((v + 0x1p63L) - 0x1p63L);
    return uint8_t(int(t > 0 ? (t < 255 ? t : 255.0) : 0.0));
  } else {
    return ieproc::RoundClampByte(v);
  }
}

/// The saturation step on a pixel: lum = the Double of 0.3 R + 0.59 G + 0.11 B, then
/// lum + s * (c - lum) for each channel in long double, rounded halves to even and clamped.
/// The same in Doubles lies within 2^-48 * Mag of the long double value (Mag = 255 + 357 |s|
/// bounds every term; a few roundings of 2^-53 and 2^-64 each, and lum's own of 2^-53 * 255).
/// So where the Double value is more than tau = 2^-40 * Mag from a half, both round to the
/// same whole number; nearer, the long double evaluation decides. Halves are common (the
/// exact values lie on a grid of 0.002 for s = 0.8), so those pixels take the long way.
class TSaturation {
 public:
  explicit TSaturation(double s) : fS(s), fTau(0x1p-40 * (255 + 357 * std::fabs(s))) {}

  void Apply(TRGB& px) const {
    const int R = px.r, G = px.g, B = px.b;
    const double lum = 0.3 * R + 0.59 * G + 0.11 * B;
    int r, g, b;
    if (Decided(lum + fS * (0.7 * R - 0.59 * G - 0.11 * B), r) &&
        Decided(lum + fS * (-0.3 * R + 0.41 * G - 0.11 * B), g) &&
        Decided(lum + fS * (-0.3 * R - 0.59 * G + 0.89 * B), b)) {
      px.r = uint8_t(r);
      px.g = uint8_t(g);
      px.b = uint8_t(b);
    } else {
      Exact(px);
    }
  }

  /// Apply on the n pixels at px, by road (512 for AVX-512, else one pixel at a time).
  void Row(int Road, TRGB* px, int n) const {
#if defined(__x86_64__) || defined(__i386__)
    if (Road == 512) return RowAvx512(px, n);
    if (Road == 256) return RowAvx2(px, n);
#endif
    for (int x = 0; x < n; ++x) Apply(px[x]);
  }

  /// The long double evaluation.
  void Exact(TRGB& px) const {
    using LD = long double;
    const LD R = px.r, G = px.g, B = px.b;
    const double lum = double(0.3L * R + 0.59L * G + 0.11L * B);
    const LD nr = lum + fS * (0.7L * R - 0.59L * G - 0.11L * B);
    const LD ng = lum + fS * (-0.3L * R + 0.41L * G - 0.11L * B);
    const LD nb = lum + fS * (-0.3L * R - 0.59L * G + 0.89L * B);
    px.r = RoundClampByteLate(nr);
    px.g = RoundClampByteLate(ng);
    px.b = RoundClampByteLate(nb);
  }

 private:
  /// v rounded (halves to even) and clamped into out; false when v is within tau of a half.
  bool Decided(double v, int& out) const {
    // Beyond -1 and 256 the clamp decides; within, v + 1.5 * 2^52 - 1.5 * 2^52 rounds.
    const double c = v > -1 ? (v < 256 ? v : 256.0) : -1.0;
    const double r = (c + 0x1.8p52) - 0x1.8p52;
    out = int(r > 0 ? (r < 255 ? r : 255.0) : 0.0);
    return std::fabs(std::fabs(c - r) - 0.5) > fTau;
  }

#if defined(__x86_64__) || defined(__i386__)
// GCC 12 takes the undefined upper lanes inside its own intrinsics for uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC warning clang does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define IE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))
  /// lum + s * (cr R + cg G + cb B), as Apply adds it up.
  IE_AVX512 static __m512d Channel(__m512d lum, __m512d s, __m512d R, __m512d G, __m512d B,
                                   double cr, double cg, double cb) {
    const __m512d t = _mm512_add_pd(
        _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(cr), R), _mm512_mul_pd(_mm512_set1_pd(cg), G)),
        _mm512_mul_pd(_mm512_set1_pd(cb), B));
    return _mm512_add_pd(lum, _mm512_mul_pd(s, t));
  }

  /// v rounded and clamped as Decided does it; clears the lanes it leaves undecided.
  IE_AVX512 static __m256i Decide(__m512d v, __m512d tau, __mmask8& decided) {
    const __m512d c = _mm512_min_pd(_mm512_max_pd(v, _mm512_set1_pd(-1)), _mm512_set1_pd(256));
    const __m512d shift = _mm512_set1_pd(0x1.8p52);
    const __m512d r = _mm512_sub_pd(_mm512_add_pd(c, shift), shift);
    const __m512d d =
        _mm512_abs_pd(_mm512_sub_pd(_mm512_abs_pd(_mm512_sub_pd(c, r)), _mm512_set1_pd(0.5)));
    decided &= _mm512_cmp_pd_mask(d, tau, _CMP_GT_OQ);
    return _mm512_cvttpd_epi32(
        _mm512_min_pd(_mm512_max_pd(r, _mm512_setzero_pd()), _mm512_set1_pd(255)));
  }

  /// Eight bytes of v from byte 8 h on, as Doubles.
  IE_AVX512 static __m512d Lanes(__m128i v, int h) {
    return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(h ? _mm_srli_si128(v, 8) : v));
  }

  IE_AVX512 static __m128i Bytes(__m256i lo, __m256i hi) {
    return _mm512_cvtepi32_epi8(_mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1));
  }

  /// Apply's Double operations, the same ones in the same order, on 8 pixels a vector: the
  /// pixels it leaves undecided are put back and take the long way.
  IE_AVX512 void RowAvx512(TRGB* px, int n) const {
    const __m512d s = _mm512_set1_pd(fS), tau = _mm512_set1_pd(fTau);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
      TRGB* p = px + x;
      __m128i b8, g8, r8;
      ieproc::simd::SplitPixels(p, b8, g8, r8);
      __m256i out[3][2];
      unsigned open = 0;
      for (int h = 0; h < 2; ++h) {
        const __m512d R = Lanes(r8, h), G = Lanes(g8, h), B = Lanes(b8, h);
        const __m512d lum = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(0.3), R),
                                                        _mm512_mul_pd(_mm512_set1_pd(0.59), G)),
                                          _mm512_mul_pd(_mm512_set1_pd(0.11), B));
        __mmask8 decided = 0xFF;
        out[0][h] = Decide(Channel(lum, s, R, G, B, 0.7, -0.59, -0.11), tau, decided);
        out[1][h] = Decide(Channel(lum, s, R, G, B, -0.3, 0.41, -0.11), tau, decided);
        out[2][h] = Decide(Channel(lum, s, R, G, B, -0.3, -0.59, 0.89), tau, decided);
        open |= unsigned(uint8_t(~decided)) << (8 * h);
      }
      TRGB before[16];
      if (open) std::copy(p, p + 16, before);
      ieproc::simd::JoinPixels(p, Bytes(out[2][0], out[2][1]), Bytes(out[1][0], out[1][1]),
                               Bytes(out[0][0], out[0][1]));
      for (; open; open &= open - 1) {
        const int j = std::countr_zero(open);
        p[j] = before[j];
        Exact(p[j]);
      }
    }
    for (; x < n; ++x) Apply(px[x]);
  }

#define IE_AVX2 __attribute__((target("avx2,fma")))
  IE_AVX2 static __m256d Channel4(__m256d lum, __m256d s, __m256d R, __m256d G, __m256d B,
                                  double cr, double cg, double cb) {
    const __m256d t = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(cr), R), _mm256_mul_pd(_mm256_set1_pd(cg), G)),
        _mm256_mul_pd(_mm256_set1_pd(cb), B));
    return _mm256_add_pd(lum, _mm256_mul_pd(s, t));
  }

  IE_AVX2 static __m128i Decide4(__m256d v, __m256d tau, unsigned& decided) {
    const __m256d noSign = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m256d c = _mm256_min_pd(_mm256_max_pd(v, _mm256_set1_pd(-1)), _mm256_set1_pd(256));
    const __m256d shift = _mm256_set1_pd(0x1.8p52);
    const __m256d r = _mm256_sub_pd(_mm256_add_pd(c, shift), shift);
    const __m256d d = _mm256_and_pd(
        _mm256_sub_pd(_mm256_and_pd(_mm256_sub_pd(c, r), noSign), _mm256_set1_pd(0.5)), noSign);
    decided &= unsigned(_mm256_movemask_pd(_mm256_cmp_pd(d, tau, _CMP_GT_OQ)));
    return _mm256_cvttpd_epi32(
        _mm256_min_pd(_mm256_max_pd(r, _mm256_setzero_pd()), _mm256_set1_pd(255)));
  }

  /// Four bytes of v from byte 4 h on, as Doubles.
  IE_AVX2 static __m256d Lanes4(__m128i v, int h) {
    const __m128i w = h == 0   ? v
                      : h == 1 ? _mm_srli_si128(v, 4)
                      : h == 2 ? _mm_srli_si128(v, 8)
                               : _mm_srli_si128(v, 12);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(w));
  }

  IE_AVX2 static __m128i Bytes4(const __m128i (&v)[4]) {
    return _mm_packus_epi16(_mm_packus_epi32(v[0], v[1]), _mm_packus_epi32(v[2], v[3]));
  }

  /// The AVX-512 road's work on 4 pixels a vector.
  IE_AVX2 void RowAvx2(TRGB* px, int n) const {
    const __m256d s = _mm256_set1_pd(fS), tau = _mm256_set1_pd(fTau);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
      TRGB* p = px + x;
      __m128i b8, g8, r8;
      ieproc::simd::SplitPixels(p, b8, g8, r8);
      __m128i out[3][4];
      unsigned open = 0;
      for (int h = 0; h < 4; ++h) {
        const __m256d R = Lanes4(r8, h), G = Lanes4(g8, h), B = Lanes4(b8, h);
        const __m256d lum = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0.3), R),
                                                        _mm256_mul_pd(_mm256_set1_pd(0.59), G)),
                                          _mm256_mul_pd(_mm256_set1_pd(0.11), B));
        unsigned decided = 0xF;
        out[0][h] = Decide4(Channel4(lum, s, R, G, B, 0.7, -0.59, -0.11), tau, decided);
        out[1][h] = Decide4(Channel4(lum, s, R, G, B, -0.3, 0.41, -0.11), tau, decided);
        out[2][h] = Decide4(Channel4(lum, s, R, G, B, -0.3, -0.59, 0.89), tau, decided);
        open |= (~decided & 0xFu) << (4 * h);
      }

      TRGB before[16];
      if (open) std::copy(p, p + 16, before);
      ieproc::simd::JoinPixels(p, Bytes4(out[2]), Bytes4(out[1]), Bytes4(out[0]));
      for (; open; open &= open - 1) {
        const int j = std::countr_zero(open);
        p[j] = before[j];
        Exact(p[j]);
      }
    }
    for (; x < n; ++x) Apply(px[x]);
  }
#undef IE_AVX2
#undef IE_AVX512
#pragma GCC diagnostic pop
#endif

  double fS, fTau;
};

/// double(s + (long double)g): the sum rounded to the 64-bit significand, then to Double.
/// That is the Double sum hi unless the first rounding lands on a point halfway between two
/// Doubles, which needs the exact error err of hi (TwoSum) within 2^-12 ulp of half an ulp
/// of hi (or of a quarter, halfway below a power of two). Nearer than 2^-11 ulp the long
/// double sum decides. The running sum's chain is then one Double addition long.
inline double AddAsLongDouble(double s, float g) {
  // TwoSum needs Double operations rounded to Double.
  if constexpr (FLT_EVAL_METHOD != 0) return double(s + (long double)g);
  const double b = g;
  const double hi = s + b;
  const double bb = hi - s;
  const double err = (s - (hi - bb)) + (b - bb);
  if (err != 0) {
    const double ulp =
        std::bit_cast<double>(std::bit_cast<uint64_t>(hi) & 0x7FF0000000000000ull) * 0x1p-52;
    const double d = std::fabs(err);
    if (std::fabs(d - 0.5 * ulp) <= ulp * 0x1p-11 || std::fabs(d - 0.25 * ulp) <= ulp * 0x1p-11)
      return double(s + (long double)g);
  }
  return hi;
}

/// The adaptation value in * (G + 1) / (in + G) where in + G > 0, else 0, evaluated in long
/// double and rounded once to a Single.
inline float AdaptationPlain(long double l, long double s) {
  return l + s > 0 ? float(l * (s + 1) / (l + s)) : 0.0f;
}

/// AdaptationPlain for Single inputs in Doubles. Both inputs are exact, so each of the four
/// operations rounds once: the Double quotient q lies within 5 * 2^-53 |q| of the exact value
/// and the long double one within 5 * 2^-64 |q|. Rounding to a Single is monotonic, so where
/// q - e and q + e (e = 2^-48 |q|) round to the same Single, so does the long double value;
/// a Single boundary that near (about one value in 2^23) goes the long way. The sum of two
/// Singles is 0 in Doubles only when it is 0, so the test of its sign is the same.
inline float Adaptation(float l, float s) {
  const double dl = l, ds = s;
  const double d = dl + ds;
  if (!(d > 0)) return 0.0f;
  const double q = dl * (ds + 1) / d;
  const double e = std::fabs(q) * 0x1p-48;
  const float lo = float(q - e), hi = float(q + e);
  return lo == hi ? lo : AdaptationPlain(l, s);
}

/// double(r2 * 255 / m) of the long double rule for a Single r2 and m in 1..255, as one Double
/// division. r2 * 255 is exact in either. For a quotient x in [2^E, 2^(E + 1)) the Double
/// midpoints are odd multiples of 2^(E - 53), and r2 * 255 is a multiple of 2^(E - 53) too, so
/// x lies on a midpoint or at least 2^(E - 53) / m >= 2^(E - 61) from every one: more than
/// the 2^(E - 64) of the long double rounding. Rounding first to 64 bits therefore never
/// moves x across a midpoint or onto one, and both give the nearest Double.
inline double ColourFactor(float r2, int m) { return double(r2) * 255.0 / m; }

/// The colour step: a pixel c with its R1 and G2 values becomes O[TruncClamp(A[c] * f)] for
/// each channel, f = ColourFactor(Adaptation(R1, G2), m[Y of c]).
class TColourStep {
 public:
  TColourStep(const int (&m)[256], const uint8_t (&A)[256], const uint8_t (&O)[256]) {
    for (int i = 0; i < 256; ++i) {
      fM[i] = m[i];
      fA[i] = A[i];
      fO[i] = O[i];
    }
  }

  /// The step on one pixel, by the shortcuts above.
  void Pixel(TRGB& px, float r1, float g2) const {
    const TRGB c = px;
    const double f = ColourFactor(Adaptation(r1, g2), fM[Luma(c)]);
    px.r = fO[TruncClampProduct(fA[c.r], f)];
    px.g = fO[TruncClampProduct(fA[c.g], f)];
    px.b = fO[TruncClampProduct(fA[c.b], f)];
  }

  /// The step on px[0..n-1] by road (512 for AVX-512, else one pixel at a time).
  void Row(int Road, TRGB* px, const float* r1, const float* g2, int n) const {
#if defined(__x86_64__) || defined(__i386__)
    if (Road == 512) return RowAvx512(px, r1, g2, n);
    if (Road == 256) return RowAvx2(px, r1, g2, n);
#endif
    for (int x = 0; x < n; ++x) Pixel(px[x], r1[x], g2[x]);
  }

 private:
#if defined(__x86_64__) || defined(__i386__)
// GCC 12 takes the undefined upper lanes inside its own intrinsics for uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC warning clang does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  /// Pixel's Double operations on 8 pixels a vector (the luma and the table reads stay
  /// scalar): the adaptation's margin test and the products' whole-number test become lane
  /// masks, and a pixel with a lane set takes Pixel instead.
  __attribute__((target("avx512f,avx512vl,avx2"))) void RowAvx512(TRGB* px, const float* r1,
                                                                  const float* g2, int n) const {
    const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1),
                  margin = _mm512_set1_pd(0x1p-48), top = _mm512_set1_pd(256),
                  scale = _mm512_set1_pd(255);
    const __m256i last = _mm256_set1_epi32(255);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
      alignas(32) int32_t m[8], a[3][8], level[3][8];
      for (int j = 0; j < 8; ++j) {
        const TRGB c = px[x + j];
        m[j] = fM[Luma(c)];
        a[0][j] = fA[c.r];
        a[1][j] = fA[c.g];
        a[2][j] = fA[c.b];
      }
      const __m512d l = _mm512_cvtps_pd(_mm256_loadu_ps(r1 + x));
      const __m512d s = _mm512_cvtps_pd(_mm256_loadu_ps(g2 + x));
      const __m512d d = _mm512_add_pd(l, s);
      const __mmask8 positive = _mm512_cmp_pd_mask(d, zero, _CMP_GT_OQ);
      const __m512d q = _mm512_div_pd(_mm512_mul_pd(l, _mm512_add_pd(s, one)), d);
      const __m512d e = _mm512_mul_pd(_mm512_abs_pd(q), margin);
      const __m256 lo = _mm512_cvtpd_ps(_mm512_sub_pd(q, e));
      const __m256 hi = _mm512_cvtpd_ps(_mm512_add_pd(q, e));
      unsigned open = unsigned(_mm256_cmp_ps_mask(lo, hi, _CMP_NEQ_UQ)) & unsigned(positive);
      const __m512d r2 = _mm512_maskz_mov_pd(positive, _mm512_cvtps_pd(lo));
      const __m512d f =
          _mm512_div_pd(_mm512_mul_pd(r2, scale),
                        _mm512_cvtepi32_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(m))));
      for (int k = 0; k < 3; ++k) {
        const __m512d p = _mm512_mul_pd(
            _mm512_cvtepi32_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(a[k]))), f);
        const __m256i t = _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(p, zero), top));
        open |= unsigned(_mm512_cmp_pd_mask(_mm512_cvtepi32_pd(t), p, _CMP_EQ_OQ) &
                         _mm512_cmp_pd_mask(p, zero, _CMP_GT_OQ));
        _mm256_store_si256(reinterpret_cast<__m256i*>(level[k]), _mm256_min_epi32(t, last));
      }
      for (int j = 0; j < 8; ++j) {
        TRGB& p = px[x + j];
        if (open >> j & 1) {
          Pixel(p, r1[x + j], g2[x + j]);
        } else {
          p.r = fO[level[0][j]];
          p.g = fO[level[1][j]];
          p.b = fO[level[2][j]];
        }
      }
    }
    for (; x < n; ++x) Pixel(px[x], r1[x], g2[x]);
  }

  /// The same on 4 pixels a vector.
  __attribute__((target("avx2,fma"))) void RowAvx2(TRGB* px, const float* r1, const float* g2,
                                                   int n) const {
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1),
                  margin = _mm256_set1_pd(0x1p-48), top = _mm256_set1_pd(256),
                  scale = _mm256_set1_pd(255);
    const __m256d noSign = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m128i last = _mm_set1_epi32(255);
    int x = 0;
    for (; x + 4 <= n; x += 4) {
      alignas(16) int32_t m[4], a[3][4], level[3][4];
      for (int j = 0; j < 4; ++j) {
        const TRGB c = px[x + j];
        m[j] = fM[Luma(c)];
        a[0][j] = fA[c.r];
        a[1][j] = fA[c.g];
        a[2][j] = fA[c.b];
      }
      const __m256d l = _mm256_cvtps_pd(_mm_loadu_ps(r1 + x));
      const __m256d s = _mm256_cvtps_pd(_mm_loadu_ps(g2 + x));
      const __m256d d = _mm256_add_pd(l, s);
      const __m256d positive = _mm256_cmp_pd(d, zero, _CMP_GT_OQ);
      const __m256d q = _mm256_div_pd(_mm256_mul_pd(l, _mm256_add_pd(s, one)), d);
      const __m256d e = _mm256_mul_pd(_mm256_and_pd(q, noSign), margin);
      const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(q, e));
      const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(q, e));
      unsigned open = unsigned(_mm_movemask_ps(_mm_cmp_ps(lo, hi, _CMP_NEQ_UQ))) &
                      unsigned(_mm256_movemask_pd(positive));
      const __m256d r2 = _mm256_and_pd(_mm256_cvtps_pd(lo), positive);
      const __m256d f =
          _mm256_div_pd(_mm256_mul_pd(r2, scale),
                        _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(m))));
      for (int k = 0; k < 3; ++k) {
        const __m256d p = _mm256_mul_pd(
            _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(a[k]))), f);
        const __m128i t = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(p, zero), top));
        open |= unsigned(
            _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(t), p, _CMP_EQ_OQ),
                                             _mm256_cmp_pd(p, zero, _CMP_GT_OQ))));
        _mm_store_si128(reinterpret_cast<__m128i*>(level[k]), _mm_min_epi32(t, last));
      }
      for (int j = 0; j < 4; ++j) {
        TRGB& p = px[x + j];
        if (open >> j & 1) {
          Pixel(p, r1[x + j], g2[x + j]);
        } else {
          p.r = fO[level[0][j]];
          p.g = fO[level[1][j]];
          p.b = fO[level[2][j]];
        }
      }
    }
    for (; x < n; ++x) Pixel(px[x], r1[x], g2[x]);
  }
#pragma GCC diagnostic pop
#endif

  int fM[256];
  uint8_t fA[256], fO[256];
};

/// One row step of the vertical sweep over n columns: y = b * in + c0 p1 + c1 p2 + c2 p3
/// (the three previous values by age) in long double, rounded to a Single, stored in p3;
/// row receives y, or with Offset the Single of y + k. The causal step has b = 1.
struct TColumnStep {
  long double b;
  long double c[3];
  bool Offset = false;
  double k = 0;

  /// The rule, for column x.
  float Value(float in, float p1, float p2, float p3) const {
    return float(b * in + c[0] * p1 + c[1] * p2 + c[2] * p3);
  }
  float Output(float y) const { return Offset ? float(y + (long double)k) : y; }
};

namespace columns {

/// The rule for columns [x, n).
inline void Rule(const TColumnStep& s, float* row, const float* p1, const float* p2, float* p3,
                 int x, int n) {
  for (; x < n; ++x) {
    const float y = s.Value(row[x], p1[x], p2[x], p3[x]);
    row[x] = s.Output(y);
    p3[x] = y;
  }
}

/// The Double form of a step. With exact inputs, the Double value w (b rounded to a Double
/// once, four products and three sums, fused or not) lies within 7 * 2^-53 Mag of the exact
/// value, Mag = |b in| + |c0 p1| + |c1 p2| + |c2 p3|, and the long double one within
/// 6 * 2^-64 Mag. Rounding to a Single is monotonic: where w - e and w + e (e = 2^-48 Mag)
/// round to the same Single, the long double value does too. The offset's sum y + k is one
/// rounding in either (within 2^-53 |y + k|), with the margin 2^-50 |y + k|. A NaN or an
/// infinity fails the test and goes the long way.
struct TDoubleStep {
  explicit TDoubleStep(const TColumnStep& s)
      : b(double(s.b)),
        c{double(s.c[0]), double(s.c[1]), double(s.c[2])},
        ab(std::fabs(b)),
        ac{std::fabs(c[0]), std::fabs(c[1]), std::fabs(c[2])},
        k(s.k) {}
  double b, c[3], ab, ac[3], k;
};

/// The plain road: the Double form one column at a time.
inline void Plain(const TColumnStep& s, float* row, const float* p1, const float* p2, float* p3,
                  int n) {
  const TDoubleStep d(s);
  for (int x = 0; x < n; ++x) {
    const double in = row[x], v1 = p1[x], v2 = p2[x], v3 = p3[x];
    const double w = d.b * in + d.c[0] * v1 + d.c[1] * v2 + d.c[2] * v3;
    const double e = (d.ab * std::fabs(in) + d.ac[0] * std::fabs(v1) + d.ac[1] * std::fabs(v2) +
                      d.ac[2] * std::fabs(v3)) *
                     0x1p-48;
    float y = float(w - e);
    if (!(y == float(w + e))) y = s.Value(row[x], p1[x], p2[x], p3[x]);
    float out = y;
    if (s.Offset) {
      const double t = double(y) + d.k;
      const double f = std::fabs(t) * 0x1p-50;
      out = float(t - f);
      if (!(out == float(t + f))) out = s.Output(y);
    }
    row[x] = out;
    p3[x] = y;
  }
}

#if defined(__x86_64__) || defined(__i386__)
/// Lanes the vectors could not decide: each goes by the rule, from the unchanged inputs.
inline void Settle(const TColumnStep& s, const float* row, const float* p1, const float* p2,
                   const float* p3, unsigned yOpen, unsigned outOpen, float* y, float* out,
                   int lanes) {
  for (int j = 0; j < lanes; ++j) {
    if (yOpen >> j & 1) {
      y[j] = s.Value(row[j], p1[j], p2[j], p3[j]);
      out[j] = s.Output(y[j]);
    } else if (outOpen >> j & 1) {
      out[j] = s.Output(y[j]);
    }
  }
}

// GCC 12 takes the undefined upper lanes inside its own conversion intrinsics for
// uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC warning clang does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) inline void Avx512(const TColumnStep& s, float* row,
                                                      const float* p1, const float* p2, float* p3,
                                                      int n) {
  const TDoubleStep d(s);
  const __m512d b = _mm512_set1_pd(d.b), c0 = _mm512_set1_pd(d.c[0]), c1 = _mm512_set1_pd(d.c[1]),
                c2 = _mm512_set1_pd(d.c[2]);
  const __m512d ab = _mm512_set1_pd(d.ab), a0 = _mm512_set1_pd(d.ac[0]),
                a1 = _mm512_set1_pd(d.ac[1]), a2 = _mm512_set1_pd(d.ac[2]);
  const __m512d margin = _mm512_set1_pd(0x1p-48), offMargin = _mm512_set1_pd(0x1p-50),
                k = _mm512_set1_pd(d.k);
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m512d in = _mm512_cvtps_pd(_mm256_loadu_ps(row + x));
    const __m512d v1 = _mm512_cvtps_pd(_mm256_loadu_ps(p1 + x));
    const __m512d v2 = _mm512_cvtps_pd(_mm256_loadu_ps(p2 + x));
    const __m512d v3 = _mm512_cvtps_pd(_mm256_loadu_ps(p3 + x));
    __m512d w = _mm512_mul_pd(b, in);
    w = _mm512_fmadd_pd(c0, v1, w);
    w = _mm512_fmadd_pd(c1, v2, w);
    w = _mm512_fmadd_pd(c2, v3, w);
    __m512d mag = _mm512_mul_pd(ab, _mm512_abs_pd(in));
    mag = _mm512_fmadd_pd(a0, _mm512_abs_pd(v1), mag);
    mag = _mm512_fmadd_pd(a1, _mm512_abs_pd(v2), mag);
    mag = _mm512_fmadd_pd(a2, _mm512_abs_pd(v3), mag);
    const __m512d e = _mm512_mul_pd(mag, margin);
    const __m256 y = _mm512_cvtpd_ps(_mm512_sub_pd(w, e));
    const __m256 yHi = _mm512_cvtpd_ps(_mm512_add_pd(w, e));
    const unsigned yOpen = unsigned(_mm256_movemask_ps(_mm256_cmp_ps(y, yHi, _CMP_NEQ_UQ)));
    __m256 out = y;
    unsigned outOpen = 0;
    if (s.Offset) {
      const __m512d t = _mm512_add_pd(_mm512_cvtps_pd(y), k);
      const __m512d f = _mm512_mul_pd(_mm512_abs_pd(t), offMargin);
      out = _mm512_cvtpd_ps(_mm512_sub_pd(t, f));
      const __m256 outHi = _mm512_cvtpd_ps(_mm512_add_pd(t, f));
      outOpen = unsigned(_mm256_movemask_ps(_mm256_cmp_ps(out, outHi, _CMP_NEQ_UQ)));
    }
    if (yOpen | outOpen) {
      alignas(32) float ys[8], outs[8];
      _mm256_store_ps(ys, y);
      _mm256_store_ps(outs, out);
      Settle(s, row + x, p1 + x, p2 + x, p3 + x, yOpen, outOpen, ys, outs, 8);
      std::copy(ys, ys + 8, p3 + x);
      std::copy(outs, outs + 8, row + x);
    } else {
      _mm256_storeu_ps(p3 + x, y);
      _mm256_storeu_ps(row + x, out);
    }
  }
  Plain(s, row + x, p1 + x, p2 + x, p3 + x, n - x);
}

#pragma GCC diagnostic pop

__attribute__((target("avx2,fma"))) inline void Avx2(const TColumnStep& s, float* row,
                                                     const float* p1, const float* p2, float* p3,
                                                     int n) {
  const TDoubleStep d(s);
  const __m256d b = _mm256_set1_pd(d.b), c0 = _mm256_set1_pd(d.c[0]), c1 = _mm256_set1_pd(d.c[1]),
                c2 = _mm256_set1_pd(d.c[2]);
  const __m256d ab = _mm256_set1_pd(d.ab), a0 = _mm256_set1_pd(d.ac[0]),
                a1 = _mm256_set1_pd(d.ac[1]), a2 = _mm256_set1_pd(d.ac[2]);
  const __m256d margin = _mm256_set1_pd(0x1p-48), offMargin = _mm256_set1_pd(0x1p-50),
                k = _mm256_set1_pd(d.k);
  const __m256d noSign = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m256d in = _mm256_cvtps_pd(_mm_loadu_ps(row + x));
    const __m256d v1 = _mm256_cvtps_pd(_mm_loadu_ps(p1 + x));
    const __m256d v2 = _mm256_cvtps_pd(_mm_loadu_ps(p2 + x));
    const __m256d v3 = _mm256_cvtps_pd(_mm_loadu_ps(p3 + x));
    __m256d w = _mm256_mul_pd(b, in);
    w = _mm256_fmadd_pd(c0, v1, w);
    w = _mm256_fmadd_pd(c1, v2, w);
    w = _mm256_fmadd_pd(c2, v3, w);
    __m256d mag = _mm256_mul_pd(ab, _mm256_and_pd(in, noSign));
    mag = _mm256_fmadd_pd(a0, _mm256_and_pd(v1, noSign), mag);
    mag = _mm256_fmadd_pd(a1, _mm256_and_pd(v2, noSign), mag);
    mag = _mm256_fmadd_pd(a2, _mm256_and_pd(v3, noSign), mag);
    const __m256d e = _mm256_mul_pd(mag, margin);
    const __m128 y = _mm256_cvtpd_ps(_mm256_sub_pd(w, e));
    const __m128 yHi = _mm256_cvtpd_ps(_mm256_add_pd(w, e));
    const unsigned yOpen = unsigned(_mm_movemask_ps(_mm_cmp_ps(y, yHi, _CMP_NEQ_UQ)));
    __m128 out = y;
    unsigned outOpen = 0;
    if (s.Offset) {
      const __m256d t = _mm256_add_pd(_mm256_cvtps_pd(y), k);
      const __m256d f = _mm256_mul_pd(_mm256_and_pd(t, noSign), offMargin);
      out = _mm256_cvtpd_ps(_mm256_sub_pd(t, f));
      const __m128 outHi = _mm256_cvtpd_ps(_mm256_add_pd(t, f));
      outOpen = unsigned(_mm_movemask_ps(_mm_cmp_ps(out, outHi, _CMP_NEQ_UQ)));
    }
    if (yOpen | outOpen) {
      alignas(16) float ys[4], outs[4];
      _mm_store_ps(ys, y);
      _mm_store_ps(outs, out);
      Settle(s, row + x, p1 + x, p2 + x, p3 + x, yOpen, outOpen, ys, outs, 4);
      std::copy(ys, ys + 4, p3 + x);
      std::copy(outs, outs + 4, row + x);
    } else {
      _mm_storeu_ps(p3 + x, y);
      _mm_storeu_ps(row + x, out);
    }
  }
  Plain(s, row + x, p1 + x, p2 + x, p3 + x, n - x);
}
#endif

/// The widest road this processor and ieproc::VectorBits allow: 512, 256 or 0.
inline int Road() {
#if defined(__x86_64__) || defined(__i386__)
  if (ieproc::VectorBits() >= 512 && __builtin_cpu_supports("avx512f")) return 512;
  if (ieproc::VectorBits() >= 256 && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("fma"))
    return 256;
#endif
  return 0;
}

}  // namespace columns

/// The step on columns 0..n-1 by the given road (columns::Road()); every road gives the
/// rule's Singles. p1, p2 and p3 must not overlap row.
inline void ColumnRow(int Road, const TColumnStep& s, float* row, const float* p1, const float* p2,
                      float* p3, int n) {
#if defined(__x86_64__) || defined(__i386__)
  if (Road == 512) return columns::Avx512(s, row, p1, p2, p3, n);
  if (Road == 256) return columns::Avx2(s, row, p1, p2, p3, n);
#endif
  if constexpr (FLT_EVAL_METHOD != 0) return columns::Rule(s, row, p1, p2, p3, 0, n);
  columns::Plain(s, row, p1, p2, p3, n);
}

/// Pictures of this many padded pixels and more smooth their second stage in segments of
/// rows, without a second plane (read by every call; tests lower it to take that road on
/// small pictures). Below, the second plane costs little and its road is the faster one.
inline int64_t& SegmentedPixels() {
  static int64_t pixels = int64_t(1) << 22;
  return pixels;
}

/// The smallest Bits (at most 40) such that each of the Count values is a whole number of
/// units of 2^-Bits from 0 to 1; -1 when there is none.
inline int UnitBits(const float* Values, int Count) {
  for (int bits = 0; bits <= 40; ++bits) {
    bool whole = true;
    for (int i = 0; i < Count && whole; ++i) {
      const double v = std::ldexp(double(Values[i]), bits);
      whole = Values[i] >= 0 && Values[i] <= 1 && v == std::floor(v);
    }
    if (whole) return bits;
  }
  return -1;
}

/// The Double chain s = Start; s += double(v) for the Rows x Width values Row(r)[x] in
/// pixel order, computed in bands of PerBand rows on a team and giving the same Double.
/// Every value and Start must be a whole number of units of 2^-Bits and at least 0 (the sum
/// stays below 2^62 units), or the serial chain runs instead.
///
/// As whole numbers of units: within the binade of the running sum S an addition rounds to
/// a multiple of S's ulp u (a power of two; 1 while every sum is exact), halves going to the
/// even multiple. So it adds the value's whole u's, one more for a remainder above u / 2,
/// and for a remainder of exactly u / 2 one more when that makes the multiple of u even:
/// the increment of a band depends on its start only through u and the parity of S / u. A
/// band's increment is worked out for both parities at the u its start will have (from the
/// exact prefix sums, which differ from the rounded ones by far less than a binade); the
/// bands are then added in order, and a band whose start has another u or whose end would
/// leave the binade (a few in a whole picture) is added value by value.
template <typename RowFn>
double OrderedSum(double Start, int Rows, int Width, int Bits, int PerBand, bool Parallel,
                  const RowFn& Row) {
  auto serial = [&](double s, int first, int end) {
    for (int r = first; r < end; ++r) {
      const float* v = Row(r);
      for (int x = 0; x < Width; ++x) s += double(v[x]);
    }
    return s;
  };
  const int bands = ieparallel::BandCount(Rows, PerBand);
  const double startUnits = std::ldexp(Start, Bits);
  if (Bits < 0 || bands <= 1 || !(Start >= 0) || startUnits != std::floor(startUnits) ||
      startUnits >= 0x1p61 || double(Rows) * Width >= std::ldexp(1.0, 61 - Bits))
    return serial(Start, 0, Rows);
  auto units = [Bits](float v) { return int64_t(std::ldexp(double(v), Bits)); };
  // The ulp of a sum of S units, as a power of two of units: 2^(log2 S - 52), 1 below 2^53.
  auto ulpBits = [](int64_t S) {
    return S < (int64_t(1) << 53) ? 0 : std::bit_width(uint64_t(S)) - 53;
  };
  auto bandEnd = [&](int b) { return std::min(Rows, (b + 1) * PerBand); };

  std::vector<int64_t> exact(static_cast<size_t>(bands), 0);
  ieparallel::ForBands(Rows, PerBand, Parallel, [&](int b, int first, int end) {
    int64_t t = 0;
    for (int r = first; r < end; ++r) {
      const float* v = Row(r);
      for (int x = 0; x < Width; ++x) t += units(v[x]);
    }
    exact[size_t(b)] = t;
  });
  std::vector<int> bandUlp(static_cast<size_t>(bands));
  int64_t prefix = int64_t(startUnits);
  for (int b = 0; b < bands; ++b) {
    bandUlp[size_t(b)] = ulpBits(prefix);
    prefix += exact[size_t(b)];
  }
  // inc[b][p]: the band's increment from a start whose multiple of u has parity p.
  std::vector<std::array<int64_t, 2>> inc(static_cast<size_t>(bands));
  ieparallel::ForBands(Rows, PerBand, Parallel, [&](int b, int first, int end) {
    const int j = bandUlp[size_t(b)];
    if (j == 0) {
      inc[size_t(b)] = {exact[size_t(b)], exact[size_t(b)]};
      return;
    }
    const int64_t half = int64_t(1) << (j - 1), low = (int64_t(1) << j) - 1;
    int64_t d[2] = {0, 0};
    int64_t parity[2] = {0, 1};
    for (int r = first; r < end; ++r) {
      const float* v = Row(r);
      for (int x = 0; x < Width; ++x) {
        const int64_t L = units(v[x]);
        const int64_t q = L >> j, rem = L & low;
        for (int p = 0; p < 2; ++p) {
          const int64_t step = q + (rem > half ? 1 : rem == half ? ((parity[p] + q) & 1) : 0);
          d[p] += step;
          parity[p] = (parity[p] + step) & 1;
        }
      }
    }
    inc[size_t(b)] = {d[0] << j, d[1] << j};  // counted in u's
  });

  int64_t S = int64_t(startUnits);
  for (int b = 0; b < bands; ++b) {
    const int j = ulpBits(S);
    const int64_t next = S + inc[size_t(b)][size_t((S >> j) & 1)];
    // The binade's end: where the ulp doubles.
    const int64_t limit =
        S < (int64_t(1) << 53) ? int64_t(1) << 53 : int64_t(1) << std::bit_width(uint64_t(S));
    if (j == bandUlp[size_t(b)] && next < limit) {
      S = next;
    } else {
      const double s = serial(std::ldexp(double(S), -Bits), b * PerBand, bandEnd(b));
      S = int64_t(std::ldexp(s, Bits));
    }
  }
  return std::ldexp(double(S), -Bits);
}

/// The chain s = Start; s = AddAsLongDouble(s, v) for the Rows x Width values Row(r)[x] in
/// pixel order, worked out in bands of PerBand rows by two loops over them (a loop that has
/// other work on the same bands can take them), with the same Double. Values and Start must
/// be finite and at least 0, or the serial chain runs instead.
///
/// The same reasoning as OrderedSum, with two roundings: within the binade of the running
/// sum S (ulp u), S + v is first rounded to a multiple of u / 2^11 (the 64-bit significand)
/// and then to a multiple of u. With v = q u + r (0 <= r < u, both exact in Doubles), the
/// first rounding depends on r alone (S + q u is an even multiple of u / 2^11) and the second
/// on that and on the parity of S / u. So a band's count of u's depends on its start only
/// through u and that parity.
template <typename RowFn>
class TOrderedSumAsLongDouble {
 public:
  TOrderedSumAsLongDouble(double Start, int Rows, int Width, int PerBand, const RowFn& Row)
      : fStart(Start),
        fRows(Rows),
        fWidth(Width),
        fPerBand(PerBand),
        fBands(ieparallel::BandCount(Rows, PerBand)),
        fRow(Row),
        fBanded(FLT_EVAL_METHOD == 0 && fBands > 1 && Start >= 0 && std::isfinite(Start)) {
    if (!fBanded) return;
    fApprox.assign(size_t(fBands), 0);
    fUsable.assign(size_t(fBands), 1);
    fBandUlp.assign(size_t(fBands), 0);
    fInc.assign(size_t(fBands), {0, 0});
  }

  /// False when the bands have no shortcut: the loops need not run, and Sum adds up the
  /// values one by one.
  bool Banded() const { return fBanded; }

  /// The first loop's work on band b (rows first..end-1): its exact-enough sum (long
  /// double), for the ulp its start will have. Any thread.
  void Measure(int b, int first, int end) {
    if (!fBanded) return;
    long double t = 0;
    bool ok = true;
    for (int r = first; r < end; ++r) {
      const float* v = fRow(r);
      for (int x = 0; x < fWidth; ++x) {
        ok = ok && v[x] >= 0 && std::isfinite(v[x]);
        t += v[x];
      }
    }
    fApprox[size_t(b)] = t;
    fUsable[size_t(b)] = ok;
  }

  /// Between the two loops, on the calling thread: the ulp of every band's start.
  void Plan() {
    if (!fBanded) return;
    for (int b = 0; b < fBands; ++b)
      if (!fUsable[size_t(b)]) fBanded = false;
    if (!fBanded) return;
    long double prefix = fStart;
    for (int b = 0; b < fBands; ++b) {
      // 0: no shortcut (a start at 0, or an ulp so small that u / 2^11 would not scale).
      const double at = double(prefix);
      fBandUlp[size_t(b)] = at > 0x1p-900 ? UlpOf(at) : 0;
      prefix += fApprox[size_t(b)];
    }
  }

  /// The second loop's work on band b: its count of u's for either parity. Any thread.
  void Count(int b, int first, int end) {
    if (!fBanded) return;
    const double u = fBandUlp[size_t(b)];
    if (u == 0) return;
    // u is a power of two: multiplying by its inverse is exact, and cheaper than dividing.
    const double inverse = 1 / u, scale = 0x1p11 * inverse;
    int64_t d[2] = {0, 0};
    int64_t parity[2] = {0, 1};
    for (int r = first; r < end; ++r) {
      const float* v = fRow(r);
      for (int x = 0; x < fWidth; ++x) {
        const double q = std::floor(double(v[x]) * inverse);
        if (q >= 0x1p52) {  // far beyond the binade: the band goes value by value
          fBandUlp[size_t(b)] = 0;
          return;
        }
        const double t = (double(v[x]) - q * u) * scale;  // r in units of u / 2^11, exact
        const double r64 = (t + 0x1.8p52) - 0x1.8p52;     // rounded, halves to even
        const int64_t qi = int64_t(q);
        for (int p = 0; p < 2; ++p) {
          const int64_t step = qi + (r64 > 1024 ? 1 : r64 == 1024 ? ((parity[p] + qi) & 1) : 0);
          d[p] += step;
          parity[p] = (parity[p] + step) & 1;
        }
      }
    }
    fInc[size_t(b)] = {d[0], d[1]};
  }

  /// The chain's Double, on the calling thread once both loops are done.
  double Sum() const {
    if (!fBanded) return Serial(fStart, 0, fRows);
    double S = fStart;
    for (int b = 0; b < fBands; ++b) {
      const double u = fBandUlp[size_t(b)];
      if (u != 0 && S > 0 && UlpOf(S) == u) {
        const int64_t count = fInc[size_t(b)][size_t(int64_t(S / u) & 1)];
        const double next = S + double(count) * u;
        if (double(count) < 0x1p53 && next < LimitOf(S)) {
          S = next;
          continue;
        }
      }
      S = Serial(S, b * fPerBand, std::min(fRows, (b + 1) * fPerBand));
    }
    return S;
  }

 private:
  // The ulp of a positive Double, and where its binade ends.
  static double UlpOf(double S) { return std::ldexp(1.0, std::ilogb(S) - 52); }
  static double LimitOf(double S) { return std::ldexp(1.0, std::ilogb(S) + 1); }
  double Serial(double s, int first, int end) const {
    for (int r = first; r < end; ++r) {
      const float* v = fRow(r);
      for (int x = 0; x < fWidth; ++x) s = AddAsLongDouble(s, v[x]);
    }
    return s;
  }

  double fStart;
  int fRows, fWidth, fPerBand, fBands;
  RowFn fRow;
  bool fBanded;
  std::vector<long double> fApprox;
  std::vector<char> fUsable;
  std::vector<double> fBandUlp;
  std::vector<std::array<int64_t, 2>> fInc;
};

/// The chain s = Start; s = AddAsLongDouble(s, v) for the Rows x Width values Row(r)[x] in
/// pixel order, in bands on a team, with the same Double (TOrderedSumAsLongDouble's two
/// loops).
template <typename RowFn>
double OrderedSumAsLongDouble(double Start, int Rows, int Width, int PerBand, bool Parallel,
                              const RowFn& Row) {
  TOrderedSumAsLongDouble<RowFn> sum(Start, Rows, Width, PerBand, Row);
  if (sum.Banded()) {
    ieparallel::ForBands(Rows, PerBand, Parallel,
                         [&](int b, int first, int end) { sum.Measure(b, first, end); });
    sum.Plan();
    ieparallel::ForBands(Rows, PerBand, Parallel,
                         [&](int b, int first, int end) { sum.Count(b, first, end); });
  }
  return sum.Sum();
}

}  // namespace ieproc::enhance
