// The band loop: every line once, reports in line order on the calling thread, failures
// rethrown on the calling thread as the serial loop would raise them.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "imaging/buffer/IEParallel.h"

namespace {

class TFourThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    fSaved = ieparallel::MaxThreads();
    ieparallel::SetMaxThreads(4);
    // These tests count the threads of a loop, which a busy machine must not change.
    ieparallel::SetSeatShedding(false);
  }
  void TearDown() override {
    ieparallel::SetSeatShedding(true);
    ieparallel::SetMaxThreads(fSaved);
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

// The set of threads that ran bands of one loop whose first band on each thread waits (at
// most a few seconds, so a broken team fails instead of hanging) until Want threads arrived.
std::set<std::thread::id> ThreadsOfOneLoop(int Want) {
  std::mutex lock;
  std::set<std::thread::id> seen;
  ieparallel::ForBands(64, 1, true, [&](int, int, int) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (!seen.insert(std::this_thread::get_id()).second) return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      std::lock_guard<std::mutex> hold(lock);
      if (int(seen.size()) >= Want) break;
    }
  });
  return seen;
}

TEST_F(TFourThreads, ThreadCountHoldsFromLoopToLoop) {
  // Changed between loops, up and down; 1 keeps every band on the calling thread.
  for (const int threads : {3, 1, 4, 2, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ieparallel::SetMaxThreads(threads);
    EXPECT_EQ(ieparallel::MaxThreads(), threads);
    const std::set<std::thread::id> seen = ThreadsOfOneLoop(threads);
    EXPECT_EQ(int(seen.size()), threads);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 1u);
  }
  // The setting belongs to the thread that made it: another thread has the default.
  int other = 0;
  std::thread([&] { other = ieparallel::MaxThreads(); }).join();
  EXPECT_EQ(other, ieparallel::DefaultThreads());
  ieparallel::SetMaxThreads(0);
  EXPECT_EQ(ieparallel::MaxThreads(), ieparallel::DefaultThreads());
}

// ThreadSanitizer cannot follow a process that starts threads after a multithreaded fork.
#if defined(__SANITIZE_THREAD__)
#define THUMBCHAIN_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THUMBCHAIN_TSAN_BUILD 1
#endif
#endif

