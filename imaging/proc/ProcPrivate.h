#pragma once

// Helpers shared by the filters in imaging/proc/ (not part of the public interface).

#include <cstdint>
#include <limits>
#include <string>

#include "imaging/buffer/IEDefs.h"
#include "imaging/buffer/IEResampleNearest.h"

namespace ieproc {

/// long double has the 64-bit significand of the x87 extended format (the shortcuts below
/// rely on it; elsewhere they fall back to the library conversions).
inline constexpr bool kX87LongDouble = std::numeric_limits<long double>::digits == 64;

/// Trunc(v) clamped to 0..255; NaN gives 0. The clamp comes before the conversion, so
/// values far outside the integer range are safe.
inline uint8_t TruncClampByte(long double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 255) return 255;
  // Rounded to a whole number (see RoundClampByte), then stepped down when that went up:
  // Trunc of a positive v, without the x87 control-word switch of a truncating store. The
  // whole number then passes exactly through a Double.
  if constexpr (kX87LongDouble) {
    long double t = (v + 0x1p63L) - 0x1p63L;
    if (t > v) t -= 1;
    return uint8_t(int(double(t)));
  } else {
    return uint8_t(Trunc(v));
  }
}

/// Round(v) (halves to even) clamped to 0..255; NaN gives 0.
inline uint8_t RoundClampByte(long double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  // With a 64-bit significand the units of 2^63 are whole numbers, so adding and removing
  // it rounds v to an integer in the default mode (to nearest, halves to even): the same
  // as Round, without the library call's saving and restoring of the FPU state.
  if constexpr (kX87LongDouble)
    return uint8_t(int(double((v + 0x1p63L) - 0x1p63L)));
  else
    return uint8_t(Round(v));
}

/// The widest vectors (in bits: 512, 256, or 0 for none) the filters' own vector loops may
/// use besides what the processor offers. Every road gives the same bytes; tests lower it
/// to try each road on one machine.
inline int& VectorBits() {
  static int bits = 512;
  return bits;
}

/// The message of a working buffer that cannot be allocated.
inline std::string NoMemoryMessage(const char* Filter, int Width, int Height,
                                   TIEPixelFormat Format) {
  return IENoMemoryMessage(Filter, Width, Height, Format);
}

/// An HSV triple of integers: hue 0..359 degrees, saturation and value 0..255.
struct THSV {
  int H = 0, S = 0, V = 0;
  constexpr bool operator==(const THSV&) const = default;
};

/// Integer RGB to HSV. Every division truncates; red wins ties with green, green with blue.
constexpr THSV RGBToHSV(int R, int G, int B) {
  const int V = R > G ? (R > B ? R : B) : (G > B ? G : B);
  const int m = R < G ? (R < B ? R : B) : (G < B ? G : B);
  const int d = V - m;
  THSV c;
  c.V = V;
  c.S = V == 0 ? 0 : d * 255 / V;
  if (c.S == 0) return c;  // d >= 1 always gives S >= 1, so d is never 0 below
  if (R == V)
    c.H = (G - B) * 60 / d;
  else if (G == V)
    c.H = (B - R) * 60 / d + 120;
  else
    c.H = (R - G) * 60 / d + 240;
  if (c.H < 0) c.H += 360;
  return c;
}

/// Integer HSV to RGB (15300 = 255 * 60). H is 0..360, 360 meaning 0.
constexpr TRGB HSVToRGB(int H, int S, int V) {
  if (S == 0) return TRGB{uint8_t(V), uint8_t(V), uint8_t(V)};
  if (H == 360) H = 0;
  const int n = H / 60;
  const int f = H - 60 * n;
  const int p = V - (V * S) / 255;
  const int q = V - (V * S * f) / 15300;
  const int t = V - (V * S * (60 - f)) / 15300;
  auto rgb = [](int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; };
  switch (n) {
    case 0:
      return rgb(V, t, p);
    case 1:
      return rgb(q, V, p);
    case 2:
      return rgb(p, V, t);
    case 3:
      return rgb(p, q, V);
    case 4:
      return rgb(t, p, V);
    default:
      return rgb(V, p, q);
  }
}

/// The blur kernel for radius > 0: 16.16 fixed-point weights of the offsets -100..100
/// (w[100 + j] for offset j) and the half-width R (1..100) beyond which they are zero.
struct TIEBlurKernel {
  int32_t w[201] = {};
  int R = 1;
};
TIEBlurKernel IEBlurKernel(double radius);

/// The vector instructions of a filter's loops: the widest the processor has, or a narrower
/// set (a set the processor lacks falls to the next narrower one, down to plain C++).
enum TIEVectorPath : uint8_t { ievpWidest, ievpAVX512, ievpAVX2, ievpPlain };

/// The blur's choice, read when each blur starts; tests narrow it to prove every road.
TIEVectorPath& BlurVectorPath();

/// Coefficients of the recursive Gaussian (Young and van Vliet) with the boundary matrix
/// of Triggs and Sdika. c1a..c3a are the anti-causal copies.
struct TIEGaussCoefs {
  double c1 = 0, c2 = 0, c3 = 0, B = 0;
  double c1a = 0, c2a = 0, c3a = 0;
  double M[9] = {};
};

/// The coefficients and boundary matrix for sigma.
TIEGaussCoefs IEGaussCoefficients(double sigma);

/// One sweep of the recursive Gaussian along a line of N >= 3 Singles, running values in
/// Double. x and y may be the same array.
void IEGaussSweepLine(const TIEGaussCoefs& g, const float* x, float* y, int N);

}  // namespace ieproc
