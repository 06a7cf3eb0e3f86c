/*
 * Runs the same generated picture through direct TPictureProc calls and through RunChain, then
 * compares the final bytes and the recorded events, so the runner is held to a sequence spelled
 * out by hand. Further tests drive the hooks, a requested stop and a filter that throws. The
 * registry tests then pin what the runner and its callers build on: the order of the filters,
 * whose index is also the chain row, the lookups by id and label, the JSON description, and the
 * parsing and bounds of values. Bitmaps are edited in place, so each comparison needs its own copy
 * of the input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "imaging/chain/FilterRegistry.h"
#include "imaging/chain/TFilterChain.h"
#include "imaging/proc/TPictureProc.h"
#include "support/TestImages.h"

namespace {

using testimages::Bytes;
using testimages::MakeRandom;
using testimages::Record;

// The nine calls with the values the window has always run, written out independently of
// the registry: the defaults must reproduce them byte for byte.
const std::vector<std::function<void(TPictureProc&)>> kFixedChain = {
    [](TPictureProc& p) { p.AutoImageEnhance3(0.35, 80); },
    [](TPictureProc& p) { p.AdjustBrightnessContrastSaturation(20, 20, 0); },
    [](TPictureProc& p) {
      p.GammaCorrect(2.0, {iecRed, iecGreen, iecBlue});
    },
    [](TPictureProc& p) { p.IntensityRGBAll(20, 20, 20); },
    [](TPictureProc& p) { p.Sharpen(12, 4); },
    [](TPictureProc& p) { p.Blur(1.0); },
    [](TPictureProc& p) { p.AdjustLumSatHistogram(0.8, 0.5); },
    [](TPictureProc& p) { p.AdjustTemperature(3200); },
    [](TPictureProc& p) { p.AdjustTint(45); },
};

// Comparing the events as well as the pixels catches a run that ends with the right picture but
// reports its progress differently.
struct TRun {
  std::vector<uint8_t> Pixels;
  std::vector<int> Events;
};

// Active is indexed by position in kFixedChain without a range check, so it needs an entry for
// each of the nine calls. The comparison with RunRegistry holds only while both ask MakeRandom for
// the same size and format.
TRun RunFixed(const std::vector<bool>& Active) {
  auto bmp = MakeRandom(37, 23, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  TRun r;
  // Attached before the first filter, so that the events of the whole run are collected.
  Record(*proc, r.Events);
  for (size_t i = 0; i < kFixedChain.size(); i++)
    if (Active[i]) kFixedChain[i](*proc);
  r.Pixels = Bytes(*bmp);
  return r;
}

// With the default empty hooks the chain runs to its end, which RunChain reports by returning
// true; a stopped run returns false and would fail here.
TRun RunRegistry(const TFilterChain& Chain, const TChainRunHooks& Hooks = {}) {
  auto bmp = MakeRandom(37, 23, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  TRun r;
  Record(*proc, r.Events);
  EXPECT_TRUE(RunChain(Chain, *proc, Hooks));
  r.Pixels = Bytes(*bmp);
  return r;
}

TEST(FilterChain, DefaultsRunTheFixedChainByteForByteWithItsEvents) {
  // Picks all nine filters, then rows 1, 4 and 8, then rows 0 and 6, so gaps between active rows
  // are covered as well as the full run.
  const std::vector<std::vector<bool>> selections = {
      std::vector<bool>(9, true),
      {false, true, false, false, true, false, false, false, true},
      {true, false, false, false, false, false, true, false, false},
  };
  for (const auto& active : selections) {
    TFilterChain chain;
    // Only the flag is touched: Values stay as the chain's constructor left them, which is what
    // puts the registry's defaults to the test.
    for (size_t i = 0; i < chain.Count(); i++) chain.Row(i).Active = active[i];
    const TRun fixed = RunFixed(active);
    const TRun ours = RunRegistry(chain);
    EXPECT_EQ(ours.Pixels, fixed.Pixels);
    EXPECT_EQ(ours.Events, fixed.Events);
    // Two empty lists would compare equal above, so this makes sure that something was recorded at
    // all.
    EXPECT_FALSE(ours.Events.empty());
  }
}

// Rows are switched on in the order 8, 4, 2 but must run as 2, 4, 8: the place in the chain
// decides, not the order of the calls that set it up.
TEST(FilterChain, RunsInTheFixedOrderWithItsValuesAndStopsBetweenFilters) {
  TFilterChain chain;
  chain.Row(8).Active = true;  // tint
  // Assigning Values replaces the whole list, so every parameter of the filter has to be given, in
  // order and with its own type: int here, a double and a channel set for gamma.
  chain.Row(8).Values = {int(-30)};
  chain.Row(4).Active = true;  // sharpen
  chain.Row(4).Values = {int(25), int(6)};
  chain.Row(2).Active = true;  // gamma on red only
  chain.Row(2).Values = {0.7, TIEChannels{iecRed}};

  auto bmp = MakeRandom(20, 11, ie24RGB);
  // Copied before anything runs, so the direct calls and the chain start from the same pixels.
  auto expected = std::make_unique<TIEBitmap>(*bmp);
  {
    auto p = TPictureProc::CreateFromBitmap(expected.get());
    p->GammaCorrect(0.7, {iecRed});
    p->Sharpen(25, 6);
    p->AdjustTint(-30);
  }
  std::vector<size_t> started, done;
  TChainRunHooks hooks;
  hooks.OnFilterStart = [&](size_t row, const TFilterDef&) { started.push_back(row); };
  hooks.OnFilterDone = [&](size_t row, const TFilterDef& def) {
    done.push_back(row);
    // Compares addresses: the hook must be handed the chain's own definition for that row, not a
    // copy of it.
    EXPECT_EQ(&def, &TFilterChain::Filter(row));
  };
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  EXPECT_TRUE(RunChain(chain, *proc, hooks));
  EXPECT_EQ(started, (std::vector<size_t>{2, 4, 8}));
  EXPECT_EQ(done, started);
  EXPECT_EQ(Bytes(*bmp), Bytes(*expected));

  // A stop asked after the first filter: the second never starts.
  started.clear();
  // Needed for the stop below, not just for tidiness: with 2, 4 and 8 still in the list,
  // StopRequested would answer true at once and not even the first filter would start.
  done.clear();
  // False while nothing is done; row 2 then finishes and is pushed, so the next question is
  // answered true and row 4 is not started.
  hooks.StopRequested = [&] { return !done.empty(); };
  EXPECT_FALSE(RunChain(chain, *proc, hooks));
  EXPECT_EQ(started, (std::vector<size_t>{2}));
}

// The exception must pass through RunChain to the caller. The empty list then shows two things:
// the refused gamma got no done hook, and tint in row 8, though active, was not completed after
// it.
TEST(FilterChain, AFilterThatThrowsEndsTheRun) {
  TFilterChain chain;
  chain.Row(2).Active = true;
  chain.Row(2).Values[0] = 0.0;  // the engine refuses a gamma of 0
  chain.Row(8).Active = true;
  std::vector<size_t> done;
  TChainRunHooks hooks;
  hooks.OnFilterDone = [&](size_t row, const TFilterDef&) { done.push_back(row); };
  auto bmp = MakeRandom(5, 5, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  EXPECT_THROW(RunChain(chain, *proc, hooks), EIEException);
  EXPECT_TRUE(done.empty());
}

TEST(FilterRegistry, TheContractOfTheListAndItsJson) {
  const std::vector<std::string> ids = {"autoenhance", "bcs",         "gamma",
                                        "intensity",   "sharpen",     "blur",
                                        "lumsat",      "temperature", "tint"};
  // An assertion rather than an expectation, because the loop below indexes the registry by these
  // positions.
  ASSERT_EQ(ChainFilters().size(), ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    EXPECT_EQ(ChainFilters()[i].Id, ids[i]);
    EXPECT_EQ(FindChainLabel(std::string("  ") + ChainFilters()[i].Label + " "), int(i));
  }
  // Label lookup ignores case and surrounding spaces but wants the whole label, so "Sharpen" alone
  // gives -1. Ids are stricter: FindFilter("Sharpen") finds nothing although "sharpen" exists.
  EXPECT_EQ(FindChainLabel("sharpen filter"), 4);
  EXPECT_EQ(FindChainLabel("Sharpen"), -1);
  // resample can be found by id, yet it has no label and is not among the nine chain filters; the
  // JSON lists it under "operations" instead.
  ASSERT_NE(FindFilter("resample"), nullptr);
  EXPECT_EQ(FindFilter("resample")->Label, nullptr);
  EXPECT_EQ(FindFilter("Sharpen"), nullptr);

  const nlohmann::json j = nlohmann::json::parse(FilterRegistryJson());
  ASSERT_EQ(j.at("filters").size(), 9u);
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(j["filters"][i].at("id"), ids[i]);
  const nlohmann::json& sharpen = j["filters"][4];
  EXPECT_EQ(sharpen.at("label"), "Sharpen Filter");
  ASSERT_EQ(sharpen.at("parameters").size(), 2u);
  const nlohmann::json& intensity = sharpen["parameters"][0];
  EXPECT_EQ(intensity.at("name"), "intensity");
  EXPECT_EQ(intensity.at("type"), "int");
  // A null bound means that the filter sets no limit. The ui_min and ui_max fields describe the
  // slider and are present regardless.
  EXPECT_TRUE(intensity.at("min").is_null());
  EXPECT_TRUE(intensity.at("max").is_null());
  // The type is checked separately because the JSON library treats 12 and 12.0 as equal, so the
  // comparison with 12 would also pass for a real.
  EXPECT_TRUE(intensity.at("default").is_number_integer());
  EXPECT_EQ(intensity.at("default"), 12);
  EXPECT_TRUE(intensity.at("ui_min").is_number_integer());
  EXPECT_FALSE(intensity.at("description").get<std::string>().empty());
  EXPECT_EQ(sharpen["parameters"][1].at("name"), "neighbourhood");
  EXPECT_EQ(sharpen["parameters"][1].at("default"), 4);

  const nlohmann::json& gamma = j["filters"][2]["parameters"];
  EXPECT_EQ(gamma[0].at("type"), "real");
  EXPECT_EQ(gamma[0].at("min"), 0);
  EXPECT_EQ(gamma[0].at("min_exclusive"), true);
  EXPECT_EQ(gamma[0].at("default"), 2.0);
  EXPECT_EQ(gamma[1].at("type"), "channels");
  EXPECT_EQ(gamma[1].at("default"), "rgb");
  // Every slider starts at or after its bounds' start and holds its default.
  for (const nlohmann::json& f : j["filters"])
    for (const nlohmann::json& p : f["parameters"]) {
      // Channels are a set of letters with no slider range, so the numeric fields below do not
      // apply to them.
      if (p["type"] == "channels") continue;
      SCOPED_TRACE(f["id"].get<std::string>() + "." + p["name"].get<std::string>());
      EXPECT_LE(p["ui_min"].get<double>(), p["default"].get<double>());
      EXPECT_GE(p["ui_max"].get<double>(), p["default"].get<double>());
      EXPECT_GT(p["step"].get<double>(), 0);
      if (!p["min"].is_null()) {
        EXPECT_GE(p["ui_min"].get<double>(), p["min"].get<double>());
      }
    }
  ASSERT_EQ(j.at("operations").size(), 1u);
  EXPECT_EQ(j["operations"][0].at("id"), "resample");
}

TEST(FilterRegistry, ValueTextsParseAsFilterDoes) {
  struct Case {
    const char* Id;
    std::vector<std::string> Texts;
    TFilterValues Expected;  // empty: Error expected
    const char* Error;
  };
  // Omitted trailing values take their defaults, as gamma's channels and resample's kernel show.
  // Choices become indexes into the list of names, counted from nearest at 0: " Lanczos " is
  // trimmed, matched without regard to case and stored as 6, while "bilinear" is another name for
  // triangle and gives 2. One negative resample dimension is accepted, two are not.
  const Case cases[] = {
      {"sharpen", {"+7", "-3"}, {7, -3}, nullptr},
      {"gamma", {"1.5"}, {1.5, TIEChannels{iecRed, iecGreen, iecBlue}}, nullptr},
      {"gamma", {"0.5", "Br"}, {0.5, TIEChannels{iecRed, iecBlue}}, nullptr},
      // Bounds are the filter's to enforce: --filter passes a gamma of 0 on, as it always did.
      {"gamma", {"0"}, {0.0, TIEChannels{iecRed, iecGreen, iecBlue}}, nullptr},
      {"tint", {"2147483647"}, {2147483647}, nullptr},
      {"tint", {"2147483648"}, {}, "'2147483648' is not a 32-bit integer"},
      {"tint", {"-2147483649"}, {}, "'-2147483649' is not a 32-bit integer"},
      {"tint", {"4.5"}, {}, "'4.5' is not an integer"},
      {"tint", {""}, {}, "'' is not a 32-bit integer"},
      {"blur", {"1e999"}, {}, "'1e999' is not a finite number"},
      {"blur", {"inf"}, {}, "'inf' is not a finite number"},
      {"blur", {"1", "2"}, {}, "expects 1 value"},
      {"bcs", {"1", "2"}, {}, "expects 3 values"},
      {"gamma", {"2", "rgb", "x"}, {}, "expects 1 to 2 values"},
      {"gamma", {"2", ""}, {}, "empty channel list"},
      {"gamma", {"2", "rgba"}, {}, "channel 'a' is not one of r, g, b"},
      {"gamma", {"2", "gg"}, {}, "channel 'g' given twice"},
      {"resample", {"-1", "-5"}, {}, "W and H cannot both be negative"},
      {"resample", {"-1", "300"}, {-1, 300, 0}, nullptr},
      {"resample", {"10", "20", " Lanczos "}, {10, 20, 6}, nullptr},
      {"resample", {"10", "20", "bilinear"}, {10, 20, 2}, nullptr},
      {"resample", {"10", "20", "nearest"}, {10, 20, 0}, nullptr},
      {"resample",
       {"10", "20", "gauss"},
       {},
       "'gauss' is not one of nearest, box, triangle, hamming, bicubic, mitchell, lanczos3"},
      {"resample", {"1", "2", "box", "x"}, {}, "expects 2 to 3 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Id) + " " + (c.Texts.empty() ? "" : c.Texts[0]));
    const TFilterDef* def = FindFilter(c.Id);
    ASSERT_NE(def, nullptr);
    if (c.Error) {
      // Caught by hand because the message is part of the check. An exception of another type is
      // not caught here and fails the test.
      try {
        ParseFilterValues(*def, c.Texts);
        ADD_FAILURE() << "accepted";
      } catch (const EFilterValue& e) {
        EXPECT_STREQ(e.what(), c.Error);
      }
    } else {
      // Compares the stored type along with the number, so a real parameter must come back as a
      // double even when its text was "0".
      EXPECT_EQ(ParseFilterValues(*def, c.Texts), c.Expected);
    }
  }
}

TEST(FilterRegistry, ResampleWithAKernelRunsTheConvolutionWithItsEvents) {
  auto viaRegistry = MakeRandom(41, 29, ie24RGB);
  auto direct = MakeRandom(41, 29, ie24RGB);
  auto proc = TPictureProc::CreateFromBitmap(viaRegistry.get());
  std::vector<int> events;
  Record(*proc, events);
  const TFilterOperation op = ParseFilterOperation("resample:17,-1,mitchell");
  op.Filter->Run(*proc, op.Values);
  // The height of -1 is derived from the width in whole numbers: 17 * 29 / 41 is 493 / 41, which
  // gives 12. The direct call must round the same way or the bytes would differ.
  IEResampleFiltered(*direct, *direct, 17, 17 * 29 / 41, iekMitchell);
  EXPECT_EQ(viaRegistry->Width(), 17);
  EXPECT_EQ(Bytes(*viaRegistry), Bytes(*direct));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), 0);
  EXPECT_EQ(events.back(), testimages::kFinish);

  const nlohmann::json j = nlohmann::json::parse(FilterRegistryJson());
  const nlohmann::json& filter = j["operations"][0]["parameters"][2];
  EXPECT_EQ(filter.at("type"), "choice");
  EXPECT_EQ(filter.at("default"), "nearest");
  // Nearest plus the six convolution kernels.
  EXPECT_EQ(filter.at("choices").size(), 7u);
  // The way back from index to name: 3 is hamming, after nearest, box and triangle.
  EXPECT_EQ(ParamValueText(FindFilter("resample")->Params[2], 3), "hamming");
}

// Each spelling must map to its kernel's enum value plus one, since index 0 is taken by nearest,
// which is no kernel. Triangle, for example, has the enum value 1 and the index 2. Reordering
// either list alone would make a name select the wrong kernel.
TEST(FilterRegistry, ResampleKernelNames) {
  const TFilterParam& filter = FindFilter("resample")->Params[2];
  // The choice's index is the kernel's, after "nearest".
  const std::pair<const char*, TIEResampleKernel> names[] = {
      {"box", iekBox},           {"Area", iekBox},          {"triangle", iekTriangle},
      {"BILINEAR", iekTriangle}, {"bicubic", iekBicubic},   {"mitchell", iekMitchell},
      {"lanczos", iekLanczos3},  {"lanczos3", iekLanczos3}, {"hamming", iekHamming},
  };
  for (const auto& [name, kernel] : names)
    EXPECT_EQ(ParseChoiceText(filter, name), kernel + 1) << name;
  // Names must match in full: text that merely begins with a known name is refused, and so is an
  // empty one.
  EXPECT_THROW(ParseChoiceText(filter, "nearest2"), EFilterValue);
  EXPECT_THROW(ParseChoiceText(filter, ""), EFilterValue);
}

TEST(FilterRegistry, BoundsProblemsNameTheBound) {
  const TFilterParam& gamma = FindFilter("gamma")->Params[0];
  EXPECT_EQ(BoundsProblem(gamma, 0.0), "must be greater than 0");
  EXPECT_EQ(BoundsProblem(gamma, -2.0), "must be greater than 0");
  // The bound is exclusive but has no margin, so even a tiny positive gamma passes. An empty
  // string means no problem.
  EXPECT_EQ(BoundsProblem(gamma, 1e-300), "");
  const TFilterParam& autoGamma = FindFilter("autoenhance")->Params[0];
  EXPECT_EQ(BoundsProblem(autoGamma, 0.0), "must be greater than 0");
  // Sliders never limit what the filter accepts.
  const TFilterParam& tint = FindFilter("tint")->Params[0];
  EXPECT_EQ(BoundsProblem(tint, 100000), "");
  // The channel set has a rule of its own, no numeric bound: at least one channel must be in it.
  EXPECT_EQ(BoundsProblem(FindFilter("gamma")->Params[1], TIEChannels{}), "empty channel list");
}

}  // namespace
