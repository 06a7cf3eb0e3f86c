// Gamma correction: out = max * (in / max)^(1 / Gamma) through a lookup table.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/proc/ProcLut.h"
#include "imaging/proc/TPictureProc.h"
#include "imaging/proc/TPixelStage.h"

namespace {

/// max * (i / max)^(1 / Gamma), rounded (halves to even) and clamped to 0..max.
long double GammaLevel(long double i, long double max, double Gamma) {
  const long double v = max * std::pow(i / max, 1 / static_cast<long double>(Gamma));
  if (!(v > 0)) return 0;
  if (v >= max) return max;
  return static_cast<long double>(Round(v));
}

/// Maps the selected channels of every pixel of a row through table. Channel offsets are
/// given in Elem units; step is the pixel size in Elem units.
template <typename Elem>
void GammaRow(Elem* px, int width, const Elem* table, int step, int redOfs, int greenOfs,
              int blueOfs, TIEChannels Channel) {
  const bool doRed = Channel.Contains(iecRed);
  const bool doGreen = Channel.Contains(iecGreen);
  const bool doBlue = Channel.Contains(iecBlue);
  if (doRed && doGreen && doBlue && step == 3) {
    // Every element of the row goes through the same table.
    if constexpr (sizeof(Elem) == 1)
      ieproc::MapBytes(px, 3 * int64_t(width), table);
    else
      for (int i = 0; i < 3 * width; ++i) px[i] = table[px[i]];
  } else if (doRed && doGreen && doBlue) {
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

class TGammaStage final : public TPixelStage {
 public:
  TGammaStage(double Gamma, TIEChannels Channel) : fGamma(Gamma), fChannel(Channel) {
    // The exponent is 1 / Gamma: 0 divides by zero and a negative gamma turns every level
    // but 0 white. Refuse both before the frame saves undo or converts the image.
    if (!(Gamma > 0)) throw EIEException("Invalid Gamma value: it must be greater than 0");
  }
  TIEPixelFormats Formats() const override { return {ie24RGB, ie48RGB, ie32RGB}; }
  const char* Caption() const override { return IEMsg::GammaCorrection; }
  int OpID() const override { return 51; }

  void Prepare(TIEBitmap& ProcBitmap, int, int, int, int) override {
    fBitmap = &ProcBitmap;
    fFormat = ProcBitmap.PixelFormat();
    if (fFormat == ie24RGB || fFormat == ie32RGB) {
      for (int i = 0; i < 256; ++i) fTable8[size_t(i)] = uint8_t(GammaLevel(i, 255, fGamma));
      fStep = ProcBitmap.BitCount() / 8;
    } else if (fFormat == ie48RGB) {
      fTable16.resize(65536);
      for (int i = 0; i < 65536; ++i) fTable16[size_t(i)] = uint16_t(GammaLevel(i, 65535, fGamma));
    } else {
      return;  // no lines
    }
    fRowShare = 100.0 / ProcBitmap.Height();
    SetLines(0, ProcBitmap.Height(), ProcBitmap.Width());
  }

  void Rows(int First, int End) const override {
    const int width = fBitmap->Width();
    for (int row = First; row < End; ++row) {
      if (fFormat == ie48RGB)
        // Words red, green, blue: red first, unlike the 8-bit formats.
        GammaRow<uint16_t>(static_cast<uint16_t*>(fBitmap->Scanline(row)), width, fTable16.data(),
                           3, 0, 1, 2, fChannel);
      else
        // Bytes blue, green, red (and a fourth byte that is never touched).
        GammaRow<uint8_t>(static_cast<uint8_t*>(fBitmap->Scanline(row)), width, fTable8.data(),
                          fStep, 2, 1, 0, fChannel);
    }
  }

  int Percent(int Line) const override {
    return int(Trunc(Line * static_cast<long double>(fRowShare)));
  }

 private:
  double fGamma;
  TIEChannels fChannel;
  TIEBitmap* fBitmap = nullptr;
  TIEPixelFormat fFormat = ieNull;
  int fStep = 3;
  double fRowShare = 0;  // held as a Double
  std::array<uint8_t, 256> fTable8{};
  std::vector<uint16_t> fTable16;
};

}  // namespace

std::unique_ptr<TPixelStage> MakeGammaCorrectStage(double Gamma, TIEChannels Channel) {
  return std::make_unique<TGammaStage>(Gamma, Channel);
}

void TPictureProc::GammaCorrect(double Gamma, TIEChannels Channel) {
  TGammaStage stage(Gamma, Channel);
  RunPixelStage(*this, stage);
}
