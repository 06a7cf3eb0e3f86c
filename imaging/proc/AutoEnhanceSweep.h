#pragma once

// The horizontal sweep of the automatic enhancement's recursive Gaussian (private to
// imaging/proc/): the long double rule along a line, and the same Doubles on AVX-512
// vectors that hold one line a lane, eight lines at once. On AVX2 the same arithmetic
// takes twice the instructions and is no faster than the rule, which runs there instead.
//
// The rule's running values are Doubles rounded from long double sums of four terms, so a
// shortcut has to know the sum far beyond a Double's precision. Each step is evaluated as
// a double-double (error-free products and sums): that gives the exact sum within far less
// than the rule's own error, and whether the rule's sum, which lies within a bound of it
// that the step computes, rounds to the same Double. A step where it may not (about one
// in two hundred) is worked out by the rule itself.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "imaging/proc/ProcPrivate.h"

namespace ieproc::enhance::sweep {

/// The rule of a sweep along one line: the running values start at first / B, each causal
/// step is x + c1 w1 + c2 w2 + c3 w3 and each anti-causal one BB y + a1 y1 + a2 y2 + a3 y3
/// (the newest previous value first), in long double and rounded to a Double; the line's
/// end gives the three anti-causal start values. The stored values are the Singles.
struct TSweepRule {
  explicit TSweepRule(const TIEGaussCoefs& Coefs)
      : g(Coefs),
        c1(g.c1),
        c2(g.c2),
        c3(g.c3),
        B(g.B),
        BB(B * B),
        a1(g.c1a),
        a2(g.c2a),
        a3(g.c3a) {}

  double Start(long double first) const { return double(first / B); }
  double Causal(float x, double w1, double w2, double w3) const {
    return double(x + c1 * w1 + c2 * w2 + c3 * w3);
  }
  /// The anti-causal values of the positions N - 1, N and N + 1 from the last input and the
  /// last three causal values.
  void End(long double lastIn, double w1, double w2, double w3, double& t1, double& t2,
           double& t3) const {
    using LD = long double;
    const double u = double(lastIn / (1 - c1 - c2 - c3));
    const double v = double(u / (1 - LD(g.c1a) - g.c2a - g.c3a));
    const LD d1 = LD(w1) - u, d2 = LD(w2) - u, d3 = LD(w3) - u;
    t1 = double(BB * (v + g.M[0] * d1 + g.M[1] * d2 + g.M[2] * d3));
    t2 = double(BB * (v + g.M[3] * d1 + g.M[4] * d2 + g.M[5] * d3));
    t3 = double(BB * (v + g.M[6] * d1 + g.M[7] * d2 + g.M[8] * d3));
  }
  double AntiCausal(float y, double y1, double y2, double y3) const {
    return double(BB * y + a1 * y1 + a2 * y2 + a3 * y3);
  }

