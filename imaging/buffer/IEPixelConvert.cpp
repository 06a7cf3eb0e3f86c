/*
 * Converts rows between the buffer's storage formats and 8-bit TRGB, the common form both row
 * functions meet in: IERowToRGB reads a format into it and IERGBToRow writes a format from it.
 * Both switch on the format once a row and leave colour arithmetic to the per-pixel helpers.
 * Passing through TRGB reduces 16-bit and float samples to 8 bits a channel. The shared state is
 * the global settings, which supply the gray coefficients for writing and the CMYK profile switch
 * for reading. A gray window affects reading only and is built beforehand by IEBuildGrayWindow.
 */
#include "imaging/buffer/IEPixelConvert.h"

#include <cmath>
#include <cstring>

#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/color/TIEICC.h"

std::vector<uint8_t> IEBuildGrayWindow(TIEPixelFormat Format, double BlackValue,
                                       double WhiteValue) {
  std::vector<uint8_t> table;
  // Equal limits would make the width w zero and the ramp below divide by it; the empty table
  // means no window.
  if (BlackValue == WhiteValue || (Format != ie8g && Format != ie16g)) return table;
  table.resize(Format == ie8g ? 256 : 65536);
  // Centre and width restate the limits: c - w / 2 is BlackValue and c + w / 2 is WhiteValue. With
  // limits 100 and 200, levels up to 100 give 0, levels above 200 give 255, and 150 gives 0.5 *
  // 255 + 0.5 = 128.
  const long double c = ((long double)WhiteValue + BlackValue) / 2;
  const long double w = (long double)WhiteValue - BlackValue;
  for (size_t g = 0; g < table.size(); ++g) {
    long double v = g;
    if (v <= c - w / 2)
      table[g] = 0;
    else if (v > c + w / 2)
      table[g] = 255;
    else
      table[g] = ClampByte(Round(((v - c) / w + 0.5L) * 255 + 0.5L));
  }
  return table;
}

namespace {
// A snapshot of the global gray weights, taken at construction, so one row is converted with one
// set of weights. The weights are percentages: they must add up to 100 for white to stay 255.
struct TGrayCoef {
  int64_t r, g, b;
  TGrayCoef() {
    const TIEGlobalSettings& s = IEGlobalSettings();
    r = s.GreyScaleR;
    g = s.GreyScaleG;
    b = s.GreyScaleB;
  }
  uint8_t Of(TRGB c) const { return ClampByte((c.r * r + c.g * g + c.b * b) / 100); }
};
}  // namespace

uint8_t IEGrayOf(TRGB c) { return TGrayCoef().Of(c); }

TRGB IECMYKToRGB(TCMYK c) {
  // Stored values are inverted (255 = no ink), so the products need no complement.
  return TRGB{uint8_t(c.k * c.y / 255), uint8_t(c.k * c.m / 255), uint8_t(c.k * c.c / 255)};
}

// Black has no brightest channel to divide by, so it is returned early as black ink alone.
// Otherwise each channel is scaled relative to k, rounding to nearest: r, g, b = 200, 100, 50
// gives k = 200 and parts 255, 128, 64, which IECMYKToRGB turns back into 200, 100, 50.
TCMYK IERGBToCMYK(TRGB c) {
  // Inverse of IECMYKToRGB on the inverted values: k carries the brightest channel.
  int k = c.r > c.g ? c.r : c.g;
  if (c.b > k) k = c.b;
  if (k == 0) return TCMYK{255, 255, 255, 0};
  auto part = [k](int v) { return ClampByte((v * 255 + k / 2) / k); };
  return TCMYK{part(c.r), part(c.g), part(c.b), uint8_t(k)};
}

