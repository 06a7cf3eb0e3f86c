// --preset and --list-filters, run as a program on fixture files built in the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/CliHarness.h"

namespace fs = std::filesystem;

namespace {

// Runs the command-line program on a small BMP and judges it by exit code, stderr text and the
// files it leaves. Equivalence tests go through Run, which pairs the output bytes with the
// progress lines, so two runs count as equal only when both the image and the reported steps
// agree. Refusal tests call RunCli directly, expect code 2 with a specific message, and check that
// no output appeared wherever an output path was given. The labels here stand in the fixed filter
// order, the same order as the ids that --list-filters must report.
const char* const kAllLabels =
    "Auto Image Enhance Filter,Brightness Contrast Filter,Gamma Filter,Intensity RGB All "
    "Filter,Sharpen Filter,Blur Filter,LumSat Histogram Filter,Temperature Filter,Tint Filter";

class PresetCliTest : public TCliFolderTest {
 protected:
  void SetUp() override {
    TCliFolderTest::SetUp();
    fIn = P("in.bmp");
    WriteTestBMP(fIn, MakePattern(24, 16));
  }
  // The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
  // closed before the program opens the file. Reusing a name replaces the earlier content.
  std::string Preset(const std::string& Name, const std::string& Text) const {
    const std::string path = P(Name);
    std::ofstream(path, std::ios::binary) << Text;
    return path;
  }
  // The output bytes and the --print-progress lines of one run on the fixture.
  std::pair<std::vector<uint8_t>, std::string> Run(std::vector<std::string> Args,
                                                   const std::string& Out) {
    // Options go in front and the two paths last, for example --print-progress --preset FILE
    // in.bmp OUT. Args is a copy, so the caller's list stays as it was.
    Args.insert(Args.begin(), "--print-progress");
    Args.push_back(fIn);
    Args.push_back(P(Out));
    const TCliResult r = RunCli(Args);
    // An ASSERT cannot be used in a function that returns a value, so after a failed run this goes
    // on to read whatever output there is.
    EXPECT_EQ(r.Code, 0) << r.Err;
    return {ReadBytes(P(Out)), r.Err};
  }

  std::string fIn;
};

TEST_F(PresetCliTest, ADefaultPresetRunsAsTheChainDoes) {
  // Every filter named, no value given: the defaults, which are the window's fixed values.
  const std::string all = Preset("all.json", R"({"thumbchain-preset": 1, "filters": [
      {"filter": "tint"}, {"filter": "temperature"}, {"filter": "lumsat"}, {"filter": "blur"},
      {"filter": "sharpen"}, {"filter": "intensity"}, {"filter": "gamma"}, {"filter": "bcs"},
      {"filter": "autoenhance"}]})");
  // The preset lists the filters in exactly the reverse of the label order, so equality also shows
  // that the order in the file has no effect. Separate output names keep one run from being
  // compared with the other's file.
  EXPECT_EQ(Run({"--preset", all}, "p.pam"), Run({"--chain", kAllLabels}, "c.pam"));
  EXPECT_EQ(Run({"--thumbnail", "--preset", all}, "tp.pam"),
            Run({"--thumbnail", "--chain", kAllLabels}, "tc.pam"));
  // Every value written out at its default is the same preset.
  const std::string full = Preset("full.json", R"({"thumbchain-preset": 1, "filters": [
      {"filter": "autoenhance", "gamma": 0.35, "saturation": 80},
      {"filter": "bcs", "brightness": 20, "contrast": 20, "saturation": 0},
      {"filter": "gamma", "gamma": 2, "channels": "rgb"},
      {"filter": "intensity", "red": 20, "green": 20, "blue": 20},
      {"filter": "sharpen", "intensity": 12, "neighbourhood": 4}, {"filter": "blur", "radius": 1},
      {"filter": "lumsat", "saturation": 0.8, "luminance": 0.5},
      {"filter": "temperature", "temperature": 3200}, {"filter": "tint", "amount": 45}]})");
  EXPECT_EQ(Run({"--preset", full}, "f.pam"), Run({"--chain", kAllLabels}, "c2.pam"));
}

