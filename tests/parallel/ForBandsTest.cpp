// The band loop: every line once, reports in line order on the calling thread, failures
// rethrown on the calling thread as the serial loop would raise them.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "imaging/buffer/IEParallel.h"

namespace {

class TFourThreads : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _OPENMP
    fSaved = omp_get_max_threads();
    omp_set_num_threads(4);
#endif
  }
  void TearDown() override {
#ifdef _OPENMP
    omp_set_num_threads(fSaved);
#endif
  }
  int fSaved = 1;
};

TEST_F(TFourThreads, EveryLineOnceReportsInOrderOnTheCaller) {
  for (const bool parallel : {false, true}) {
    for (const int per : {1, 3, 7, 100}) {
      SCOPED_TRACE(std::to_string(per) + (parallel ? " parallel" : " serial"));
      const int count = 47;
      std::vector<std::atomic<int>> done(count);
      std::vector<int> reported;
      std::vector<int> bandOf(count, -1);
      const std::thread::id caller = std::this_thread::get_id();
      ieparallel::ForBands(
          count, per, parallel,
          [&](int band, int first, int end) {
            EXPECT_EQ(first, band * per);
            EXPECT_EQ(end, std::min(count, first + per));
            for (int i = first; i < end; ++i) {
              done[i].fetch_add(1);
              bandOf[i] = band;
            }
          },
          [&](int line) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // A line is reported only once its band has finished.
            EXPECT_EQ(done[line].load(), 1);
            reported.push_back(line);
          });
      std::vector<int> expected(count);
      for (int i = 0; i < count; ++i) expected[i] = i;
      EXPECT_EQ(reported, expected);
      for (int i = 0; i < count; ++i) EXPECT_EQ(bandOf[i], i / per);
    }
  }
}

TEST_F(TFourThreads, BandFailureReportsTheLinesBeforeItThenRethrows) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    std::vector<int> reported;
    EXPECT_THROW(ieparallel::ForBands(
                     40, 4, parallel,
                     [&](int band, int, int) {
                       if (band == 5 || band == 8)
                         throw std::runtime_error("band " + std::to_string(band));
                     },
                     [&](int line) { reported.push_back(line); }),
                 std::runtime_error);
    // Bands 0..4 are lines 0..19; band 5 is the first failure.
    ASSERT_EQ(reported.size(), 20u);
    EXPECT_EQ(reported.back(), 19);
  }
  // The first failure in line order is the one rethrown.
  try {
    ieparallel::ForBands(40, 4, true, [&](int band, int, int) {
      if (band == 5 || band == 8) throw std::runtime_error("band " + std::to_string(band));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "band 5");
  }
}

TEST_F(TFourThreads, ReportFailureStopsAndRethrows) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    std::vector<int> reported;
    EXPECT_THROW(ieparallel::ForBands(
                     40, 4, parallel, [](int, int, int) {},
                     [&](int line) {
                       reported.push_back(line);
                       if (line == 13) throw std::logic_error("display gone");
                     }),
                 std::logic_error);
    EXPECT_EQ(reported.size(), 14u);
  }
}

TEST_F(TFourThreads, EmptyAndSingleBand) {
  int calls = 0;
  ieparallel::ForBands(0, 4, true, [&](int, int, int) { ++calls; });
  EXPECT_EQ(calls, 0);
  std::vector<int> reported;
  ieparallel::ForBands(
      3, 10, true,
      [&](int band, int first, int end) {
        EXPECT_EQ(band, 0);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(end, 3);
        ++calls;
      },
      [&](int line) { reported.push_back(line); });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reported, (std::vector<int>{0, 1, 2}));
}

TEST(ParallelRule, BandsDependOnTheSizeOnly) {
  const ieparallel::TParallelSettings defaults;
  EXPECT_EQ(ieparallel::LinesPerBand(6000), int(defaults.BandPixels / 6000));
  EXPECT_EQ(ieparallel::LinesPerBand(1 << 30), 1);
  EXPECT_EQ(ieparallel::LinesPerBand(0), int(defaults.BandPixels));
  EXPECT_EQ(ieparallel::BandCount(10, 3), 4);
  EXPECT_EQ(ieparallel::BandCount(9, 3), 3);
  EXPECT_EQ(ieparallel::BandCount(0, 3), 0);
  // A thumbnail of 750 x 500 stays on the calling thread.
  EXPECT_FALSE(ieparallel::UseThreads(750 * 500));
}

}  // namespace
