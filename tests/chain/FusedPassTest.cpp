// The chain runner's pass over consecutive per-pixel filters: the same bytes and the same
// sequence of events and hooks as the filters called one by one, wherever a pass is cut
// (an area filter between, a format one filter does not take, a selection, a stop, a
// refused value), in every pixel format the filters take, on one thread and on many.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/IEParallel.h"
#include "imaging/chain/TFilterChain.h"
#include "imaging/proc/TPictureProc.h"
#include "parallel/ParallelTestUtil.h"
#include "support/TestImages.h"

namespace {

using paralleltest::TThreadsScope;
using testimages::Bytes;
using testimages::MakeRandom;
using testimages::Record;

// Hooks in the recorded sequence, apart from percentages (0..) and kFinish (-1).
constexpr int kStart = 1000, kDone = 2000;

// The nine calls, written out apart from the registry, with the values the cases set.
struct TRowCall {
  size_t Row;
  TFilterValues Values;
  std::function<void(TPictureProc&)> Call;
};

const std::vector<TRowCall>& Calls() {
  static const std::vector<TRowCall> calls = {
      {0, {0.35, 80}, [](TPictureProc& p) { p.AutoImageEnhance3(0.35, 80); }},
      {1,
       {-30, 45, 60},
       [](TPictureProc& p) { p.AdjustBrightnessContrastSaturation(-30, 45, 60); }},
      {2,
       {0.7, TIEChannels{iecRed, iecBlue}},
       [](TPictureProc& p) {
         p.GammaCorrect(0.7, {iecRed, iecBlue});
       }},
      {3, {-40, 7, 90}, [](TPictureProc& p) { p.IntensityRGBAll(-40, 7, 90); }},
      {4, {12, 4}, [](TPictureProc& p) { p.Sharpen(12, 4); }},
      {5, {1.0}, [](TPictureProc& p) { p.Blur(1.0); }},
      {6, {0.8, 0.5}, [](TPictureProc& p) { p.AdjustLumSatHistogram(0.8, 0.5); }},
      {7, {5600}, [](TPictureProc& p) { p.AdjustTemperature(5600); }},
      {8, {-70}, [](TPictureProc& p) { p.AdjustTint(-70); }},
  };
  return calls;
}

struct TCase {
  const char* Name;
  std::vector<size_t> Rows;  // active rows
  TIEPixelFormat Format;
  bool Selection = false;  // a selected rectangle inside the image
  bool ZeroGamma = false;  // row 2 at a gamma the engine refuses
};

struct TOutcome {
  std::vector<uint8_t> Pixels;
  TIEPixelFormat Format = ieNull;
  std::vector<int> Events;
  bool Threw = false;
  bool operator==(const TOutcome&) const = default;
};

void Prepare(TPictureProc& Proc, const TCase& c, std::vector<int>& Events) {
  Record(Proc, Events);
  if (c.Selection) {
    Proc.SetSelected(true);
    Proc.SetSelectedRect(TRect{3, 2, 20, 19});
  }
}

// The filters one by one, with the hooks' places in the sequence.
TOutcome OneByOne(const TIEBitmap& Input, const TCase& c) {
  TIEBitmap bmp(Input);
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  TOutcome r;
  Prepare(*proc, c, r.Events);
  try {
    for (size_t row : c.Rows) {
      r.Events.push_back(kStart + int(row));
      if (row == 2 && c.ZeroGamma)
        proc->GammaCorrect(0.0, {iecRed, iecBlue});
      else
        Calls()[row].Call(*proc);
      r.Events.push_back(kDone + int(row));
    }
  } catch (const EIEException&) {
    r.Threw = true;
  }
  r.Pixels = Bytes(bmp);
  r.Format = bmp.PixelFormat();
  return r;
}

TFilterChain ChainOf(const TCase& c) {
  TFilterChain chain;
  for (size_t row : c.Rows) {
    chain.Row(row).Active = true;
    chain.Row(row).Values = Calls()[row].Values;
    if (row == 2 && c.ZeroGamma) chain.Row(row).Values[0] = 0.0;
  }
  return chain;
}

TChainRunHooks RecordingHooks(std::vector<int>& Events) {
  TChainRunHooks hooks;
  hooks.OnFilterStart = [&Events](size_t row, const TFilterDef&) {
    Events.push_back(kStart + int(row));
  };
  hooks.OnFilterDone = [&Events](size_t row, const TFilterDef&) {
    Events.push_back(kDone + int(row));
  };
  return hooks;
}

TOutcome Chained(const TIEBitmap& Input, const TCase& c) {
  TIEBitmap bmp(Input);
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  TOutcome r;
  Prepare(*proc, c, r.Events);
  try {
    EXPECT_TRUE(RunChain(ChainOf(c), *proc, RecordingHooks(r.Events)));
  } catch (const EIEException&) {
    r.Threw = true;
  }
  r.Pixels = Bytes(bmp);
  r.Format = bmp.PixelFormat();
  return r;
}

const TCase kCases[] = {
    {"all nine", {0, 1, 2, 3, 4, 5, 6, 7, 8}, ie24RGB},
    {"a pass cut by an area filter", {1, 2, 4, 7, 8}, ie24RGB},
    {"rows apart in the list, next in the run", {3, 7, 8}, ie24RGB},
    {"the histogram filter leads a pass but never joins one", {3, 6, 7, 8}, ie24RGB},
    {"32-bit through gamma and intensity", {2, 3}, ie32RGB},
    {"32-bit converted by the first filter", {1, 2, 3}, ie32RGB},
    {"grey converted by the first filter", {1, 2, 3, 7}, ie8g},
    {"grey under gamma and intensity", {2, 3}, ie8g},
    {"48-bit gamma, then intensity converts", {2, 3, 7}, ie48RGB},
    {"a selection: the passes differ in rows", {1, 2, 3, 7, 8}, ie24RGB, true},
    {"a refused gamma ends the run at its turn", {1, 2, 3}, ie24RGB, false, true},
};

TEST(FusedPass, SameBytesEventsAndHooksAsOneByOne) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    auto input = MakeRandom(37, 23, c.Format, 77);
    TOutcome expected;
    {
      TThreadsScope one(1, ieparallel::TParallelSettings().SerialPixels,
                        ieparallel::TParallelSettings().BandPixels);
      expected = OneByOne(*input, c);
    }
    EXPECT_EQ(expected.Threw, c.ZeroGamma);
    // One thread, then bands of one and of five lines on three threads.
    const struct {
      int Threads;
      int64_t BandPixels;
    } roads[] = {{1, ieparallel::TParallelSettings().BandPixels}, {3, 1}, {3, 5 * 37}};
    for (const auto& road : roads) {
      SCOPED_TRACE("threads " + std::to_string(road.Threads));
      TThreadsScope scope(road.Threads, 0, road.BandPixels);
      EXPECT_EQ(Chained(*input, c), expected);
    }
  }
}