TEST_F(PresetCliTest, PresetValuesRunFirstThenChainThenFilter) {
  // Tint is listed first and sharpen leaves out its intensity, so both the reordering and the
  // filling in of a default are exercised.
  const std::string p = Preset("p.json", R"({"thumbchain-preset": 1, "filters": [
      {"filter": "tint", "amount": -70}, {"filter": "sharpen", "neighbourhood": 8}]})");
  // The preset's rows in the fixed order (sharpen before tint) with its values.
  const auto preset = Run({"--preset", p}, "p.pam");
  // The 12 is sharpen's default intensity; 8 and -70 come from the preset.
  EXPECT_EQ(preset, Run({"--filter", "sharpen:12,8", "--filter", "tint:-70"}, "f.pam"));
  // Only the pixels are compared, since a difference in the progress lines alone would prove
  // nothing. The chain runs sharpen at 12,4 and tint at 45, so the preset's values must have
  // changed the image.
  EXPECT_NE(preset.first, Run({"--chain", "Sharpen Filter,Tint Filter"}, "c.pam").first);

  // Blur from --chain runs after the preset's tint, although it comes first in the fixed
  // order; the --filter operation runs last.
  const auto all =
      Run({"--filter", "resample:12,8", "--chain", "Blur Filter", "--preset", p}, "a.pam");
  // The run above gives its options in the opposite order to this sequence: the kind of option
  // decides when it runs, not its place on the command line.
  const auto sequence = Run({"--filter", "sharpen:12,8", "--filter", "tint:-70", "--filter",
                             "blur:1", "--filter", "resample:12,8"},
                            "s.pam");
  EXPECT_EQ(all, sequence);
  // The control for the equality above: with blur and tint swapped the pixels differ, so a wrong
  // order could not go unnoticed.
  EXPECT_NE(all.first, Run({"--filter", "sharpen:12,8", "--filter", "blur:1", "--filter",
                            "tint:-70", "--filter", "resample:12,8"},
                           "o.pam")
                           .first);
}

TEST_F(PresetCliTest, ABadPresetIsAUsageErrorNamingFileFilterAndField) {
  struct Case {
    const char* Name;
    std::string Text;
    // Text expected right after "preset FILE: ". It is matched as a prefix, so the message may go
    // on, as with the list of known filters.
    std::string Says;
  };
  const Case cases[] = {
      {"not JSON", "{\"thumbchain-preset\": 1, \"filters\": [", "not JSON: "},
      {"newer version", R"({"thumbchain-preset": 7, "filters": []})",
       "field 'thumbchain-preset': format version 7 is newer than this program reads (1)"},
      {"unknown filter", R"({"thumbchain-preset": 1, "filters": [{"filter": "swirl"}]})",
       "filter 'swirl': unknown filter (known: autoenhance, "},
      {"unknown field", R"({"thumbchain-preset": 1, "filters": [{"filter": "blur", "sigma": 2}]})",
       "filter 'blur', field 'sigma': unknown field (known: radius)"},
      {"wrong type",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "temperature", "temperature": "warm"}]})",
       "filter 'temperature', field 'temperature': must be an integer, found \"warm\""},
      {"out of bounds",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "gamma", "gamma": -1}]})",
       "filter 'gamma', field 'gamma': must be greater than 0, found -1"},
      {"over a megabyte", std::string(1100000, ' ') + "{}",
       "the file has more than the 1048576 bytes a preset may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = Preset("bad.json", c.Text);
    // The valid --chain shows that a bad preset stops the whole run instead of being skipped.
    const TCliResult r = RunCli({"--preset", file, "--chain", "Tint Filter", fIn, P("out.png")});
    EXPECT_EQ(r.Code, 2);
    const std::string prefix = "thumbchain-cli: preset " + file + ": " + c.Says;
    EXPECT_EQ(r.Err.substr(0, prefix.size()), prefix);
    // The first newline must be the last character. With an empty Err both sides would be npos, a
    // case that the prefix comparison above catches.
    EXPECT_EQ(r.Err.find('\n'), r.Err.size() - 1) << "one line";
    EXPECT_FALSE(fs::exists(P("out.png")));
  }
  const TCliResult missing = RunCli({"--preset", P("none.json"), fIn, P("out.png")});
  EXPECT_EQ(missing.Code, 2);
  EXPECT_EQ(missing.Err,
            "thumbchain-cli: preset " + P("none.json") + ": No such file or directory\n");
}

