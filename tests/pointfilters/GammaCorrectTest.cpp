// Gamma correction: known levels of the power curve max * (i / max)^(1 / Gamma).

#include <gtest/gtest.h>

#include <vector>

#include "PointFilterTestUtil.h"

using namespace pft;

namespace {

// Checks GammaCorrect on small images built in code, expecting exact levels, untouched bytes and
// exact event lists. Each test makes a bitmap, hands it to a TPictureProc, runs the filter and
// reads the result from the same bitmap, because the processor edits in place; whatever is to be
// compared with the old state must be saved before the call. Event tests attach the recorder
// first, and it gathers the percentages in a vector that ends with kFinish.
struct TLevelsCase {
  const char* name;
  double Gamma;
  // The lists run in parallel: expected[i] is the result for in[i]. The test loops over in.size()
  // alone, so both need the same length.
  std::vector<int> in, expected;
};

// 8-bit: Gamma 2 is sqrt(255 i) (128 -> sqrt(32640) = 180.67); Gamma 0.5 is i^2 / 255
// (192 -> 144.56).
const TLevelsCase k8BitCases[] = {
    {"gamma 2", 2.0, {0, 1, 16, 64, 128, 192, 255}, {0, 16, 64, 128, 181, 221, 255}},
    {"gamma 0.5", 0.5, {0, 1, 16, 64, 128, 192, 255}, {0, 0, 1, 16, 64, 145, 255}},
};

/// A row of grey ie24RGB pixels at the given levels.
std::unique_ptr<TIEBitmap> GreyRow(const std::vector<int>& Levels) {
  std::vector<TRGB> px;
  for (int v : Levels) px.push_back(RGB(v, v, v));
  // The row is as wide as the list, so the x of a pixel is also the index of its level.
  return MakeRGB(int(Levels.size()), 1, px);
}

TEST(GammaCorrect, EightBitLevels) {
  for (const auto& c : k8BitCases) {
    SCOPED_TRACE(c.name);
    auto bmp = GreyRow(c.in);
    auto proc = TPictureProc::CreateFromBitmap(bmp.get());
    proc->GammaCorrect(c.Gamma);
    for (size_t i = 0; i < c.in.size(); ++i)
      EXPECT_EQ(bmp->Pixels_ie24RGB(int(i), 0), RGB(c.expected[i], c.expected[i], c.expected[i]))
          << "level " << c.in[i];
  }
}

TEST(GammaCorrect, SixteenBitLevels) {
  // Gamma 2 is sqrt(65535 i): 32768 -> 46340.6, 1 -> 255.998.
  const std::vector<int> in = {0, 1, 256, 16384, 32768, 65535};
  // 256 gives sqrt(65535 * 256) = 4095.97 and 16384 gives 32767.75, so these entries also show
  // that the result is rounded, not truncated.
  const std::vector<int> expected = {0, 256, 4096, 32768, 46341, 65535};
  TIEBitmap bmp(int(in.size()), 1, ie48RGB);
  for (size_t i = 0; i < in.size(); ++i)
    bmp.SetPixels_ie48RGB(int(i), 0, TRGB48{uint16_t(in[i]), uint16_t(in[i]), uint16_t(in[i])});
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  proc->GammaCorrect(2.0);
  // The 16-bit format has to survive the filter before the pixels can be read back as ie48RGB.
  ASSERT_EQ(bmp.PixelFormat(), ie48RGB);
  for (size_t i = 0; i < in.size(); ++i) {
    const uint16_t e = uint16_t(expected[i]);
    // The extra parentheses keep the commas inside the braces from being split into separate macro
    // arguments.
    EXPECT_EQ(bmp.Pixels_ie48RGB(int(i), 0), (TRGB48{e, e, e})) << "level " << in[i];
  }
}

TEST(GammaCorrect, GammaOneIsIdentityInEveryFormat) {
  for (TIEPixelFormat pf : {ie24RGB, ie32RGB, ie48RGB}) {
    SCOPED_TRACE(IEPixelFormatNames[pf]);
    auto bmp = MakeRandom(31, 7, pf);
    const auto before = Bytes(*bmp);
    auto proc = TPictureProc::CreateFromBitmap(bmp.get());
    proc->GammaCorrect(1.0);
    EXPECT_EQ(Bytes(*bmp), before);
  }
}

TEST(GammaCorrect, SingleChannelLeavesTheOthersAndTheFourthByte) {
  auto bmp24 = MakeRGB(2, 1, {RGB(64, 64, 64), RGB(16, 128, 255)});
  // The 32-bit copy is taken before the loop, while the 24-bit image is still unfiltered, so both
  // start from the same colours.
  auto bmp32 = To32(*bmp24);
  for (TIEBitmap* bmp : {bmp24.get(), bmp32.get()}) {
    SCOPED_TRACE(IEPixelFormatNames[bmp->PixelFormat()]);
    auto proc = TPictureProc::CreateFromBitmap(bmp);
    proc->GammaCorrect(2.0, {iecRed});
    // Only red moves: sqrt(255 * 64) = 127.7 gives 128, and in the second pixel sqrt(255 * 16) =
    // 63.9 gives 64. Had green been corrected as well, its 128 would read 181.
    EXPECT_EQ(bmp->Pixels(0, 0), RGB(128, 64, 64));
    EXPECT_EQ(bmp->Pixels(1, 0), RGB(64, 128, 255));
  }
  // To32 stored x * 7 + y * 13 in the fourth byte, which is 0 and 7 for these two pixels.
  EXPECT_EQ(bmp32->Pixels_ie32RGB(0, 0).a, 0);
  EXPECT_EQ(bmp32->Pixels_ie32RGB(1, 0).a, 7);

  TIEBitmap bmp48(1, 1, ie48RGB);
  bmp48.SetPixels_ie48RGB(0, 0, TRGB48{16384, 16384, 16384});
  auto proc = TPictureProc::CreateFromBitmap(&bmp48);
  proc->GammaCorrect(2.0, {iecGreen, iecBlue});
  // The first member is red and keeps 16384; green and blue become 32768, as in the 16-bit level
  // table.
  EXPECT_EQ(bmp48.Pixels_ie48RGB(0, 0), (TRGB48{16384, 32768, 32768}));
}

TEST(GammaCorrect, ThirtyTwoBitMatchesTwentyFourBit) {
  auto bmp24 = MakeRandom(53, 11, ie24RGB, 777);
  auto bmp32 = To32(*bmp24);
  // The second pass works on the output of the first, so blue is corrected twice. One comparison
  // after the loop covers both passes.
  for (TIEChannels ch : {TIEChannels{iecRed, iecGreen, iecBlue}, TIEChannels{iecBlue}}) {
    auto p24 = TPictureProc::CreateFromBitmap(bmp24.get());
    p24->GammaCorrect(2.2, ch);
    auto p32 = TPictureProc::CreateFromBitmap(bmp32.get());
    p32->GammaCorrect(2.2, ch);
  }
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 53; ++x) {
      const TRGBA q = bmp32->Pixels_ie32RGB(x, y);
      // TRGB is filled in the order blue, green, red. ASSERT stops at the first wrong pixel
      // instead of listing up to 583 of them.
      ASSERT_EQ(bmp24->Pixels_ie24RGB(x, y), (TRGB{q.b, q.g, q.r})) << x << "," << y;
      // The sum wraps at 256 just as in To32: pixel (52, 10) holds 494 - 256 = 238.
      ASSERT_EQ(q.a, uint8_t(x * 7 + y * 13));
    }
}

