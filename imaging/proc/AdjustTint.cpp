// Tint: rotate the hue of every pixel while keeping its luma.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/ProcSimd.h"
#include "imaging/proc/TPictureProc.h"
#include "imaging/proc/TPixelStage.h"

namespace {

/// n / 100 rounded to the nearest integer, halves to even, for |n| < 100000 (every
/// numerator here stays below 26000). Without branches: the remainders of noisy pixels
/// are unpredictable. n + 50 is shifted by 1000 hundreds so that the division is of a
/// positive number; a remainder of 0 then marks a half, which goes down when it went to
/// an odd quotient. The shift is even, so it keeps the parity.
inline int RoundHundredth(int n) {
  const uint32_t t = uint32_t(n + 100050);
  const uint32_t q = t / 100;
  const uint32_t r = t - q * 100;
  return int(q - ((r == 0) & (q & 1))) - 1000;
}

/// Round, halves to even, for the per-pixel rotation: rint follows the default rounding
/// mode (to nearest, ties to even) like nearbyint, without saving and restoring the
/// floating-point environment on every call, which costs more than the rest of the pixel.
inline int RoundPixel(long double v) { return int(std::rint(v)); }

/// The colour differences of a pixel: I = Round((70 R - 59 G - 11 B) / 100) lies in
/// -178..178 and Q = Round((-30 R - 59 G + 89 B) / 100) in -227..227, under 2^8 either way.
constexpr int kDiffBits = 8;

/// True when every Q * c - I * s and Q * s + I * c is exact in a Double as well. With
/// c = mc * 2^(ec - 24) and s = ms * 2^(es - 24) (24-bit integers mc, ms), the sum is an
/// integer below 2^(kDiffBits + 25 + |ec - es|) times 2^(min(ec, es) - 24): 53 bits hold it
/// while the exponents are at most 20 apart. Both precisions then round the same exact
/// value, so the Double road gives the same results as the long double one; only factors
/// of very different size (an Amount within a hair of a multiple of 180 degrees, far from
/// zero) keep the long double road.
bool ExactInDouble(float c, float s) {
  if (c == 0 || s == 0) return true;
  int ec = 0, es = 0;
  (void)std::frexp(c, &ec);
  (void)std::frexp(s, &es);
  return std::abs(ec - es) <= 53 - (kDiffBits + 25);
}

/// Round, halves to even, of |v| < 2^51: adding and removing 1.5 * 2^52 leaves the nearest
/// whole number in the default rounding mode, like rint.
inline int RoundDouble(double v) { return int((v + 0x1.8p52) - 0x1.8p52); }

/// The factors of the rotation in both precisions.
struct TTintFactors {
  double cd, sd;
  long double cl, sl;
};

/// One row of Width pixels. The road is chosen once per call, outside the pixel loop.
template <bool UseBox, bool InDouble>
void TintRow(TRGB* px, int Width, const TTintFactors& f, TRGB Start, TRGB End) {
  for (int x = 0; x < Width; ++x, ++px) {
    const int R = px->r, G = px->g, B = px->b;
    if (UseBox && Start.r <= R && R <= End.r && Start.g <= G && G <= End.g && Start.b <= B &&
        B <= End.b)
      continue;
    // Luma and the two colour differences red - Y and blue - Y.
    const int I = RoundHundredth(70 * R - 59 * G - 11 * B);
    const int Q = RoundHundredth(-30 * R - 59 * G + 89 * B);
    const int Y = RoundHundredth(30 * R + 59 * G + 11 * B);
    int Q2, I2;
    if constexpr (InDouble) {
      Q2 = RoundDouble((Q * f.cd - I * f.sd) * (1.0 / 256));
      I2 = RoundDouble((Q * f.sd + I * f.cd) * (1.0 / 256));
    } else {
      // Exact in long double: the products of a Single and a small integer fit in 64 bits.
      Q2 = RoundPixel((Q * f.cl - I * f.sl) / 256);
      I2 = RoundPixel((Q * f.sl + I * f.cl) / 256);
    }
    // Green is rebuilt from the rounded parts, so even Amount = 0 may move it by one.
    const int D = RoundHundredth(-51 * I2 - 19 * Q2);
    px->r = ClampByte(I2 + Y);
    px->g = ClampByte(D + Y);
    px->b = ClampByte(Q2 + Y);
  }
}

#if defined(__x86_64__) || defined(__i386__)

// The Double road in vectors, with the same operations as TintRow; the pixels of a row's
// end take the plain road. AVX-512 (with VBMI's byte permutes) takes 32 pixels (96 bytes)
// apart into 16-bit lanes with three permutes, does the integer steps in 16 bits (every sum
// stays within +-25500) and the rotation in Doubles, and puts them back with two permutes.
// AVX2 takes 16 pixels apart by byte shuffles and works in 32-bit lanes. Every product of the
// rotation is exact (ExactInDouble), so a fused multiply-add gives the same sums as well.

// GCC's AVX-512 header leaves the unused upper lanes of its casts undefined on purpose,
// which its own uninitialised-value warning then reports.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC warning clang does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using ieproc::simd::JoinPixels;
using ieproc::simd::PackBytes;
using ieproc::simd::SplitPixels;

/// RoundHundredth in 32 lanes of 16 bits, for -25650 <= n <= 39885 (the dot products
/// stay within +-25500, the green numerator within +-20230). n + 50 is shifted by 256
/// hundreds into 0..65535, where floor(m / 100) = ((m >> 2) * 5243) >> 17 holds for every
/// m; a remainder of 0 then marks a half, which goes down from an odd quotient.
__attribute__((target("avx512f,avx512bw"))) inline __m512i RoundHundredth32(__m512i n) {
  const __m512i one = _mm512_set1_epi16(1);
  const __m512i m = _mm512_add_epi16(n, _mm512_set1_epi16(25650));
  __m512i q =
      _mm512_srli_epi16(_mm512_mulhi_epu16(_mm512_srli_epi16(m, 2), _mm512_set1_epi16(5243)), 1);
  const __m512i r = _mm512_sub_epi16(m, _mm512_mullo_epi16(q, _mm512_set1_epi16(100)));
  const __mmask32 half =
      _mm512_cmpeq_epi16_mask(r, _mm512_setzero_si512()) & _mm512_test_epi16_mask(q, one);
  q = _mm512_mask_sub_epi16(q, half, q, one);
  return _mm512_sub_epi16(q, _mm512_set1_epi16(256));
}

/// The rotation of 8 lanes: Round(Q c - I s) and Round(Q s + I c) with the factors already
/// divided by 256 (exact: a power of two), halves to even. I s and I c are exact, and so
/// is the sum (ExactInDouble), so the fused multiply-add rounds nothing either.
__attribute__((target("avx512f"))) inline void Rotate8(__m256i Q, __m256i I, __m512d c, __m512d s,
                                                       __m256i& Q2, __m256i& I2) {
  const __m512d q = _mm512_cvtepi32_pd(Q), i = _mm512_cvtepi32_pd(I);
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  Q2 = _mm512_cvt_roundpd_epi32(_mm512_fmsub_pd(q, c, _mm512_mul_pd(i, s)), kNearest);
  I2 = _mm512_cvt_roundpd_epi32(_mm512_fmadd_pd(q, s, _mm512_mul_pd(i, c)), kNearest);
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i ClampByte32(__m512i v) {
  return _mm512_min_epi16(_mm512_max_epi16(v, _mm512_setzero_si512()), _mm512_set1_epi16(255));
}

/// Byte positions of the channels of 32 pixels (96 bytes: 64 in a, 32 in b) in the 16-bit
/// lanes of one vector a channel, and back.
struct TTintBytes {
  alignas(64) uint8_t Split[3][64];
  alignas(64) uint8_t Join[2][64];
  constexpr TTintBytes() : Split{}, Join{} {
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 32; ++i) Split[c][2 * i] = Split[c][2 * i + 1] = uint8_t(3 * i + c);
    // Blue and green share a vector (blue the low byte of each lane), red has its own
    // (index 64 on); byte k of the pixels is channel k % 3 of pixel k / 3.
    for (int k = 0; k < 96; ++k) {
      const int p = k / 3, c = k % 3;
      Join[k / 64][k % 64] = uint8_t(c == 2 ? 64 + 2 * p : 2 * p + c);
    }
  }
};
inline constexpr TTintBytes kTintBytes;

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void TintRowAvx512(TRGB* px, int Width,
                                                                          const TTintFactors& f,
                                                                          TRGB Start, TRGB End) {
  const __m512d c = _mm512_set1_pd(f.cd / 256), s = _mm512_set1_pd(f.sd / 256);
  const __m512i splitB = _mm512_load_si512(kTintBytes.Split[0]),
                splitG = _mm512_load_si512(kTintBytes.Split[1]),
                splitR = _mm512_load_si512(kTintBytes.Split[2]),
                join0 = _mm512_load_si512(kTintBytes.Join[0]),
                join1 = _mm512_load_si512(kTintBytes.Join[1]);
  const __mmask64 lowBytes = 0x5555555555555555ull;
  int x = 0;
  for (; x + 32 <= Width; x += 32) {
    uint8_t* q = reinterpret_cast<uint8_t*>(px + x);
    const __m512i a = _mm512_loadu_si512(q);
    const __m512i b =
        _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<__m256i*>(q + 64)));
    const __m512i R = _mm512_maskz_permutex2var_epi8(lowBytes, a, splitR, b);
    const __m512i G = _mm512_maskz_permutex2var_epi8(lowBytes, a, splitG, b);
    const __m512i B = _mm512_maskz_permutex2var_epi8(lowBytes, a, splitB, b);
    // 70 R - 59 G - 11 B and -30 R - 59 G + 89 B are 100 R and 100 B less the luma's sum.
    const __m512i yn =
        _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(R, _mm512_set1_epi16(30)),
                                          _mm512_mullo_epi16(G, _mm512_set1_epi16(59))),
                         _mm512_mullo_epi16(B, _mm512_set1_epi16(11)));
    const __m512i hundred = _mm512_set1_epi16(100);
    const __m512i I = RoundHundredth32(_mm512_sub_epi16(_mm512_mullo_epi16(R, hundred), yn));
    const __m512i Q = RoundHundredth32(_mm512_sub_epi16(_mm512_mullo_epi16(B, hundred), yn));
    const __m512i Y = RoundHundredth32(yn);
    __m256i q2[2], i2[2];
    for (int h = 0; h < 2; ++h) {
      const __m512i Qw =
          _mm512_cvtepi16_epi32(h ? _mm512_extracti64x4_epi64(Q, 1) : _mm512_castsi512_si256(Q));
      const __m512i Iw =
          _mm512_cvtepi16_epi32(h ? _mm512_extracti64x4_epi64(I, 1) : _mm512_castsi512_si256(I));
      __m256i qlo, qhi, ilo, ihi;
      Rotate8(_mm512_castsi512_si256(Qw), _mm512_castsi512_si256(Iw), c, s, qlo, ilo);
      Rotate8(_mm512_extracti64x4_epi64(Qw, 1), _mm512_extracti64x4_epi64(Iw, 1), c, s, qhi, ihi);
      q2[h] = _mm512_cvtepi32_epi16(_mm512_inserti64x4(_mm512_castsi256_si512(qlo), qhi, 1));
      i2[h] = _mm512_cvtepi32_epi16(_mm512_inserti64x4(_mm512_castsi256_si512(ilo), ihi, 1));
    }
    const __m512i Q2 = _mm512_inserti64x4(_mm512_castsi256_si512(q2[0]), q2[1], 1);
    const __m512i I2 = _mm512_inserti64x4(_mm512_castsi256_si512(i2[0]), i2[1], 1);
    const __m512i D =
        RoundHundredth32(_mm512_add_epi16(_mm512_mullo_epi16(I2, _mm512_set1_epi16(-51)),
                                          _mm512_mullo_epi16(Q2, _mm512_set1_epi16(-19))));
    const __m512i outB = ClampByte32(_mm512_add_epi16(Q2, Y));
    const __m512i outG = ClampByte32(_mm512_add_epi16(D, Y));
    const __m512i outR = ClampByte32(_mm512_add_epi16(I2, Y));
    const __m512i bg = _mm512_or_si512(outB, _mm512_slli_epi16(outG, 8));
    _mm512_storeu_si512(q, _mm512_permutex2var_epi8(bg, join0, outR));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 64),
                        _mm512_castsi512_si256(_mm512_permutex2var_epi8(bg, join1, outR)));
  }
  TintRow<false, true>(px + x, Width - x, f, Start, End);
}

