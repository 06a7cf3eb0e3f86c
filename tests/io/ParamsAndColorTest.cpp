// TIOParams rules (resolution, reset groups, copies) and the colour engine (CMYK through
// the profile or the formula, the buffer's CMYK conversion hook, Adobe RGB).

#include <gtest/gtest.h>

#include "IOTestUtil.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/color/TIEICC.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/TIOParams.h"

using namespace iotest;

// Each case runs on a fresh object, and the whole number DpiX/DpiY and the EXIF fraction must
// agree afterwards. Halves go to the even neighbour: 72.5 gives 72 and 73.5 gives 74, where plain
// rounding up would give 73.
TEST(TIOParams, ResolutionRules) {
  struct {
    const char* name;
    double x, y;
    int wantX, wantY;
    double wantExifX, wantExifY;
  } cases[] = {
      {"both new", 72, 96, 72, 96, 72, 96},
      {"rounded halves to even", 72.5, 73.5, 72, 74, 72, 74},
      {"below 2 becomes the default", 1, 0, 300, 300, 300, 300},
      {"no new values: defaults only where below 2", -1, -1, 300, 300, 300, 300},
      {"huge values clamp", 1e30, -1, INT32_MAX, 300, double(INT32_MAX), 300},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams p;
    // Starts at 1 x 1, below the limit of 2, so an axis given as -1 (no new value) has to end at
    // the default 300 instead of keeping what was stored.
    p.StoreDpi(1, 1);
    p.UpdateDpi(c.x, c.y);
    EXPECT_EQ(p.DpiX(), c.wantX);
    EXPECT_EQ(p.DpiY(), c.wantY);
    EXPECT_EQ(p.EXIF_XResolution, c.wantExifX);
    EXPECT_EQ(p.EXIF_YResolution, c.wantExifY);
  }
  TIOParams p;
  p.EXIF_XResolution = 180;
  p.EXIF_YResolution = 0;
  p.UpdateDpi(dpiCheckValidity);
  EXPECT_EQ(p.EXIF_XResolution, 180);  // kept: positive and no new value
  EXPECT_EQ(p.EXIF_YResolution, p.DpiY());
  // An explicit value overwrites even the positive 180 that the validity check above left alone.
  p.SetDpiX(150);
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_EQ(p.EXIF_XResolution, 150);
}

TEST(TIOParams, SizeAndOrientationSetters) {
  TIOParams p;
  p.SetWidth(640);
  p.SetHeight(480);
  EXPECT_EQ(p.LoadToWidth, 640);
  EXPECT_EQ(p.LoadToHeight, 480);
  // Each setter is read back through the other tag's getter, so the two orientations have to stay
  // in step. 6 and then 3 differ, so the second check can't pass on a leftover.
  p.SetEXIF_Orientation(6);
  EXPECT_EQ(p.TIFF_Orientation(), 6);
  p.SetTIFF_Orientation(3);
  EXPECT_EQ(p.EXIF_Orientation(), 3);
}

TEST(TIOParams, ResetInfoGroups) {
  // Builds a new object for each block, because ResetInfo destroys what it is tested on. The
  // resolution is filled in too, as a control that must survive.
  auto filled = [] {
    auto p = std::make_unique<TIOParams>();
    p->JPEG_MarkerList.AddMarker(0xE2, "ICC", 3);
    p->JPEG_MarkerList.AddMarker(0xFE, "c", 1);
    p->XMP_Info = "x";
    p->IPTC_Info.Add(2, 120, "c");
    p->GIF_Comments.push_back("g");
    p->PNG_TextKeys.push_back("k");
    p->InputICCProfileCreate().Assign_sRGBProfile();
    p->EXIF_Make = "M";
    p->SetDpiX(72);
    return p;
  };
  {
    auto p = filled();
    p->ResetInfo(32);  // markers without bit 8: APP2 stays
    // Of the two markers only the comment (0xFE) goes. This is an ASSERT because the next line
    // reads entry 0.
    ASSERT_EQ(p->JPEG_MarkerList.GetCount(), 1);
    EXPECT_EQ(p->JPEG_MarkerList.GetMarkerType(0), 0xE2);
    EXPECT_EQ(p->XMP_Info, "x");
    EXPECT_TRUE(p->InputICCProfile);
  }
  {
    auto p = filled();
    // Zero means every group, not none: all the metadata filled in above has to be gone.
    p->ResetInfo(0);
    EXPECT_EQ(p->JPEG_MarkerList.GetCount(), 0);
    EXPECT_EQ(p->XMP_Info, "");
    EXPECT_EQ(p->IPTC_Info.Count(), 0);
    EXPECT_TRUE(p->GIF_Comments.empty());
    EXPECT_TRUE(p->PNG_TextKeys.empty());
    EXPECT_FALSE(p->InputICCProfile);
    EXPECT_EQ(p->EXIF_Make, "");
    EXPECT_EQ(p->DpiX(), 72);  // resolution and size are not touched
  }
}

