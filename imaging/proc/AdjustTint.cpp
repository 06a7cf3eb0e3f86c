// Tint: rotate the hue of every pixel while keeping its luma.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/TPictureProc.h"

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

/// The shared worker. With UseBox, pixels inside the inclusive colour box Start..End are
/// left unchanged.
void TintRows(TPictureProc* Sender, TIEBitmap* ProcBitmap, int Amount, bool UseBox, TRGB Start,
              TRGB End, const TIEProgressEvent& OnProgress) {
  // The decimal 3.14159, not full pi; a, c and s are Singles.
  const float a = float(static_cast<long double>(Amount) * 3.14159L / 180);
  const float c = float(std::cos(static_cast<long double>(a)) * 256);
  const float s = float(std::sin(static_cast<long double>(a)) * 256);
  const TTintFactors f{c, s, c, s};
  const bool inDouble = ExactInDouble(c, s);
  using TRowFn = void (*)(TRGB*, int, const TTintFactors&, TRGB, TRGB);
  const TRowFn rowFn = UseBox ? (inDouble ? TintRow<true, true> : TintRow<true, false>)
                              : (inDouble ? TintRow<false, true> : TintRow<false, false>);

  const int width = ProcBitmap->Width();
  const int height = ProcBitmap->Height();
  int last = -1;
  ieparallel::ForBands(
      height, ieparallel::LinesPerBand(width), ieparallel::UseThreads(int64_t(width) * height),
      [&](int, int first, int end) {
        for (int row = first; row < end; ++row)
          rowFn(static_cast<TRGB*>(ProcBitmap->Scanline(row)), width, f, Start, End);
      },
      [&](int row) {
        TPictureProc::ReportProgress(
            Sender, int(Trunc(static_cast<long double>(row) / height * 100)), last, OnProgress);
      });
}

}  // namespace

void TPictureProc::AdjustTint(int Amount) {
  int x1, y1, x2, y2;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie24RGB}, x1, y1, x2, y2, IEMsg::AdjustTint, ProcBitmap, mask, 8,
                            true))
    return;
  TintRows(this, ProcBitmap, Amount, false, TRGB{0, 0, 0}, TRGB{0, 0, 0}, OnProgress);
  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}

void TPictureProc::AdjustTint(int Amount, TRGB FixedColorStart, TRGB FixedColorEnd) {
  int x1, y1, x2, y2;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie24RGB}, x1, y1, x2, y2, IEMsg::AdjustTint, ProcBitmap, mask, 8,
                            true))
    return;
  TintRows(this, ProcBitmap, Amount, true, FixedColorStart, FixedColorEnd, OnProgress);
  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}

void TPictureProc::AdjustTint(int Amount, const TPoint& FixedColorPos) {
  int x1, y1, x2, y2;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie24RGB}, x1, y1, x2, y2, IEMsg::AdjustTint, ProcBitmap, mask, 8,
                            true))
    return;
  // A position outside the buffer names no colour: nothing is kept, as with the plain
  // form, rather than reading outside the rows.
  const bool inside = FixedColorPos.X >= 0 && FixedColorPos.Y >= 0 &&
                      FixedColorPos.X < ProcBitmap->Width() &&
                      FixedColorPos.Y < ProcBitmap->Height();
  const TRGB fixed =
      inside ? ProcBitmap->Pixels_ie24RGB(FixedColorPos.X, FixedColorPos.Y) : TRGB{0, 0, 0};
  TintRows(this, ProcBitmap, Amount, inside, fixed, fixed, OnProgress);
  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}