/// The same in 8 lanes, the masks as lanes of all ones.
__attribute__((target("avx2"))) inline __m256i RoundHundredth8(__m256i n) {
  const __m256i one = _mm256_set1_epi32(1), hundred = _mm256_set1_epi32(100);
  const __m256i t = _mm256_add_epi32(n, _mm256_set1_epi32(100050));
  __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(t), _mm256_set1_ps(0.01f)));
  __m256i r = _mm256_sub_epi32(t, _mm256_mullo_epi32(q, hundred));
  const __m256i under = _mm256_cmpgt_epi32(_mm256_setzero_si256(), r);
  q = _mm256_add_epi32(q, under);
  r = _mm256_add_epi32(r, _mm256_and_si256(under, hundred));
  const __m256i over = _mm256_cmpgt_epi32(r, _mm256_set1_epi32(99));
  q = _mm256_sub_epi32(q, over);
  r = _mm256_sub_epi32(r, _mm256_and_si256(over, hundred));
  const __m256i half = _mm256_and_si256(_mm256_cmpeq_epi32(r, _mm256_setzero_si256()),
                                        _mm256_cmpeq_epi32(_mm256_and_si256(q, one), one));
  q = _mm256_add_epi32(q, half);
  return _mm256_sub_epi32(q, _mm256_set1_epi32(1000));
}

