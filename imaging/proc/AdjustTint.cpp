// Tint: rotate the hue of every pixel while keeping its luma.

#include <cmath>
#include <cstdint>

#include "imaging/proc/TPictureProc.h"

namespace {

/// n / d rounded to the nearest integer, halves to even (d > 0). Exact for every integer
/// numerator, and equal to rounding the floating-point quotient: n / 100 is never within
/// an ulp of a half without being one.
constexpr int RoundDiv(int n, int d) {
  int q = int(FloorDiv(n, d));
  const int r = n - q * d;
  if (2 * r > d || (2 * r == d && (q & 1) != 0)) ++q;
  return q;
}

/// Round, halves to even, for the per-pixel rotation: rint follows the default rounding
/// mode (to nearest, ties to even) like nearbyint, without saving and restoring the
/// floating-point environment on every call, which costs more than the rest of the pixel.
inline int RoundPixel(long double v) { return int(std::rint(v)); }

/// The shared worker. With UseBox, pixels inside the inclusive colour box Start..End are
/// left unchanged.
void TintRows(TPictureProc* Sender, TIEBitmap* ProcBitmap, int Amount, bool UseBox, TRGB Start,
              TRGB End, const TIEProgressEvent& OnProgress) {
  // The decimal 3.14159, not full pi; a, c and s are Singles.
  const float a = float(static_cast<long double>(Amount) * 3.14159L / 180);
  const float c = float(std::cos(static_cast<long double>(a)) * 256);
  const float s = float(std::sin(static_cast<long double>(a)) * 256);
  const long double cl = c, sl = s;

  const int width = ProcBitmap->Width();
  const int height = ProcBitmap->Height();
  int last = -1;
  for (int row = 0; row < height; ++row) {
    TRGB* px = static_cast<TRGB*>(ProcBitmap->Scanline(row));
    for (int x = 0; x < width; ++x, ++px) {
      const int R = px->r, G = px->g, B = px->b;
      if (UseBox && Start.r <= R && R <= End.r && Start.g <= G && G <= End.g && Start.b <= B &&
          B <= End.b)
        continue;
      // Luma and the two colour differences red - Y and blue - Y.
      const int I = RoundDiv(70 * R - 59 * G - 11 * B, 100);
      const int Q = RoundDiv(-30 * R - 59 * G + 89 * B, 100);
      const int Y = RoundDiv(30 * R + 59 * G + 11 * B, 100);
      // Exact in long double: the products of a Single and a small integer fit in 64 bits.
      const int Q2 = RoundPixel((Q * cl - I * sl) / 256);
      const int I2 = RoundPixel((Q * sl + I * cl) / 256);
      // Green is rebuilt from the rounded parts, so even Amount = 0 may move it by one.
      const int D = RoundDiv(-51 * I2 - 19 * Q2, 100);
      px->r = ClampByte(I2 + Y);
      px->g = ClampByte(D + Y);
      px->b = ClampByte(Q2 + Y);
    }
    TPictureProc::ReportProgress(Sender, int(Trunc(static_cast<long double>(row) / height * 100)),
                                 last, OnProgress);
  }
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