#ifndef THUMBCHAIN_TSAN_BUILD
TEST_F(TFourThreads, AChildOfForkHasATeamOfItsOwn) {
  ThreadsOfOneLoop(4);  // the parent's team exists and has worked
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a child stuck on its parent's lock dies rather than hang the test
    _exit(ThreadsOfOneLoop(4).size() == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's loop had fewer than 4 threads";
}
#endif

TEST_F(TFourThreads, ALoopPostedWhileTheTeamWorksElsewhereGetsATeamThread) {
  // A long loop holds every team thread (3 threads: its caller and 2 of the team); a short
  // loop from another thread must get a team thread while most of the long one is left.
  std::atomic<bool> longDone{false};
  std::atomic<int> longBands{0};
  std::mutex lock;
  std::set<std::thread::id> inLong;
  auto longSeen = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return inLong.size();
  };
  std::thread other([&] {
    ieparallel::SetMaxThreads(3);
    ieparallel::ForBands(600, 1, true, [&](int, int, int) {
      longBands.fetch_add(1);
      {
        std::lock_guard<std::mutex> hold(lock);
        inLong.insert(std::this_thread::get_id());
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
    longDone.store(true);
  });
  while (longSeen() < 3 && !longDone.load()) std::this_thread::yield();
  ASSERT_EQ(longSeen(), 3u) << "the long loop never had its team";
  ieparallel::SetMaxThreads(2);
  std::atomic<bool> joinedInTime{false};
  const std::thread::id caller = std::this_thread::get_id();
  ieparallel::ForBands(64, 1, true, [&](int, int, int) {
    if (std::this_thread::get_id() != caller) {
      if (longBands.load() < 300) joinedInTime.store(true);
      return;
    }
    // The calling thread waits in its bands (bounded) until a team thread has come.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!joinedInTime && !longDone.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  });
  other.join();
  EXPECT_TRUE(joinedInTime) << "the short loop got no team thread before the long one's end";
}

// The threads that ran bands of one loop of 16 bands; a band run by a team thread takes
// TeamBand, one on the caller CallerBand, and the caller's first band waits (bounded) until a
// team thread has started one, so that the team takes part whenever it is offered seats.
std::set<std::thread::id> ThreadsOfTimedLoop(std::chrono::microseconds TeamBand,
                                             std::chrono::microseconds CallerBand,
                                             bool WaitForTeam) {
  std::mutex lock;
  std::set<std::thread::id> seen;
  std::atomic<bool> teamCame{false};
  const std::thread::id caller = std::this_thread::get_id();
  ieparallel::ForBands(16, 1, true, [&](int band, int, int) {
    const bool mine = std::this_thread::get_id() == caller;
    {
      std::lock_guard<std::mutex> hold(lock);
      seen.insert(std::this_thread::get_id());
    }
    if (!mine) teamCame = true;
    if (mine && band == 0 && WaitForTeam) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!teamCame && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    const auto until = std::chrono::steady_clock::now() + (mine ? CallerBand : TeamBand);
    while (std::chrono::steady_clock::now() < until) {
    }
  });
  return seen;
}

TEST_F(TFourThreads, LoopsWhoseTeamComesLateRunAloneUntilTheTeamComesInTimeAgain) {
  using std::chrono::microseconds;
  ieparallel::SetSeatShedding(true);
  // Team bands far slower than the caller's, as when team threads are preempted: two such
  // loops halve the seats of loops of their size twice, from 3 to 1 and to none, and a loop
  // of that size then keeps its bands on the calling thread.
  for (int i = 0; i < 2; ++i) ThreadsOfTimedLoop(microseconds(20000), microseconds(20), true);
  EXPECT_EQ(ThreadsOfTimedLoop(microseconds(20), microseconds(20), false).size(), 1u);
  // Loops of another size still have the whole team.
  EXPECT_EQ(ThreadsOfOneLoop(4).size(), 4u);
  // Loops whose team keeps pace bring it back: bands long enough that a busy machine's
  // delays stay below the work the team does.
  size_t most = 0;
  for (int i = 0; i < 200 && most < 3; ++i)
    most = std::max(most, ThreadsOfTimedLoop(microseconds(2000), microseconds(2000), false).size());
  EXPECT_GE(most, 3u);
}

TEST_F(TFourThreads, NestedLoopRunsOnItsBandsThread) {
  const int outer = 12, inner = 9;
  std::vector<std::atomic<int>> done(outer * inner);
  std::atomic<int> elsewhere{0};
  ieparallel::ForBands(outer, 1, true, [&](int band, int, int) {
    EXPECT_TRUE(ieparallel::InBand());
    EXPECT_FALSE(ieparallel::UseThreads(int64_t(1) << 40));
    const std::thread::id mine = std::this_thread::get_id();
    ieparallel::ForBands(inner, 1, true, [&](int b, int, int) {
      if (std::this_thread::get_id() != mine) elsewhere.fetch_add(1);
      done[band * inner + b].fetch_add(1);
    });
  });
  EXPECT_FALSE(ieparallel::InBand());
  EXPECT_EQ(elsewhere.load(), 0);
  for (const auto& d : done) EXPECT_EQ(d.load(), 1);
}

TEST_F(TFourThreads, LoopsFromSeveralThreadsAtOnceShareTheTeam) {
  // As several inputs at once do: more loops than team threads, each complete and reported
  // in order on its own caller, one of them failing without disturbing the others.
  constexpr int kCallers = 6, kLoops = 40, kLines = 57;
  std::vector<std::string> problems(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      ieparallel::SetMaxThreads(4);
      for (int loop = 0; loop < kLoops; ++loop) {
        std::vector<std::atomic<int>> done(kLines);
        int next = 0;
        const bool fails = c == 2 && loop % 7 == 3;
        try {
          ieparallel::ForBands(
              kLines, 1 + loop % 5, true,
              [&](int band, int first, int end) {
                if (fails && band == 2) throw std::runtime_error("band 2");
                for (int i = first; i < end; ++i) done[i].fetch_add(1);
              },
              [&](int line) {
                if (line != next++ || done[line].load() != 1) problems[c] = "report out of order";
              });
          if (fails) problems[c] = "failure lost";
          if (next != kLines) problems[c] = "lines unreported";
        } catch (const std::runtime_error& e) {
          if (!fails || std::string(e.what()) != "band 2") problems[c] = "unexpected failure";
          if (next != 2 * (1 + loop % 5)) problems[c] = "lines before the failure unreported";
        }
      }
    });
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(problems[c], "") << "caller " << c;
}

TEST(ParallelRule, BandsDependOnTheSizeOnly) {
  // 65536 pixels a band, at most 16 lines while a band keeps 4096 pixels.
  EXPECT_EQ(ieparallel::LinesPerBand(6000), 10);
  EXPECT_EQ(ieparallel::LinesPerBand(750), 16);
  EXPECT_EQ(ieparallel::LinesPerBand(100), 40);
  EXPECT_EQ(ieparallel::LinesPerBand(1), 4096);
  EXPECT_EQ(ieparallel::LinesPerBand(0), 4096);
  EXPECT_EQ(ieparallel::LinesPerBand(1 << 30), 1);
  EXPECT_EQ(ieparallel::BandCount(10, 3), 4);
  EXPECT_EQ(ieparallel::BandCount(9, 3), 3);
  EXPECT_EQ(ieparallel::BandCount(0, 3), 0);
}

TEST_F(TFourThreads, ThumbnailsTakeTheTeamTinyImagesDoNot) {
  EXPECT_TRUE(ieparallel::UseThreads(750 * 500));
  EXPECT_FALSE(ieparallel::UseThreads(64 * 64));
  ieparallel::SetMaxThreads(1);
  EXPECT_FALSE(ieparallel::UseThreads(750 * 500));
}

}  // namespace
