// Channel intensity: a fixed, saturating offset per colour channel.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "imaging/proc/ProcLut.h"
#include "imaging/proc/TPictureProc.h"
#include "imaging/proc/TPixelStage.h"

namespace {

// Adds a signed offset to the red, green and blue bytes of a rectangle, saturating at the ends of
// the byte range. Prepare turns the offsets into one lookup table per channel and clips the
// rectangle to the bitmap. Rows then only reads that state, so Prepare must run first.
class TIntensityStage final : public TPixelStage {
 public:
  TIntensityStage(int R, int G, int B) : fR(R), fG(G), fB(B) {}
  TIEPixelFormats Formats() const override { return {ie24RGB, ie32RGB}; }
  const char* Caption() const override { return IEMsg::AdjustRGB; }
  int OpID() const override { return 57; }

  void Prepare(TIEBitmap& ProcBitmap, int x1, int y1, int x2, int y2) override {
    fBitmap = &ProcBitmap;
    const TIEPixelFormat pf = ProcBitmap.PixelFormat();
    if (pf != ie24RGB && pf != ie32RGB) return;
    fFirstCol = std::max(x1, 0);
    const int firstRow = std::max(y1, 0);
    // x2 and y2 are exclusive: x2 = 10 makes column 9 the last, if the bitmap is that wide.
    const int lastCol = std::min(x2, ProcBitmap.Width()) - 1;
    const int lastRow = std::min(y2, ProcBitmap.Height()) - 1;
    for (int i = 0; i < 256; ++i) {
      // The sum is taken in 64 bits because an offset near the int limit would overflow; level 200
      // with offset 100 gives 300, stored as 255.
      fRedTable[i] = ClampByte(int64_t(i) + fR);
      fGreenTable[i] = ClampByte(int64_t(i) + fG);
      fBlueTable[i] = ClampByte(int64_t(i) + fB);
    }
    fStep = ProcBitmap.BitCount() / 8;  // 3 or 4; the fourth byte stays
    // An empty intersection leaves before any lines are set.
    if (fFirstCol > lastCol || firstRow > lastRow) return;
    // The divisor is n - 0.5, not n: small rectangles end above 100 (105 for 10 rows).
    const int n = lastRow - firstRow + 1;
    fRowShare = 100 / (n - 0.5);
    SetLines(firstRow, n, lastCol - fFirstCol + 1);
  }

  void Rows(int First, int End) const override {
    const int cols = Columns();
    // First and End count from the rectangle's top row, not the bitmap's.
    for (int row = FirstRow() + First; row < FirstRow() + End; ++row) {
      uint8_t* px = static_cast<uint8_t*>(fBitmap->Scanline(row)) + int64_t(fFirstCol) * fStep;
      if (fStep == 3) {
        ieproc::MapPixels3(px, cols, fBlueTable.data(), fGreenTable.data(), fRedTable.data());
        continue;
      }
      for (int x = 0; x < cols; ++x, px += fStep) {
        px[2] = fRedTable[px[2]];
        px[1] = fGreenTable[px[1]];
        px[0] = fBlueTable[px[0]];
      }
    }
  }

  int Percent(int Line) const override {
    const int done = Line + 1;
    return int(Trunc(done * static_cast<long double>(fRowShare)));
  }

 private:
  int fR, fG, fB;
  TIEBitmap* fBitmap = nullptr;
  int fFirstCol = 0, fStep = 3;
  double fRowShare = 0;  // held as a Double
  std::array<uint8_t, 256> fRedTable{}, fGreenTable{}, fBlueTable{};
};

}  // namespace

std::unique_ptr<TPixelStage> MakeIntensityRGBAllStage(int R, int G, int B) {
  return std::make_unique<TIntensityStage>(R, G, B);
}

void TPictureProc::IntensityRGBAll(int R, int G, int B) {
  TIntensityStage stage(R, G, B);
  RunPixelStage(*this, stage);
}
