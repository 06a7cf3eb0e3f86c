// Luminance/saturation histogram adjustment: the integer HSV conversions, the worked
// images, the exponent rules (including the refused division by zero) and progress.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "areafilters/AreaFilterTestUtil.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"

namespace {

using aft::Grey;
using aft::RGB;
using ieproc::THSV;

TEST(LumSat, RGBToHSV) {
  struct TCase {
    TRGB rgb;
    THSV hsv;
  };
  const TCase cases[] = {
      // Green is V, d = 190: S = 190 * 255 div 200 = 242,
      // H = (30 - 10) * 60 div 190 + 120 = 6 + 120 = 126.
      {RGB(10, 200, 30), {126, 242, 200}},
      // Red is V: H = (0 - 128) * 60 div 255 = -30 (truncated), plus 360.
      {RGB(255, 0, 128), {330, 255, 255}},
      {RGB(0, 0, 0), {0, 0, 0}},
      // Blue is V: H = (50 - 60) * 60 div 205 + 240 = -2 + 240 = 238 (-600 div 205 = -2).
      {RGB(50, 60, 255), {238, 205, 255}},
      // (200, 100, 50): S = 150 * 255 div 200 = 191, H = 50 * 60 div 150 = 20.
      {RGB(200, 100, 50), {20, 191, 200}},
      // Ties: red wins over green, green over blue.
      {RGB(200, 200, 0), {60, 255, 200}},
      {RGB(0, 90, 90), {180, 255, 90}},
      {Grey(77), {0, 0, 77}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rgb));
    EXPECT_EQ(ieproc::RGBToHSV(c.rgb.r, c.rgb.g, c.rgb.b), c.hsv);
  }
}

TEST(LumSat, HSVToRGB) {
  struct TCase {
    THSV hsv;
    TRGB rgb;
  };
  const TCase cases[] = {
      // Sector 0, f = 20: p = 0, t = 255 - 255 * 255 * 40 div 15300 = 255 - 170 = 85.
      {{20, 255, 255}, RGB(255, 85, 0)},
      // p = 200 - 38200 div 255 = 51, t = 200 - 1528000 div 15300 = 101.
      {{20, 191, 200}, RGB(200, 101, 51)},
      {{0, 0, 9}, Grey(9)},
      {{359, 0, 200}, Grey(200)},
      // 360 is taken as 0.
      {{360, 255, 255}, RGB(255, 0, 0)},
      // Sector 3 (f = 30): (p, q, V) with p = 0, q = 255 - 255 * 255 * 30 div 15300 = 128.
      {{210, 255, 255}, RGB(0, 128, 255)},
      // Sector 5 (f = 0): (V, p, q) with q = V.
      {{300, 255, 100}, RGB(100, 0, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hsv.H) + "," + std::to_string(c.hsv.S) + "," +
                 std::to_string(c.hsv.V));
    EXPECT_EQ(ieproc::HSVToRGB(c.hsv.H, c.hsv.S, c.hsv.V), c.rgb);
  }
}

