// Brightness, contrast and saturation: known answers worked out by hand from the tables
// (multipliers m, s in 1/256 units, contrast pivot 170).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PointFilterTestUtil.h"

using namespace pft;

namespace {

struct TBCSCase {
  const char* name;
  int Brightness, Contrast, Saturation;
  TRGB in, expected;
};

// Each expected value is derived in the comment next to it.
const TBCSCase kBCSCases[] = {
    {"neutral", 0, 0, 0, RGB(200, 100, 50), RGB(200, 100, 50)},
    // m = 307, k = 1/cos(pi/10) = 1.0514622: red f = (307*199 + 256) div 256 = 239,
    // Round(69k + 170) = 243; green f = 119 -> Round(-51k + 170) = 116; blue 59 -> 53.
    {"application values", 20, 20, 0, RGB(200, 100, 50), RGB(243, 116, 53)},
    // s = 512: a = 350 div 3 = 116, c = 2v - a clamped.
    {"saturation 100", 0, 0, 100, RGB(200, 100, 50), RGB(255, 84, 0)},
    {"saturation -100", 0, 0, -100, RGB(200, 100, 50), RGB(116, 116, 116)},
    // Below -100 the multiplier would go negative and wrap; it is held at -100 (grey).
    {"saturation -150 as -100", 0, 0, -150, RGB(200, 100, 50), RGB(116, 116, 116)},
    {"saturation -100000 as -100", 0, 0, -100000, RGB(10, 200, 90), RGB(100, 100, 100)},
    // s = 384: sat[v] = (v+1)*384 >> 8; a = 20, d = 20 - 31 = -11: 16-11, 31-11, 46-11.
    {"saturation 50", 0, 0, 50, RGB(10, 20, 30), RGB(5, 20, 35)},
    // cos(-100 * 0.015708) is -3.67e-6: every contrast entry rounds to 170.
    {"contrast -100 black", 0, -100, 0, RGB(0, 0, 0), RGB(170, 170, 170)},
    {"contrast -100 with others", 20, -100, 50, RGB(200, 100, 50), RGB(170, 170, 170)},
    {"contrast -100 white", -60, -100, -100, RGB(255, 255, 255), RGB(170, 170, 170)},
    // m = 0: every tone entry is contrast[1] = 1.
    {"brightness -100 colour", -100, 0, 0, RGB(200, 100, 50), RGB(1, 1, 1)},
    {"brightness -100 black", -100, 0, 0, RGB(0, 0, 0), RGB(1, 1, 1)},
    // Contrast 200: k = 1/cos(pi) = -1, the table is 340 - i clamped.
    {"contrast 200 inverts around 170", 0, 200, 0, RGB(200, 100, 170), RGB(140, 240, 170)},
    // Brightness -200: m = -256, f = (-256(j-1) + 256) div 256 = 2 - j clamped.
    {"brightness -200", -200, 0, 0, RGB(0, 1, 2), RGB(2, 1, 0)},
};

class BCSCases : public ::testing::TestWithParam<TBCSCase> {};

TEST_P(BCSCases, MapsPixel) {
  const TBCSCase& c = GetParam();
  auto bmp = MakePixel(c.in);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  proc->AdjustBrightnessContrastSaturation(c.Brightness, c.Contrast, c.Saturation);
  EXPECT_EQ(bmp->Pixels_ie24RGB(0, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Pixels, BCSCases, ::testing::ValuesIn(kBCSCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

/// Runs the filter on a row of grey pixels 0..255 and returns the level each became.
std::vector<int> GreyLevels(int Brightness, int Contrast, int Saturation) {
  std::vector<TRGB> px;
  for (int v = 0; v < 256; ++v) px.push_back(RGB(v, v, v));
  auto bmp = MakeRGB(256, 1, px);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  proc->AdjustBrightnessContrastSaturation(Brightness, Contrast, Saturation);
  std::vector<int> out;
  for (int v = 0; v < 256; ++v) {
    const TRGB p = bmp->Pixels_ie24RGB(v, 0);
    EXPECT_TRUE(p.r == p.g && p.g == p.b) << "grey " << v << " lost its greyness";
    out.push_back(p.r);
  }
  return out;
}

TEST(AdjustBrightnessContrastSaturation, ContrastHundredBehavesAsNinetyNine) {
  // k = 1/sin(pi/200) = 63.66: 168 -> 42.68, 169 -> 106.34, 171 -> 233.66.
  for (int contrast : {99, 100}) {
    SCOPED_TRACE(contrast);
    const std::vector<int> lv = GreyLevels(0, contrast, 0);
    for (int v = 0; v <= 167; ++v) EXPECT_EQ(lv[v], 0) << v;
    EXPECT_EQ(lv[168], 43);
    EXPECT_EQ(lv[169], 106);
    EXPECT_EQ(lv[170], 170);
    EXPECT_EQ(lv[171], 234);
    for (int v = 172; v <= 255; ++v) EXPECT_EQ(lv[v], 255) << v;
  }
}

TEST(AdjustBrightnessContrastSaturation, BrightnessScalesAroundOne) {
  // m = 307: f = (307(j-1) + 256) div 256; 100 -> 30649 div 256 = 119, 212 -> 254, 213 -> 255.
  const std::vector<int> lv = GreyLevels(20, 0, 0);
  EXPECT_EQ(lv[0], 0);
  EXPECT_EQ(lv[1], 1);
  EXPECT_EQ(lv[2], 2);
  EXPECT_EQ(lv[100], 119);
  EXPECT_EQ(lv[212], 254);
  for (int v = 213; v <= 255; ++v) EXPECT_EQ(lv[v], 255) << v;
}

TEST(AdjustBrightnessContrastSaturation, GreysStayUnchangedForAnySaturation) {
  for (int sat : {-100, -37, 0, 50, 100, 250}) {
    SCOPED_TRACE(sat);
    const std::vector<int> lv = GreyLevels(0, 0, sat);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(lv[v], v);
  }
}

TEST(AdjustBrightnessContrastSaturation, NeutralLeavesRandomImageUnchanged) {
  auto bmp = MakeRandom(37, 23, ie24RGB);
  const auto before = Bytes(*bmp);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  proc->AdjustBrightnessContrastSaturation(0, 0, 0);
  EXPECT_EQ(Bytes(*bmp), before);
}

TEST(AdjustBrightnessContrastSaturation, ProgressPerRowThenFinish) {
  auto bmp = MakeRandom(5, 8, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  Record(*proc, events);
  proc->AdjustBrightnessContrastSaturation(20, 20, 0);
  // Trunc(row / 8 * 100), rows 0..7: all exact in binary.
  EXPECT_EQ(events, (std::vector<int>{0, 12, 25, 37, 50, 62, 75, 87, 100, kFinish}));
}

TEST(AdjustBrightnessContrastSaturation, GreyImageComesOutRGB) {
  TIEBitmap bmp(3, 2, ie8g);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) bmp.SetPixels_ie8(x, y, uint8_t(100));
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  proc->AdjustBrightnessContrastSaturation(20, 0, 0);
  ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
  EXPECT_EQ(bmp.Pixels_ie24RGB(2, 1), RGB(119, 119, 119));
}

TEST(AdjustBrightnessContrastSaturation, AutoConvertOffLeavesGreyImageAlone) {
  TIEBitmap bmp(3, 2, ie8g);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) bmp.SetPixels_ie8(x, y, uint8_t(100));
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  proc->SetAutoConvertFormat(false);
  std::vector<int> events;
  Record(*proc, events);
  proc->AdjustBrightnessContrastSaturation(20, 0, 0);
  EXPECT_EQ(bmp.PixelFormat(), ie8g);
  EXPECT_EQ(bmp.Pixels_ie8(1, 1), 100);
  EXPECT_TRUE(events.empty());
}

}  // namespace
