/*
 * Checks three jobs of the bitmap class: changing pixel format, copying rectangles between
 * bitmaps, and resizing. The tests write a few known pixels, run one operation and compare the
 * result with values worked out by hand, many of them read back through ie24RGB. Copy and resize
 * tests use images whose levels encode their own coordinates, so a shifted pixel shows where it
 * came from, while the filler 0xEE marks places that must stay untouched or be newly filled.
 * Settings are process-wide, so a test that alters them holds a TSettingsGuard from before the
 * change until its scope ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "buffer/BufferTestUtil.h"

namespace {

// One choice of target: a bitmap in format from may become any member of allowed and must end as
// expected.
struct TCheckCase {
  const char* name;
  TIEPixelFormat from;
  TIEPixelFormats allowed;
  TIEPixelFormat expected;
};

TEST(CheckFormat, PicksTheFirstAllowedPreference) {
  // In the preference rows the winner is written last in the braces, so an implementation that
  // simply took the first listed format would fail them.
  const TCheckCase cases[] = {
      {"ie1g prefers ie32f over ie24RGB", ie1g, {ie24RGB, ie32f}, ie32f},
      {"ie1g prefers ie8g", ie1g, {ie24RGB, ie8g}, ie8g},
      {"ie8p prefers ie48RGB over ieCIELab", ie8p, {ieCIELab, ie48RGB}, ie48RGB},
      {"ie8g prefers ie24RGB over ie48RGB", ie8g, {ie48RGB, ie24RGB}, ie24RGB},
      {"ie8g prefers ie32f", ie8g, {ie24RGB, ie32f}, ie32f},
      {"ie16g prefers ie8g over ie24RGB", ie16g, {ie24RGB, ie8g}, ie8g},
      {"ie24RGB prefers ie16g over ie8g", ie24RGB, {ie8g, ie16g}, ie16g},
      {"ie24RGB prefers ieCIELab over ie48RGB", ie24RGB, {ie48RGB, ieCIELab}, ieCIELab},
      {"ie32f prefers ie8g over ie24RGB", ie32f, {ie24RGB, ie8g}, ie8g},
      {"ieCMYK prefers ie48RGB over ie8g", ieCMYK, {ie8g, ie48RGB}, ie48RGB},
      {"ie48RGB prefers ieCIELab over ie16g", ie48RGB, {ie16g, ieCIELab}, ieCIELab},
      {"ieCIELab prefers ie48RGB over ie8g", ieCIELab, {ie8g, ie48RGB}, ie48RGB},
      {"ie32RGB prefers ie24RGB", ie32RGB, {ie8g, ie24RGB}, ie24RGB},
      {"ie32RGB prefers ie48RGB over ie8g", ie32RGB, {ie8g, ie48RGB}, ie48RGB},
      // Nothing of the list allowed: highest ordinal first.
      {"ie24RGB to ie32RGB by ordinal", ie24RGB, {ie32RGB, ie1g}, ie32RGB},
      {"ie8g to ie8p by ordinal", ie8g, {ie1g, ie8p}, ie8p},
      {"ie16g to ie32RGB by ordinal", ie16g, {ie32RGB, ie1g}, ie32RGB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b(3, 2, c.from, 0);
    ASSERT_TRUE(b.CheckFormat(c.allowed, true));
    EXPECT_EQ(b.PixelFormat(), c.expected);
    EXPECT_EQ(b.Width(), 3);
    EXPECT_EQ(b.Height(), 2);
    // The depth has to move with the format: a conversion that changed just the format tag would
    // pass the checks above and fail here.
    EXPECT_EQ(b.BitCount(), IEBitsPerPixel[c.expected]);
  }
}

// AutoConvert is false here, so a true result means the present format was accepted as it is, not
// converted. The loop walks the enum by ordinal; a format placed outside ie1g..ie32RGB would not
// be covered.
TEST(CheckFormat, EmptySetOrCurrentFormatIsAccepted) {
  for (int f = ie1g; f <= ie32RGB; ++f) {
    TIEBitmap b(2, 2, TIEPixelFormat(f), 0);
    EXPECT_TRUE(b.CheckFormat({}, false));
    EXPECT_TRUE(b.CheckFormat({TIEPixelFormat(f)}, false));
    EXPECT_EQ(b.PixelFormat(), f);
  }
}

// A refusal reports false and leaves format and pixels alone, so the caller still has the level 7
// it started with.
TEST(CheckFormat, WithoutAutoConvertNothingChanges) {
  TIEBitmap b(2, 2, ie8g, 7);
  EXPECT_FALSE(b.CheckFormat({ie24RGB}, false));
  EXPECT_EQ(b.PixelFormat(), ie8g);
  EXPECT_EQ(b.Pixels_ie8(1, 1), 7);
}

TEST(CheckFormat, GrayBecomesGrayTriplets) {
  TIEBitmap b(3, 1, ie8g);
  // The levels are 0, 100 and 200; a fourth pixel would be 300, which wraps to 44 in a byte.
  for (int x = 0; x < 3; ++x) b.SetPixels_ie8(x, 0, uint8_t(x * 100));
  ASSERT_TRUE(b.CheckFormat({ie24RGB}, true));
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.Pixels_ie24RGB(2, 0), (TRGB{200, 200, 200}));
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{100, 100, 100}));
}

TEST(CheckFormat, RGBAToRGBDropsTheFourthByteButKeepsTheAlphaChannel) {
  TIEBitmap b(2, 1, ie32RGB);
  b.SetPixels_ie32RGB(0, 0, TRGBA{1, 2, 3, 4});
  b.SetPixels_ie32RGB(1, 0, TRGBA{5, 6, 7, 8});
  // The fourth byte of a pixel (4 and 8 above) and the alpha channel are separate stores. The
  // distinct value 66 proves that Alpha reads the channel, which must survive when the fourth byte
  // is dropped.
  b.AlphaChannel()->SetPixels_ie8(1, 0, 66);
  ASSERT_TRUE(b.CheckFormat({ie24RGB}, true));
  // 2 pixels of 3 bytes take 6, padded to 8.
  EXPECT_EQ(b.RowLen(), 8);
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{5, 6, 7}));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(1, 0), 66);
}

// One row of each format, read back as ie24RGB. Expected values by hand.
TEST(PixelFormat, EveryFormatConvertsIntoRGB) {
  {
    SCOPED_TRACE("ie1g: set bit white");
    TIEBitmap b(10, 1, ie1g, 0);
    // Pixels count from the high bit down: 0x80 >> 5 = 0x04 is pixel 5, and 0x80 >> 1 = 0x40 in
    // the second byte is pixel 8 + 1 = 9.
    Row(b, 0)[0] = 0x80 | 0x04;  // pixels 0 and 5
    Row(b, 0)[1] = 0x40;         // pixel 9
    b.SetPixelFormat(ie24RGB);
    for (int x = 0; x < 10; ++x) {
      uint8_t v = (x == 0 || x == 5 || x == 9) ? 255 : 0;
      EXPECT_EQ(b.Pixels_ie24RGB(x, 0), (TRGB{v, v, v})) << x;
    }
  }
  {
    SCOPED_TRACE("ie8p: the palette entry");
    TIEBitmap b(2, 1, ie8p);
    // The two entries are used in the opposite order to their setting, and neither colour
    // resembles its index, so a result built from the position or the raw index would show.
    b.SetPalette(7, TRGB{1, 2, 3});
    b.SetPalette(200, TRGB{4, 5, 6});
    b.SetPixels_ie8(0, 0, 200);
    b.SetPixels_ie8(1, 0, 7);
    b.SetPixelFormat(ie24RGB);
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{4, 5, 6}));
    EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{1, 2, 3}));
  }
  {
    SCOPED_TRACE("ie16g: the high byte");
    TIEBitmap b(2, 1, ie16g);
    // The low byte 0xFF tells truncation from rounding: 0x12FF / 257 = 18.9 would round to 0x13,
    // and 0x00FF / 257 = 0.99 to 1, where the high bytes are 0x12 and 0.
    b.SetPixels_ie16g(0, 0, 0x12FF);
    b.SetPixels_ie16g(1, 0, 0x00FF);
    b.SetPixelFormat(ie24RGB);
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{0x12, 0x12, 0x12}));
    EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{0, 0, 0}));
  }
  {
    SCOPED_TRACE("ie32f: Trunc(v * 255), clamped");
    // The last two inputs need the clamp: -255 and 510 cut to a byte would come out as 1 and 254.
    const float in[] = {0.5f, 1.0f, 0.1f, -1.0f, 2.0f};
    const uint8_t out[] = {127, 255, 25, 0, 255};  // 127.5 -> 127, 25.5 -> 25
    TIEBitmap b(5, 1, ie32f);
    for (int x = 0; x < 5; ++x) b.SetPixels_ie32f(x, 0, in[x]);
    b.SetPixelFormat(ie24RGB);
    for (int x = 0; x < 5; ++x) EXPECT_EQ(b.Pixels_ie24RGB(x, 0).g, out[x]) << x;
  }
  {
    SCOPED_TRACE("ieCMYK: k * c div 255 on inverted values");
    // The guard copies the settings when it is built, so it must stand before the assignment;
    // otherwise it would restore the changed value.
    TSettingsGuard guard;
    IEGlobalSettings().UseCMYKProfile = false;
    TIEBitmap b(1, 1, ieCMYK);
    b.SetPixels_ieCMYK(0, 0, TCMYK{255, 128, 0, 200});
    // TRGB lists blue first, so the expected {0, 100, 200} below is blue 0, green 100, red 200.
    b.SetPixelFormat(ie24RGB);
    // red 200*255/255 = 200, green 200*128/255 = 100.39 -> 100, blue 0
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{0, 100, 200}));
  }
  {
    SCOPED_TRACE("ie48RGB: high bytes, red first in the source");
    TIEBitmap b(1, 1, ie48RGB);
    b.SetPixels_ie48RGB(0, 0, TRGB48{0xABCD, 0x1200, 0x00FF});
    b.SetPixelFormat(ie24RGB);
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{0x00, 0x12, 0xAB}));
  }
  {
    SCOPED_TRACE("ieCIELab: D65 to sRGB");
    TIEBitmap b(4, 1, ieCIELab);
    b.SetPixels_ieCIELab(0, 0, TCIELab{255, 0, 0});
    b.SetPixels_ieCIELab(1, 0, TCIELab{0, 0, 0});
    // l 128 -> L* 50.2: Y = ((50.2 + 16) / 116)^3 = 0.1858, sRGB 0.468 * 255 = 119.4.
    b.SetPixels_ieCIELab(2, 0, TCIELab{128, 0, 0});
    // sRGB red is L* 53.24, a* 80.09, b* 67.20; l = 53.24 * 2.55 = 136.
    b.SetPixels_ieCIELab(3, 0, TCIELab{136, 80, 67});
    b.SetPixelFormat(ie24RGB);
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{255, 255, 255}));
    EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{0, 0, 0}));
    EXPECT_EQ(b.Pixels_ie24RGB(2, 0), (TRGB{119, 119, 119}));
    // A band instead of exact values, because the input is rounded to whole steps: l 136 is L*
    // 53.33 rather than 53.24, and a* and b* lose their fractions.
    TRGB red = b.Pixels_ie24RGB(3, 0);
    EXPECT_GE(red.r, 250);
    EXPECT_LE(red.g, 6);
    EXPECT_LE(red.b, 6);
  }
  {
    SCOPED_TRACE("ie32RGB: the first three bytes");
    TIEBitmap b(1, 1, ie32RGB);
    b.SetPixels_ie32RGB(0, 0, TRGBA{9, 8, 7, 6});
    b.SetPixelFormat(ie24RGB);
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{9, 8, 7}));
  }
}

TEST(PixelFormat, GrayWindowStretchesAndIsConsumed) {
  // Black 0, White 100: centre 50, width 100. Round(((g - 50) / 100 + 0.5) * 255 + 0.5).
  struct {
    // By the formula 25 gives 64.25, hence 64, and 50 gives 128. 100 gives 255.5 and 200 gives
    // 510.5; both must stop at 255 instead of wrapping.
    uint8_t g, out;
  } cases[] = {{0, 0}, {25, 64}, {50, 128}, {100, 255}, {200, 255}};
  TIEBitmap b(5, 1, ie8g);
  for (int x = 0; x < 5; ++x) b.SetPixels_ie8(x, 0, cases[x].g);
  b.SetBlackValue(0);
  b.SetWhiteValue(100);
  b.SetPixelFormat(ie24RGB);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(b.Pixels_ie24RGB(x, 0).r, cases[x].out) << int(cases[x].g);
  // The window describes the old grey levels. Left set, it could stretch the already stretched
  // pixels again in a later conversion from grey.
  EXPECT_EQ(b.BlackValue(), 0);
  EXPECT_EQ(b.WhiteValue(), 0);

  // 16-bit levels use the window in their own units: 500 of 0..1000 is the centre.
  TIEBitmap w(1, 1, ie16g);
  // Without the window this pixel would come out as its high byte, 500 >> 8 = 1, so 128 proves
  // that the window was applied to the 16-bit level.
  w.SetPixels_ie16g(0, 0, 500);
  w.SetBlackValue(0);
  w.SetWhiteValue(1000);
  w.SetPixelFormat(ie24RGB);
  EXPECT_EQ(w.Pixels_ie24RGB(0, 0).r, 128);
}

TEST(PixelFormat, CMYKFallsBackToTheInkFormulaWithoutAProfile) {
  // The buffer asks the colour engine itself; with no profile to be had it converts by
  // the formula even while the profile setting is on: k * c div 255 on inverted values,
  // 77 * 255 div 255 = 77 for each channel.
  TSettingsGuard guard;
  IEGlobalSettings().CMYKProfileFile = "/nonexistent/profile.icc";
  for (bool useProfile : {true, false}) {
    SCOPED_TRACE(useProfile);
    IEGlobalSettings().UseCMYKProfile = useProfile;
    TIEBitmap b(1, 1, ieCMYK);
    // The values are inverted, so 255 means no ink: the three colours add nothing and 77 alone
    // sets the result.
    b.SetPixels_ieCMYK(0, 0, TCMYK{255, 255, 255, 77});
    b.SetPixelFormat(ie24RGB);
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{77, 77, 77}));
  }
}

TEST(PixelFormat, RGBIntoOtherFormats) {
  // SetPixelFormat converts in place, so the blocks below that start from these two pixels work on
  // copies and leave src as it is.
  TIEBitmap src(2, 1, ie24RGB);
  src.SetPixels_ie24RGB(0, 0, TRGB{50, 200, 100});  // b 50, g 200, r 100
  src.SetPixels_ie24RGB(1, 0, TRGB{0x12, 0x34, 0x56});
  {
    TIEBitmap b(src);
    b.SetPixelFormat(ie32RGB);
    EXPECT_EQ(b.Pixels_ie32RGB(0, 0), (TRGBA{50, 200, 100, 255}));
  }
  {
    // (100 * 21 + 200 * 71 + 50 * 8) div 100 = 16700 div 100 = 167
    TIEBitmap b(src);
    b.SetPixelFormat(ie8g);
    EXPECT_EQ(b.Pixels_ie8(0, 0), 167);
    TSettingsGuard guard;
    // The weights are percentages. With 100, 0, 0 the grey is the red channel itself: 100 * 100
    // div 100 = 100, against 167 with the weights used above.
    IEGlobalSettings().GreyScaleR = 100;
    IEGlobalSettings().GreyScaleG = 0;
    IEGlobalSettings().GreyScaleB = 0;
    TIEBitmap r(src);
    r.SetPixelFormat(ie8g);
    EXPECT_EQ(r.Pixels_ie8(0, 0), 100);
  }
  {
    TIEBitmap b(src);
    // A byte is widened by repeating it, 0x56 * 257 = 0x5656, which maps 255 to exactly 65535.
    // TRGB48 has red first, so the channel order is reversed against TRGB.
    b.SetPixelFormat(ie48RGB);
    EXPECT_EQ(b.Pixels_ie48RGB(1, 0), (TRGB48{0x5656, 0x3434, 0x1212}));
  }
  {
    TIEBitmap b(src);
    // The grey is formed first, with the same weights as for ie8g, and then widened: 167 * 257 =
    // 42919.
    b.SetPixelFormat(ie16g);
    EXPECT_EQ(b.Pixels_ie16g(0, 0), 167 * 257);
  }
  {
    // CMYK and back: the ink formula inverts exactly for these values.
    TIEBitmap b(1, 1, ie24RGB, double(RGBToColor(200, 100, 0)));
    b.SetPixelFormat(ieCMYK);
    TSettingsGuard guard;
    IEGlobalSettings().UseCMYKProfile = false;
    b.SetPixelFormat(ie24RGB);
    TRGB c = b.Pixels_ie24RGB(0, 0);
    EXPECT_EQ(c.r, 200);
    // With k = 200 the inverted ink for green is 100 * 255 / 200 = 127.5, which a byte can't hold.
    // 127 comes back as 200 * 127 div 255 = 99 and 128 as 100, hence the tolerance.
    EXPECT_NEAR(c.g, 100, 1);
    EXPECT_EQ(c.b, 0);
  }
}

TEST(PixelFormat, GrayPairsConvertDirectly) {
  TIEBitmap g(2, 1, ie8g);
  g.SetPixels_ie8(0, 0, 0x80);
  g.SetPixels_ie8(1, 0, 255);
  g.SetPixelFormat(ie16g);
  EXPECT_EQ(g.Pixels_ie16g(0, 0), 0x8080);
  EXPECT_EQ(g.Pixels_ie16g(1, 0), 65535);
  // Taking the high byte undoes the multiplication by 257, so going from 8 to 16 bits and back
  // loses nothing.
  g.SetPixelFormat(ie8g);
  EXPECT_EQ(g.Pixels_ie8(0, 0), 0x80);

  TIEBitmap bits(3, 1, ie1g, 0);
  bits.SetPixels_ie1g(1, 0, true);
  bits.SetPixelFormat(ie8g);
  EXPECT_EQ(bits.Pixels_ie8(0, 0), 0);
  EXPECT_EQ(bits.Pixels_ie8(1, 0), 255);
}

TEST(PixelFormat, ConversionKeepsAlphaLocationAndEvents) {
  TIEBitmap b;
  // The limit of 0 has to be in force before Allocate, so that even an image of 3 x 2 pixels is
  // placed in a file.
  b.SetMinFileSize(0);
  b.SetOrigin(ieboTOPLEFT);
  ASSERT_TRUE(b.Allocate(3, 2, ie8g, 10));
  ASSERT_EQ(b.Location(), ieFile);
  b.SetAlpha(2, 1, 44);
  int changed = 0;
  // The handler is attached after the setup, so the count covers the conversion alone. It must end
  // at exactly 1, however many steps the conversion takes inside.
  b.OnChanged = [&](void*) { ++changed; };
  b.SetPixelFormat(ie24RGB);
  EXPECT_EQ(b.Location(), ieFile);
  EXPECT_EQ(b.Origin(), ieboTOPLEFT);
  EXPECT_EQ(b.Alpha(2, 1), 44);
  EXPECT_EQ(b.Pixels_ie24RGB(2, 1), (TRGB{10, 10, 10}));
  EXPECT_EQ(changed, 1);
}

TEST(PixelFormat, UnsupportedPaletteReductionRaises) {
  TIEBitmap b(2, 2, ie24RGB, 0);
  // The refusal must come before the bitmap is touched: format and size are still the old ones
  // after the exception.
  EXPECT_THROW(b.SetPixelFormat(ie8p), EIEException);
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.Width(), 2);
}

// CopyRectTo -------------------------------------------------------------------------------

TIEBitmap Numbered(int w, int h) {
  // The level holds the row in its high hex digit and the column in its low one. This is unique
  // just up to 16 x 16: column 16 of row 0 would equal column 0 of row 1.
  TIEBitmap b(w, h, ie8g);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixels_ie8(x, y, uint8_t(y * 16 + x));
  return b;
}

TEST(CopyRectTo, NegativeDestinationShiftsTheSource) {
  TIEBitmap src = Numbered(12, 3);
  TIEBitmap dst(10, 3, ie8g, 0xEE);
  // DstX = -5: copy starts at source column 2 + 5 = 7, at destination column 0,
  // and is 5 columns shorter (8 - 5 = 3).
  src.CopyRectTo(dst, 2, 0, -5, 0, 8, 3, false);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 10; ++x) {
      int expected = x < 3 ? y * 16 + 7 + x : 0xEE;
      EXPECT_EQ(dst.Pixels_ie8(x, y), expected) << x << "," << y;
    }
  // The same rule vertically: DstY = -2 moves the source start to row 2 and leaves 3 - 2 = 1 row,
  // so destination row 1 keeps its filler.
  TIEBitmap up(4, 4, ie8g, 0xEE);
  src.CopyRectTo(up, 0, 0, 0, -2, 4, 3, false);
  EXPECT_EQ(up.Pixels_ie8(1, 0), 2 * 16 + 1);
  EXPECT_EQ(up.Pixels_ie8(1, 1), 0xEE);
}

TEST(CopyRectTo, RectanglePastEitherEdgeIsCut) {
  TIEBitmap src = Numbered(6, 4);
  TIEBitmap dst(5, 5, ie8g, 0xEE);
  src.CopyRectTo(dst, 4, 2, 3, 3, 10, 10, false);
  // Source has 2 columns from x = 4 and 2 rows from y = 2; destination fits 2 x 2.
  EXPECT_EQ(dst.Pixels_ie8(3, 3), 2 * 16 + 4);
  EXPECT_EQ(dst.Pixels_ie8(4, 4), 3 * 16 + 5);
  EXPECT_EQ(dst.Pixels_ie8(2, 3), 0xEE);
  EXPECT_EQ(dst.Pixels_ie8(3, 2), 0xEE);
  // Nothing when the rectangle is empty or starts past either buffer.
  src.CopyRectTo(dst, 0, 0, 0, 0, 0, 3, false);
  // Destination column 7 lies past the width of 5; in the next call source column 9 lies past the
  // width of 6.
  src.CopyRectTo(dst, 0, 0, 7, 0, 3, 3, false);
  src.CopyRectTo(dst, 9, 0, 0, 0, 3, 3, false);
  // Rows 3 and 4 are left out because they hold the 2 x 2 block copied above.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(dst.Pixels_ie8(x, y), 0xEE) << x << "," << y;
  // A source start left of the image cuts the rectangle there: source columns 0 and 1
  // land where the rectangle has them, at destination columns 2 and 3.
  TIEBitmap left(5, 1, ie8g, 0xEE);
  src.CopyRectTo(left, -2, 0, 0, 0, 4, 1, false);
  EXPECT_EQ(left.Pixels_ie8(1, 0), 0xEE);
  EXPECT_EQ(left.Pixels_ie8(2, 0), 0);
  EXPECT_EQ(left.Pixels_ie8(3, 0), 1);
  EXPECT_EQ(left.Pixels_ie8(4, 0), 0xEE);
}

TEST(CopyRectTo, DifferentFormatsReceiveNoPixels) {
  TIEBitmap src = Numbered(3, 3);
  TIEBitmap dst(3, 3, ie24RGB, double(0x00ABCDEF));
  // Unequal formats are neither converted nor treated as an error: the call returns and the
  // destination keeps its colour.
  src.CopyRectTo(dst, 0, 0, 0, 0, 3, 3, false);
  EXPECT_EQ(dst.Pixels_ie24RGB(1, 1), ColorToTRGB(0x00ABCDEF));
}

TEST(CopyRectTo, OneBitSourcesCopyBitsOrExpandToRGB) {
  TIEBitmap src(11, 1, ie1g, 0);
  for (int x : {0, 3, 4, 10}) src.SetPixels_ie1g(x, 0, true);
  // The destination starts with every bit set, so zeros copied from the source are visible as well
  // as ones.
  TIEBitmap bits(12, 1, ie1g, 1);
  // Source columns 3..10 land at 1..8: an offset that crosses byte boundaries.
  src.CopyRectTo(bits, 3, 0, 1, 0, 8, 1, false);
  for (int x = 0; x < 12; ++x) {
    // Source bits 3, 4 and 10 land at 1, 2 and 8. Columns 3..7 must have been cleared, while 0 and
    // 9..11 lie outside the copy and keep their ones.
    bool expected = x == 0 || x >= 9 || x == 1 || x == 2 || x == 8;
    EXPECT_EQ(bits.Pixels_ie1g(x, 0), expected) << x;
  }
  TIEBitmap rgb(4, 1, ie24RGB, double(0x00102030));
  src.CopyRectTo(rgb, 2, 0, 0, 0, 3, 1, false);
  EXPECT_EQ(rgb.Pixels_ie24RGB(0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(rgb.Pixels_ie24RGB(1, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(rgb.Pixels_ie24RGB(2, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(rgb.Pixels_ie24RGB(3, 0), ColorToTRGB(0x00102030));
}

TEST(CopyRectTo, AlphaIsCopiedOrMerged) {
  TIEBitmap src(3, 1, ie8g, 1);
  src.SetAlpha(0, 0, 100);
  src.SetAlpha(1, 0, 10);
  TIEBitmap dst(3, 1, ie8g, 0);
  src.CopyRectTo(dst, 0, 0, 0, 0, 3, 1, true);
  EXPECT_EQ(dst.Alpha(0, 0), 100);
  EXPECT_EQ(dst.Alpha(2, 0), 255);
  // Full promises that the whole channel is 255, so copying 100 and 10 into it must withdraw the
  // flag.
  EXPECT_FALSE(dst.AlphaChannel()->Full());

  TIEBitmap max(3, 1, ie8g, 0);
  max.SetAlpha(1, 0, 50);
  // Source alphas 100 and 10 meet 255 and 50 in the destination, so the larger value is the
  // destination's in both places.
  src.CopyToEx(max, 0, 0, 0, 0, 3, 1, true, iemmMax, false);
  EXPECT_EQ(max.Alpha(0, 0), 255);
  EXPECT_EQ(max.Alpha(1, 0), 50);
  // This works on the result of the previous merge, so the order of the two calls matters: 255 -
  // 100 = 155 and 50 - 10 = 40.
  src.CopyToEx(max, 0, 0, 0, 0, 3, 1, true, iemmSubtract, false);
  EXPECT_EQ(max.Alpha(0, 0), 155);
  EXPECT_EQ(max.Alpha(1, 0), 40);
}

TEST(CopyRectTo, EllipticalCopyKeepsToTheInscribedEllipse) {
  TIEBitmap src(5, 5, ie8g, 1);
  TIEBitmap dst(5, 5, ie8g, 0);
  src.CopyToEx(dst, 0, 0, 0, 0, 5, 5, false, iemmReplaceWithSrc, true);
  // Measured from the centre pixel a corner is off by (2, 2), and 8 / 2.5^2 = 1.28 is outside the
  // ellipse; (2, 0) is off by (0, 2), and 4 / 2.5^2 = 0.64 is inside.
  EXPECT_EQ(dst.Pixels_ie8(0, 0), 0);
  EXPECT_EQ(dst.Pixels_ie8(4, 4), 0);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(dst.Pixels_ie8(x, 2), 1) << x;
  EXPECT_EQ(dst.Pixels_ie8(2, 0), 1);
}

TEST(CopyRectTo, PaletteFollowsAWholeCopy) {
  TIEBitmap src(2, 2, ie8p, 4);
  src.SetPalette(4, TRGB{7, 8, 9});
  TIEBitmap whole(2, 2, ie8p);
  src.CopyRectTo(whole, 0, 0, 0, 0, 2, 2, false);
  EXPECT_EQ(whole.Palette(4), (TRGB{7, 8, 9}));
  // Here the source covers just a quarter of the destination. Taking over its palette would
  // recolour the remaining pixels, so the indices are copied and the palette stays.
  TIEBitmap part(4, 4, ie8p);
  src.CopyRectTo(part, 0, 0, 0, 0, 2, 2, false);
  EXPECT_EQ(part.Palette(4), (TRGB{0, 0, 0}));
  EXPECT_EQ(part.Pixels_ie8(1, 1), 4);
}

// Resize -------------------------------------------------------------------------------------

struct TResizeCase {
  const char* name;
  int newW;
  TIEHAlign align;
  int firstOld;  // destination column of old column 0 (negative: columns dropped)
};

TEST(Resize, EachHorizontalAlignmentPlacesTheOldPixels) {
  // Right alignment shifts by new - old width, and centring by half of that, cut to a whole
  // number: (13 - 10) / 2 = 1, leaving 1 new column on the left and 2 on the right.
  const TResizeCase cases[] = {
      {"grow left", 20, iehLeft, 0},         {"grow centre", 20, iehCenter, 5},
      {"grow right", 20, iehRight, 10},      {"shrink left", 4, iehLeft, 0},
      {"shrink centre", 4, iehCenter, -3},   {"shrink right", 4, iehRight, -6},
      {"grow odd centre", 13, iehCenter, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b = Numbered(10, 10);
    b.Resize(c.newW, 10, 0xEE, 255, c.align, ievTop);
    ASSERT_EQ(b.Width(), c.newW);
    ASSERT_EQ(b.Height(), 10);
    for (int x = 0; x < c.newW; ++x) {
      // Maps a new column back to the old one. Shrinking to 4 at the right gives firstOld = -6, so
      // new column 0 shows old column 6.
      int old = x - c.firstOld;
      int expected = old >= 0 && old < 10 ? 3 * 16 + old : 0xEE;
      EXPECT_EQ(b.Pixels_ie8(x, 3), expected) << x;
    }
  }
}

TEST(Resize, EachVerticalAlignmentPlacesTheOldRows) {
  struct {
    TIEVAlign align;
    // As for columns, the offset is newH - 4 at the bottom and half of it at the centre: 6 rows
    // give 2 and 1, 2 rows give -2 and -1.
    int newH, firstOld;
  } cases[] = {{ievTop, 6, 0}, {ievCenter, 6, 1},  {ievBottom, 6, 2},
               {ievTop, 2, 0}, {ievCenter, 2, -1}, {ievBottom, 2, -2}};
  for (const auto& c : cases) {
    TIEBitmap b = Numbered(3, 4);
    b.Resize(3, c.newH, 0xEE, 255, iehLeft, c.align);
    ASSERT_EQ(b.Height(), c.newH);
    for (int y = 0; y < c.newH; ++y) {
      int old = y - c.firstOld;
      int expected = old >= 0 && old < 4 ? old * 16 + 1 : 0xEE;
      EXPECT_EQ(b.Pixels_ie8(1, y), expected) << int(c.align) << " row " << y;
    }
  }
}

TEST(Resize, NegativeSizeRaisesAndChangesNothing) {
  TIEBitmap b = Numbered(3, 3);
  // EXPECT_THROW would check the type alone; the message text is part of what is tested here.
  try {
    b.Resize(-1, 3);
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Invalid size");
  }
  EXPECT_THROW(b.Resize(3, -2), EIEException);
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(b.Pixels_ie8(2, 2), 2 * 16 + 2);
}

TEST(Resize, AlphaOfTheNewArea) {
  TIEBitmap b(2, 2, ie24RGB, 0);
  // Right alignment puts the old pixels in columns 2 and 3. The bitmap had no alpha values set,
  // yet 30 for the new columns calls for a channel, in which the old pixels must count as opaque.
  b.Resize(4, 2, 0, 30, iehRight);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(0, 0), 30);
  EXPECT_EQ(b.Alpha(3, 1), 255);
  EXPECT_FALSE(b.AlphaChannel()->Full());

  // The transparent colour forces alpha 0 and paints white.
  TIEBitmap t(2, 2, ie24RGB, 0);
  t.Resize(3, 3, 536870911);
  EXPECT_EQ(t.Alpha(2, 2), 0);
  EXPECT_EQ(t.Pixels_ie24RGB(2, 2), (TRGB{255, 255, 255}));
  EXPECT_EQ(t.Alpha(0, 0), 255);

  // Growing with opaque alpha keeps a full channel full.
  TIEBitmap f(2, 2, ie24RGB, 0);
  // Called for its effect: the channel has to exist before Resize, so that Resize has one to
  // enlarge along with the pixels.
  f.AlphaChannel();
  f.Resize(3, 3, 0, 255);
  EXPECT_TRUE(f.AlphaChannel()->Full());
  EXPECT_EQ(f.AlphaChannel()->Width(), 3);
}

TEST(Resize, UnchangedSizeDoesNothing) {
  TIEBitmap b = Numbered(3, 3);
  // Clears the flag that may be left from building the image, so that a set flag afterwards could
  // come from Resize alone.
  b.SetModified(false);
  b.Resize(3, 3, 0xEE);
  EXPECT_FALSE(b.Modified());
  EXPECT_EQ(b.Pixels_ie8(0, 0), 0);
}

}  // namespace
