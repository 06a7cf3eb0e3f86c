// Tint: the hue rotation of (red - Y, blue - Y) with Single factors and rounded
// divisions (halves to even), and the two forms that keep colours.

#include <gtest/gtest.h>

#include <vector>

#include "PointFilterTestUtil.h"

using namespace pft;

namespace {

struct TTintCase {
  const char* name;
  int Amount;
  TRGB in, expected;
};

// a = Amount * 3.14159 / 180, c = 256 cos a, s = 256 sin a (Singles).
const TTintCase kTintCases[] = {
    // I = Round(75.5) = 76, Q = Round(-74.5) = -74, Y = Round(124.5) = 124 (all halves to
    // even); c = 181.01945, s = 181.01923: Q' = Round(-106.07) = -106, I' = Round(1.41) = 1,
    // D = Round((-51 + 2014) / 100) = 20.
    {"application value", 45, RGB(200, 100, 50), RGB(125, 144, 18)},
    // Amount 0: I' = 76, Q' = -74, D = Round((-3876 + 1406) / 100) = Round(-24.7) = -25.
    {"zero is not an exact identity", 0, RGB(200, 100, 50), RGB(200, 99, 50)},
    // I = Round(178.5) = 178, Q = Round(-76.5) = -76, Y = Round(76.5) = 76;
    // Q' = Round(-179.6) = -180, I' = Round(72.1) = 72, D = Round(-2.52) = -3.
    {"red at 45", 45, RGB(255, 0, 0), RGB(148, 73, 0)},
    // I = Round(-28.05) = -28, Q = Round(226.95) = 227, Y = Round(28.05) = 28; c = 0.00032,
    // s = 256: Q' = Round(28.0) = 28, I' = Round(227.0) = 227, D = Round(-121.09) = -121.
    {"blue at 90", 90, RGB(0, 0, 255), RGB(255, 0, 56)},
    // c = -256, s = 0.00068: Q' = 76, I' = -178, D = Round((9078 - 1444) / 100) = 76.
    {"red at 180", 180, RGB(255, 0, 0), RGB(0, 152, 152)},
    {"grey at 45", 45, RGB(128, 128, 128), RGB(128, 128, 128)},
    {"grey at -77", -77, RGB(77, 77, 77), RGB(77, 77, 77)},
    {"white at 1000", 1000, RGB(255, 255, 255), RGB(255, 255, 255)},
    {"black at 180", 180, RGB(0, 0, 0), RGB(0, 0, 0)},
};

TEST(AdjustTint, RotatesHue) {
  for (const auto& c : kTintCases) {
    SCOPED_TRACE(c.name);
    auto bmp = MakePixel(c.in);
    auto proc = TPictureProc::CreateFromBitmap(bmp.get());
    proc->AdjustTint(c.Amount);
    EXPECT_EQ(bmp->Pixels_ie24RGB(0, 0), c.expected);
  }
}

TEST(AdjustTint, FullTurnsWrapThroughCosineAndSine) {
  // 360 * 3.14159 / 180 is just short of 2 pi, so a full turn keeps (200, 100, 50) up to the
  // same green rebuild as Amount 0.
  auto bmp = MakeRGB(2, 1, {RGB(200, 100, 50), RGB(255, 0, 0)});
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  proc->AdjustTint(360);
  EXPECT_EQ(bmp->Pixels_ie24RGB(0, 0), RGB(200, 99, 50));
}

const std::vector<TRGB> kMixed = {RGB(200, 100, 50), RGB(255, 0, 0),    RGB(200, 100, 51),
                                  RGB(200, 100, 50), RGB(199, 100, 50), RGB(0, 0, 255)};

TEST(AdjustTint, ColourBoxKeepsItsColours) {
  auto plain = MakeRGB(3, 2, kMixed);
  TPictureProc::CreateFromBitmap(plain.get())->AdjustTint(45);
  ASSERT_EQ(plain->Pixels_ie24RGB(0, 0), RGB(125, 144, 18));

  struct TBoxCase {
    const char* name;
    TRGB start, end;
    std::vector<bool> kept;
  } boxes[] = {
      {"one colour", RGB(200, 100, 50), RGB(200, 100, 50), {1, 0, 0, 1, 0, 0}},
      {"a range", RGB(199, 100, 50), RGB(200, 100, 51), {1, 0, 1, 1, 1, 0}},
      {"start above end contains nothing",
       RGB(200, 100, 51),
       RGB(200, 100, 50),
       {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& b : boxes) {
    SCOPED_TRACE(b.name);
    auto bmp = MakeRGB(3, 2, kMixed);
    auto proc = TPictureProc::CreateFromBitmap(bmp.get());
    proc->AdjustTint(45, b.start, b.end);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(bmp->Pixels_ie24RGB(i % 3, i / 3),
                b.kept[i] ? kMixed[i] : plain->Pixels_ie24RGB(i % 3, i / 3))
          << "pixel " << i;
  }
}

TEST(AdjustTint, FixedPositionKeepsThatExactColour) {
  auto plain = MakeRGB(3, 2, kMixed);
  TPictureProc::CreateFromBitmap(plain.get())->AdjustTint(45);

  auto bmp = MakeRGB(3, 2, kMixed);
  TPictureProc::CreateFromBitmap(bmp.get())->AdjustTint(45, TPoint{0, 1});  // (200, 100, 50)
  for (int i = 0; i < 6; ++i) {
    const bool kept = i == 0 || i == 3;
    EXPECT_EQ(bmp->Pixels_ie24RGB(i % 3, i / 3),
              kept ? kMixed[i] : plain->Pixels_ie24RGB(i % 3, i / 3))
        << "pixel " << i;
  }

  // A position outside the image names no colour: the result is the plain form's.
  for (TPoint outside : {TPoint{3, 0}, TPoint{0, 2}, TPoint{-1, 0}, TPoint{0, -5}}) {
    auto out = MakeRGB(3, 2, kMixed);
    TPictureProc::CreateFromBitmap(out.get())->AdjustTint(45, outside);
    EXPECT_EQ(Bytes(*out), Bytes(*plain)) << outside.X << "," << outside.Y;
  }
}

TEST(AdjustTint, GreyImageComesOutRGBAndStaysGrey) {
  TIEBitmap bmp(3, 1, ie8g);
  for (int x = 0; x < 3; ++x) bmp.SetPixels_ie8(x, 0, uint8_t(60 * x));
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  proc->AdjustTint(45);
  ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(bmp.Pixels_ie24RGB(x, 0), RGB(60 * x, 60 * x, 60 * x));
}

TEST(AdjustTint, ProgressPerRowThenFinish) {
  auto bmp = MakeRandom(3, 10, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  Record(*proc, events);
  proc->AdjustTint(45, RGB(0, 0, 0), RGB(10, 10, 10));
  EXPECT_EQ(events, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, kFinish}));
}

}  // namespace