TEST(TIOParams, CopiesOwnTheirThumbnailAndProfile) {
  TIOParams p;
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(3, 2, ie24RGB, 0, 255);
  p.InputICCProfileCreate().Assign_sRGBProfile();
  p.EXIF_Model = "X";
  // Clone returns the base type; the cast shows that a full TIOParams was made, with the fields
  // the base lacks.
  std::unique_ptr<TIEBitmapParams> c = p.Clone();
  auto* q = dynamic_cast<TIOParams*>(c.get());
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->EXIF_Bitmap);
  EXPECT_NE(q->EXIF_Bitmap.get(), p.EXIF_Bitmap.get());
  EXPECT_EQ(q->EXIF_Bitmap->Width(), 3);
  ASSERT_TRUE(q->InputICCProfile);
  EXPECT_EQ(q->InputICCProfile->Raw(), p.InputICCProfile->Raw());
  EXPECT_EQ(q->EXIF_Model, "X");
  // Assignment replaces what the target owned: a copy of the thumbnail, or none.
  TIOParams r;
  // A 9 x 9 thumbnail, so that width 3 after the assignment can only come from p.
  r.EXIF_Bitmap = std::make_unique<TIEBitmap>(9, 9, ie24RGB, 0, 255);
  r = p;
  ASSERT_TRUE(r.EXIF_Bitmap);
  EXPECT_NE(r.EXIF_Bitmap.get(), p.EXIF_Bitmap.get());
  EXPECT_EQ(r.EXIF_Bitmap->Width(), 3);
  r = TIOParams();
  EXPECT_FALSE(r.EXIF_Bitmap);
  EXPECT_FALSE(r.InputICCProfile);
}

TEST(TIOParams, AdjustGPSCoordinates) {
  TIOParams p;
  // 48.5 degrees south written as -48 degrees 30 minutes with reference N.
  p.EXIF_GPSLatitudeDegrees = -48;
  p.EXIF_GPSLatitudeMinutes = -30;
  p.EXIF_GPSLatitudeRef = "N";
  // The longitude is already positive and acts as the control: its reference and parts must come
  // back unchanged, apart from rounding in the seconds.
  p.EXIF_GPSLongitudeDegrees = 11;
  p.EXIF_GPSLongitudeMinutes = 53;
  p.EXIF_GPSLongitudeSeconds = 6.468;
  p.EXIF_GPSLongitudeRef = "E";
  // Both latitude parts are negative: -48 - 30/60 = -48.5 under N, which is 48.5 under S, or 48
  // degrees 30 minutes 0 seconds.
  p.AdjustGPSCoordinates();
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "S");
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, 48);
  EXPECT_EQ(p.EXIF_GPSLatitudeMinutes, 30);
  EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds, 0, 1e-6);
  EXPECT_EQ(p.EXIF_GPSLongitudeRef, "E");
  EXPECT_EQ(p.EXIF_GPSLongitudeDegrees, 11);
  EXPECT_EQ(p.EXIF_GPSLongitudeMinutes, 53);
  EXPECT_NEAR(p.EXIF_GPSLongitudeSeconds, 6.468, 1e-6);
}

TEST(ColorEngine, CmykFormulaAndProfile) {
  // Bytes as libjpeg delivers Adobe CMYK: 255 is no ink.
  const uint8_t noInk[4] = {255, 255, 255, 255}, fullK[4] = {255, 255, 255, 0},
                cyan[4] = {0, 255, 255, 255};
  // The output order is blue, green, red, so out[2] is the red that cyan ink absorbs.
  uint8_t out[3];
  // With false as the last argument the formula is used. These checks need no profile file, so
  // they come before the skip below.
  IECMYKToBGR(noInk, out, 1, false);
  EXPECT_EQ(out[0] + out[1] + out[2], 3 * 255);
  IECMYKToBGR(fullK, out, 1, false);
  EXPECT_EQ(out[0] + out[1] + out[2], 0);
  IECMYKToBGR(cyan, out, 1, false);
  EXPECT_EQ(out[2], 0);    // red = k * c / 255 = 0
  EXPECT_EQ(out[0], 255);  // blue
  if (!IECMYKProfileAvailable()) GTEST_SKIP() << "no CMYK profile at " << IEDefaultCMYKProfilePath;
  IECMYKToBGR(noInk, out, 1, true);
  // From here on the checks are bounds, not exact values, since the numbers depend on the profile
  // installed.
  EXPECT_GT(std::min({out[0], out[1], out[2]}), 230);
  // A press profile renders full black ink as a dark grey, not the formula's pure black.
  IECMYKToBGR(fullK, out, 1, true);
  EXPECT_LT(out[0] + out[1] + out[2], 3 * 90);
  // Above zero shows that the profile was really used: the formula gives exactly 0 for the same
  // ink.
  EXPECT_GT(out[0] + out[1] + out[2], 0);
  IECMYKToBGR(cyan, out, 1, true);
  EXPECT_LT(out[2], 120);  // cyan ink takes red away
  EXPECT_GT(out[0], 150);
}

