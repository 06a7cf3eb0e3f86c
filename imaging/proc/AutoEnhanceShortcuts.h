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

#include "imaging/buffer/IEDefs.h"
#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/ProcPrivate.h"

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

/// The smallest Bits (at most 40) such that each of the Count values is a whole number of
/// units of 2^-Bits at least 0 and below 1; -1 when there is none.
inline int UnitBits(const float* Values, int Count) {
  for (int bits = 0; bits <= 40; ++bits) {
    bool whole = true;
    for (int i = 0; i < Count && whole; ++i) {
      const double v = std::ldexp(double(Values[i]), bits);
      whole = Values[i] >= 0 && Values[i] < 1 && v == std::floor(v);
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
/// pixel order, in bands on a team, with the same Double. Values and Start must be finite
/// and at least 0, or the serial chain runs instead.
///
/// The same reasoning as OrderedSum, with two roundings: within the binade of the running
/// sum S (ulp u), S + v is first rounded to a multiple of u / 2^11 (the 64-bit significand)
/// and then to a multiple of u. With v = q u + r (0 <= r < u, both exact in Doubles), the
/// first rounding depends on r alone (S + q u is an even multiple of u / 2^11) and the second
/// on that and on the parity of S / u. So a band's count of u's depends on its start only
/// through u and that parity.
template <typename RowFn>
double OrderedSumAsLongDouble(double Start, int Rows, int Width, int PerBand, bool Parallel,
                              const RowFn& Row) {
  auto serial = [&](double s, int first, int end) {
    for (int r = first; r < end; ++r) {
      const float* v = Row(r);
      for (int x = 0; x < Width; ++x) s = AddAsLongDouble(s, v[x]);
    }
    return s;
  };
  const int bands = ieparallel::BandCount(Rows, PerBand);
  if (FLT_EVAL_METHOD != 0 || bands <= 1 || !(Start >= 0) || !std::isfinite(Start))
    return serial(Start, 0, Rows);
  auto bandEnd = [&](int b) { return std::min(Rows, (b + 1) * PerBand); };
  // The ulp of a positive Double, and where its binade ends.
  auto ulpOf = [](double S) { return std::ldexp(1.0, std::ilogb(S) - 52); };
  auto limitOf = [](double S) { return std::ldexp(1.0, std::ilogb(S) + 1); };

  // Each band's exact-enough sum (long double), for the ulp its start will have.
  std::vector<long double> approx(static_cast<size_t>(bands), 0);
  std::vector<char> usable(static_cast<size_t>(bands), 1);
  ieparallel::ForBands(Rows, PerBand, Parallel, [&](int b, int first, int end) {
    long double t = 0;
    bool ok = true;
    for (int r = first; r < end; ++r) {
      const float* v = Row(r);
      for (int x = 0; x < Width; ++x) {
        ok = ok && v[x] >= 0 && std::isfinite(v[x]);
        t += v[x];
      }
    }
    approx[size_t(b)] = t;
    usable[size_t(b)] = ok;
  });
  for (int b = 0; b < bands; ++b)
    if (!usable[size_t(b)]) return serial(Start, 0, Rows);
  std::vector<double> bandUlp(static_cast<size_t>(bands), 0);
  long double prefix = Start;
  for (int b = 0; b < bands; ++b) {
    // 0: no shortcut (a start at 0, or an ulp so small that u / 2^11 would not scale).
    const double at = double(prefix);
    bandUlp[size_t(b)] = at > 0x1p-900 ? ulpOf(at) : 0;
    prefix += approx[size_t(b)];
  }
  std::vector<std::array<int64_t, 2>> inc(static_cast<size_t>(bands));
  ieparallel::ForBands(Rows, PerBand, Parallel, [&](int b, int first, int end) {
    const double u = bandUlp[size_t(b)];
    if (u == 0) return;
    const double scale = 0x1p11 / u;
    int64_t d[2] = {0, 0};
    int64_t parity[2] = {0, 1};
    for (int r = first; r < end && u != 0; ++r) {
      const float* v = Row(r);
      for (int x = 0; x < Width; ++x) {
        const double q = std::floor(double(v[x]) / u);
        if (q >= 0x1p52) {  // far beyond the binade: the band goes value by value
          bandUlp[size_t(b)] = 0;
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
    inc[size_t(b)] = {d[0], d[1]};
  });

  double S = Start;
  for (int b = 0; b < bands; ++b) {
    const double u = bandUlp[size_t(b)];
    if (u != 0 && S > 0 && ulpOf(S) == u) {
      const int64_t count = inc[size_t(b)][size_t(int64_t(S / u) & 1)];
      const double next = S + double(count) * u;
      if (double(count) < 0x1p53 && next < limitOf(S)) {
        S = next;
        continue;
      }
    }
    S = serial(S, b * PerBand, bandEnd(b));
  }
  return S;
}

}  // namespace ieproc::enhance
