// Brightness, contrast and saturation in one table-driven pass.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

#include "imaging/proc/ProcLut.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"
#include "imaging/proc/TPixelStage.h"

namespace {

class TBrightnessContrastStage final : public TPixelStage {
 public:
  TBrightnessContrastStage(int Brightness, int Contrast, int Saturation)
      : fBrightness(Brightness), fContrast(Contrast), fSaturation(Saturation) {
    // Below -100 the saturation multiplier turns negative and the scale table wraps into
    // meaningless colours; -100 (every pixel grey) is the furthest the control means.
    if (fSaturation < -100) fSaturation = -100;
  }
  TIEPixelFormats Formats() const override { return {ie24RGB}; }
  const char* Caption() const override { return IEMsg::AdjustBCS; }
  int OpID() const override { return 3; }

  void Prepare(TIEBitmap& ProcBitmap, int, int, int, int) override {
    fBitmap = &ProcBitmap;
    // Multipliers in 1/256 units: 256 is neutral, 0 at -100, 512 at 100.
    const int64_t s = Trunc((static_cast<long double>(fSaturation) / 100 + 1) * 256);
    const int64_t m = Trunc((static_cast<long double>(fBrightness) / 100 + 1) * 256);

    // A contrast of exactly 100 would put the slope at 1 / cos(pi / 2).
    int contrast = fContrast;
    if (contrast == 100) contrast = 99;
    long double k;
    if (contrast > 0)
      k = 1 / std::cos(static_cast<long double>(contrast) * std::numbers::pi_v<long double> / 200);
    else
      k = std::cos(static_cast<long double>(contrast) * 0.015708L);  // 0.015708, not pi/200

    // The pivot is 170, not 128: level 170 never moves.
    // The slope explodes near a contrast of 300, so the clamp comes before the conversion.
    std::array<uint8_t, 256> contrastTable;
    for (int i = 0; i < 256; ++i) contrastTable[i] = ieproc::RoundClampByte((i - 170) * k + 170);

    // Brightness scales the level around 1, not 0: level 1 always maps to contrastTable[1].
    for (int j = 0; j < 256; ++j) {
      const int64_t f = IEClamp<int64_t>((m * (j - 1) + 256) / 256, 0, 255);
      fToneTable[j] = contrastTable[f];
    }

    // The level times s / 256, from (i + 1) so that s = 256 gives v + 1 and, with the grey
    // offset of -1 below, the identity. The product is 32-bit unsigned, the entry 16-bit.
    for (int i = 0; i < 256; ++i) fSatScale[i] = uint16_t((uint32_t(i + 1) * uint32_t(s)) >> 8);

    // Indexed by R + G + B, so entries 3j..3j+2 hold the offset of the average j: the
    // division by 3 happens here, not per pixel. Entries 766 and 767 are never read.
    fGreyOffset.fill(0);
    for (int j = 0; j < 256; ++j) {
      const int32_t d = j - int32_t(fSatScale[j]);
      fGreyOffset[3 * j] = fGreyOffset[3 * j + 1] = fGreyOffset[3 * j + 2] = d;
    }

    // With a neutral saturation every grey offset is -1 and every scaled level v + 1, so
    // the first step gives v back and only the tone table is left to apply.
    fNeutral = true;
    for (int j = 0; j < 256; ++j)
      fNeutral = fNeutral && fGreyOffset[3 * j] == -1 && fGreyOffset[3 * j + 1] == -1 &&
                 fGreyOffset[3 * j + 2] == -1 && fSatScale[j] == j + 1;
    SetLines(0, ProcBitmap.Height(), ProcBitmap.Width());
  }

  void Rows(int First, int End) const override {
    const int width = fBitmap->Width();
    for (int row = First; row < End; ++row) {
      if (fNeutral) {
        ieproc::MapBytes(static_cast<uint8_t*>(fBitmap->Scanline(row)), 3 * int64_t(width),
                         fToneTable.data());
        continue;
      }
      TRGB* px = static_cast<TRGB*>(fBitmap->Scanline(row));
      for (int x = 0; x < width; ++x, ++px) {
        const int32_t d = fGreyOffset[px->r + px->g + px->b];
        px->r = fToneTable[IEClamp<int32_t>(d + fSatScale[px->r], 0, 255)];
        px->g = fToneTable[IEClamp<int32_t>(d + fSatScale[px->g], 0, 255)];
        px->b = fToneTable[IEClamp<int32_t>(d + fSatScale[px->b], 0, 255)];
      }
    }
  }

  int Percent(int Line) const override {
    return int(Trunc(static_cast<long double>(Line) / fBitmap->Height() * 100));
  }

 private:
  int fBrightness, fContrast, fSaturation;
  TIEBitmap* fBitmap = nullptr;
  bool fNeutral = true;
  std::array<uint8_t, 256> fToneTable{};
  std::array<uint16_t, 256> fSatScale{};
  std::array<int32_t, 768> fGreyOffset{};
};

}  // namespace

std::unique_ptr<TPixelStage> MakeBrightnessContrastSaturationStage(int Brightness, int Contrast,
                                                                   int Saturation) {
  return std::make_unique<TBrightnessContrastStage>(Brightness, Contrast, Saturation);
}

void TPictureProc::AdjustBrightnessContrastSaturation(int Brightness, int Contrast,
                                                      int Saturation) {
  TBrightnessContrastStage stage(Brightness, Contrast, Saturation);
  RunPixelStage(*this, stage);
}
