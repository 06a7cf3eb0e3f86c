// Brightness, contrast and saturation in one table-driven pass.

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/ProcLut.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"

void TPictureProc::AdjustBrightnessContrastSaturation(int Brightness, int Contrast,
                                                      int Saturation) {
  // Below -100 the saturation multiplier turns negative and the scale table wraps into
  // meaningless colours; -100 (every pixel grey) is the furthest the control means.
  if (Saturation < -100) Saturation = -100;

  int x1, y1, x2, y2;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie24RGB}, x1, y1, x2, y2, IEMsg::AdjustBCS, ProcBitmap, mask, 3, true))
    return;

  // Multipliers in 1/256 units: 256 is neutral, 0 at -100, 512 at 100.
  const int64_t s = Trunc((static_cast<long double>(Saturation) / 100 + 1) * 256);
  const int64_t m = Trunc((static_cast<long double>(Brightness) / 100 + 1) * 256);

  // A contrast of exactly 100 would put the slope at 1 / cos(pi / 2).
  if (Contrast == 100) Contrast = 99;
  long double k;
  if (Contrast > 0)
    k = 1 / std::cos(static_cast<long double>(Contrast) * std::numbers::pi_v<long double> / 200);
  else
    k = std::cos(static_cast<long double>(Contrast) * 0.015708L);  // 0.015708, not pi/200

  // The pivot is 170, not 128: level 170 never moves.
  // The slope explodes near a contrast of 300, so the clamp comes before the conversion.
  std::array<uint8_t, 256> contrastTable;
  for (int i = 0; i < 256; ++i) contrastTable[i] = ieproc::RoundClampByte((i - 170) * k + 170);

  // Brightness scales the level around 1, not 0: level 1 always maps to contrastTable[1].
  std::array<uint8_t, 256> toneTable;
  for (int j = 0; j < 256; ++j) {
    const int64_t f = IEClamp<int64_t>((m * (j - 1) + 256) / 256, 0, 255);
    toneTable[j] = contrastTable[f];
  }

  // The level times s / 256, from (i + 1) so that s = 256 gives v + 1 and, with the grey
  // offset of -1 below, the identity. The product is 32-bit unsigned, the entry 16-bit.
  std::array<uint16_t, 256> satScale;
  for (int i = 0; i < 256; ++i) satScale[i] = uint16_t((uint32_t(i + 1) * uint32_t(s)) >> 8);

  // Indexed by R + G + B, so entries 3j..3j+2 hold the offset of the average j: the
  // division by 3 happens here, not per pixel. Entries 766 and 767 are never read.
  std::array<int32_t, 768> greyOffset{};
  for (int j = 0; j < 256; ++j) {
    const int32_t d = j - int32_t(satScale[j]);
    greyOffset[3 * j] = greyOffset[3 * j + 1] = greyOffset[3 * j + 2] = d;
  }

  // With a neutral saturation every grey offset is -1 and every scaled level v + 1, so the
  // first step gives v back and only the tone table is left to apply.
  bool neutral = true;
  for (int j = 0; j < 256; ++j)
    neutral = neutral && greyOffset[3 * j] == -1 && greyOffset[3 * j + 1] == -1 &&
              greyOffset[3 * j + 2] == -1 && satScale[j] == j + 1;

  const int width = ProcBitmap->Width();
  const int height = ProcBitmap->Height();
  int last = -1;
  ieparallel::ForBands(
      height, ieparallel::LinesPerBand(width), ieparallel::UseThreads(int64_t(width) * height),
      [&](int, int first, int end) {
        for (int row = first; row < end; ++row) {
          if (neutral) {
            ieproc::MapBytes(static_cast<uint8_t*>(ProcBitmap->Scanline(row)), 3 * int64_t(width),
                             toneTable.data());
            continue;
          }
          TRGB* px = static_cast<TRGB*>(ProcBitmap->Scanline(row));
          for (int x = 0; x < width; ++x, ++px) {
            const int32_t d = greyOffset[px->r + px->g + px->b];
            px->r = toneTable[IEClamp<int32_t>(d + satScale[px->r], 0, 255)];
            px->g = toneTable[IEClamp<int32_t>(d + satScale[px->g], 0, 255)];
            px->b = toneTable[IEClamp<int32_t>(d + satScale[px->b], 0, 255)];
          }
        }
      },
      [&](int row) {
        ReportProgress(this, int(Trunc(static_cast<long double>(row) / height * 100)), last,
                       OnProgress);
      });

  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}
