// Every point filter gives the same pixels whether the image lives in memory or in the
// temporary file, where rows are mapped one at a time and written back on the next.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "PointFilterTestUtil.h"

using namespace pft;

namespace {

struct TFilterCase {
  const char* name;
  TIEPixelFormat format;
  std::function<void(TPictureProc&)> run;
};

const TFilterCase kFilters[] = {
    {"brightness contrast saturation", ie24RGB,
     [](TPictureProc& p) { p.AdjustBrightnessContrastSaturation(20, 20, 30); }},
    {"gamma 8-bit", ie24RGB, [](TPictureProc& p) { p.GammaCorrect(2.0); }},
    {"gamma 32-bit", ie32RGB, [](TPictureProc& p) { p.GammaCorrect(0.7, {iecGreen}); }},
    {"gamma 16-bit", ie48RGB, [](TPictureProc& p) { p.GammaCorrect(2.0); }},
    {"intensity", ie32RGB, [](TPictureProc& p) { p.IntensityRGBAll(20, -20, 5); }},
    {"temperature", ie24RGB, [](TPictureProc& p) { p.AdjustTemperature(3200); }},
    {"tint", ie24RGB, [](TPictureProc& p) { p.AdjustTint(45); }},
    {"resample", ie24RGB, [](TPictureProc& p) { p.Resample(7, -1, rfNone, false); }},
};

TEST(PointFilterStorage, FileLocationMatchesMemory) {
  for (const auto& c : kFilters) {
    SCOPED_TRACE(c.name);
    auto mem = MakeRandom(61, 13, c.format, 4242);
    TIEBitmap file;
    file.SetMinFileSize(0);
    file.SetLocation(ieFile);
    file.AssignEx(mem.get(), false);
    ASSERT_EQ(file.Location(), ieFile);
    c.run(*TPictureProc::CreateFromBitmap(mem.get()));
    c.run(*TPictureProc::CreateFromBitmap(&file));
    ASSERT_EQ(file.Width(), mem->Width());
    ASSERT_EQ(file.Height(), mem->Height());
    EXPECT_EQ(Bytes(file), Bytes(*mem));
  }
}

}  // namespace
