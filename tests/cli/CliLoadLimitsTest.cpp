// The command line's load limits, the warnings of damaged files that still load, and the
// names and texts of inputs: run as a program on files built in the test.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/CliHarness.h"
#include "support/FileFixtures.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class CliLoadLimitsTest : public TCliFolderTest {
 protected:
};

bool Has(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

size_t Count(const std::string& Text, const std::string& Part) {
  size_t n = 0;
  for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) n++;
  return n;
}

// A PNG of Image with Chunks placed after IHDR.
std::vector<uint8_t> PngWithChunks(const std::string& Path, const TTestImage& Image,
                                   const std::vector<std::vector<uint8_t>>& Chunks) {
  WriteTestPNG(Path, Image);
  std::vector<uint8_t> png = ReadBytes(Path);
  std::vector<uint8_t> extra;
  for (const auto& c : Chunks) extra.insert(extra.end(), c.begin(), c.end());
  png.insert(png.begin() + 33, extra.begin(), extra.end());  // signature 8, IHDR 25
  WriteBytes(Path, png);
  return png;
}

TEST_F(CliLoadLimitsTest, LimitsRefuseWithTheFileItsSizeAndTheLimit) {
  // 100 x 50 pixels, 15000 bytes of 24-bit buffer.
  const std::string in = P("in.bmp"), out = P("out.ppm");
  WriteTestBMP(in, MakePattern(100, 50));
  struct {
    const char* Name;
    std::vector<std::string> Options;
    bool Opens;
    const char* Says;
  } cases[] = {
      {"megapixels just inside", {"--max-megapixels", "0.005"}, true, ""},
      {"megapixels just outside",
       {"--max-megapixels", "0.004999"},
       false,
       "100 x 50 pixels (5000 pixels) exceed the largest-image setting of 4999 pixels"},
      {"memory below the buffer",
       {"--max-memory", "0.01"},  // 10486 bytes
       false,
       "100 x 50 pixels need 15000 bytes to load, above the memory limit of 10486 bytes"},
      {"memory well above the buffer", {"--max-memory", "1"}, true, ""},
      {"a generous setting above the default", {"--max-megapixels", "2000"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = c.Options;
    args.insert(args.end(), {in, out});
    const TCliResult r = RunCli(args);
    if (c.Opens) {
      EXPECT_EQ(r.Code, 0) << r.Err;
      EXPECT_EQ(ReadNetpbm(out), MakePattern(100, 50));
      fs::remove(out);
      continue;
    }
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Err.rfind("thumbchain-cli: cannot load " + in + ": BMP: ", 0), 0u) << r.Err;
    EXPECT_TRUE(Has(r.Err, c.Says)) << r.Err;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(CliLoadLimitsTest, EveryReaderTakesTheLimits) {
  // 64 x 64 pixels in several formats: refused at 4000 pixels, at 10 KB.
  const TTestImage image = MakePattern(64, 64);
  WriteTestBMP(P("a.bmp"), image);
  WriteTestPNG(P("a.png"), image);
  WriteBytes(P("a.jpg"), EncodeTestJPEG(image));
  WriteBytes(P("b.gif"), TestGIFBytes(""));  // 2 x 2: inside both limits
  {
    // The netpbm reader stands for the readers of the other formats.
    const std::string head = "P6\n64 64\n255\n";
    std::vector<uint8_t> ppm(head.begin(), head.end());
    ppm.insert(ppm.end(), image.Data.begin(), image.Data.end());
    WriteBytes(P("a.ppm"), ppm);
  }
  for (const char* name : {"a.bmp", "a.png", "a.jpg", "a.ppm"}) {
    SCOPED_TRACE(name);
    TCliResult r = RunCli({"--max-megapixels", "0.004", P(name)});
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(Has(r.Err, "64 x 64 pixels")) << r.Err;
    EXPECT_TRUE(Has(r.Err, "largest-image setting of 4000 pixels")) << r.Err;
    r = RunCli({"--max-memory", "0.01", P(name)});
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(Has(r.Err, "above the memory limit of 10486 bytes")) << r.Err;
  }
  // Several inputs: the refused one fails, the other is still written.
  const TCliResult r =
      RunCli({"--max-megapixels", "0.004", "--out-dir", P("out"), P("a.bmp"), P("b.gif")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_FALSE(fs::exists(P("out/a.png")));
  EXPECT_EQ(ReadPNG(P("out/b.png")).Width, 2);
}

TEST_F(CliLoadLimitsTest, BadLimitsAreUsageErrors) {
  WriteTestBMP(P("in.bmp"), MakePattern(2, 2));
  for (const char* option : {"--max-megapixels", "--max-memory"})
    for (const char* value : {"0", "-3", "abc", "1e400", ""}) {
      SCOPED_TRACE(std::string(option) + " " + value);
      const TCliResult r = RunCli({option, value, P("in.bmp")});
      EXPECT_EQ(r.Code, 2) << r.Err;
      EXPECT_TRUE(Has(r.Err, option)) << r.Err;
    }
}

TEST_F(CliLoadLimitsTest, WarningsGoToStderrAndStrictMakesThemFailures) {
  const TTestImage image = MakePattern(96, 96);
  const std::vector<uint8_t> jpeg = EncodeTestJPEG(image);
  const std::string cut = P("cut.jpg"), whole = P("whole.jpg");
  WriteBytes(cut, std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + long(jpeg.size() * 2 / 3)));
  WriteBytes(whole, jpeg);

  TCliResult r = RunCli({cut, P("cut.ppm")});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_TRUE(fs::exists(P("cut.ppm")));
  const std::vector<std::string> lines = SplitLines(r.Err);
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines)
    EXPECT_EQ(l.rfind("thumbchain-cli: warning: " + cut + ": JPEG: ", 0), 0u) << l;
  EXPECT_TRUE(Has(r.Err, "ends before its end-of-image marker")) << r.Err;

  r = RunCli({"--strict", cut, P("strict.ppm")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_FALSE(fs::exists(P("strict.ppm")));
  EXPECT_TRUE(Has(r.Err, "thumbchain-cli: warning: " + cut + ": JPEG: ")) << r.Err;
  EXPECT_TRUE(Has(r.Err, "thumbchain-cli: cannot load " + cut + ": the load gave warnings"))
      << r.Err;

  r = RunCli({"--strict", "--params", whole, P("whole.ppm")});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  // --params keeps its fields: the warning count is the decoder's, 0 here.
  EXPECT_EQ(json::parse(r.Out).at("JPEG_WarningTot"), 0);
}

TEST_F(CliLoadLimitsTest, ANameWithDoubleColonsIsAFileWhenItExists) {
  const TTestImage image = MakePattern(3, 2);
  WriteTestBMP(P("scan::2"), image);
  WriteTestBMP(P("plain.bmp"), image);
  TCliResult r = RunCli({P("scan::2"), P("a.ppm")});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(ReadNetpbm(P("a.ppm")), image);
  // No such file as a whole: the part after "::" is an index into plain.bmp.
  r = RunCli({P("plain.bmp::0"), P("b.ppm")});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(ReadNetpbm(P("b.ppm")), image);
  r = RunCli({P("missing::2"), P("c.ppm")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_TRUE(Has(r.Err, "cannot load " + P("missing::2"))) << r.Err;
}

TEST_F(CliLoadLimitsTest, ParamsPrintsEachTextOnceWithinTheMetadataSetting) {
  // One plain text, and a zTXt chunk of 3 MB of NUL bytes (3 KB compressed) that JSON
  // escapes six times over: 18 MB of output, above the 16 MB metadata setting.
  std::vector<uint8_t> text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  for (char c : std::string("hello there")) text.push_back(uint8_t(c));
  std::vector<uint8_t> nul(3 << 20, 0);
  uLongf n = compressBound(uLong(nul.size()));
  std::vector<uint8_t> z(n);
  ASSERT_EQ(compress2(z.data(), &n, nul.data(), uLong(nul.size()), 9), Z_OK);
  z.resize(n);
  std::vector<uint8_t> ztxt = {'Z', 'e', 'r', 'o', 's', 0, 0};
  ztxt.insert(ztxt.end(), z.begin(), z.end());
  const std::string in = P("texts.png");
  PngWithChunks(in, MakePattern(4, 4),
                {fixtures::PngChunk("tEXt", text), fixtures::PngChunk("zTXt", ztxt)});

  const TCliResult r = RunCli({"--params", in});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(Count(r.Out, "hello there"), 1u);
  EXPECT_LT(r.Out.size(), size_t(16 << 20) + 65536);
  const json j = json::parse(r.Out);
  ASSERT_EQ(j.at("PNG_TextKeys").size(), 2u);
  EXPECT_EQ(j.at("PNG_TextValues")[0], "hello there");
  // libpng's list ends each text at its first NUL; the chunk list keeps the bytes, cut to
  // what the setting leaves (16 MB of output is 2.7 MB of NULs), not dropped.
  ASSERT_EQ(j.at("PNG_Chunks").size(), 1u);
  const std::string zeros = j.at("PNG_Chunks")[0];
  EXPECT_EQ(zeros.rfind("Zeros=", 0), 0u);
  EXPECT_GT(zeros.size(), size_t(2 << 20));
  EXPECT_LT(zeros.size(), nul.size());
}

}  // namespace