  const TIEGaussCoefs& g;
  long double c1, c2, c3, B, BB, a1, a2, a3;
};

/// The rule along K lines side by side (their recursions overlap in the processor); y may
/// be x.
template <int K>
void RuleLines(const TSweepRule& rule, const float* const* x, float* const* y, int N) {
  // Read before y (which may be x) is written.
  long double first[K], lastIn[K];
  for (int j = 0; j < K; ++j) {
    first[j] = x[j][0];
    lastIn[j] = x[j][N - 1];
  }
  double w1[K], w2[K], w3[K];
  for (int j = 0; j < K; ++j) w1[j] = w2[j] = w3[j] = rule.Start(first[j]);
  for (int n = 0; n < N; ++n) {
    for (int j = 0; j < K; ++j) {
      const double w = rule.Causal(x[j][n], w1[j], w2[j], w3[j]);
      y[j][n] = float(w);
      w3[j] = w2[j];
      w2[j] = w1[j];
      w1[j] = w;
    }
  }
  double y1[K], y2[K], y3[K];
  for (int j = 0; j < K; ++j) {
    rule.End(lastIn[j], w1[j], w2[j], w3[j], y1[j], y2[j], y3[j]);
    y[j][N - 1] = float(y1[j]);
  }
  for (int n = N - 2; n >= 0; --n) {
    for (int j = 0; j < K; ++j) {
      const double yn = rule.AntiCausal(y[j][n], y1[j], y2[j], y3[j]);
      y[j][n] = float(yn);
      y3[j] = y2[j];
      y2[j] = y1[j];
      y1[j] = yn;
    }
  }
}

/// The Double constants of the shortcut. BB has a 64-bit significand: it is split into its
/// Double BBh and the rest BBl (at most 11 bits), so that BB y for a Single y is the exact
/// sum of an error-free product and the exact product BBl y.
struct TSweepConsts {
  explicit TSweepConsts(const TSweepRule& r)
      : k{double(r.c1), double(r.c2), double(r.c3)},
        a{double(r.a1), double(r.a2), double(r.a3)},
        BBh(double(r.BB)),
        BBl(double(r.BB - BBh)) {}
  double k[3], a[3], BBh, BBl;
};

/// The bound of the decision, as a factor of the sum S of the magnitudes of the rule's
/// operations' exact results: each of its roundings to 64 bits errs by at most 2^-64 of
/// its result, and the evaluation from the shortcut's values (products and partial sums as
/// Doubles, the double-double's own error of far below 2^-100 S, the bound's roundings)
/// adds less than 2^-20 of that.
inline constexpr double kRuleError = 0x1.00001p-64;

/// Below this magnitude of the result (and for a result of 0) the shortcut does not decide:
/// the products' error terms may underflow there.
inline constexpr double kSmallest = 0x1p-900;

#if defined(__x86_64__) || defined(__i386__)

// GCC 12 takes the undefined upper lanes inside its own intrinsics for uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC warning clang does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define IE_SWEEP512 __attribute__((target("avx512f,avx2,fma")))

/// Lanes the vectors left open go by the rule, from the step's own inputs.
template <bool Anti>
inline void SettleLanes(const TSweepRule& rule, unsigned open, const double* in, const double* w1,
                        const double* w2, const double* w3, double* out) {
  for (; open; open &= open - 1) {
    const int j = __builtin_ctz(open);
    out[j] = Anti ? rule.AntiCausal(float(in[j]), w1[j], w2[j], w3[j])
                  : rule.Causal(float(in[j]), w1[j], w2[j], w3[j]);
  }
}

/// The 8 x 8 Singles r[i][j] become r[j][i].
IE_SWEEP512 inline void Transpose8(__m256 (&r)[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0x44);
    u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0xEE);
    u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
    u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[4 + i], 0x20);
    r[4 + i] = _mm256_permute2f128_ps(u[i], u[4 + i], 0x31);
  }
}

/// The shortcut's arithmetic on eight lanes, for one direction.
struct TSweep512 {
  IE_SWEEP512 TSweep512(const TSweepConsts& c, bool Anti)
      : k1(_mm512_set1_pd(Anti ? c.a[0] : c.k[0])),
        k2(_mm512_set1_pd(Anti ? c.a[1] : c.k[1])),
        k3(_mm512_set1_pd(Anti ? c.a[2] : c.k[2])),
        BBh(_mm512_set1_pd(c.BBh)),
        BBl(_mm512_set1_pd(c.BBl)) {}

  /// a + b as a fused multiply-add by 1, the same rounding: it runs beside the additions.
  IE_SWEEP512 static __m512d Add(__m512d a, __m512d b) {
    return _mm512_fmadd_pd(a, _mm512_set1_pd(1), b);
  }

  /// The error of the Double sum s of a and b (TwoSum): a + b = s + SumError exactly.
  IE_SWEEP512 static __m512d SumError(__m512d a, __m512d b, __m512d s) {
    const __m512d bb = _mm512_sub_pd(s, a);
    return _mm512_add_pd(_mm512_sub_pd(a, _mm512_sub_pd(s, bb)), _mm512_sub_pd(b, bb));
  }

