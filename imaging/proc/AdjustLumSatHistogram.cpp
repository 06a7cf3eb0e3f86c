// Luminance/saturation histogram adjustment: a weighted histogram equalisation of the HSV
// saturation and value, keeping each pixel's hue. The exponent applied to the counts sets
// the strength: 1 equalises fully, 0 leaves the channel as it is.

#include <cmath>
#include <cstdint>
#include <string>

#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"

namespace {

using ieproc::HSVToRGB;
using ieproc::RGBToHSV;
using ieproc::THSV;

/// count^e. A whole exponent is applied by multiplication (count^0 = 1 for every bin,
/// empty ones included; a negative one is the reciprocal); any other exponent gives 0 for
/// an empty bin and exp(e ln count) otherwise.
float WeightOf(int32_t count, float e, const char* histogram) {
  const long double ex = e;
  if (std::floor(ex) == ex) {
    if (ex == 0) return 1;
    if (count == 0) {
      if (ex > 0) return 0;
      // The reciprocal of 0: refused before any pixel has changed.
      throw EIEException("Adjust Luminance/Saturation: the exponent " +
                         std::to_string(int64_t(ex)) + " of the " + histogram +
                         " histogram needs every level to occur, but some level is empty "
                         "(division by zero)");
    }
    // Beyond 2^62 the power is 1 for a count of 1 and overflows (or vanishes) otherwise.
    const long double mag = std::fabs(ex);
    long double p;
    if (mag > 0x1p62L) {
      p = count == 1 ? 1.0L : HUGE_VALL;
    } else {
      uint64_t n = uint64_t(mag);
      long double base = count;
      p = 1;
      while (n != 0) {
        if (n & 1) p *= base;
        base *= base;
        n >>= 1;
      }
    }
    return float(ex < 0 ? 1 / p : p);
  }
  if (count == 0) return 0;
  return float(std::exp(ex * std::log((long double)count)));
}

/// Weighted histogram, its total and its running sums, in Singles and in index order.
struct TLumSatTable {
  float cumulative[256];
  float total = 0;
};

TLumSatTable BuildTable(const int32_t (&count)[256], float e, const char* histogram) {
  float weighted[256];
  for (int i = 0; i < 256; ++i) weighted[i] = WeightOf(count[i], e, histogram);
  TLumSatTable t;
  float run = 0;
  for (int i = 0; i < 256; ++i) {
    run = run + weighted[i];
    t.cumulative[i] = run;
  }
  // The total is the same sum in the same order.
  t.total = run;
  return t;
}

/// Trunc(255 / total * cumulative), the division first. A degenerate table (a total of 0
/// or an overflow to infinity) gives 0 instead of an undefined conversion.
int Remap(const TLumSatTable& t, int level) {
  return ieproc::TruncClampByte(255.0L / t.total * t.cumulative[level]);
}

}  // namespace

void TPictureProc::AdjustLumSatHistogram(double Saturation, double Luminance) {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie24RGB}, x1, y1, x2, y2, IEMsg::AdjustLumSat, ProcBitmap, mask, 5,
                            true))
    return;

  const float eSat = float(Saturation);
  const float eLum = float(Luminance);
  TIEBitmap& bmp = *ProcBitmap;
  const int width = bmp.Width();
  const int height = bmp.Height();
  const bool any = bmp.PixelFormat() == ie24RGB && !bmp.IsEmpty();

  // First pass: the histograms of the whole buffer.
  int32_t satCount[256] = {};
  int32_t valCount[256] = {};
  if (any) {
    for (int y = 0; y < height; ++y) {
      const TRGB* px = static_cast<const TRGB*>(bmp.Scanline(y));
      for (int x = 0; x < width; ++x) {
        const THSV c = RGBToHSV(px[x].r, px[x].g, px[x].b);
        ++satCount[c.S];
        ++valCount[c.V];
      }
    }
  }
  const TLumSatTable sat = BuildTable(satCount, eSat, "saturation");
  const TLumSatTable val = BuildTable(valCount, eLum, "value");

  // Second pass: remap S and V, keep H.
  if (any) {
    int newS[256], newV[256];
    for (int i = 0; i < 256; ++i) {
      newS[i] = Remap(sat, i);
      newV[i] = Remap(val, i);
    }
    int last = -1;
    for (int y = 0; y < height; ++y) {
      TRGB* px = static_cast<TRGB*>(bmp.Scanline(y));
      for (int x = 0; x < width; ++x) {
        const THSV c = RGBToHSV(px[x].r, px[x].g, px[x].b);
        px[x] = HSVToRGB(c.H, newS[c.S], newV[c.V]);
      }
      ReportProgress(this, int(Trunc((long double)y / height * 100)), last, OnProgress);
    }
  }

  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}
