// Tint: rotate the hue of every pixel while keeping its luma.

#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/buffer/IEParallel.h"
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

/// The colour differences of a pixel: I = Round((70 R - 59 G - 11 B) / 100) lies in
/// -178..178 and Q = Round((-30 R - 59 G + 89 B) / 100) in -227..227.
constexpr int kIMax = 178, kQMax = 227;

/// The rotation's results for one (Q, I): the new blue and red differences and the green
/// one rebuilt from them.
struct TTintRotation {
  int16_t Q2, I2, D;
};

/// The rotation of one (Q, I) pair by the Single factors cl, sl (256 cos a, 256 sin a).
inline TTintRotation Rotate(int Q, int I, long double cl, long double sl) {
  // Exact in long double: the products of a Single and a small integer fit in 64 bits.
  const int Q2 = RoundPixel((Q * cl - I * sl) / 256);
  const int I2 = RoundPixel((Q * sl + I * cl) / 256);
  // Green is rebuilt from the rounded parts, so even Amount = 0 may move it by one.
  const int D = RoundDiv(-51 * I2 - 19 * Q2, 100);
  return TTintRotation{int16_t(Q2), int16_t(I2), int16_t(D)};
}

/// Below this many pixels the rotation is computed per pixel; above it, once for each of
/// the 357 x 455 (Q, I) pairs into a table (the same function, so the same values), which
/// costs as much as about a third of a million pixels.
constexpr int64_t kTableMinPixels = 1 << 19;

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
  const int64_t pixels = int64_t(width) * height;
  const bool parallel = ieparallel::UseThreads(pixels);

  std::vector<TTintRotation> table;
  const int qSpan = 2 * kQMax + 1;
  if (pixels >= kTableMinPixels) {
    table.resize(size_t(2 * kIMax + 1) * qSpan);
    ieparallel::ForBands(2 * kIMax + 1, 16, parallel, [&](int, int first, int end) {
      for (int i = first; i < end; ++i)
        for (int q = 0; q < qSpan; ++q)
          table[size_t(i) * qSpan + q] = Rotate(q - kQMax, i - kIMax, cl, sl);
    });
  }
  const TTintRotation* rot = table.empty() ? nullptr : table.data() + kIMax * qSpan + kQMax;

  int last = -1;
  ieparallel::ForBands(
      height, ieparallel::LinesPerBand(width), parallel,
      [&](int, int first, int end) {
        for (int row = first; row < end; ++row) {
          TRGB* px = static_cast<TRGB*>(ProcBitmap->Scanline(row));
          for (int x = 0; x < width; ++x, ++px) {
            const int R = px->r, G = px->g, B = px->b;
            if (UseBox && Start.r <= R && R <= End.r && Start.g <= G && G <= End.g &&
                Start.b <= B && B <= End.b)
              continue;
            // Luma and the two colour differences red - Y and blue - Y.
            const int I = RoundDiv(70 * R - 59 * G - 11 * B, 100);
            const int Q = RoundDiv(-30 * R - 59 * G + 89 * B, 100);
            const int Y = RoundDiv(30 * R + 59 * G + 11 * B, 100);
            const TTintRotation t = rot ? rot[I * qSpan + Q] : Rotate(Q, I, cl, sl);
            px->r = ClampByte(t.I2 + Y);
            px->g = ClampByte(t.D + Y);
            px->b = ClampByte(t.Q2 + Y);
          }
        }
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
