// Colour temperature: the blackbody rows, the clamping of the temperature, the channel
// tables and the progress over the rectangle.

#include <gtest/gtest.h>

#include <vector>

#include "PointFilterTestUtil.h"

using namespace pft;

namespace {

/// White (every factor is then the row's own channel) after AdjustTemperature(Kelvin).
TRGB WhiteAt(int Kelvin) {
  // White makes the result readable as the row itself, since 255 * f div 255 = f for each channel
  // factor f.
  auto bmp = MakePixel(RGB(255, 255, 255));
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  proc->AdjustTemperature(Kelvin);
  return bmp->Pixels_ie24RGB(0, 0);
}

// One temperature and the colour that white must turn into at it.
struct TRowCase {
  int Kelvin;
  TRGB color;
};

// The accepted colours of a blackbody (CIE 1964 10-degree observer, sRGB, largest channel
// 255), as published for these temperatures.
const TRowCase kListedRows[] = {
    {1000, RGB(255, 56, 0)},     {1500, RGB(255, 109, 0)},    {2000, RGB(255, 137, 18)},
    {2500, RGB(255, 161, 72)},   {3000, RGB(255, 180, 107)},  {3200, RGB(255, 187, 120)},
    {3500, RGB(255, 196, 137)},  {4000, RGB(255, 209, 163)},  {4500, RGB(255, 219, 186)},
    {5000, RGB(255, 228, 206)},  {5500, RGB(255, 236, 224)},  {6000, RGB(255, 243, 239)},
    {6500, RGB(255, 249, 253)},  {6600, RGB(254, 249, 255)},  {7000, RGB(245, 243, 255)},
    {8000, RGB(227, 233, 255)},  {9000, RGB(214, 225, 255)},  {10000, RGB(204, 219, 255)},
    {12000, RGB(191, 211, 255)}, {15000, RGB(179, 204, 255)}, {20000, RGB(168, 197, 255)},
    {25000, RGB(163, 193, 255)}, {30000, RGB(159, 191, 255)}, {40000, RGB(155, 188, 255)},
};

TEST(AdjustTemperature, WhiteTakesTheListedBlackbodyColours) {
  for (const auto& c : kListedRows) EXPECT_EQ(WhiteAt(c.Kelvin), c.color) << c.Kelvin << " K";
}

TEST(AdjustTemperature, TableIsMonotonicAndSwitchesChannelsAt6600) {
  // Starting from the first row makes the first pass compare 1000 K with itself, which the
  // non-strict comparisons allow.
  TRGB prev = WhiteAt(1000);
  for (int k = 1000; k <= 40000; k += 100) {
    const TRGB c = WhiteAt(k);
    SCOPED_TRACE(k);
    // Green is left out because it is not monotonic: it climbs from 56 at 1000 K to 249 around
    // 6500 K, then falls to 188 at 40000 K.
    EXPECT_LE(c.r, prev.r);
    EXPECT_GE(c.b, prev.b);
    // Together these two checks mean that no row has both red and blue at 255: 6500 K still has
    // blue 253, and 6600 K already has red 254.
    EXPECT_EQ(c.r == 255, k <= 6500);
    EXPECT_EQ(c.b == 255, k >= 6600);
    prev = c;
  }
}

// Temperatures outside 1000..40000 take the nearest end row, and those between two steps of 100
// take the lower one. 3299 K would give the 3300 K row if it were rounded, but must give the 3200
// K row.
TEST(AdjustTemperature, TemperatureIsClampedAndTruncatedToSteps) {
  EXPECT_EQ(WhiteAt(500), RGB(255, 56, 0));  // blue removed entirely
  EXPECT_EQ(WhiteAt(-2000000000), RGB(255, 56, 0));
  EXPECT_EQ(WhiteAt(100000), RGB(155, 188, 255));
  EXPECT_EQ(WhiteAt(2147483647), RGB(155, 188, 255));
  EXPECT_EQ(WhiteAt(3250), RGB(255, 187, 120));
  EXPECT_EQ(WhiteAt(3299), RGB(255, 187, 120));
  EXPECT_EQ(WhiteAt(3199), WhiteAt(3100));
}

// The quotients are cut, not rounded: 50 * 120 / 255 is 23.5 and gives 23, and 254 * 120 / 255 is
// 119.5 and gives 119.
TEST(AdjustTemperature, ChannelsScaleByRowOver255) {
  // 3200 K is (255, 187, 120): 100 * 187 div 255 = 73, 50 * 120 div 255 = 23, green 1 -> 0.
  auto bmp = MakeRGB(4, 1, {RGB(200, 100, 50), RGB(0, 0, 0), RGB(7, 1, 254), RGB(255, 255, 255)});
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  proc->AdjustTemperature(3200);
  EXPECT_EQ(bmp->Pixels_ie24RGB(0, 0), RGB(200, 73, 23));
  EXPECT_EQ(bmp->Pixels_ie24RGB(1, 0), RGB(0, 0, 0));
  EXPECT_EQ(bmp->Pixels_ie24RGB(2, 0), RGB(7, 0, 119));  // 254 * 120 div 255 = 119
  EXPECT_EQ(bmp->Pixels_ie24RGB(3, 0), RGB(255, 187, 120));
}

// The red factor is 255 up to 6500 K, so v * 255 div 255 must return every level v exactly.
TEST(AdjustTemperature, RedUnchangedUpTo6500) {
  std::vector<TRGB> px;
  for (int v = 0; v < 256; ++v) px.push_back(RGB(v, 0, 0));
  for (int k : {1000, 3200, 6500}) {
    // The filter writes into its bitmap, so each temperature gets a fresh ramp.
    auto bmp = MakeRGB(256, 1, px);
    auto proc = TPictureProc::CreateFromBitmap(bmp.get());
    proc->AdjustTemperature(k);
    for (int v = 0; v < 256; ++v) ASSERT_EQ(bmp->Pixels_ie24RGB(v, 0).r, v) << k << " K";
  }
}

TEST(AdjustTemperature, GreyImageComesOutRGB) {
  TIEBitmap bmp(2, 2, ie8g);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) bmp.SetPixels_ie8(x, y, 255);
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  proc->AdjustTemperature(3200);
  // A fatal check, so the pixel is not read as 24-bit when the conversion did not happen.
  ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
  EXPECT_EQ(bmp.Pixels_ie24RGB(1, 1), RGB(255, 187, 120));
}