namespace {
// D65 reference white.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// Inverse of LabF: a cube above 6/29 and a straight line below. The two branches meet at t = 6/29,
// so the threshold here must match the cubed one in LabF.
double LabFInv(double t) {
  constexpr double d = 6.0 / 29.0;
  return t > d ? t * t * t : 3 * d * d * (t - 4.0 / 29.0);
}
double LabF(double t) {
  constexpr double d = 6.0 / 29.0;
  return t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29.0;
}
double SRGBCompand(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}
// The threshold is SRGBCompand's seen from the other side: 12.92 * 0.0031308 is about 0.04045.
double SRGBLinear(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
}  // namespace

TRGB IELabToRGB(TCIELab c) {
  double L = c.l * 100.0 / 255.0;
  // For l = 0 with a and b zero, fy is 16/116 = 4/29, where LabFInv gives 0, hence black; l = 255
  // gives fy = 1, the reference white.
  double fy = (L + 16) / 116;
  double fx = fy + c.a / 500.0;
  double fz = fy - c.b / 200.0;
  double X = kXn * LabFInv(fx), Y = kYn * LabFInv(fy), Z = kZn * LabFInv(fz);
  double r = 3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z;
  double g = -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z;
  double b = 0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z;
  auto ch = [](double v) {
    // Lab can describe colours outside sRGB; negative channels are cut to 0 here and those above 1
    // are limited after scaling.
    v = SRGBCompand(v < 0 ? 0 : v);
    return ClampByte(Round(v * 255));
  };
  // TRGB is filled in the order b, g, r.
  return TRGB{ch(b), ch(g), ch(r)};
}

TCIELab IERGBToLab(TRGB c) {
  double r = SRGBLinear(c.r / 255.0), g = SRGBLinear(c.g / 255.0), b = SRGBLinear(c.b / 255.0);
  double X = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  double Y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  double Z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  double fx = LabF(X / kXn), fy = LabF(Y / kYn), fz = LabF(Z / kZn);
  double L = 116 * fy - 16, A = 500 * (fx - fy), B = 200 * (fy - fz);
  // a and b are limited before the cast because int8_t would wrap them to the opposite hue.
  // Rounding to whole steps means a round trip through Lab need not return the exact colour.
  return TCIELab{ClampByte(Round(L * 255 / 100)), int8_t(IEClamp<int64_t>(Round(A), -128, 127)),
                 int8_t(IEClamp<int64_t>(Round(B), -128, 127))};
}

namespace {
// Scales 0..1 to 0..255, dropping the fraction: 0.5 gives 127. Both range tests come before the
// cast, which is undefined for values that do not fit.
uint8_t FloatToByte(float v) {
  long double t = (long double)v * 255;
  if (!(t > 0)) return 0;  // also NaN
  if (t >= 255) return 255;
  return uint8_t(Trunc(t));
}
}  // namespace

void IERowToRGB(const TIERowSource& Src, const uint8_t* Row, int x0, int Count, TRGB* Dst) {
  switch (Src.Format) {
    case ie1g:
      for (int i = 0; i < Count; ++i) {
        int x = x0 + i;
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 with mask 0x20.
        uint8_t v = (Row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        Dst[i] = TRGB{v, v, v};
      }
      break;
    case ie8p:
      for (int i = 0; i < Count; ++i) {
        int idx = Row[x0 + i];
        // An index past a short palette reads black rather than past the table.
        Dst[i] = idx < Src.PaletteLength ? Src.Palette[idx] : TRGB{0, 0, 0};
      }
      break;
    case ie8g:
      for (int i = 0; i < Count; ++i) {
        uint8_t v = Row[x0 + i];
        if (Src.GrayWindow) v = Src.GrayWindow[v];
        Dst[i] = TRGB{v, v, v};
      }
      break;
    case ie16g: {
      const uint16_t* p = reinterpret_cast<const uint16_t*>(Row) + x0;
      for (int i = 0; i < Count; ++i) {
        uint8_t v = Src.GrayWindow ? Src.GrayWindow[p[i]] : uint8_t(p[i] >> 8);
        Dst[i] = TRGB{v, v, v};
      }
      break;
    }
    case ie24RGB:
      std::memcpy(Dst, Row + int64_t(x0) * 3, size_t(Count) * 3);
      break;
    case ie32f: {
      const float* p = reinterpret_cast<const float*>(Row) + x0;
      for (int i = 0; i < Count; ++i) {
        uint8_t v = FloatToByte(p[i]);
        Dst[i] = TRGB{v, v, v};
      }
      break;
    }
    case ieCMYK: {
      const TCMYK* p = reinterpret_cast<const TCMYK*>(Row) + x0;
      // The profile conversion fills the whole run when it succeeds; if it is off or returns
      // false, the plain formula below writes every pixel instead.
      if (IEGlobalSettings().UseCMYKProfile &&
          IECMYKToBGRThroughProfile(reinterpret_cast<const uint8_t*>(p),
                                    reinterpret_cast<uint8_t*>(Dst), Count))
        break;
      for (int i = 0; i < Count; ++i) Dst[i] = IECMYKToRGB(p[i]);
      break;
    }
    case ie48RGB: {
      const TRGB48* p = reinterpret_cast<const TRGB48*>(Row) + x0;
      for (int i = 0; i < Count; ++i)
        Dst[i] = TRGB{uint8_t(p[i].b >> 8), uint8_t(p[i].g >> 8), uint8_t(p[i].r >> 8)};
      break;
    }
    case ieCIELab: {
      const TCIELab* p = reinterpret_cast<const TCIELab*>(Row) + x0;
      for (int i = 0; i < Count; ++i) Dst[i] = IELabToRGB(p[i]);
      break;
    }
    case ie32RGB: {
      const TRGBA* p = reinterpret_cast<const TRGBA*>(Row) + x0;
      for (int i = 0; i < Count; ++i) Dst[i] = TRGB{p[i].b, p[i].g, p[i].r};
      break;
    }
    case ieNull:
      std::memset(Dst, 0, size_t(Count) * 3);
      break;
  }
}

void IERGBToRow(TIEPixelFormat Format, const TRGB* Src, int Count, uint8_t* Row, int x0,
                const TRGB* Palette, int PaletteLength) {
  const TGrayCoef gray;  // read once a row, not once a pixel
  switch (Format) {
    case ie1g:
      // Threshold at mid gray: the only reduction to one bit this buffer does.
      for (int i = 0; i < Count; ++i) {
        int x = x0 + i;
        // Only this pixel's bit changes, so neighbours outside the run survive. It is a read and
        // write of a shared byte, so two threads must not write runs that meet within one byte.
        uint8_t mask = uint8_t(0x80 >> (x & 7));
        if (gray.Of(Src[i]) >= 128)
          Row[x >> 3] |= mask;
        else
          Row[x >> 3] &= uint8_t(~mask);
      }
      break;
    case ie8p:
      for (int i = 0; i < Count; ++i) {
        int best = 0;
        // -1 means no entry has been compared yet. The strict comparison lets the first of equally
        // near entries win, and an empty palette yields index 0.
        int64_t bestDist = -1;
        for (int j = 0; j < PaletteLength; ++j) {
          int dr = Palette[j].r - Src[i].r, dg = Palette[j].g - Src[i].g,
              db = Palette[j].b - Src[i].b;
          int64_t d = int64_t(dr) * dr + int64_t(dg) * dg + int64_t(db) * db;
          if (bestDist < 0 || d < bestDist) {
            bestDist = d;
            best = j;
          }
        }
        Row[x0 + i] = uint8_t(best);
      }
      break;
    case ie8g:
      for (int i = 0; i < Count; ++i) Row[x0 + i] = gray.Of(Src[i]);
      break;
    case ie16g: {
      uint16_t* p = reinterpret_cast<uint16_t*>(Row) + x0;
      // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and the high byte
      // IERowToRGB takes without a window is the same gray.
      for (int i = 0; i < Count; ++i) p[i] = uint16_t(gray.Of(Src[i]) * 257);
      break;
    }
    case ie24RGB:
      std::memcpy(Row + int64_t(x0) * 3, Src, size_t(Count) * 3);
      break;
    case ie32f: {
      float* p = reinterpret_cast<float*>(Row) + x0;
      for (int i = 0; i < Count; ++i) p[i] = float(gray.Of(Src[i]) / 255.0);
      break;
    }
    case ieCMYK: {
      TCMYK* p = reinterpret_cast<TCMYK*>(Row) + x0;
      for (int i = 0; i < Count; ++i) p[i] = IERGBToCMYK(Src[i]);
      break;
    }
    case ie48RGB: {
      TRGB48* p = reinterpret_cast<TRGB48*>(Row) + x0;
      for (int i = 0; i < Count; ++i)
        p[i] = TRGB48{uint16_t(Src[i].r * 257), uint16_t(Src[i].g * 257), uint16_t(Src[i].b * 257)};
      break;
    }
    case ieCIELab: {
      TCIELab* p = reinterpret_cast<TCIELab*>(Row) + x0;
      for (int i = 0; i < Count; ++i) p[i] = IERGBToLab(Src[i]);
      break;
    }
    case ie32RGB: {
      TRGBA* p = reinterpret_cast<TRGBA*>(Row) + x0;
      // TRGB carries no alpha, so each written pixel becomes opaque and any alpha the row held is
      // overwritten.
      for (int i = 0; i < Count; ++i) p[i] = TRGBA{Src[i].b, Src[i].g, Src[i].r, 255};
      break;
    }
    case ieNull:
      break;
  }
}