__attribute__((target("avx2"))) inline __m128i Rotate4(__m128i a, __m128i b, __m256d x, __m256d y) {
  const __m256d v = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(a), x),
                                                _mm256_mul_pd(_mm256_cvtepi32_pd(b), y)),
                                  _mm256_set1_pd(1.0 / 256));
  return _mm256_cvtpd_epi32(_mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

__attribute__((target("avx2"))) inline __m256i Rotate8x(__m256i a, __m256i b, __m256d x,
                                                        __m256d y) {
  const __m128i lo = Rotate4(_mm256_castsi256_si128(a), _mm256_castsi256_si128(b), x, y);
  const __m128i hi = Rotate4(_mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(b, 1), x, y);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

__attribute__((target("avx2"))) inline __m256i Dot8(int a, __m256i r, int b, __m256i g, int c,
                                                    __m256i bl) {
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(a)),
                                           _mm256_mullo_epi32(g, _mm256_set1_epi32(b))),
                          _mm256_mullo_epi32(bl, _mm256_set1_epi32(c)));
}

__attribute__((target("avx2"))) inline __m256i Clamp8(__m256i v) {
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

__attribute__((target("avx2"))) void TintRowAvx2(TRGB* px, int Width, const TTintFactors& f,
                                                 TRGB Start, TRGB End) {
  const __m256d cd = _mm256_set1_pd(f.cd), sd = _mm256_set1_pd(f.sd), msd = _mm256_set1_pd(-f.sd);
  int x = 0;
  for (; x + 16 <= Width; x += 16) {
    __m128i b8, g8, r8;
    SplitPixels(px + x, b8, g8, r8);
    __m256i out[3][2];  // blue, green, red; pixels 0..7 and 8..15
    for (int h = 0; h < 2; ++h) {
      const __m256i R = _mm256_cvtepu8_epi32(h ? _mm_srli_si128(r8, 8) : r8);
      const __m256i G = _mm256_cvtepu8_epi32(h ? _mm_srli_si128(g8, 8) : g8);
      const __m256i B = _mm256_cvtepu8_epi32(h ? _mm_srli_si128(b8, 8) : b8);
      const __m256i I = RoundHundredth8(Dot8(70, R, -59, G, -11, B));
      const __m256i Q = RoundHundredth8(Dot8(-30, R, -59, G, 89, B));
      const __m256i Y = RoundHundredth8(Dot8(30, R, 59, G, 11, B));
      const __m256i Q2 = Rotate8x(Q, I, cd, sd);
      const __m256i I2 = Rotate8x(I, Q, cd, msd);
      const __m256i D =
          RoundHundredth8(_mm256_add_epi32(_mm256_mullo_epi32(I2, _mm256_set1_epi32(-51)),
                                           _mm256_mullo_epi32(Q2, _mm256_set1_epi32(-19))));
      out[0][h] = Clamp8(_mm256_add_epi32(Q2, Y));
      out[1][h] = Clamp8(_mm256_add_epi32(D, Y));
      out[2][h] = Clamp8(_mm256_add_epi32(I2, Y));
    }
    JoinPixels(px + x, PackBytes(out[0][0], out[0][1]), PackBytes(out[1][0], out[1][1]),
               PackBytes(out[2][0], out[2][1]));
  }
  TintRow<false, true>(px + x, Width - x, f, Start, End);
}

#pragma GCC diagnostic pop

#endif

/// The shared stage. With a colour box, pixels inside the inclusive box Start..End are
/// left unchanged; with a position, the box is the colour found there once the frame has
/// the image.
class TTintStage final : public TPixelStage {
 public:
  TTintStage(int Amount, bool UseBox, TRGB Start, TRGB End)
      : fAmount(Amount), fUseBox(UseBox), fStart(Start), fEnd(End) {}
  TTintStage(int Amount, const TPoint& FixedColorPos)
      : fAmount(Amount), fAtPosition(true), fPosition(FixedColorPos) {}
  TIEPixelFormats Formats() const override { return {ie24RGB}; }
  const char* Caption() const override { return IEMsg::AdjustTint; }
  int OpID() const override { return 8; }

  void Prepare(TIEBitmap& ProcBitmap, int, int, int, int) override {
    fBitmap = &ProcBitmap;
    if (fAtPosition) {
      // A position outside the buffer names no colour: nothing is kept, as with the plain
      // form, rather than reading outside the rows.
      fUseBox = fPosition.X >= 0 && fPosition.Y >= 0 && fPosition.X < ProcBitmap.Width() &&
                fPosition.Y < ProcBitmap.Height();
      fStart = fEnd = fUseBox ? ProcBitmap.Pixels_ie24RGB(fPosition.X, fPosition.Y) : TRGB{0, 0, 0};
    }
    // The decimal 3.14159, not full pi; a, c and s are Singles.
    const float a = float(static_cast<long double>(fAmount) * 3.14159L / 180);
    const float c = float(std::cos(static_cast<long double>(a)) * 256);
    const float s = float(std::sin(static_cast<long double>(a)) * 256);
    fFactors = TTintFactors{c, s, c, s};
    const bool inDouble = ExactInDouble(c, s);
    fRowFn = fUseBox ? (inDouble ? TintRow<true, true> : TintRow<true, false>)
                     : (inDouble ? TintRow<false, true> : TintRow<false, false>);
#if defined(__x86_64__) || defined(__i386__)
    // The colour box stays on the plain road: the chain never sets one.
    if (!fUseBox && inDouble) {
      if (ieproc::VectorBits() >= 512 && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512vbmi"))
        fRowFn = TintRowAvx512;
      else if (ieproc::VectorBits() >= 256 && __builtin_cpu_supports("avx2"))
        fRowFn = TintRowAvx2;
    }
#endif
    SetLines(0, ProcBitmap.Height(), ProcBitmap.Width());
  }

  void Rows(int First, int End) const override {
    for (int row = First; row < End; ++row)
      fRowFn(static_cast<TRGB*>(fBitmap->Scanline(row)), Columns(), fFactors, fStart, fEnd);
  }

  int Percent(int Line) const override {
    return int(Trunc(static_cast<long double>(Line) / fBitmap->Height() * 100));
  }

 private:
  using TRowFn = void (*)(TRGB*, int, const TTintFactors&, TRGB, TRGB);
  int fAmount;
  bool fUseBox = false;
  TRGB fStart{0, 0, 0}, fEnd{0, 0, 0};
  bool fAtPosition = false;
  TPoint fPosition{};
  TIEBitmap* fBitmap = nullptr;
  TTintFactors fFactors{};
  TRowFn fRowFn = nullptr;
};

}  // namespace

std::unique_ptr<TPixelStage> MakeAdjustTintStage(int Amount) {
  return std::make_unique<TTintStage>(Amount, false, TRGB{0, 0, 0}, TRGB{0, 0, 0});
}

void TPictureProc::AdjustTint(int Amount) {
  TTintStage stage(Amount, false, TRGB{0, 0, 0}, TRGB{0, 0, 0});
  RunPixelStage(*this, stage);
}

void TPictureProc::AdjustTint(int Amount, TRGB FixedColorStart, TRGB FixedColorEnd) {
  TTintStage stage(Amount, true, FixedColorStart, FixedColorEnd);
  RunPixelStage(*this, stage);
}

void TPictureProc::AdjustTint(int Amount, const TPoint& FixedColorPos) {
  TTintStage stage(Amount, FixedColorPos);
  RunPixelStage(*this, stage);
}
