// The loader's after-load step: orientations 1 to 8 stand up to the same pixels, and
// pictures with an Adobe RGB or Display P3 profile (built here with Little CMS from their
// primaries, embedded in PNG and JPEG files) come out as Little CMS itself converts them.

#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "IOTestUtil.h"
#include "imaging/io/IEAfterLoad.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/IEWriteMetadata.h"
#include "imaging/io/TPictureIO.h"
#include "support/OrientationFixtures.h"

namespace fs = std::filesystem;
using namespace orientation_fixtures;

namespace {

// The loader settings of one test, restored after it.
struct TSettingsScope {
  TIEIOSettings Saved = IEIOSettings();
  TSettingsScope(bool Orient, bool Srgb) {
    IEIOSettings().AutoOrientation = Orient;
    IEIOSettings().ConvertToSRGB = Srgb;
  }
  ~TSettingsScope() { IEIOSettings() = Saved; }
};

struct TFile {
  std::string Path;
  TFile(const std::string& Name, const std::vector<uint8_t>& Bytes)
      : Path((fs::temp_directory_path() /
              ("thumbchain-after-" + std::to_string(::getpid()) + "-" + Name))
                 .string()) {
    std::FILE* f = std::fopen(Path.c_str(), "wb");
    std::fwrite(Bytes.data(), 1, Bytes.size(), f);
    std::fclose(f);
  }
  ~TFile() { fs::remove(Path); }
};

std::vector<uint8_t> RGBOf(TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); y++)
    for (int x = 0; x < b.Width(); x++) {
      const TRGB p = b.Pixels_ie24RGB(x, y);
      v.insert(v.end(), {p.r, p.g, p.b});
    }
  return v;
}

// Profiles from their published primaries: Adobe RGB (1998) with its power 563/256, Display
// P3 (DCI-P3 primaries, D65 white) with the sRGB curve.
cmsHPROFILE AdobeRGB() {
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* g = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {g, g, g};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(g);
  return h;
}
cmsHPROFILE DisplayP3() {
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const double srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* g = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {g, g, g};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(g);
  return h;
}

std::vector<uint8_t> Saved(cmsHPROFILE h) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(h, nullptr, &n);
  std::vector<uint8_t> v(n);
  cmsSaveProfileToMem(h, v.data(), &n);
  return v;
}

// Little CMS's own sRGB values of RGB pixels in the profile.
std::vector<uint8_t> LittleCMS(cmsHPROFILE From, const std::vector<uint8_t>& RGB) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(From, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  std::vector<uint8_t> out(RGB.size());
  cmsDoTransform(t, RGB.data(), out.data(), cmsUInt32Number(RGB.size() / 3));
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  return out;
}

