// Channel intensity: saturating offsets per channel, the rectangle, and the n - 0.5
// progress divisor.

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "PointFilterTestUtil.h"

using namespace pft;

namespace {

// Checks IntensityRGBAll, which adds a signed offset to each channel and clamps the sum to 0..255.
// The tests run it in place on bitmaps built in code and compare pixels, the fourth byte of 32-bit
// images and the recorded progress. RunProgress gives the event list for a chosen number of rows,
// so the progress tests can look at the divisor alone.
struct TOffsetCase {
  const char* name;
  // These are plain ints because the table goes far beyond a byte, up to INT_MAX and INT_MIN.
  int R, G, B;
  TRGB in, expected;
};

const TOffsetCase kOffsetCases[] = {
    {"zero", 0, 0, 0, RGB(10, 128, 255), RGB(10, 128, 255)},
    {"application black", 20, 20, 20, RGB(0, 0, 0), RGB(20, 20, 20)},
    {"application 100/235/236", 20, 20, 20, RGB(100, 235, 236), RGB(120, 255, 255)},
    {"application white", 20, 20, 20, RGB(255, 255, 255), RGB(255, 255, 255)},
    {"minus 30 low", -30, -30, -30, RGB(0, 29, 30), RGB(0, 0, 0)},
    {"minus 30 high", -30, -30, -30, RGB(31, 255, 100), RGB(1, 225, 70)},
    {"per channel", 20, 0, -20, RGB(10, 10, 10), RGB(30, 10, 0)},
    {"offsets of 255 or more", 255, 1000, -255, RGB(0, 0, 255), RGB(255, 255, 0)},
    // Offsets at the ends of the integer range saturate, never wrap.
    {"extreme offsets", INT_MAX, INT_MIN, INT_MAX, RGB(1, 254, 0), RGB(255, 0, 255)},
};

TEST(IntensityRGBAll, OffsetsSaturate) {
  for (const auto& c : kOffsetCases) {
    SCOPED_TRACE(c.name);
    auto bmp = MakePixel(c.in);
    auto proc = TPictureProc::CreateFromBitmap(bmp.get());
    // Clamping at both ends: 236 + 20 = 256 becomes 255, and 29 - 30 = -1 becomes 0.
    proc->IntensityRGBAll(c.R, c.G, c.B);
    EXPECT_EQ(bmp->Pixels_ie24RGB(0, 0), c.expected);
  }
}

TEST(IntensityRGBAll, ThirtyTwoBitMatchesTwentyFourBitAndKeepsFourthByte) {
  auto bmp24 = MakeRandom(41, 9, ie24RGB, 99);
  auto bmp32 = To32(*bmp24);
  auto p24 = TPictureProc::CreateFromBitmap(bmp24.get());
  // With these offsets green below 45 clamps to 0 and blue above 125 clamps to 255, so the two
  // formats are also compared where they saturate.
  p24->IntensityRGBAll(20, -45, 130);
  auto p32 = TPictureProc::CreateFromBitmap(bmp32.get());
  p32->IntensityRGBAll(20, -45, 130);
  ASSERT_EQ(bmp32->PixelFormat(), ie32RGB);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 41; ++x) {
      const TRGBA q = bmp32->Pixels_ie32RGB(x, y);
      ASSERT_EQ(bmp24->Pixels_ie24RGB(x, y), (TRGB{q.b, q.g, q.r})) << x << "," << y;
      ASSERT_EQ(q.a, uint8_t(x * 7 + y * 13));
    }
}

TEST(IntensityRGBAll, TouchesOnlyTheSelectedRectangle) {
  std::vector<TRGB> px(5 * 4, RGB(50, 60, 70));
  auto bmp = MakeRGB(5, 4, px);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  proc->SetSelected(true);
  proc->SetSelectedRect(TRect{1, 2, 4, 3});  // columns 1..3 of row 2
  std::vector<int> events;
  Record(*proc, events);
  // Three different offsets would expose swapped channels: 50 + 1, 60 + 2, 70 + 3.
  proc->IntensityRGBAll(1, 2, 3);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      // The right edge 4 and the bottom edge 3 are exclusive, so column 3 is the last one changed.
      const bool inside = y == 2 && x >= 1 && x <= 3;
      EXPECT_EQ(bmp->Pixels_ie24RGB(x, y), inside ? RGB(51, 62, 73) : RGB(50, 60, 70))
          << x << "," << y;
    }
  EXPECT_EQ(events, (std::vector<int>{200, 100, kFinish}));  // one row: 1 * 100 / 0.5
}

/// The progress of an image of Rows rows.
std::vector<int> RunProgress(int Rows) {
  auto bmp = MakeRandom(3, Rows, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  Record(*proc, events);
  proc->IntensityRGBAll(20, 20, 20);
  return events;
}

TEST(IntensityRGBAll, ProgressDividesByRowsMinusAHalf) {
  // Rows count from 1 here: row 1 gives 100 / 9.5 = 10.5, cut to 10, and row 10 gives 105.3, cut
  // to 105. The closing 100 can therefore be lower than the report before it.
  EXPECT_EQ(RunProgress(10),
            (std::vector<int>{10, 21, 31, 42, 52, 63, 73, 84, 94, 105, 100, kFinish}));
  EXPECT_EQ(RunProgress(1), (std::vector<int>{200, 100, kFinish}));
}

TEST(IntensityRGBAll, ProgressShareIsADouble) {
  // For n rows the exact percentage is floor(200k / (2n - 1)). The Double 100 / 27.5 lies
  // below 40/11, so k = 11 and k = 22 land just under 40 and 80 and truncate to 39, 79.
  // At 51 rows the last report is exactly 100 (51 * 100 / 50.5 = 100.99).
  for (int n : {28, 51}) {
    SCOPED_TRACE(n);
    std::vector<int> expected;
    for (int k = 1; k <= n; ++k) {
      // Doubling both sides of k * 100 / (n - 0.5) keeps the sum in whole numbers: k = 11 of 28
      // gives 2200 / 55 = 40, which the next line lowers to 39.
      int per = 200 * k / (2 * n - 1);
      if (n == 28 && (k == 11 || k == 22)) --per;
      if (expected.empty() || expected.back() != per) expected.push_back(per);
    }
    // The closing 100 is added even when the last row has reached 100, so 51 rows end in 100, 100.
    expected.push_back(100);
    expected.push_back(kFinish);
    EXPECT_EQ(RunProgress(n), expected);
  }
}

}  // namespace