TEST(GammaCorrect, EmptyChannelSetChangesNothingButReports) {
  auto bmp = MakeRandom(4, 4, ie24RGB);
  const auto before = Bytes(*bmp);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  Record(*proc, events);
  proc->GammaCorrect(2.0, TIEChannels{});
  EXPECT_EQ(Bytes(*bmp), before);
  // The rows are still walked when no channel is chosen: four rows at 100 / 4 = 25 each report 0
  // to 75, then come the closing 100 and the finish.
  EXPECT_EQ(events, (std::vector<int>{0, 25, 50, 75, 100, kFinish}));
}

TEST(GammaCorrect, OneRowReportsZeroThenHundred) {
  auto bmp = MakeRandom(9, 1, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  Record(*proc, events);
  proc->GammaCorrect(2.0);
  // Progress is reported from the zero-based row number, so a single row can only give 0; the 100
  // comes from the end of the run.
  EXPECT_EQ(events, (std::vector<int>{0, 100, kFinish}));
}

TEST(GammaCorrect, ProgressUsesADoubleRowShare) {
  // 100 / 3 is the Double 33.33333333333333570: rows 0, 1, 2 give 0, 33, 66.
  auto bmp = MakeRandom(2, 3, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  Record(*proc, events);
  proc->GammaCorrect(2.0);
  EXPECT_EQ(events, (std::vector<int>{0, 33, 66, 100, kFinish}));
}

TEST(GammaCorrect, RowShareIsRoundedToADoubleBeforeTheProduct) {
  // The Double 100 / 18 = 5.55555555555555535818 lies below 50/9; row 9 times it is
  // 49.9999999999999982, exact with a 64-bit significand, so Trunc gives 49, not 50.
  auto bmp = MakeRandom(1, 18, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  Record(*proc, events);
  proc->GammaCorrect(2.0);
  // Row 9 is the only telling entry: 50k / 9 is a whole number only when k is a multiple of 9, so
  // the other nonzero rows are not close enough to one for rounding to matter.
  EXPECT_EQ(events, (std::vector<int>{0,  5,  11, 16, 22, 27, 33, 38, 44,  49,
                                      55, 61, 66, 72, 77, 83, 88, 94, 100, kFinish}));
}

TEST(GammaCorrect, NonPositiveGammaIsRefusedBeforeAnything) {
  // 1 / 0 would be an infinite exponent; a negative gamma turns every level but 0 white.
  for (double gamma : {0.0, -0.0, -1.0, -2.0}) {
    // -0.0 compares equal to 0.0, but its reciprocal is minus infinity, so it is tried as a case
    // of its own.
    SCOPED_TRACE(gamma);
    TIEBitmap bmp(3, 2, ie8g);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) bmp.SetPixels_ie8(x, y, uint8_t(40 * x + y));
    TPictureProc proc(true);  // with undo saving, as a view's engine
    proc.SetAttachedIEBitmap(&bmp);
    std::vector<int> events;
    Record(proc, events);
    EXPECT_THROW(proc.GammaCorrect(gamma), EIEException);
    EXPECT_EQ(bmp.PixelFormat(), ie8g);  // not even converted
    // 40 * 2 + 1 = 81, the value written before the refused call.
    EXPECT_EQ(bmp.Pixels_ie8(2, 1), 81);
    // Undo saving is on here, so a count of 0 shows that gamma is checked before the image is
    // saved.
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_TRUE(events.empty());
  }
}

}  // namespace