std::vector<uint8_t> PngWithProfile(int W, int H, const std::vector<uint8_t>& RGB,
                                    const std::vector<uint8_t>& Profile) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, PngToVector, nullptr);
  png_set_IHDR(png, info, png_uint_32(W), png_uint_32(H), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_iCCP(png, info, "test", 0, Profile.data(), png_uint_32(Profile.size()));
  png_write_info(png, info);
  for (int y = 0; y < H; y++) png_write_row(png, const_cast<uint8_t*>(&RGB[size_t(y) * W * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Saturated and dull colours, grays and the extremes: where the gamuts differ most.
std::vector<uint8_t> Swatches() {
  std::vector<uint8_t> v;
  for (int r : {0, 60, 128, 200, 255})
    for (int g : {0, 90, 255})
      for (int b : {0, 30, 170, 255}) v.insert(v.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  return v;  // 60 pixels: 12 x 5
}

void ExpectWithinOne(const std::vector<uint8_t>& Got, const std::vector<uint8_t>& Want) {
  ASSERT_EQ(Got.size(), Want.size());
  int bad = 0;
  for (size_t i = 0; i < Got.size() && bad < 5; i++)
    if (std::abs(int(Got[i]) - int(Want[i])) > 1) {
      ADD_FAILURE() << "sample " << i << ": " << int(Got[i]) << ", Little CMS gives "
                    << int(Want[i]);
      bad++;
    }
}

}  // namespace

// Each orientation stands up to the same picture with the setting; without it the stored
// picture and its orientation stay as they are.
TEST(AfterLoad, OrientationsOneToEightGiveTheUprightPicture) {
  const TUpright up;
  for (int v = 1; v <= 8; v++) {
    SCOPED_TRACE(v);
    TFile f("o" + std::to_string(v) + ".png", OrientedPng(up, v));
    {
      TSettingsScope on(true, false);
      TPictureIO io;
      ASSERT_TRUE(io.LoadFromFile(f.Path, true)) << io.Params().LastErrorMessage;
      ASSERT_EQ(io.IEBitmap()->Width(), up.W);
      ASSERT_EQ(io.IEBitmap()->Height(), up.H);
      EXPECT_EQ(RGBOf(*io.IEBitmap()), up.RGB);
      EXPECT_EQ(io.Params().EXIF_Orientation(), 1);
      EXPECT_EQ(io.Params().Width(), up.W);
    }
    TSettingsScope off(false, false);
    TPictureIO io;
    ASSERT_TRUE(io.LoadFromFile(f.Path, true)) << io.Params().LastErrorMessage;
    int w = 0, h = 0;
    EXPECT_EQ(RGBOf(*io.IEBitmap()), Stored(up, v, w, h));
    EXPECT_EQ(io.Params().EXIF_Orientation(), v);
  }
}

// PNG and JPEG files with each profile: the pixels come out as Little CMS converts the
// file's own pixels; the profile stays for reference, marked as applied, and a writer
// embeds none.
TEST(AfterLoad, AdobeRGBAndDisplayP3ConvertAsLittleCMSDoes) {
  const std::vector<uint8_t> rgb = Swatches();
  for (auto [name, make] :
       {std::pair{"Adobe RGB", &AdobeRGB}, std::pair{"Display P3", &DisplayP3}}) {
    SCOPED_TRACE(name);
    cmsHPROFILE profile = make();
    ASSERT_NE(profile, nullptr);
    const std::vector<uint8_t> icc = Saved(profile);
    iotest::TJpegLayout jpeg;
    jpeg.Width = 12, jpeg.Height = 5;
    jpeg.Pixel = [&](int x, int y, int c) { return rgb[(size_t(y) * 12 + x) * 3 + c]; };
    std::vector<uint8_t> app2 = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    app2.insert(app2.end(), icc.begin(), icc.end());
    jpeg.Markers.push_back({0xE2, app2});
    for (auto [ext, bytes] : {std::pair{"png", PngWithProfile(12, 5, rgb, icc)},
                              std::pair{"jpg", iotest::EncodeJpeg(jpeg)}}) {
      SCOPED_TRACE(ext);
      TFile f(std::string("p.") + ext, bytes);
      std::vector<uint8_t> stored;
      {
        TSettingsScope off(false, false);
        TPictureIO io;
        ASSERT_TRUE(io.LoadFromFile(f.Path, true)) << io.Params().LastErrorMessage;
        stored = RGBOf(*io.IEBitmap());
        EXPECT_FALSE(io.Params().InputICCProfileApplied);
      }
      TSettingsScope on(false, true);
      TPictureIO io;
      ASSERT_TRUE(io.LoadFromFile(f.Path, true)) << io.Params().LastErrorMessage;
      ExpectWithinOne(RGBOf(*io.IEBitmap()), LittleCMS(profile, stored));
      EXPECT_NE(RGBOf(*io.IEBitmap()), stored) << "nothing converted";
      ASSERT_TRUE(io.Params().InputICCProfile && io.Params().InputICCProfile->IsValid());
      EXPECT_EQ(io.Params().InputICCProfile->Raw(), icc);
      EXPECT_TRUE(io.Params().InputICCProfileApplied);
      EXPECT_TRUE(IEMetadataForWrite(io.Params(), 12, 5).ICC.empty());
    }
    cmsCloseProfile(profile);
  }
}

// A HEIF colour description of Display P3 primaries with the sRGB curve converts as the
// Display P3 profile does; BT.709 primaries with the sRGB curve are sRGB and stay.
TEST(AfterLoad, HeifColourDescriptionConvertsLikeItsProfile) {
  const std::vector<uint8_t> rgb = Swatches();
  auto picture = [&] {
    auto b = std::make_unique<TIEBitmap>(12, 5, ie24RGB);
    for (int i = 0; i < 60; i++)
      b->SetPixels_ie24RGB(
          i % 12, i / 12, TRGB{rgb[size_t(i) * 3 + 2], rgb[size_t(i) * 3 + 1], rgb[size_t(i) * 3]});
    return b;
  };
  TIOParams p;
  p.HEIF_ColorDescription = {true, 12, 13, 6, true};
  auto b = picture();
  ASSERT_TRUE(IEConvertToSRGB(*b, p));
  cmsHPROFILE p3 = DisplayP3();
  ExpectWithinOne(RGBOf(*b), LittleCMS(p3, rgb));
  cmsCloseProfile(p3);
  EXPECT_TRUE(p.InputICCProfileApplied);
  EXPECT_FALSE(IEConvertToSRGB(*b, p)) << "converted twice";

  TIOParams srgb;
  srgb.HEIF_ColorDescription = {true, 1, 13, 6, true};
  auto same = picture();
  EXPECT_FALSE(IEConvertToSRGB(*same, srgb));
  EXPECT_EQ(RGBOf(*same), rgb);
}