  /// One step: the rule's Double in every lane but those it sets in open. The exact value
  /// is H + k1 w1 + k2 w2 + k3 w3 with H = in (causal) or BB in (anti-causal), added up
  /// oldest term first so that the newest value w1 comes in last. The error-free products
  /// and sums hold only as written: every product here but the exact BBl in has a use
  /// besides an addition, so GCC's contraction of a product and a sum into a fused
  /// multiply-add (on by default) never applies; keep it so.
  template <bool Anti>
  IE_SWEEP512 __m512d Step(__m512d in, __m512d w1, __m512d w2, __m512d w3, __mmask8& open) const {
    __m512d H = in;
    const __m512d p3 = _mm512_mul_pd(k3, w3), e3 = _mm512_fmsub_pd(k3, w3, p3);
    const __m512d p2 = _mm512_mul_pd(k2, w2), e2 = _mm512_fmsub_pd(k2, w2, p2);
    __m512d low = Add(e3, e2);
    if (Anti) {
      H = _mm512_mul_pd(BBh, in);
      low = Add(low, Add(_mm512_fmsub_pd(BBh, in, H), _mm512_mul_pd(BBl, in)));
    }
    const __m512d u = _mm512_add_pd(H, p3), v = _mm512_add_pd(u, p2);
    low = Add(low, Add(SumError(H, p3, u), SumError(u, p2, v)));
    const __m512d p1 = _mm512_mul_pd(k1, w1);
    const __m512d rest = Add(low, _mm512_fmsub_pd(k1, w1, p1));
    // t = the error of s = v + p1 plus the rest, the error's last addition taking the rest.
    const __m512d s = _mm512_add_pd(v, p1);
    const __m512d bb = _mm512_sub_pd(s, v);
    const __m512d t = _mm512_add_pd(_mm512_sub_pd(v, _mm512_sub_pd(s, bb)),
                                    _mm512_add_pd(_mm512_sub_pd(p1, bb), rest));
    // hi + lo = s + t exactly, t being far smaller than s wherever the lane is decided.
    const __m512d hi = _mm512_add_pd(s, t);
    const __m512d lo = _mm512_sub_pd(t, _mm512_sub_pd(hi, s));

    // S: the rule's operations in its order, H + p1, then + p2, then + p3, and its rounded
    // head BB in.
    const __m512d s1 = Add(H, p1), s2 = Add(s1, p2);
    const __m512d mag = _mm512_abs_pd(hi);
    __m512d S =
        Add(Add(_mm512_abs_pd(p1), _mm512_abs_pd(s1)), Add(_mm512_abs_pd(p2), _mm512_abs_pd(s2)));
    S = Add(S, Add(_mm512_abs_pd(p3), mag));
    if (Anti) S = Add(S, _mm512_abs_pd(H));
    // Half the gap to the neighbouring Doubles, from the exponent of the Double just below
    // |hi|: hi's own, but one less for a power of two, whose lower gap is half as wide.
    const __m512i below = _mm512_sub_epi64(_mm512_castpd_si512(mag), _mm512_set1_epi64(1));
    const __m512d half = _mm512_mul_pd(
        _mm512_castsi512_pd(_mm512_and_si512(below, _mm512_set1_epi64(0x7FF0000000000000ll))),
        _mm512_set1_pd(0x1p-53));
    const __m512d reach = _mm512_fmadd_pd(S, _mm512_set1_pd(kRuleError), _mm512_abs_pd(lo));
    const __mmask8 decided = _mm512_cmp_pd_mask(reach, half, _CMP_LT_OQ) &
                             _mm512_cmp_pd_mask(mag, _mm512_set1_pd(kSmallest), _CMP_GE_OQ);
    // All four inputs zero: s is the sum of the signed zeros, as the rule has it.
    const __m512i any = _mm512_ternarylogic_epi64(_mm512_castpd_si512(in), _mm512_castpd_si512(w1),
                                                  _mm512_castpd_si512(w2), 0xFE);
    const __mmask8 zero = _mm512_testn_epi64_mask(_mm512_or_si512(any, _mm512_castpd_si512(w3)),
                                                  _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFll));
    open = __mmask8(~(decided | zero));
    return _mm512_mask_mov_pd(hi, zero, s);
  }

  /// The step's lanes left open, by the rule.
  template <bool Anti>
  IE_SWEEP512 static __m512d Settle(const TSweepRule& rule, unsigned open, __m512d in, __m512d w1,
                                    __m512d w2, __m512d w3, __m512d out) {
    alignas(64) double v[5][8];
    _mm512_store_pd(v[0], in);
    _mm512_store_pd(v[1], w1);
    _mm512_store_pd(v[2], w2);
    _mm512_store_pd(v[3], w3);
    _mm512_store_pd(v[4], out);
    SettleLanes<Anti>(rule, open, v[0], v[1], v[2], v[3], v[4]);
    return _mm512_load_pd(v[4]);
  }

  /// Step, settled, with the running values moved along.
  template <bool Anti>
  IE_SWEEP512 __m512d Advance(const TSweepRule& rule, __m512d in, __m512d& w1, __m512d& w2,
                              __m512d& w3) const {
    __mmask8 open;
    __m512d r = Step<Anti>(in, w1, w2, w3, open);
    if (__builtin_expect(open != 0, 0)) r = Settle<Anti>(rule, open, in, w1, w2, w3, r);
    w3 = w2;
    w2 = w1;
    w1 = r;
    return r;
  }

  __m512d k1, k2, k3, BBh, BBl;
};

/// One step on eight lanes held in arrays, not settled (for tests of the decision): the
/// lanes it decides get the rule's Double in out; returns the lanes left open.
IE_SWEEP512 inline unsigned StepLanes512(const TSweepConsts& c, bool Anti, const double* in,
                                         const double* w1, const double* w2, const double* w3,
                                         double* out) {
  __mmask8 open;
  const __m512d a = _mm512_loadu_pd(in), b = _mm512_loadu_pd(w1), d = _mm512_loadu_pd(w2),
                e = _mm512_loadu_pd(w3);
  _mm512_storeu_pd(out, Anti ? TSweep512(c, true).Step<true>(a, b, d, e, open)
                             : TSweep512(c, false).Step<false>(a, b, d, e, open));
  return open;
}

