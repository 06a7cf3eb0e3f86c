// Tint computes the rotation in Double where that is exact and in long double otherwise;
// both must give the rule's values for every colour.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "PointFilterTestUtil.h"
#include "imaging/proc/ProcPrivate.h"

using namespace pft;

namespace {

/// n / 100 rounded, halves to even (n / 100 is a half exactly when n ends in 50).
int RoundHundredth(int n) { return int(std::nearbyintl(n / 100.0L)); }

/// The rule for one pixel, in long double throughout.
TRGB TintRule(TRGB p, int Amount) {
  const float a = float(static_cast<long double>(Amount) * 3.14159L / 180);
  const long double c = float(std::cos(static_cast<long double>(a)) * 256);
  const long double s = float(std::sin(static_cast<long double>(a)) * 256);
  const int R = p.r, G = p.g, B = p.b;
  const int I = RoundHundredth(70 * R - 59 * G - 11 * B);
  const int Q = RoundHundredth(-30 * R - 59 * G + 89 * B);
  const int Y = RoundHundredth(30 * R + 59 * G + 11 * B);
  const int Q2 = int(std::nearbyintl((Q * c - I * s) / 256));
  const int I2 = int(std::nearbyintl((Q * s + I * c) / 256));
  const int D = RoundHundredth(-51 * I2 - 19 * Q2);
  return RGB(ClampByte(I2 + Y), ClampByte(D + Y), ClampByte(Q2 + Y));
}

/// Each vector road this processor has, and the plain one, against the rule at Amount on
/// every pixel of Picture (the first few wrong pixels are named).
void ExpectEveryRoadFollowsTheRule(TIEBitmap& Picture, int Amount) {
  const int width = Picture.Width(), height = Picture.Height();
  std::vector<TRGB> want;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) want.push_back(TintRule(Picture.Pixels_ie24RGB(x, y), Amount));
  const int saved = ieproc::VectorBits();
  for (const int bits : {512, 256, 0}) {
    ieproc::VectorBits() = bits;
    SCOPED_TRACE("Amount " + std::to_string(Amount) + ", vectors of " + std::to_string(bits));
    TIEBitmap work(Picture);
    TPictureProc::CreateFromBitmap(&work)->AdjustTint(Amount);
    int wrong = 0;
    for (int y = 0; y < height && wrong < 5; ++y)
      for (int x = 0; x < width && wrong < 5; ++x) {
        const TRGB in = Picture.Pixels_ie24RGB(x, y);
        const TRGB rule = want[size_t(y) * width + x];
        const TRGB got = work.Pixels_ie24RGB(x, y);
        if (!(got == rule)) {
          ++wrong;
          ADD_FAILURE() << "RGB " << int(in.r) << "," << int(in.g) << "," << int(in.b) << " gave "
                        << int(got.r) << "," << int(got.g) << "," << int(got.b) << ", rule "
                        << int(rule.r) << "," << int(rule.g) << "," << int(rule.b);
        }
      }
  }
  ieproc::VectorBits() = saved;
}

TEST(AdjustTint, EveryColourFollowsTheRuleAtAnyAmount) {
  // 64 levels per channel (0, 4, ..., 248 and 255), and amounts near multiples of 180
  // degrees where one factor is tiny: at -1895879466, 256 sin a lies 21 binary orders
  // below 256 cos a, which takes the long double road.
  const int amounts[] = {45, 0, 1, -1, 90, 179, 180, 181, 270, 359, 360, 1000, 100000, -1895879466};
  const int levels = 64;
  // Rows a little longer than every colour, so that the vector roads end on a part block.
  const int width = levels * levels + 21;
  auto bmp = std::make_unique<TIEBitmap>(width, levels, ie24RGB);
  auto level = [](int i) { return i == 63 ? 255 : i * 4; };
  for (int y = 0; y < levels; ++y)
    for (int x = 0; x < width; ++x)
      bmp->SetPixels_ie24RGB(x, y, RGB(level(y), level((x / levels) % levels), level(x % levels)));
  for (const int amount : amounts) ExpectEveryRoadFollowsTheRule(*bmp, amount);
}

TEST(AdjustTint, HalvesGoToEvenOnEveryRoad) {
  // The colours whose luma or colour differences fall on a half exactly (a numerator ending
  // in 50), which the grid above of levels 4 apart meets only through 255; in rows of 37
  // pixels, so that both vector widths meet them and each row ends on a part block.
  std::vector<TRGB> halves;
  for (int k = 0; k < (1 << 24) && halves.size() < 37 * 64; k += 61) {
    const int R = k >> 16, G = (k >> 8) & 255, B = k & 255;
    for (const int n :
         {70 * R - 59 * G - 11 * B, -30 * R - 59 * G + 89 * B, 30 * R + 59 * G + 11 * B})
      if (((n % 100) + 100) % 100 == 50) {
        halves.push_back(RGB(R, G, B));
        break;
      }
  }
  ASSERT_EQ(halves.size(), size_t(37 * 64));
  TIEBitmap bmp(37, 64, ie24RGB);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 37; ++x) bmp.SetPixels_ie24RGB(x, y, halves[size_t(y) * 37 + x]);
  for (const int amount : {45, 1, 200, -77}) ExpectEveryRoadFollowsTheRule(bmp, amount);
}

}  // namespace
