#include "imaging/io/formats/HEIFYCbCr.h"

#include <algorithm>
#include <cstring>

namespace ieheif {
namespace {

// libheif's matrix, in its own float arithmetic and order of operations: the samples round
// at .5, so a coefficient one unit in the last place away moves some of them.
struct TCoefficients {
  float fRCr = 1.402f, fGCb = -0.344136f, fGCr = -0.714136f, fBCb = 1.772f;
};

TCoefficients Coefficients(const TYCbCrRule& Rule) {
  TCoefficients c;
  if (!Rule.fNclx) return c;
  float kr = 0, kb = 0;
  switch (Rule.fMatrix) {
    case 1:
      kr = 0.2126f, kb = 0.0722f;
      break;
    case 4:
      kr = 0.30f, kb = 0.11f;
      break;
    case 5:
    case 6:
      kr = 0.299f, kb = 0.114f;
      break;
    case 7:
      kr = 0.212f, kb = 0.087f;
      break;
    case 9:
      kr = 0.2627f, kb = 0.0593f;
      break;
    default:
      return c;  // unspecified: libheif's own BT.601 constants above
  }
  c.fRCr = 2 * (-kr + 1);
  c.fGCb = 2 * kb * (-kb + 1) / (kb + kr - 1);
  c.fGCr = 2 * kr * (-kr + 1) / (kb + kr - 1);
  c.fBCb = 2 * (-kb + 1);
  return c;
}

bool MatrixKnown(int Matrix) {
  switch (Matrix) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
      return true;
    default:
      return false;
  }
}

inline int Sample(const uint8_t* Row, int X, bool Wide) {
  if (!Wide) return Row[X];
  uint16_t v;
  std::memcpy(&v, Row + size_t(X) * 2, 2);
  return v;
}

// Rounds half up and clips, as libheif does: a truncation of x + 0.5.
inline int Clip(float x, int Max) {
  const long v = long(x + 0.5f);
  return v < 0 ? 0 : v > Max ? Max : int(v);
}

inline void Put(uint8_t* Out, int X, int Channel, int Value, bool Wide) {
  if (!Wide) {
    Out[size_t(X) * 3 + size_t(Channel)] = uint8_t(Value);
    return;
  }
  uint8_t* o = Out + (size_t(X) * 3 + size_t(Channel)) * 2;
  o[0] = uint8_t(Value & 0xff);
  o[1] = uint8_t(Value >> 8);
}

}  // namespace

bool YCbCrConvertible(const TYCbCrPlanes& Planes, const TYCbCrRule& Rule) {
  if (Planes.fBits < 8 || Planes.fBits > 16 || !Planes.fY || Planes.fWidth <= 0 ||
      Planes.fHeight <= 0)
    return false;
  // libheif's monochrome pictures take other conversions; they stay with libheif.
  if (!Planes.fCb || !Planes.fCr) return false;
  return !Rule.fNclx || MatrixKnown(Rule.fMatrix);
}

void RowToRGB(const TYCbCrPlanes& p, const TYCbCrRule& r, int Y, uint8_t* Out) {
  const bool wide = p.fBits > 8;
  const uint8_t* y = p.fY + size_t(Y) * p.fYStride;
  const uint8_t* cbRow = p.fCb + size_t(Y >> p.fShiftY) * p.fCbStride;
  const uint8_t* crRow = p.fCr + size_t(Y >> p.fShiftY) * p.fCrStride;
  const TCoefficients k = Coefficients(r);
  const int half = 1 << (p.fBits - 1), maxv = (1 << p.fBits) - 1;
  const float offset = float(16 << (p.fBits - 8));  // limited range: black at 16, scaled
  for (int x = 0; x < p.fWidth; ++x) {
    float yv = float(Sample(y, x, wide));
    float cb = float(Sample(cbRow, x >> p.fShiftX, wide) - half);
    float cr = float(Sample(crRow, x >> p.fShiftX, wide) - half);
    if (r.fNclx && !r.fFullRange) {
      yv = (yv - offset) * 1.1689f;
      cb = cb * 1.1429f;
      cr = cr * 1.1429f;
    }
    Put(Out, x, 0, Clip(yv + k.fRCr * cr, maxv), wide);
    Put(Out, x, 1, Clip(yv + k.fGCb * cb + k.fGCr * cr, maxv), wide);
    Put(Out, x, 2, Clip(yv + k.fBCb * cb, maxv), wide);
  }
}

}  // namespace ieheif