/// The progress of an image of Rows rows.
std::vector<int> RunProgress(int Rows) {
  // The pixel values do not matter here, as only the events are returned.
  auto bmp = MakeRandom(2, Rows, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  // Recording has to be set up before the filter runs, or its events would be missed.
  Record(*proc, events);
  proc->AdjustTemperature(3200);
  return events;
}

// The first 100 belongs to the last row, 9 / 9, and the second is the closing event before the
// finish.
TEST(AdjustTemperature, ProgressRunsFromZeroToExactlyHundred) {
  // Trunc(k / 9 * 100): 11.1, 22.2, ..., 88.9, 100.
  EXPECT_EQ(RunProgress(10),
            (std::vector<int>{0, 11, 22, 33, 44, 55, 66, 77, 88, 100, 100, kFinish}));
  // One row would divide by zero; it reports 0 like every first row.
  EXPECT_EQ(RunProgress(1), (std::vector<int>{0, 100, kFinish}));
}

// At 1000 K white turns into (255, 56, 0), so a pixel wrongly changed or wrongly skipped shows at
// once.
TEST(AdjustTemperature, TouchesOnlyTheSelectedRectangle) {
  std::vector<TRGB> px(4 * 3, RGB(255, 255, 255));
  auto bmp = MakeRGB(4, 3, px);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  proc->SetSelected(true);
  proc->SetSelectedRect(TRect{2, 0, 9, 2});  // clamped to columns 2..3, rows 0..1
  std::vector<int> events;
  Record(*proc, events);
  proc->AdjustTemperature(1000);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(bmp->Pixels_ie24RGB(x, y),
                (x >= 2 && y <= 1) ? RGB(255, 56, 0) : RGB(255, 255, 255))
          << x << "," << y;
  // Progress counts the rows of the rectangle, not of the image: two rows give 0 / 1 and 1 / 1, so
  // 0 and 100, then the closing 100. Counting all three image rows would put a 50 in between.
  EXPECT_EQ(events, (std::vector<int>{0, 100, 100, kFinish}));
}

}  // namespace
