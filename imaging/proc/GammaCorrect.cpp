// Gamma correction: out = max * (in / max)^(1 / Gamma) through a lookup table.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/ProcLut.h"
#include "imaging/proc/TPictureProc.h"

namespace {

/// max * (i / max)^(1 / Gamma), rounded (halves to even) and clamped to 0..max.
long double GammaLevel(long double i, long double max, double Gamma) {
  const long double v = max * std::pow(i / max, 1 / static_cast<long double>(Gamma));
  if (!(v > 0)) return 0;
  if (v >= max) return max;
  return static_cast<long double>(Round(v));
}

/// Maps the selected channels of every pixel of every row through table. Channel offsets
/// are given in Elem units; step is the pixel size in Elem units.
template <typename Elem>
void GammaRows(TPictureProc* Sender, TIEBitmap* ProcBitmap, const Elem* table, int step, int redOfs,
               int greenOfs, int blueOfs, TIEChannels Channel, const TIEProgressEvent& OnProgress) {
  const int width = ProcBitmap->Width();
  const int height = ProcBitmap->Height();
  const double rowShare = 100.0 / height;  // held as a Double
  const bool doRed = Channel.Contains(iecRed);
  const bool doGreen = Channel.Contains(iecGreen);
  const bool doBlue = Channel.Contains(iecBlue);
  const bool all = doRed && doGreen && doBlue;
  int last = -1;
  ieparallel::ForBands(
      height, ieparallel::LinesPerBand(width), ieparallel::UseThreads(int64_t(width) * height),
      [&](int, int first, int end) {
        for (int row = first; row < end; ++row) {
          Elem* px = static_cast<Elem*>(ProcBitmap->Scanline(row));
          if (all && step == 3) {
            // Every element of the row goes through the same table.
            if constexpr (sizeof(Elem) == 1)
              ieproc::MapBytes(px, 3 * int64_t(width), table);
            else
              for (int i = 0; i < 3 * width; ++i) px[i] = table[px[i]];
          } else if (all) {
            for (int x = 0; x < width; ++x, px += step) {
              px[redOfs] = table[px[redOfs]];
              px[greenOfs] = table[px[greenOfs]];
              px[blueOfs] = table[px[blueOfs]];
            }
          } else {
            for (int x = 0; x < width; ++x, px += step) {
              if (doRed) px[redOfs] = table[px[redOfs]];
              if (doGreen) px[greenOfs] = table[px[greenOfs]];
              if (doBlue) px[blueOfs] = table[px[blueOfs]];
            }
          }
        }
      },
      [&](int row) {
        TPictureProc::ReportProgress(Sender, int(Trunc(row * static_cast<long double>(rowShare))),
                                     last, OnProgress);
      });
}

}  // namespace

void TPictureProc::GammaCorrect(double Gamma, TIEChannels Channel) {
  // The exponent is 1 / Gamma: 0 divides by zero and a negative gamma turns every level
  // but 0 white. Refuse both before the frame saves undo or converts the image.
  if (!(Gamma > 0)) throw EIEException("Invalid Gamma value: it must be greater than 0");

  int x1, y1, x2, y2;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie24RGB, ie48RGB, ie32RGB}, x1, y1, x2, y2, IEMsg::GammaCorrection,
                            ProcBitmap, mask, 51, true))
    return;

  switch (ProcBitmap->PixelFormat()) {
    case ie24RGB:
    case ie32RGB: {
      std::array<uint8_t, 256> table;
      for (int i = 0; i < 256; ++i) table[i] = uint8_t(GammaLevel(i, 255, Gamma));
      // Bytes blue, green, red (and a fourth byte that is never touched).
      GammaRows<uint8_t>(this, ProcBitmap, table.data(), ProcBitmap->BitCount() / 8, 2, 1, 0,
                         Channel, OnProgress);
      break;
    }
    case ie48RGB: {
      std::vector<uint16_t> table(65536);
      for (int i = 0; i < 65536; ++i) table[i] = uint16_t(GammaLevel(i, 65535, Gamma));
      // Words red, green, blue: red first, unlike the 8-bit formats.
      GammaRows<uint16_t>(this, ProcBitmap, table.data(), 3, 0, 1, 2, Channel, OnProgress);
      break;
    }
    default:
      break;
  }

  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}