TEST_F(PresetCliTest, FilterValuesOutOfRangeAreUsageErrors) {
  struct Case {
    const char* Operation;
    const char* Message;
  };
  // The integers lie one step outside the 32-bit range (2147483647 and -2147483648 are its ends),
  // and 1e400 is beyond the largest double, about 1.8e308.
  const Case cases[] = {
      {"tint:2147483648", "'2147483648' is not a 32-bit integer (tint:AMOUNT)"},
      {"sharpen:12,-2147483649", "'-2147483649' is not a 32-bit integer (sharpen:I,N)"},
      {"blur:1e400", "'1e400' is not a finite number (blur:RADIUS)"},
      {"lumsat:0.5,-inf", "'-inf' is not a finite number (lumsat:S,L)"},
      {"autoenhance:nan,80", "'nan' is not a finite number (autoenhance:GAMMA,SAT)"},
      {"resample:-3,-1", "W and H cannot both be negative (resample:W,H[,FILTER])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Operation);
    const TCliResult r = RunCli({"--filter", c.Operation, fIn, P("out.png")});
    EXPECT_EQ(r.Code, 2);
    // The whole text is compared here, including the help hint, which the preset errors do not
    // have.
    EXPECT_EQ(r.Err, std::string("thumbchain-cli: --filter ") + c.Operation + ": " + c.Message +
                         "\nRun with --help for more information.\n");
    EXPECT_FALSE(fs::exists(P("out.png")));
  }
  // Far outside the sliders is still the filter's to handle, as it always was.
  EXPECT_EQ(
      RunCli({"--filter", "tint:100000", "--filter", "sharpen:-500,99", fIn, P("ok.png")}).Code, 0);
}

TEST_F(PresetCliTest, ListFiltersAsTextAndJson) {
  const TCliResult json = RunCli({"--list-filters=json"});
  ASSERT_EQ(json.Code, 0) << json.Err;
  const nlohmann::json j = nlohmann::json::parse(json.Out);
  const std::vector<std::string> ids = {"autoenhance", "bcs",         "gamma",
                                        "intensity",   "sharpen",     "blur",
                                        "lumsat",      "temperature", "tint"};
  // Must stop the test on a mismatch, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(j.at("filters").size(), ids.size());
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(j["filters"][i].at("id"), ids[i]);
  const nlohmann::json& bcs = j["filters"][1];
  EXPECT_EQ(bcs.at("label"), "Brightness Contrast Filter");
  ASSERT_EQ(bcs.at("parameters").size(), 3u);
  EXPECT_EQ(bcs["parameters"][2].at("name"), "saturation");
  EXPECT_EQ(bcs["parameters"][2].at("default"), 0);

  const TCliResult text = RunCli({"--list-filters"});
  ASSERT_EQ(text.Code, 0) << text.Err;
  // The newline put before the text lets the first line match like the others. With the two spaces
  // after it, an id must fill the start of a line, so a mention inside a parameter line does not
  // count.
  for (const std::string& id : ids)
    EXPECT_NE(("\n" + text.Out).find("\n" + id + "  "), std::string::npos) << id;
  // rfind from position 0 can match only at the start, so this is a starts-with test.
  EXPECT_EQ(text.Out.rfind("autoenhance  \"Auto Image Enhance Filter\"", 0), 0u);
  EXPECT_NE(text.Out.find("resample  (--filter only)"), std::string::npos);
  EXPECT_NE(text.Out.find("gamma  real, default 2, accepts > 0"), std::string::npos);

  const TCliResult bad = RunCli({"--list-filters=xml"});
  EXPECT_EQ(bad.Code, 2);
  EXPECT_EQ(bad.Err, "thumbchain-cli: --list-filters=xml: the format must be text or json\n");
}

}  // namespace
