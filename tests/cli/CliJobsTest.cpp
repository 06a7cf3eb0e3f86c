// Several inputs at once (--jobs): the same files, messages and exit status as one at a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/CliHarness.h"

namespace fs = std::filesystem;

namespace {

class CliJobsTest : public TCliFolderTest {
 protected:
};

// Every file of a folder by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> Contents(const std::string& Dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : fs::directory_iterator(Dir))
    files[e.path().filename()] = ReadBytes(e.path().string());
  return files;
}

TEST_F(CliJobsTest, SeveralAtOnceMatchOneAtATime) {
  // Good inputs of different sizes and formats, an unreadable one, a missing one, a cut JPEG
  // that loads with a warning, and two inputs with the same output name (the first wins).
  std::vector<std::string> inputs;
  for (int i = 0; i < 6; ++i) {
    const std::string name = P("in" + std::to_string(i) + (i % 2 ? ".png" : ".bmp"));
    if (i % 2)
      WriteTestPNG(name, MakePattern(40 + 7 * i, 30 + i));
    else
      WriteTestBMP(name, MakePattern(33 + i, 21 + 5 * i));
    inputs.push_back(name);
  }
  WriteBytes(P("bad.bmp"), std::vector<uint8_t>(100, 0));
  std::vector<uint8_t> jpeg = EncodeTestJPEG(MakePattern(64, 48));
  jpeg.resize(jpeg.size() / 2);
  WriteBytes(P("cut.jpg"), jpeg);
  fs::create_directory(P("sub"));
  WriteTestBMP(P("sub/in0.bmp"), MakePattern(9, 9));
  inputs.insert(inputs.begin() + 2, P("bad.bmp"));
  inputs.insert(inputs.begin() + 4, P("missing.bmp"));
  inputs.insert(inputs.begin() + 5, P("cut.jpg"));
  inputs.push_back(P("sub/in0.bmp"));

  const std::string outDir = P("out");
  struct TRun {
    TCliResult Result;
    std::map<std::string, std::vector<uint8_t>> Files;
  };
  auto run = [&](const std::string& Jobs, std::vector<std::string> Extra) {
    fs::remove_all(outDir);
    std::vector<std::string> args = {"--jobs", Jobs, "--out-dir", outDir};
    args.insert(args.end(), Extra.begin(), Extra.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    TRun r{RunCli(args), {}};
    r.Files = Contents(outDir);
    return r;
  };
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {"--filter", "blur:1", "--filter", "tint:45"},
           {"--params", "--print-progress", "--chain", "Sharpen Filter", "--format", "ppm"}}) {
    const TRun one = run("1", extra);
    // The serial run itself: the bad, missing and duplicate inputs fail, the cut one warns.
    EXPECT_EQ(one.Result.Code, 1);
    EXPECT_EQ(one.Files.size(), 7u);
    EXPECT_NE(one.Result.Err.find("cannot load " + P("bad.bmp")), std::string::npos);
    EXPECT_NE(one.Result.Err.find("warning: " + P("cut.jpg")), std::string::npos);
    EXPECT_NE(one.Result.Err.find("already written for an earlier input"), std::string::npos);
    for (const char* jobs : {"4", "16"}) {
      const TRun many = run(jobs, extra);
      EXPECT_EQ(many.Result.Code, one.Result.Code) << jobs;
      EXPECT_EQ(many.Result.Out, one.Result.Out) << jobs;
      EXPECT_EQ(many.Result.Err, one.Result.Err) << jobs;
      EXPECT_TRUE(many.Files == one.Files) << jobs;
    }
  }
}

TEST_F(CliJobsTest, JobCountMustBePositive) {
  WriteTestBMP(P("a.bmp"), MakePattern(4, 4));
  for (const char* n : {"0", "-2", "x"}) {
    const TCliResult r = RunCli({"--jobs", n, P("a.bmp")});
    EXPECT_EQ(r.Code, 2) << n;
    EXPECT_NE(r.Err.find("--jobs"), std::string::npos) << r.Err;
  }
}

}  // namespace
