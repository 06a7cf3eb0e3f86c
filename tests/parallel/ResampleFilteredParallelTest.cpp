// The convolution resampler gives the same bytes on any number of threads.

#include <gtest/gtest.h>

#include "ParallelTestUtil.h"
#include "imaging/proc/IEResampleFilters.h"

namespace {

using namespace paralleltest;
using testimages::Bytes;

// Both runs read the same source and differ only in the thread settings, so a differing byte comes
// from how the work was split.
TEST(ResampleFilteredParallel, SameBytesAsOneThread) {
  const struct {
    TIEPixelFormat Format;
    bool Alpha;
    int W, H, NewW, NewH;
  } cases[] = {
      {ie24RGB, false, 901, 703, 333, 250},  // reduction, odd sizes
      {ie24RGB, true, 301, 257, 611, 519},   // enlargement with alpha
      {ie48RGB, false, 517, 389, 200, 389},  // width only, 16-bit
      {ie8g, false, 1, 2000, 1, 701},        // one column
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
    auto src = MakeRandom(c.W, c.H, c.Format, 5);
    if (c.Alpha) {
      auto alpha = MakeRandom(c.W, c.H, ie8g, 6);
      src->AlphaChannel()->AssignEx(alpha.get(), false);
      src->AlphaChannel()->SetFull(false);
    }
    // Both targets start empty, so the resampler itself has to give them their size and format.
    TIEBitmap one, many;
    {
      // The scope ends with this block and restores the settings before the four-thread run forces
      // its own.
      auto scope = OneThread();
      IEResampleFiltered(*src, one, c.NewW, c.NewH, iekLanczos3);
    }
    {
      TThreadsScope scope(4, 0, 1 << 12);
      IEResampleFiltered(*src, many, c.NewW, c.NewH, iekLanczos3);
    }
    EXPECT_EQ(Bytes(one), Bytes(many));
    // The alpha channel is a bitmap of its own and needs its own comparison.
    if (c.Alpha) {
      EXPECT_EQ(Bytes(*one.AlphaChannel()), Bytes(*many.AlphaChannel()));
    }
  }
}

}  // namespace
