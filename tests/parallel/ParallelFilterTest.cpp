// Every filter and the resampling give the same bytes and the same progress events on the
// parallel road as on one thread, on odd sizes, single rows and single columns included.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imaging/buffer/IEParallel.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/TPictureProc.h"
#include "parallel/ParallelTestUtil.h"

namespace {

using namespace paralleltest;

struct TFilterCase {
  const char* name;
  TIEPixelFormat format;
  TOperation op;
};

const std::vector<TFilterCase>& FilterCases() {
  static const std::vector<TFilterCase> cases = {
      {"BrightnessContrast", ie24RGB,
       [](TPictureProc& p) { p.AdjustBrightnessContrastSaturation(20, 20, 0); }},
      {"BrightnessContrastSaturation", ie24RGB,
       [](TPictureProc& p) { p.AdjustBrightnessContrastSaturation(-30, 45, 60); }},
      {"GammaCorrect", ie24RGB, [](TPictureProc& p) { p.GammaCorrect(2.0); }},
      {"GammaCorrect red and blue, 32-bit", ie32RGB,
       [](TPictureProc& p) {
         p.GammaCorrect(0.7, {iecRed, iecBlue});
       }},
      {"GammaCorrect 48-bit", ie48RGB, [](TPictureProc& p) { p.GammaCorrect(1.8); }},
      {"IntensityRGBAll", ie24RGB, [](TPictureProc& p) { p.IntensityRGBAll(20, 20, 20); }},
      {"IntensityRGBAll 32-bit", ie32RGB, [](TPictureProc& p) { p.IntensityRGBAll(-40, 7, 90); }},
      {"Temperature", ie24RGB, [](TPictureProc& p) { p.AdjustTemperature(3200); }},
      {"Tint", ie24RGB, [](TPictureProc& p) { p.AdjustTint(45); }},
      {"Tint with a colour box", ie24RGB,
       [](TPictureProc& p) {
         p.AdjustTint(-120, TRGB{0, 0, 0}, TRGB{120, 200, 90});
       }},
      {"Resample down", ie24RGB, [](TPictureProc& p) { p.Resample(0.37, rfNone); }},
      {"Resample up, 8-bit", ie8g, [](TPictureProc& p) { p.Resample(2.3, rfNone); }},
  };
  return cases;
}

struct TSize {
  int W, H;
};

// Odd sizes that cut into many bands, a single column and a single row, and one pixel.
const TSize kSizes[] = {{37, 23}, {1, 29}, {31, 1}, {9, 40}, {1, 1}};

TEST(ParallelFilters, SameBytesAndEventsAsOneThread) {
  for (const TFilterCase& c : FilterCases()) {
    for (const TSize& s : kSizes) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(s.W) + " x " +
                   std::to_string(s.H));
      auto input = MakeRandom(s.W, s.H, c.format, uint32_t(s.W * 131 + s.H));
      TRunResult serial;
      {
        TThreadsScope one(1, ieparallel::TParallelSettings().SerialPixels,
                          ieparallel::TParallelSettings().BandPixels);
        serial = RunOp(*input, c.op);
      }
      // Bands of one line and of a few lines, on 4 and on 3 threads.
      const struct {
        int threads;
        int64_t bandPixels;
      } roads[] = {{4, 1}, {3, 50}};
      for (const auto& road : roads) {
        SCOPED_TRACE("threads " + std::to_string(road.threads) + ", band pixels " +
                     std::to_string(road.bandPixels));
        TThreadsScope forced(road.threads, 0, road.bandPixels);
        const int64_t teamsBefore = ieparallel::TeamsStarted().load();
        const TRunResult parallel = RunOp(*input, c.op);
        EXPECT_EQ(parallel.Width, serial.Width);
        EXPECT_EQ(parallel.Height, serial.Height);
        EXPECT_TRUE(parallel.Pixels == serial.Pixels) << "pixels differ";
        EXPECT_EQ(parallel.Events, serial.Events);
        // With a band per row, anything of more than one row runs on a team.
        if (road.bandPixels == 1 && s.H > 1) {
          EXPECT_GT(ieparallel::TeamsStarted().load(), teamsBefore) << "parallel road not taken";
        }
      }
    }
  }
}

TEST(ParallelFilters, SelectionRectangleSameAsOneThread) {
  // The rectangle starts and ends inside the image, on odd rows and columns.
  const TOperation ops[] = {
      [](TPictureProc& p) { p.IntensityRGBAll(30, -20, 10); },
      [](TPictureProc& p) { p.AdjustTemperature(5500); },
      [](TPictureProc& p) { p.Sharpen(10, 4); },
  };
  auto input = MakeRandom(41, 33, ie24RGB, 7);
  for (size_t i = 0; i < std::size(ops); ++i) {
    SCOPED_TRACE("operation " + std::to_string(i));
    auto select = [&](TPictureProc& p) {
      p.SetSelected(true);
      p.SetSelectedRect(TRect{3, 5, 30, 28});
      ops[i](p);
    };
    TRunResult serial;
    {
      TThreadsScope one(1, ieparallel::TParallelSettings().SerialPixels,
                        ieparallel::TParallelSettings().BandPixels);
      serial = RunOp(*input, select);
    }
    TThreadsScope forced(4, 0, 1);
    EXPECT_EQ(RunOp(*input, select), serial);
  }
}

}  // namespace
