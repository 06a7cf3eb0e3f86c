/*
 * Checks the path of a preset from JSON text to a TFilterChain and back to a file. ParsePreset is
 * fed text directly, ReadPresetFile adds the checks on the file itself, and WritePresetFile is
 * judged by reading its output again. Failures must arrive as EPresetError with a message that
 * starts with the preset's name and then tells where the problem lies. Tests that touch the disk
 * work in a folder of their own, which lets them check that a write leaves no stray files behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "imaging/chain/Preset.h"

namespace fs = std::filesystem;

namespace {

// Rows in the chain's fixed order, counted from autoenhance at 0. Presets name filters by id, so
// the expected chains built from these numbers also check that each id lands in its row.
constexpr size_t kSharpen = 4, kGamma = 2, kTint = 8, kBcs = 1;

// Gives each test a fresh, empty folder and removes it afterwards, also when an assertion ended
// the test early.
class PresetTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests running at the same time out of each other's
    // folders.
    fDir =
        fs::temp_directory_path() / ("preset-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted earlier process with the same id may have left; a folder that
    // does not exist is no error here.
    fs::remove_all(fDir);
    fs::create_directories(fDir);
  }
  void TearDown() override { fs::remove_all(fDir); }
  std::string P(const std::string& Name) const { return (fDir / Name).string(); }
  // Binary mode writes the text byte for byte, so sizes on disk match the string. The stream is a
  // temporary, closed at the end of the statement, so the file is complete before a test reads it.
  static void Write(const std::string& Path, const std::string& Text) {
    std::ofstream(Path, std::ios::binary) << Text;
  }

  fs::path fDir;
};

TEST_F(PresetTest, GoodPresetsGiveTheirChain) {
  // Listed filters are active, the others not; left-out values keep their defaults; the
  // list's order does not matter.
  TFilterChain chain = ParsePreset(
      R"({"thumbchain-preset": 1, "filters": [
           {"filter": "tint", "amount": -20},
           {"filter": "sharpen", "intensity": 10},
           {"filter": "gamma", "gamma": 3, "channels": "GR"},
           {"filter": "bcs"}]})",
      "p.json");
  // Built from a default chain, so rows the preset leaves out must match in their values too, not
  // just in being inactive.
  TFilterChain expected;
  expected.Row(kTint).Active = true;
  expected.Row(kTint).Values = {-20};
  expected.Row(kSharpen).Active = true;
  // The preset gave the intensity alone; 4 is the default neighbourhood.
  expected.Row(kSharpen).Values = {10, 4};
  expected.Row(kGamma).Active = true;
  // The JSON holds the integer 3, but gamma is a real parameter and must be stored as a double.
  // "GR" shows that neither the case nor the order of the letters matters.
  expected.Row(kGamma).Values = {3.0, TIEChannels{iecRed, iecGreen}};
  expected.Row(kBcs).Active = true;
  EXPECT_EQ(chain, expected);

  // An empty list is a valid preset that switches nothing on, and the version need not be the
  // first field.
  EXPECT_EQ(ParsePreset(R"({"filters": [], "thumbchain-preset": 1})", "p.json"), TFilterChain());
  // Values outside the sliders are the filter's to handle.
  chain = ParsePreset(R"({"thumbchain-preset":1,"filters":[{"filter":"tint","amount":100000}]})",
                      "p.json");
  EXPECT_EQ(std::get<int>(chain.Row(kTint).Values[0]), 100000);
}

TEST_F(PresetTest, BadPresetsAreRefusedWithFileFilterAndField) {
  struct Case {
    const char* Name;
    std::string Text;
    // Only the start of the text after the common prefix; see the comparison below.
    std::string Message;
  };
  const std::string at = "preset bad.json: ";
  // Apart from the JSON cases, each text has one fault, so the message shows which check caught
  // it. A gamma of 0 is refused here, although ParseFilterValues lets it through: presets enforce
  // the filter's bounds when they are read. 1e999 fails in the JSON parser before any field is
  // looked at, hence no filter or field in its message. The nested arrays must be reported for
  // their depth, not as a filters[0] of the wrong type.
  const Case cases[] = {
      {"not JSON", "{\"thumbchain-preset\": 1,", "not JSON: "},
      {"empty file", "", "not JSON: "},
      {"not an object", "[1, 2]", "not a thumbchain preset: the document must be a JSON object"},
      {"no version", R"({"filters": []})",
       "not a thumbchain preset: no \"thumbchain-preset\" version"},
      {"newer version", R"({"thumbchain-preset": 2, "filters": []})",
       "field 'thumbchain-preset': format version 2 is newer than this program reads (1)"},
      {"version 0", R"({"thumbchain-preset": 0, "filters": []})",
       "field 'thumbchain-preset': must be a version from 1 to 1, found 0"},
      {"version text", R"({"thumbchain-preset": "1", "filters": []})",
       "field 'thumbchain-preset': must be a whole version number, found \"1\""},
      {"unknown top field", R"({"thumbchain-preset": 1, "filters": [], "name": "x"})",
       "field 'name': unknown field"},
      {"no filters", R"({"thumbchain-preset": 1})",
       "field 'filters': missing (the list of the active filters)"},
      {"filters not a list", R"({"thumbchain-preset": 1, "filters": {}})",
       "field 'filters': must be an array, found {}"},
      {"entry not an object", R"({"thumbchain-preset": 1, "filters": ["sharpen"]})",
       "filters[0]: must be an object, found \"sharpen\""},
      {"entry without id", R"({"thumbchain-preset": 1, "filters": [{"blur": 1}]})",
       "filters[0], field 'filter': missing (the filter's id)"},
      {"unknown filter", R"({"thumbchain-preset": 1, "filters": [{"filter": "emboss"}]})",
       "filter 'emboss': unknown filter (known: autoenhance, bcs, gamma, intensity, sharpen, "
       "blur, lumsat, temperature, tint)"},
      {"resample is no chain filter",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "resample"}]})",
       "filter 'resample': unknown filter (known: autoenhance, bcs, gamma, intensity, "
       "sharpen, blur, lumsat, temperature, tint)"},
      {"listed twice",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "blur"}, {"filter": "blur"}]})",
       "filter 'blur': listed twice"},
      {"unknown field",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "sharpen", "radius": 2}]})",
       "filter 'sharpen', field 'radius': unknown field (known: intensity, neighbourhood)"},
      {"real for int",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "sharpen", "intensity": 12.5}]})",
       "filter 'sharpen', field 'intensity': must be an integer, found 12.5"},
      {"text for int",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "tint", "amount": "45"}]})",
       "filter 'tint', field 'amount': must be an integer, found \"45\""},
      {"int beyond 32 bits",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "tint", "amount": 2147483648}]})",
       "filter 'tint', field 'amount': must be a 32-bit integer, found 2147483648"},
      {"negative beyond 32 bits",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "tint", "amount": -2147483649}]})",
       "filter 'tint', field 'amount': must be a 32-bit integer, found -2147483649"},
      {"bool for real",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "blur", "radius": true}]})",
       "filter 'blur', field 'radius': must be a number, found true"},
      {"infinite real",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "blur", "radius": 1e999}]})",
       "not JSON: number overflow parsing '1e999'"},
      {"gamma of 0", R"({"thumbchain-preset": 1, "filters": [{"filter": "gamma", "gamma": 0}]})",
       "filter 'gamma', field 'gamma': must be greater than 0, found 0"},
      {"negative auto-enhance gamma",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "autoenhance", "gamma": -0.5}]})",
       "filter 'autoenhance', field 'gamma': must be greater than 0, found -0.5"},
      {"channels not text",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "gamma", "channels": 7}]})",
       "filter 'gamma', field 'channels': must be a string of the letters r, g, b, found 7"},
      {"bad channel",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "gamma", "channels": "rx"}]})",
       "filter 'gamma', field 'channels': channel 'x' is not one of r, g, b"},
      {"no channel",
       R"({"thumbchain-preset": 1, "filters": [{"filter": "gamma", "channels": ""}]})",
       "filter 'gamma', field 'channels': empty channel list"},
      {"deep nesting",
       "{\"thumbchain-preset\": 1, \"filters\": " + std::string(5000, '[') +
           std::string(5000, ']') + "}",
       "not a thumbchain preset: nested deeper than 16 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      ParsePreset(c.Text, "bad.json");
      ADD_FAILURE() << "accepted";
    } catch (const EPresetError& e) {
      const std::string m = e.what();
      // Compares just as many characters as the case gives, because "not JSON: " is followed by
      // the parser's own wording, which is not pinned here. A shorter message is cut at its end
      // and simply fails to match.
      EXPECT_EQ(m.substr(0, at.size() + c.Message.size()), at + c.Message);
    }
  }
}

TEST_F(PresetTest, FilesThatAreNoPresets) {
  // The padding alone is 1 << 20 = 1048576 bytes, the full allowance, so the text around it pushes
  // the file over. Spaces are legal inside an array, which leaves the size as the one reason to
  // refuse it.
  const std::string big = P("big.json");
  // Valid JSON, but over a megabyte: never parsed.
  Write(big, R"({"thumbchain-preset": 1, "filters": [)" + std::string(1 << 20, ' ') + "]}");
  fs::create_directory(P("dir.json"));
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a reader
  // that did not avoid that would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(P("fifo.json").c_str(), 0600), 0);
  struct Case {
    std::string File, Message;
  } cases[] = {
      {big, "preset " + big + ": the file has more than the 1048576 bytes a preset may have"},
      {P("dir.json"), "preset " + P("dir.json") + ": is a directory"},
      {P("fifo.json"), "preset " + P("fifo.json") + ": not a regular file"},
      {P("missing.json"), "preset " + P("missing.json") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    try {
      ReadPresetFile(c.File);
      ADD_FAILURE() << "accepted";
    } catch (const EPresetError& e) {
      // Unlike the test of bad texts, this compares whole messages, including the system's wording
      // for a missing file.
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
}

TEST_F(PresetTest, AWrittenPresetReadsBackToTheSameChain) {
  TFilterChain chain;
  chain.Row(0).Active = true;
  chain.Row(0).Values = {0.1 + 0.2, 150};  // 0.30000000000000004: every bit must survive
  chain.Row(kGamma).Active = true;
  chain.Row(kGamma).Values = {2.0, TIEChannels{iecBlue}};
  chain.Row(kSharpen).Active = true;
  // Intensity 12 is the default and neighbourhood 9 is not (that is 4), so the two ways of writing
  // differ in one visible field of this filter.
  chain.Row(kSharpen).Values = {12, 9};
  // With only changed values written, tint has none to write, yet it must still be listed or it
  // would read back as inactive.
  chain.Row(kTint).Active = true;  // at its defaults
  // Both rounds write the same path, so the second also checks that an existing preset is
  // replaced.
  for (bool onlyChanged : {false, true}) {
    SCOPED_TRACE(onlyChanged);
    const std::string file = P("out.json");
    WritePresetFile(file, chain, onlyChanged);
    EXPECT_EQ(ReadPresetFile(file), chain);
    std::ifstream in(file);
    // The extra parentheses around the first iterator keep the line from being read as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The value differs from its default, so it must be present in both rounds. The search for
    // "intensity" after it can only meet sharpen's field, because the filter of that name is
    // inactive in this chain and so not listed.
    EXPECT_EQ(text.find("\"neighbourhood\": 9") != std::string::npos, true);
    // Only the changed values: the default intensity of sharpen is left out.
    EXPECT_EQ(text.find("\"intensity\"") == std::string::npos, onlyChanged);
    // Searching backwards from position 0 can match only at the very start, so this pins the
    // version as the first field and the indentation as two spaces.
    EXPECT_EQ(text.rfind("{\n  \"thumbchain-preset\": 1,", 0), 0u);
  }
  // Nothing but the preset is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fDir), fs::directory_iterator()), 1);
}

TEST_F(PresetTest, AFailedWriteNamesTheFileAndLeavesNothing) {
  // The parent folder is missing, so the write fails at its first step, creating the temporary
  // file next to the target.
  const std::string file = P("no-such-folder/out.json");
  try {
    WritePresetFile(file, TFilterChain(), false);
    ADD_FAILURE() << "written";
  } catch (const EPresetError& e) {
    EXPECT_EQ(std::string(e.what()), "preset " + file +
                                         ": cannot create a temporary file beside it: No such "
                                         "file or directory");
  }
  // Also shows that the missing folder was not created along the way.
  EXPECT_TRUE(fs::is_empty(fDir));
}

}  // namespace
