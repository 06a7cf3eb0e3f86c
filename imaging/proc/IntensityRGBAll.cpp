// Channel intensity: a fixed, saturating offset per colour channel.

#include <algorithm>
#include <array>
#include <cstdint>

#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/ProcLut.h"
#include "imaging/proc/TPictureProc.h"

void TPictureProc::IntensityRGBAll(int R, int G, int B) {
  int x1, y1, x2, y2;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie24RGB, ie32RGB}, x1, y1, x2, y2, IEMsg::AdjustRGB, ProcBitmap, mask,
                            57, true))
    return;

  const TIEPixelFormat pf = ProcBitmap->PixelFormat();
  if (pf == ie24RGB || pf == ie32RGB) {
    const int firstCol = std::max(x1, 0);
    const int firstRow = std::max(y1, 0);
    const int lastCol = std::min(x2, ProcBitmap->Width()) - 1;
    const int lastRow = std::min(y2, ProcBitmap->Height()) - 1;

    std::array<uint8_t, 256> redTable, greenTable, blueTable;
    for (int i = 0; i < 256; ++i) {
      redTable[i] = ClampByte(int64_t(i) + R);
      greenTable[i] = ClampByte(int64_t(i) + G);
      blueTable[i] = ClampByte(int64_t(i) + B);
    }

    const int step = ProcBitmap->BitCount() / 8;  // 3 or 4; the fourth byte stays
    if (firstCol <= lastCol && firstRow <= lastRow) {
      // The divisor is n - 0.5, not n: small rectangles end above 100 (105 for 10 rows).
      const int n = lastRow - firstRow + 1;
      const double rowShare = 100 / (n - 0.5);  // held as a Double
      int last = -1;
      const int cols = lastCol - firstCol + 1;
      ieparallel::ForBands(
          n, ieparallel::LinesPerBand(cols), ieparallel::UseThreads(int64_t(cols) * n),
          [&](int, int first, int end) {
            for (int row = firstRow + first; row < firstRow + end; ++row) {
              uint8_t* px =
                  static_cast<uint8_t*>(ProcBitmap->Scanline(row)) + int64_t(firstCol) * step;
              if (step == 3) {
                ieproc::MapPixels3(px, cols, blueTable.data(), greenTable.data(), redTable.data());
                continue;
              }
              for (int x = firstCol; x <= lastCol; ++x, px += step) {
                px[2] = redTable[px[2]];
                px[1] = greenTable[px[1]];
                px[0] = blueTable[px[0]];
              }
            }
          },
          [&](int i) {
            const int done = i + 1;
            ReportProgress(this, int(Trunc(done * static_cast<long double>(rowShare))), last,
                           OnProgress);
          });
    }
  }

  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}