TEST(FusedPass, OneTeamForEachRunOfPerPixelFilters) {
  auto input = MakeRandom(37, 23, ie24RGB, 5);
  TThreadsScope scope(3, 0, 37);
  const TCase c{"", {1, 2, 3, 7, 8}, ie24RGB};
  auto teams = [](const std::function<void(TPictureProc&)>& Run, TIEBitmap& Bmp) {
    auto proc = TPictureProc::CreateFromBitmap(&Bmp);
    const int64_t before = ieparallel::TeamsStarted().load();
    Run(*proc);
    return ieparallel::TeamsStarted().load() - before;
  };
  TIEBitmap chained(*input), alone(*input);
  // The five are next to each other in the run (the area filters between are off).
  EXPECT_EQ(teams([&](TPictureProc& p) { EXPECT_TRUE(RunChain(ChainOf(c), p)); }, chained), 1);
  EXPECT_EQ(teams(
                [&](TPictureProc& p) {
                  for (size_t row : c.Rows) Calls()[row].Call(p);
                },
                alone),
            5);
  EXPECT_EQ(Bytes(chained), Bytes(alone));
}

TEST(FusedPass, AStopInsideAPassEndsTheEventsThere) {
  auto input = MakeRandom(37, 23, ie24RGB, 9);
  TThreadsScope scope(3, 0, 37);
  TCase c{"", {1, 2, 3}, ie24RGB};
  TIEBitmap bmp(*input);
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  std::vector<int> events;
  Record(*proc, events);
  TChainRunHooks hooks = RecordingHooks(events);
  int asked = 0;
  hooks.StopRequested = [&] { return ++asked == 2; };  // before gamma
  EXPECT_FALSE(RunChain(ChainOf(c), *proc, hooks));
  EXPECT_EQ(asked, 2);

  // The events of brightness/contrast alone, between its hooks, and nothing after.
  TCase first{"", {1}, ie24RGB};
  EXPECT_EQ(events, OneByOne(*input, first).Events);
}

TEST(FusedPass, WhereEachStepIsSeenOrUndoneFiltersRunOneByOne) {
  auto input = MakeRandom(37, 23, ie24RGB, 11);
  TThreadsScope scope(3, 0, 37);
  TCase c{"", {1, 2, 3}, ie24RGB};

  // Each step's image, filter by filter.
  std::vector<std::vector<uint8_t>> steps;
  {
    TIEBitmap bmp(*input);
    auto proc = TPictureProc::CreateFromBitmap(&bmp);
    for (size_t row : c.Rows) {
      Calls()[row].Call(*proc);
      steps.push_back(Bytes(bmp));
    }
  }
  TIEBitmap bmp(*input);
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  std::vector<std::vector<uint8_t>> seen;
  TChainRunHooks hooks;
  hooks.StepByStep = true;
  hooks.OnFilterDone = [&](size_t, const TFilterDef&) { seen.push_back(Bytes(bmp)); };
  EXPECT_TRUE(RunChain(ChainOf(c), *proc, hooks));
  EXPECT_EQ(seen, steps);

  // Automatic undo keeps the image from before the last filter.
  TIEBitmap undone(*input);
  auto undoing = TPictureProc::CreateFromBitmap(&undone);
  undoing->SetAutoUndo(true);
  undoing->SetUndoLocation(ieMemory);
  EXPECT_TRUE(RunChain(ChainOf(c), *undoing));
  ASSERT_EQ(undoing->UndoCount(), 1);
  TIEBitmap saved(*undoing->UndoBitmap(0));
  EXPECT_EQ(Bytes(saved), steps[1]);
  EXPECT_EQ(Bytes(undone), steps[2]);
}

}  // namespace