TEST(ColorEngine, ProfileSettingPointsElsewhere) {
  // The settings are shared by the whole process, so the path is put back at the end. The checks
  // in between are EXPECTs, which carry on after a failure; an ASSERT could leave the wrong path
  // for later tests.
  std::string saved = IEGlobalSettings().CMYKProfileFile;
  IEGlobalSettings().CMYKProfileFile = "/nonexistent/profile.icc";
  const uint8_t fullK[4] = {255, 255, 255, 0};
  // Filled with 1s so that a sum of 0 proves the call wrote the pixel.
  uint8_t out[3] = {1, 1, 1};
  EXPECT_FALSE(IECMYKProfileAvailable());
  IECMYKToBGR(fullK, out, 1, true);  // falls back to the formula
  EXPECT_EQ(out[0] + out[1] + out[2], 0);
  IEGlobalSettings().CMYKProfileFile = saved;
}

TEST(ColorEngine, BufferCmykConversionUsesTheProfileWhenOn) {
  if (!IECMYKProfileAvailable()) GTEST_SKIP() << "no CMYK profile";
  bool saved = IEGlobalSettings().UseCMYKProfile;
  // Changing the pixel format is what triggers the conversion, so the setting must be in place
  // before that. The lambda leaves it changed; the saved value is restored before any check runs.
  auto convert = [](bool useProfile) {
    IEGlobalSettings().UseCMYKProfile = useProfile;
    TIEBitmap b(1, 1, ieCMYK, -1, 255);
    b.SetPixels_ieCMYK(0, 0, TCMYK{255, 255, 255, 0});
    b.SetPixelFormat(ie24RGB);
    return b.Pixels_ie24RGB(0, 0);
  };
  TRGB plain = convert(false), managed = convert(true);
  IEGlobalSettings().UseCMYKProfile = saved;
  EXPECT_EQ(plain, (TRGB{0, 0, 0}));
  EXPECT_GT(int(managed.r) + managed.g + managed.b, 0);
  EXPECT_LT(int(managed.r) + managed.g + managed.b, 3 * 90);
}

TEST(ColorEngine, AdobeRGBProfile) {
  TIEICC a;
  a.Assign_AdobeRGB1998();
  ASSERT_TRUE(a.IsValid());
  // ICC colour space signatures are four characters long, hence the trailing space.
  EXPECT_EQ(a.ColorSpace(), "RGB ");
  EXPECT_EQ(a.Description(), "Adobe RGB (1998)");
  // Adobe RGB's green primary lies outside sRGB: pure Adobe green maps to an sRGB green
  // with the other channels clipped near 0, and grey stays grey.
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  ASSERT_TRUE(a.InitTransform(srgb, iefRGB8, iefRGB8));
  uint8_t in[6] = {0, 255, 0, 128, 128, 128}, out[6];
  // The count is in pixels, not bytes: 2 pixels fill the 6 bytes.
  ASSERT_TRUE(a.Transform(in, out, 2));
  EXPECT_EQ(out[1], 255);
  EXPECT_LT(out[0], 20);
  // The grey's channels are compared with each other, not with 128, because the two profiles have
  // different tone curves and may shift the level.
  EXPECT_NEAR(out[3], out[4], 2);
  EXPECT_NEAR(out[4], out[5], 2);
  TIEICC bad;
  // 200 bytes are more than the 128-byte ICC header, so length alone doesn't rule the data out;
  // the zeros lack the signature a profile must carry.
  uint8_t junk[200] = {};
  EXPECT_FALSE(bad.LoadFromBuffer(junk, sizeof junk));
  EXPECT_FALSE(bad.IsValid());
}

TEST(Orientation, AllEightValues) {
  // A 3 x 2 image with distinct pixels; expected positions by hand from the EXIF rules.
  TIEBitmap src(3, 2, ie8g, 0, 255);
  // The tens digit is the row and the units digit the column: 12 is x = 2, y = 1. In case 6 the
  // first row {10, 0} is thus the left column read upwards, a quarter turn clockwise.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) src.SetPixels_ie8(x, y, uint8_t(10 * y + x));
  struct {
    int v;
    int w, h;
    std::vector<uint8_t> rows;  // row by row
  } cases[] = {
      {1, 3, 2, {0, 1, 2, 10, 11, 12}}, {2, 3, 2, {2, 1, 0, 12, 11, 10}},
      {3, 3, 2, {12, 11, 10, 2, 1, 0}}, {4, 3, 2, {10, 11, 12, 0, 1, 2}},
      {5, 2, 3, {0, 10, 1, 11, 2, 12}}, {6, 2, 3, {10, 0, 11, 1, 12, 2}},
      {7, 2, 3, {12, 2, 11, 1, 10, 0}}, {8, 2, 3, {2, 12, 1, 11, 0, 10}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.v);
    // The orientation is applied in place, so each case turns its own copy of the source.
    TIEBitmap b(src);
    IEApplyOrientation(b, c.v);
    // Values 5 to 8 swap the sides. The size is asserted first because the loops below read pixels
    // by the expected size.
    ASSERT_EQ(b.Width(), c.w);
    ASSERT_EQ(b.Height(), c.h);
    std::vector<uint8_t> got;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) got.push_back(b.Pixels_ie8(x, y));
    EXPECT_EQ(got, c.rows);
  }
}