TEST(LumSat, WorkedImages) {
  struct TCase {
    const char* name;
    std::vector<TRGB> in;
    double Saturation, Luminance;
    std::vector<TRGB> expected;
  };
  const TCase cases[] = {
      // One pixel: each total is its own weight, so S' = V' = 255 at hue 20.
      {"1x1, the application's exponents", {RGB(200, 100, 50)}, 0.8, 0.5, {RGB(255, 85, 0)}},
      // Exponent 1: S counts 1 at 0 and at 191, V counts 1 at 100 and at 200. The grey
      // pixel gets S' = V' = Trunc(255 / 2 * 1) = 127 and hue 0: p = t = 127 - 63 = 64.
      {"1x2, exponents 1",
       {RGB(200, 100, 50), Grey(100)},
       1,
       1,
       {RGB(255, 85, 0), RGB(127, 64, 64)}},
      // Exponent 0: cumulative[i] = i + 1 of a total of 256, so S' = S and V' = V; the
      // integer round trip moves (200, 100, 50) to (200, 101, 51).
      {"1x2, exponents 0", {RGB(200, 100, 50), Grey(100)}, 0, 0, {RGB(200, 101, 51), Grey(100)}},
      // Exponent 0.5 on counts of 1 weighs like exponent 1.
      {"1x2, exponents 0.5",
       {RGB(200, 100, 50), Grey(100)},
       0.5,
       0.5,
       {RGB(255, 85, 0), RGB(127, 64, 64)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bmp = aft::MakeRGB(int(c.in.size()), 1, c.in);
    auto proc = TPictureProc::CreateFromBitmap(bmp.get());
    proc->AdjustLumSatHistogram(c.Saturation, c.Luminance);
    EXPECT_EQ(aft::Pixels(*bmp), c.expected);
  }
}

TEST(LumSat, NegativeWholeExponent) {
  // Every value level occurs once (a 256-level grey ramp), so -1 weighs each bin 1 / 1 and
  // V' = Trunc(255 / 256 * (V + 1)): 0 -> 0, 127 -> 127 (127.5), 128 -> 128, 255 -> 255.
  // Saturation exponent 0: S' = Trunc(255 / 256) = 0, the ramp stays grey.
  std::vector<int> ramp;
  for (int v = 0; v < 256; ++v) ramp.push_back(v);
  auto bmp = aft::MakeGrey(16, 16, ramp);
  TPictureProc::CreateFromBitmap(bmp.get())->AdjustLumSatHistogram(0, -1);
  for (int v : {0, 1, 127, 128, 200, 255}) {
    const int expected = int(255.0 / 256.0 * (v + 1));
    EXPECT_EQ(bmp->Pixels_ie24RGB(v % 16, v / 16), Grey(expected)) << v;
  }

  // With an empty bin the reciprocal of 0 is refused before any pixel changes.
  struct TCase {
    const char* name;
    double Saturation, Luminance;
  };
  const TCase refused[] = {{"saturation -1", -1, 0.5}, {"value -2", 1, -2}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto img = aft::MakeRandom(9, 5, ie24RGB, 6);
    const auto before = aft::Bytes(*img);
    auto proc = TPictureProc::CreateFromBitmap(img.get());
    std::vector<int> events;
    aft::Record(*proc, events);
    EXPECT_THROW(proc->AdjustLumSatHistogram(c.Saturation, c.Luminance), EIEException);
    EXPECT_EQ(aft::Bytes(*img), before);
    EXPECT_TRUE(events.empty());
  }
  // A negative exponent that is not whole gives empty bins 0, no error.
  auto img = aft::MakeRandom(9, 5, ie24RGB, 6);
  EXPECT_NO_THROW(TPictureProc::CreateFromBitmap(img.get())->AdjustLumSatHistogram(-0.5, -1.5));
}

TEST(LumSat, ProgressPerRowOfTheSecondPass) {
  // Trunc(y / 3 * 100) for y = 0, 1, 2, then the frame's 100.
  auto bmp = aft::MakeRandom(5, 3, ie24RGB, 1);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  aft::Record(*proc, events);
  proc->AdjustLumSatHistogram(0.8, 0.5);
  EXPECT_EQ(events, (std::vector<int>{0, 33, 66, 100, aft::kFinish}));
}

TEST(LumSat, ExponentsZeroOnlyRoundTripThroughHSV) {
  // Every bin weighs 1, so S' = Trunc(255 / 256 * (S + 1)) = S and likewise V' = V: each
  // pixel becomes the integer round trip of its own colour.
  auto bmp = aft::MakeRandom(41, 17, ie24RGB, 12);
  const std::vector<TRGB> before = aft::Pixels(*bmp);
  TPictureProc::CreateFromBitmap(bmp.get())->AdjustLumSatHistogram(0, 0);
  const std::vector<TRGB> after = aft::Pixels(*bmp);
  for (size_t i = 0; i < before.size(); ++i) {
    const THSV c = ieproc::RGBToHSV(before[i].r, before[i].g, before[i].b);
    ASSERT_EQ(after[i], ieproc::HSVToRGB(c.H, c.S, c.V)) << i;
  }
}

TEST(LumSat, EveryVectorRoadRemapsLikeThePlainOne) {
  // 64 levels a channel (0, 4, ..., 248 and 255) in rows of an odd length, so that the
  // vector roads end on a part block. With exponents 0 each colour must come back as its
  // own integer round trip, and with others every road must give the plain road's bytes.
  const int levels = 64, width = levels * levels + 13;
  auto level = [](int i) { return i == 63 ? 255 : i * 4; };
  TIEBitmap all(width, levels, ie24RGB);
  for (int y = 0; y < levels; ++y)
    for (int x = 0; x < width; ++x)
      all.SetPixels_ie24RGB(x, y, RGB(level(y), level((x / levels) % levels), level(x % levels)));
  const int saved = ieproc::VectorBits();
  std::vector<uint8_t> plain;
  for (const int bits : {0, 512, 256}) {
    SCOPED_TRACE("vectors of " + std::to_string(bits));
    ieproc::VectorBits() = bits;
    TIEBitmap round(all);
    TPictureProc::CreateFromBitmap(&round)->AdjustLumSatHistogram(0, 0);
    int wrong = 0;
    for (int y = 0; y < levels; ++y)
      for (int x = 0; x < width; ++x) {
        const TRGB in = all.Pixels_ie24RGB(x, y);
        const THSV c = ieproc::RGBToHSV(in.r, in.g, in.b);
        if (!(round.Pixels_ie24RGB(x, y) == ieproc::HSVToRGB(c.H, c.S, c.V)) && ++wrong <= 5)
          ADD_FAILURE() << "RGB " << int(in.r) << "," << int(in.g) << "," << int(in.b);
      }
    TIEBitmap equalised(all);
    TPictureProc::CreateFromBitmap(&equalised)->AdjustLumSatHistogram(0.8, 0.5);
    if (bits == 0)
      plain = aft::Bytes(equalised);
    else
      EXPECT_EQ(aft::Bytes(equalised), plain);
  }
  ieproc::VectorBits() = saved;
}

}  // namespace