/// Column n of the eight lines, as Doubles.
IE_SWEEP512 inline __m512d Column512(const float* const* rows, int n) {
  return _mm512_set_pd(rows[7][n], rows[6][n], rows[5][n], rows[4][n], rows[3][n], rows[2][n],
                       rows[1][n], rows[0][n]);
}

/// The Singles of v into column n of the eight lines.
IE_SWEEP512 inline void StoreColumn512(__m512d v, float* const* rows, int n) {
  alignas(32) float f[8];
  _mm256_store_ps(f, _mm512_cvtpd_ps(v));
  for (int j = 0; j < 8; ++j) rows[j][n] = f[j];
}

/// The sweep along the eight lines x[j] into y[j] (y[j] may be x[j]; a line may come twice,
/// with the same x and y).
IE_SWEEP512 inline void Lines512(const TSweepRule& rule, const TSweepConsts& c,
                                 const float* const* x, float* const* y, int N) {
  const TSweep512 causal(c, false), anti(c, true);
  alignas(64) double t[3][8];
  long double lastIn[8];
  for (int j = 0; j < 8; ++j) {
    t[0][j] = rule.Start(x[j][0]);
    lastIn[j] = x[j][N - 1];  // read before y is written
  }
  __m512d w1 = _mm512_load_pd(t[0]), w2 = w1, w3 = w1;
  int n = 0;
  for (; n + 8 <= N; n += 8) {
    __m256 r[8];
    for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(x[j] + n);
    Transpose8(r);
    for (int i = 0; i < 8; ++i)
      r[i] = _mm512_cvtpd_ps(causal.Advance<false>(rule, _mm512_cvtps_pd(r[i]), w1, w2, w3));
    Transpose8(r);
    for (int j = 0; j < 8; ++j) _mm256_storeu_ps(y[j] + n, r[j]);
  }
  for (; n < N; ++n) StoreColumn512(causal.Advance<false>(rule, Column512(x, n), w1, w2, w3), y, n);

  _mm512_store_pd(t[0], w1);
  _mm512_store_pd(t[1], w2);
  _mm512_store_pd(t[2], w3);
  for (int j = 0; j < 8; ++j) {
    rule.End(lastIn[j], t[0][j], t[1][j], t[2][j], t[0][j], t[1][j], t[2][j]);
    y[j][N - 1] = float(t[0][j]);
  }
  w1 = _mm512_load_pd(t[0]);
  w2 = _mm512_load_pd(t[1]);
  w3 = _mm512_load_pd(t[2]);
  n = N - 2;
  for (; n >= 7; n -= 8) {
    __m256 r[8];
    for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(y[j] + n - 7);
    Transpose8(r);
    for (int i = 7; i >= 0; --i)
      r[i] = _mm512_cvtpd_ps(anti.Advance<true>(rule, _mm512_cvtps_pd(r[i]), w1, w2, w3));
    Transpose8(r);
    for (int j = 0; j < 8; ++j) _mm256_storeu_ps(y[j] + n - 7, r[j]);
  }
  for (; n >= 0; --n) StoreColumn512(anti.Advance<true>(rule, Column512(y, n), w1, w2, w3), y, n);
}

#undef IE_SWEEP512
#pragma GCC diagnostic pop

#endif

/// The sweep's road: 512 where the processor has AVX-512 and ieproc::VectorBits allows it,
/// else 0, the rule.
inline int Road() {
#if defined(__x86_64__) || defined(__i386__)
  if (ieproc::VectorBits() >= 512 && __builtin_cpu_supports("avx512f")) return 512;
#endif
  return 0;
}

/// The sweep along eight lines by road (Road()); each gives the rule's Singles. y[j] may be
/// x[j], and a line may come again in the next lanes (with the same y).
inline void Lines(int Road, const TSweepRule& rule, const TSweepConsts& c, const float* const* x,
                  float* const* y, int N) {
#if defined(__x86_64__) || defined(__i386__)
  if (Road == 512) return Lines512(rule, c, x, y, N);
#endif
  (void)c;
  // The rule writes a line while it reads the others: a repeated line goes once, alone.
  bool repeated = false;
  for (int j = 1; j < 8; ++j) repeated = repeated || x[j] == x[j - 1];
  if (!repeated) return RuleLines<8>(rule, x, y, N);
  for (int j = 0; j < 8; ++j)
    if (j == 0 || x[j] != x[j - 1]) RuleLines<1>(rule, &x[j], &y[j], N);
}

}  // namespace ieproc::enhance::sweep
