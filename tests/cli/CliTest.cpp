// The command-line front end, run as a program on fixture files built in the test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliHarness.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs thumbchain-cli as a separate program and judges it from outside by its exit code, what it
// prints on the two output streams and the files it leaves. A test writes its input into its own
// folder (fDir, with P giving a path inside it), calls RunCli, then decodes the output and
// compares it with pixels worked out in the test. Exit code 0 stands for success, 1 for a load,
// filter or save that failed, 2 for a command line that was refused. Several tests compare the
// whole folder listing, so a stray fixture breaks them. The two corpus tests skip themselves when
// their folder is absent.
class CliTest : public TCliFolderTest {
 protected:
  /// The names in a folder, to see that no temporary file was left behind.
  static std::vector<std::string> Listing(const std::string& Dir) {
    // Names only, without their folder, and one level deep: a subfolder shows up as a single
    // entry.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir)) names.push_back(e.path().filename());
    // directory_iterator promises no order, and the callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The lines a load prints end with its 100 and finish; returns the lines after them.
std::vector<std::string> AfterLoad(const std::vector<std::string>& Lines) {
  // Splits the output at the first "finish". The load's own steps are held only to general rules,
  // so that callers can compare the filter's lines exactly without depending on how many steps the
  // reader reports.
  size_t i = 0;
  // Starts below zero so that a first "progress 0" passes the check for going backwards, and so
  // that a load without any progress line fails the check for 100.
  int last = -1;
  for (; i < Lines.size() && Lines[i] != "finish"; i++) {
    EXPECT_EQ(Lines[i].rfind("progress ", 0), 0u) << Lines[i];
    // "progress " is nine characters long, so the number starts at offset 9.
    const int v = std::atoi(Lines[i].c_str() + 9);
    // Equal values in a row are allowed; only a drop fails.
    EXPECT_GE(v, last) << "load progress goes backwards";
    EXPECT_LE(v, 100);
    last = v;
  }
  EXPECT_EQ(last, 100) << "a load ends with 100";
  EXPECT_LT(i, Lines.size()) << "no finish line for the load";
  // Skips the "finish" line itself: with "finish" at index 2 of 5 lines, the last two are
  // returned. Without a "finish", i equals the size and i + 1 would point past the end; the
  // minimum turns that into an empty result.
  return std::vector<std::string>(Lines.begin() + long(std::min(i + 1, Lines.size())), Lines.end());
}

// Pins the parts of the help text that users rely on: both spellings of the option print the same
// text, and the usage line, the main options, a quoted filter label and the syntax of two
// operations appear in it.
TEST_F(CliTest, HelpShowsTheContract) {
  EXPECT_EQ(RunCli({"-h"}).Out, RunCli({"--help"}).Out);
  const TCliResult r = RunCli({"--help"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_NE(r.Out.find("Usage: thumbchain-cli [OPTIONS] INPUT [OUTPUT]"), std::string::npos);
  for (const char* s :
       {"--native", "--thumbnail", "--exif-thumbnail", "--chain", "--filter", "--params",
        "--progress", "--print-progress", "--out-dir", "--format", "--jobs",
        "\"LumSat Histogram Filter\"", "resample:W,H[,FILTER]", "gamma:G[,CHANNELS]"})
    EXPECT_NE(r.Out.find(s), std::string::npos) << s;
}

// Each row is one command line that must be refused before any work is done. Most rows pass a
// valid input, so the refusal comes from the arguments and not from the file.
TEST_F(CliTest, UsageErrorsExitWithTwoAndWriteNothing) {
  const std::string in = P("in.bmp"), out = P("out.png");
  WriteTestBMP(in, MakePattern(6, 4));
  struct {
    const char* Name;
    std::vector<std::string> Args;
    const char* Says;
  } cases[] = {
      {"unknown option", {"--bogus", in, out}, "--bogus"},
      {"unknown label",
       {"--chain", "Tint Filter,Fancy Filter", in, out},
       "unknown filter label 'Fancy Filter'"},
      {"empty label", {"--chain", "Tint Filter,", in, out}, "empty filter label"},
      {"unknown operation", {"--filter", "swirl:3", in, out}, "unknown operation 'swirl'"},
      {"no values", {"--filter", "blur", in, out}, "values missing (blur:RADIUS)"},
      {"too few values", {"--filter", "bcs:1,2", in, out}, "expects 3 values (bcs:B,C,S)"},
      {"too many values", {"--filter", "gamma:1,rgb,3", in, out}, "expects 1 to 2 values"},
      {"not a number", {"--filter", "blur:fast", in, out}, "'fast' is not a finite number"},
      {"NaN", {"--filter", "gamma:nan", in, out}, "'nan' is not a finite number"},
      {"infinity", {"--filter", "lumsat:inf,0.5", in, out}, "'inf' is not a finite number"},
      {"fraction for an integer", {"--filter", "tint:4.5", in, out}, "'4.5' is not an integer"},
      {"beyond 32 bits",
       {"--filter", "temperature:99999999999", in, out},
       "is not a 32-bit integer"},
      {"bad channel", {"--filter", "gamma:2,rx", in, out}, "channel 'x' is not one of r, g, b"},
      {"channel twice", {"--filter", "gamma:2,rr", in, out}, "channel 'r' given twice"},
      {"both sides negative", {"--filter", "resample:-1,-2", in, out}, "cannot both be negative"},
      {"three files", {in, in, out}, "several inputs need --out-dir"},
      {"output extension", {in, P("out.gif")}, "the extension must be .ppm, .pgm, .pam, .png"},
      {"--format alone", {"--format", "png", in, out}, "--out-dir"},
      {"unknown --format", {"--out-dir", P("dir"), "--format", "gif", in}, "--format gif"},
      {"both thumbnails", {"--thumbnail", "--exif-thumbnail", in, out}, "excludes"},
      {"no input", {}, "required"},
  };
  // The message must open with the program's name and contain the row's text, which names the
  // offending part. rfind with position 0 tests for a prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TCliResult r = RunCli(c.Args);
    EXPECT_EQ(r.Code, 2);
    EXPECT_EQ(r.Err.rfind("thumbchain-cli: ", 0), 0u) << r.Err;
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
    EXPECT_TRUE(r.Out.empty());
    // The listing shows more than a missing output: no temporary file is left, and the row that
    // names an output folder with an unknown format does not create that folder either.
    EXPECT_EQ(Listing(fDir), std::vector<std::string>{"in.bmp"});
  }
}

// The whole message is compared, including the system's own text for a missing file and the line
// feed at the end. The folder must stay empty, so the output is not created ahead of the load.
TEST_F(CliTest, MissingFileIsALoadFailure) {
  const std::string missing = P("missing.bmp");
  const TCliResult r = RunCli({missing, P("out.png")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "thumbchain-cli: cannot load " + missing + ": No such file or directory\n");
  EXPECT_TRUE(Listing(fDir).empty());
}

TEST_F(CliTest, CorruptFilesFailWithTheReadersReason) {
  std::vector<uint8_t> truncated = TestBMPBytes(MakePattern(16, 16));
  // 16 x 16 pixels at 3 bytes are 768 bytes, far more than the headers, so half of the file keeps
  // the headers whole and loses pixel rows.
  truncated.resize(truncated.size() / 2);
  std::vector<uint8_t> badHeader = TestBMPBytes(MakePattern(4, 4));
  // A BMP's file header takes 14 bytes, which leaves 16 bytes of the information header.
  badHeader.resize(30);  // the information header is cut
  struct {
    const char* Name;
    const char* File;
    std::vector<uint8_t> Bytes;
  } cases[] = {
      {"pixel data cut short", "short.bmp", truncated},
      {"header cut short", "head.bmp", badHeader},
      {"not a BMP at all", "text.bmp", std::vector<uint8_t>(200, 'x')},
      {"empty file, unknown content", "empty.dat", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string in = P(c.File), out = P("out.ppm");
    WriteBytes(in, c.Bytes);
    const TCliResult r = RunCli({in, out});
    EXPECT_EQ(r.Code, 1);
    const std::string prefix = "thumbchain-cli: cannot load " + in + ": ";
    EXPECT_EQ(r.Err.rfind(prefix, 0), 0u) << r.Err;
    // The 1 stands for the closing line feed: a message that ends right after the prefix has
    // exactly that size and fails, so at least one character of reason is required.
    EXPECT_GT(r.Err.size(), prefix.size() + 1) << "no reason given";
    EXPECT_EQ(SplitLines(r.Err).size(), 1u) << r.Err;
    EXPECT_FALSE(fs::exists(out));
    // With the input gone the folder must be empty, which shows that the failed run left no
    // temporary file. It also gives the next row a clean start.
    fs::remove(in);
    EXPECT_TRUE(Listing(fDir).empty());
  }
}

// Sends one image through each colour output format and decodes the result with the matching test
// reader. These formats lose nothing, so the pixels must be equal and not merely close.
TEST_F(CliTest, EveryOutputFormatReadsBackAsTheInput) {
  // Width 5 makes every BMP row padded.
  const TTestImage image = MakePattern(5, 3);
  const std::string in = P("in.bmp");
  WriteTestBMP(in, image);
  // The upper-case "PNG" checks that the extension is recognised in either letter case; it falls
  // through to the last branch below and is read as a PNG.
  for (const char* ext : {"ppm", "pam", "png", "bmp", "PNG"}) {
    SCOPED_TRACE(ext);
    const std::string out = P(std::string("out.") + ext);
    const TCliResult r = RunCli({in, out});
    ASSERT_EQ(r.Code, 0) << r.Err;
    // A successful run without progress options prints nothing on the error stream.
    EXPECT_TRUE(r.Err.empty()) << r.Err;
    TTestImage back;
    const std::string e = ext;
    std::string kind;
    if (e == "ppm") {
      back = ReadNetpbm(out, &kind);
      EXPECT_EQ(kind, "P6");
    } else if (e == "pam") {
      back = ReadPAM(out, &kind);
      EXPECT_EQ(kind, "RGB");
    } else if (e == "bmp") {
      back = ReadBMP24(out);
    } else {
      back = ReadPNG(out);
      // In a PNG the bit depth follows the signature (8 bytes), the length and type of IHDR (4 +
      // 4) and the width and height (4 + 4), which makes it byte 24.
      EXPECT_EQ(ReadBytes(out).at(24), 8) << "bit depth";
    }
    EXPECT_EQ(back, image);
  }
}

TEST_F(CliTest, GrayOutputs) {
  // Gray levels read as ie24RGB stay exact through any gray conversion whose weights sum
  // to one.
  TTestImage gray = MakePattern(7, 3, 1);
  TTestImage rgb{gray.Width, gray.Height, 3, {}};
  // Each gray level v becomes the pixel v, v, v, so the gray image itself is the expected PGM.
  for (uint8_t v : gray.Data) rgb.Data.insert(rgb.Data.end(), {v, v, v});
  const std::string in = P("gray.bmp");
  WriteTestBMP(in, rgb);
  ASSERT_EQ(RunCli({in, P("out.pgm")}).Code, 0);
  std::string magic;
  EXPECT_EQ(ReadNetpbm(P("out.pgm"), &magic), gray);
  EXPECT_EQ(magic, "P5");

  // A 1-bit image is gray: PNG and PAM keep it gray, PPM and BMP spread it to RGB.
  const int w = 11, h = 2;
  // One palette index per pixel. A width of 11 is not a multiple of 8, so each packed row ends
  // with unused bits that must not leak into the picture.
  std::vector<uint8_t> bits(size_t(w) * h);
  // Gives 0 1 0 repeated. The second row starts at i = 11, out of step with the first, so swapped
  // or shifted rows show up in the comparison.
  for (size_t i = 0; i < bits.size(); i++) bits[i] = (i * 7 + i / 3) % 2;
  TTestImage expected{w, h, 1, {}};
  for (uint8_t b : bits) expected.Data.push_back(b ? 255 : 0);
  const std::string mono = P("mono.bmp");
  // Index 0 is black and index 1 is white, which matches the 0 and 255 put into the expected
  // image.
  WriteBytes(mono, TestBMPIndexedBytes(w, h, 1, bits, {{0, 0, 0}, {255, 255, 255}}));
  ASSERT_EQ(RunCli({mono, P("mono.png")}).Code, 0);
  EXPECT_EQ(ReadPNG(P("mono.png")), expected);
  ASSERT_EQ(RunCli({mono, P("mono.pam")}).Code, 0);
  std::string tupl;
  EXPECT_EQ(ReadPAM(P("mono.pam"), &tupl), expected);
  EXPECT_EQ(tupl, "GRAYSCALE");
  ASSERT_EQ(RunCli({mono, P("mono.ppm")}).Code, 0);
  TTestImage spread = ReadNetpbm(P("mono.ppm"));
  // The loop below reads three bytes per pixel, so a file that came out with a single channel has
  // to stop the test here.
  ASSERT_EQ(spread.Channels, 3);
  for (int i = 0; i < w * h; i++) {
    EXPECT_EQ(spread.Data[3 * i], expected.Data[i]);
    EXPECT_EQ(spread.Data[3 * i + 2], expected.Data[i]);
  }
}

// Takes one RGBA image to four output formats. PNG and PAM must return all four channels; PPM and
// BMP must return the colours alone.
TEST_F(CliTest, AlphaIsKeptByPngAndPamOnly) {
  const TTestImage rgba = MakePattern(4, 3, 4);
  const std::string in = P("alpha.bmp");
  WriteBytes(in, TestBMP32Bytes(rgba));

  const TCliResult params = RunCli({"--params", in});
  ASSERT_EQ(params.Code, 0) << params.Err;
  EXPECT_EQ(json::parse(params.Out).at("HasAlpha"), true);

  ASSERT_EQ(RunCli({in, P("a.png")}).Code, 0);
  EXPECT_EQ(ReadPNG(P("a.png")), rgba);
  ASSERT_EQ(RunCli({in, P("a.pam")}).Code, 0);
  std::string tupl;
  EXPECT_EQ(ReadPAM(P("a.pam"), &tupl), rgba);
  EXPECT_EQ(tupl, "RGB_ALPHA");

  // The expected colours are the stored bytes with the fourth one left out: alpha is dropped, and
  // the colours are not blended with a background.
  TTestImage rgb{rgba.Width, rgba.Height, 3, {}};
  for (size_t i = 0; i < rgba.Data.size(); i += 4)
    rgb.Data.insert(rgb.Data.end(), {rgba.Data[i], rgba.Data[i + 1], rgba.Data[i + 2]});
  ASSERT_EQ(RunCli({in, P("a.ppm")}).Code, 0);
  EXPECT_EQ(ReadNetpbm(P("a.ppm")), rgb);
  ASSERT_EQ(RunCli({in, P("a.bmp")}).Code, 0);
  EXPECT_EQ(ReadBMP24(P("a.bmp")), rgb);

  // With --native the alpha stays in the fourth byte of ie32RGB pixels, and still goes out.
  const TCliResult native = RunCli({"--native", "--params", in, P("n.png")});
  ASSERT_EQ(native.Code, 0) << native.Err;
  const json j = json::parse(native.Out);
  EXPECT_EQ(j.at("PixelFormat"), "ie32RGB");
  EXPECT_EQ(j.at("HasAlpha"), true);
  EXPECT_EQ(ReadPNG(P("n.png")), rgba);
  // The formats without alpha must also skip the fourth byte when the pixels are still four bytes
  // wide in memory.
  ASSERT_EQ(RunCli({"--native", in, P("n.ppm")}).Code, 0);
  EXPECT_EQ(ReadNetpbm(P("n.ppm")), rgb);
}

// Loads the same indexed file twice: the default load turns it into 24-bit colour, while --native
// leaves the indices and palette in place and the writer has to look the colours up.
TEST_F(CliTest, NativeKeepsThePaletteFormat) {
  const int w = 3, h = 2;
  // The second row is the first one reversed, so a picture written upside down would not match.
  // Three indices per row also need one byte of padding in the BMP.
  const std::vector<uint8_t> idx{0, 1, 2, 2, 1, 0};
  const std::vector<std::array<uint8_t, 3>> pal{{200, 10, 20}, {5, 150, 250}, {90, 90, 0}};
  const std::string in = P("pal.bmp");
  WriteBytes(in, TestBMPIndexedBytes(w, h, 8, idx, pal));

  const TCliResult plain = RunCli({"--params", in});
  ASSERT_EQ(plain.Code, 0) << plain.Err;
  EXPECT_EQ(json::parse(plain.Out).at("PixelFormat"), "ie24RGB");
  const TCliResult native = RunCli({"--native", "--params", in, P("pal.ppm")});
  ASSERT_EQ(native.Code, 0) << native.Err;
  EXPECT_EQ(json::parse(native.Out).at("PixelFormat"), "ie8p");

  // Written from the palette format, the colours are those of the palette.
  TTestImage expected{w, h, 3, {}};
  // Palette entries are listed as red, green, blue, the byte order of a PPM, so they can be
  // appended as they are.
  for (uint8_t i : idx) expected.Data.insert(expected.Data.end(), pal[i].begin(), pal[i].end());
  EXPECT_EQ(ReadNetpbm(P("pal.ppm")), expected);
}

TEST_F(CliTest, PngInput) {
  // Gray stays gray with --native and comes out as a gray PNG.
  const TTestImage gray = MakePattern(6, 5, 1);
  WriteTestPNG(P("g.png"), gray);
  // --params and an output file work together: one run prints the JSON and writes the picture.
  TCliResult r = RunCli({"--native", "--params", P("g.png"), P("g-out.png")});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const json j = json::parse(r.Out);
  // FileType is a plain number in the JSON. These tests expect 8 for PNG, 5 for BMP, 2 for GIF and
  // 3 for JPEG, so a renumbering would break whoever reads it.
  EXPECT_EQ(j.at("FileType"), 8);
  EXPECT_EQ(j.at("PixelFormat"), "ie8g");
  EXPECT_EQ(j.at("PNG_Interlaced"), false);
  EXPECT_EQ(ReadPNG(P("g-out.png")), gray);

  // RGBA through the PNG reader's alpha split and back out as PAM.
  const TTestImage rgba = MakePattern(5, 4, 4);
  WriteTestPNG(P("a.png"), rgba);
  r = RunCli({P("a.png"), P("a.pam")});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(ReadPAM(P("a.pam")), rgba);
}

// Checks that text taken from a file cannot break the JSON. The parser throws on an unescaped line
// feed or an invalid UTF-8 sequence, so a successful parse is already half of the test.
TEST_F(CliTest, GifInputAndItsTextInJson) {
  // A comment with a quote, a line feed and a byte that is not UTF-8.
  const std::string in = P("c.gif");
  WriteBytes(in, TestGIFBytes("say \"hi\"\n\xFF"));
  const TCliResult r = RunCli({"--params", in, P("c.ppm")});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const json j = json::parse(r.Out);
  EXPECT_EQ(j.at("FileType"), 2);
  EXPECT_EQ(j.at("GIF_Version"), "GIF89a");
  EXPECT_EQ(j.at("GIF_WinWidth"), 2);
  EXPECT_EQ(j.at("ImageCount"), 1);
  ASSERT_EQ(j.at("GIF_Comments").size(), 1u);
  const std::string comment = j.at("GIF_Comments")[0];
  // The first nine characters are the readable part, up to and including the line feed. What
  // replaces the stray byte after them is left open.
  EXPECT_EQ(comment.substr(0, 9), "say \"hi\"\n");
  // Fields of a format other than the input's are left out, not printed empty.
  EXPECT_FALSE(j.contains("BMP_Version"));
  // Two rows of two pixels: red and green above, blue and white below.
  const TTestImage expected{2, 2, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}};
  EXPECT_EQ(ReadNetpbm(P("c.ppm")), expected);
}

// A gamma of 0 is a finite number and passes the command line's checks, so it is refused only when
// the operation runs. That makes the exit code 1 and not 2, and the message names the operation
// and the input.
TEST_F(CliTest, OperationFailureNamesTheOperation) {
  const std::string in = P("in.bmp"), out = P("out.png");
  WriteTestBMP(in, MakePattern(6, 4));
  // The engine refuses a gamma of 0; the chain stops there and nothing is written.
  const TCliResult r = RunCli({"--filter", "tint:10", "--filter", "gamma:0", in, out});
  EXPECT_EQ(r.Code, 1);
  const std::string prefix = "thumbchain-cli: Gamma Correction failed: " + in + ": ";
  EXPECT_EQ(r.Err.rfind(prefix, 0), 0u) << r.Err;
  EXPECT_GT(r.Err.size(), prefix.size() + 1);
  EXPECT_EQ(SplitLines(r.Err).size(), 1u);
  EXPECT_FALSE(fs::exists(out));
}

// One folder goes through a series of runs, and the order matters: each step removes its extra
// files so that the listings further down hold just the input and the one good output.
TEST_F(CliTest, WritingIsAtomicAndNeverReplacesTheInput) {
  const std::string in = P("in.bmp");
  WriteTestBMP(in, MakePattern(6, 4));
  const std::vector<uint8_t> original = ReadBytes(in);

  // The input named as output: refused, input untouched.
  TCliResult r = RunCli({in, in});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "thumbchain-cli: save " + in + " failed: " + in +
                       " is the input file, which is never replaced\n");
  EXPECT_EQ(ReadBytes(in), original);
  // Also through another name of the same file.
  ASSERT_EQ(::symlink(in.c_str(), P("link.bmp").c_str()), 0);
  EXPECT_EQ(RunCli({in, P("link.bmp")}).Code, 1);
  EXPECT_EQ(ReadBytes(in), original);
  fs::remove(P("link.bmp"));

  // A failed run leaves an existing output as it was.
  const std::string out = P("out.ppm");
  // Three bytes that are no valid picture: they can only still be there if the failed run never
  // opened the output for writing.
  WriteBytes(out, {'o', 'l', 'd'});
  // Starts with the BMP signature but ends inside the file header, so the failure happens while
  // loading.
  WriteBytes(P("bad.bmp"), {'B', 'M', 1, 2, 3});
  EXPECT_EQ(RunCli({P("bad.bmp"), out}).Code, 1);
  EXPECT_EQ(ReadBytes(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
  fs::remove(P("bad.bmp"));

  // A successful one replaces it whole, with the usual rights, and leaves no temporary file.
  r = RunCli({in, out});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(ReadNetpbm(out), MakePattern(6, 4));
  // The old output was replaced in place, and no temporary file stands beside it.
  EXPECT_EQ(Listing(fDir), (std::vector<std::string>{"in.bmp", "out.ppm"}));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. The program runs
  // under the same mask; with 022, for example, the expected rights are 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // An output folder that does not exist: a save failure, nothing created.
  const std::string nowhere = P("no/such/dir/out.png");
  r = RunCli({in, nowhere});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err.rfind("thumbchain-cli: save " + nowhere + " failed: ", 0), 0u) << r.Err;
  // Neither the file nor any of its missing parent folders was made, and the earlier output is
  // still there.
  EXPECT_EQ(Listing(fDir), (std::vector<std::string>{"in.bmp", "out.ppm"}));
}

// Five inputs with three different failures among them: one that cannot be decoded, one that does
// not exist and one whose output name is already taken. The good ones are still written, and the
// exit code reports that something failed.
TEST_F(CliTest, SeveralInputsGoOnPastABadOne) {
  WriteTestBMP(P("a.bmp"), MakePattern(4, 4));
  WriteBytes(P("b.bmp"), std::vector<uint8_t>(100, 0));
  WriteTestBMP(P("c.bmp"), MakePattern(3, 5));
  fs::create_directory(P("sub"));
  // Has the same base name as the first input but another size, so the size of a.ppm tells which
  // of the two was written.
  WriteTestBMP(P("sub/a.bmp"), MakePattern(2, 2));
  const std::string outDir = P("out");
  const TCliResult r = RunCli({"--out-dir", outDir, "--format", "ppm", P("a.bmp"), P("b.bmp"),
                               P("missing.bmp"), P("c.bmp"), P("sub/a.bmp")});
  EXPECT_EQ(r.Code, 1);
  const auto lines = SplitLines(r.Err);
  // One line for each failure, in the order of the inputs. The ASSERT protects the indexing below.
  ASSERT_EQ(lines.size(), 3u) << r.Err;
  EXPECT_EQ(lines[0].rfind("thumbchain-cli: cannot load " + P("b.bmp") + ": ", 0), 0u);
  EXPECT_EQ(lines[1],
            "thumbchain-cli: cannot load " + P("missing.bmp") + ": No such file or directory");
  // Same name from another folder: the first result is kept, not silently replaced.
  const std::string outA = (fs::path(outDir) / "a.ppm").string();
  EXPECT_EQ(lines[2], "thumbchain-cli: save " + outA + " failed: " + outA +
                          " was already written for an earlier input");
  EXPECT_EQ(Listing(outDir), (std::vector<std::string>{"a.ppm", "c.ppm"}));
  // 4 x 4 is the first input's picture; the later one would be 2 x 2.
  EXPECT_EQ(ReadNetpbm(outA), MakePattern(4, 4));
  EXPECT_EQ(ReadNetpbm((fs::path(outDir) / "c.ppm").string()), MakePattern(3, 5));

  // All good: exit 0, png by default.
  const TCliResult ok = RunCli({"--out-dir", outDir, P("a.bmp"), P("c.bmp")});
  EXPECT_EQ(ok.Code, 0) << ok.Err;
  EXPECT_EQ(ReadPNG((fs::path(outDir) / "c.png").string()), MakePattern(3, 5));
}

// Compares the filter's progress lines one by one, after AfterLoad has taken off those of the
// load.
TEST_F(CliTest, PrintProgressOfOneFilter) {
  const std::string in = P("in.bmp");
  WriteTestBMP(in, MakePattern(6, 4));
  // Tint reports trunc(y / height * 100) after each row, then 100 and finish.
  TCliResult r = RunCli({"--print-progress", "--filter", "tint:45", in});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // With 4 rows the values are 0, 25, 50 and 75; the 100 comes from the end of the filter and not
  // from a row.
  EXPECT_EQ(AfterLoad(SplitLines(r.Err)),
            (std::vector<std::string>{"progress 0", "progress 25", "progress 50", "progress 75",
                                      "progress 100", "finish"}));

  // Nearest-sample resampling to 10 rows reports trunc(j * 100 / 10.5); the inner resample
  // and the frame's own step each end with 100 and finish.
  WriteTestBMP(in, MakePattern(12, 20));
  r = RunCli({"--print-progress", "--filter", "resample:4,10", in, P("small.ppm")});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // For j = 1 the value is 100 / 10.5 = 9.52, cut to 9, and for the last row, j = 9, it is 85.7,
  // cut to 85. The two endings are both expected, so removing one of them as a duplicate would
  // change the output.
  EXPECT_EQ(AfterLoad(SplitLines(r.Err)),
            (std::vector<std::string>{"progress 0", "progress 9", "progress 19", "progress 28",
                                      "progress 38", "progress 47", "progress 57", "progress 66",
                                      "progress 76", "progress 85", "progress 100", "finish",
                                      "progress 100", "finish"}));
  EXPECT_EQ(ReadNetpbm(P("small.ppm")).Width, 4);

  // Without the option nothing is printed.
  r = RunCli({"--filter", "tint:45", in});
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Err.empty()) << r.Err;
}

// The same option is tried with the error stream captured through a pipe and then on a terminal.
// In a pipe it must stay silent, so that logs and scripts do not receive the drawing of a bar.
TEST_F(CliTest, ProgressBarOnlyOnATerminal) {
  const std::string in = P("in.bmp");
  WriteTestBMP(in, MakePattern(6, 4));
  TCliResult r = RunCli({"--progress", "--filter", "blur:1", in});
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Err.empty()) << "a bar drawn into a pipe: " << r.Err;

  r = RunCliOnTerminal({"--progress", "--chain", "Blur Filter", in});
  EXPECT_EQ(r.Code, 0) << r.Err;
  // The bar shows the file name without its folder, although the full path was given.
  EXPECT_NE(r.Err.find("Loading in.bmp"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("Applying Blur Filter..."), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("100%"), std::string::npos) << r.Err;
}

// The odd file name holds a quote, a backslash and a tab. Each needs an escape in JSON, and after
// parsing the name must equal the path that was passed in.
TEST_F(CliTest, ParamsIsValidJson) {
  // A file name that needs escaping in JSON.
  const std::string in = P("we\"ird\\name\t.bmp");
  WriteTestBMP(in, MakePattern(9, 7));
  const TCliResult r = RunCli({"--params", in});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const json j = json::parse(r.Out);
  EXPECT_EQ(j.at("Filename"), in);
  EXPECT_EQ(j.at("FileType"), 5);
  EXPECT_EQ(j.at("Width"), 9);
  EXPECT_EQ(j.at("Height"), 7);
  EXPECT_EQ(j.at("OriginalWidth"), 9);
  EXPECT_EQ(j.at("OriginalHeight"), 7);
  EXPECT_EQ(j.at("BitsPerSample"), 8);
  EXPECT_EQ(j.at("SamplesPerPixel"), 3);
  EXPECT_EQ(j.at("ImageCount"), 1);
  // 2835 pixels per metre times 0.0254 metres per inch is 72.009, which is reported as the whole
  // number 72.
  EXPECT_EQ(j.at("DpiX"), 72);  // 2835 pixels per metre
  EXPECT_EQ(j.at("PixelFormat"), "ie24RGB");
  EXPECT_EQ(j.at("HasAlpha"), false);
  // The key is present with a null value when there is no EXIF thumbnail, unlike the fields of
  // other formats, which are missing altogether.
  EXPECT_TRUE(j.at("ExifThumbnail").is_null());
  EXPECT_EQ(j.at("BMP_Version"), "ioBMP_BM3");
  EXPECT_EQ(j.at("BMP_Compression"), "ioBMP_UNCOMPRESSED");
  EXPECT_FALSE(j.contains("JPEG_ColorSpace")) << "fields of another format";
  EXPECT_FALSE(j.contains("EXIF_HasEXIFData"));

  // Several inputs: one object each, in order, each parseable on its own.
  WriteTestBMP(P("b.bmp"), MakePattern(2, 3));
  const TCliResult two = RunCli({"--params", "--out-dir", P("out"), in, P("b.bmp")});
  ASSERT_EQ(two.Code, 0) << two.Err;
  // Several objects one after the other are not a single JSON document, so json::parse on the
  // whole text would fail. Reading from a stream takes one value at a time.
  std::istringstream s(two.Out);
  json a, b;
  s >> a >> b;
  EXPECT_EQ(a.at("Width"), 9);
  EXPECT_EQ(b.at("Width"), 2);
}

// Covers the rule for files without an embedded thumbnail: the picture is reduced to an eighth by
// picking single pixels, without averaging, which lets the test compute the exact result.
TEST_F(CliTest, ThumbnailWithoutExifIsAnEighth) {
  const TTestImage image = MakePattern(40, 24);
  const std::string in = P("in.bmp");
  WriteTestBMP(in, image);
  const TCliResult r = RunCli({"--thumbnail", in, P("t.ppm")});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // 40 div 8 = 5 columns, 5 * 24 div 40 = 3 rows, each from source pixel (8i, 8j).
  TTestImage expected{5, 3, 3, {}};
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 5; i++) {
      // The last pixel taken is (32, 16), well inside the 40 x 24 source.
      const uint8_t* p = image.Pixel(8 * i, 8 * j);
      expected.Data.insert(expected.Data.end(), p, p + 3);
    }
  EXPECT_EQ(ReadNetpbm(P("t.ppm")), expected);

  // The filters run on the thumbnail, not on the image before it is made smaller.
  ASSERT_EQ(RunCli({"--thumbnail", "--chain", "Blur Filter", in, P("a.ppm")}).Code, 0);
  ASSERT_EQ(RunCli({"--thumbnail", in, P("t.bmp")}).Code, 0);
  ASSERT_EQ(RunCli({"--filter", "blur:1", P("t.bmp"), P("b.ppm")}).Code, 0);
  ASSERT_EQ(RunCli({"--filter", "blur:1", in, P("big.bmp")}).Code, 0);
  ASSERT_EQ(RunCli({"--thumbnail", P("big.bmp"), P("c.ppm")}).Code, 0);
  ASSERT_NE(ReadBytes(P("b.ppm")), ReadBytes(P("c.ppm"))) << "the fixture must tell them apart";
  EXPECT_EQ(ReadBytes(P("a.ppm")), ReadBytes(P("b.ppm")));

  // Narrower than 8 pixels: left at full size.
  WriteTestBMP(in, MakePattern(7, 5));
  // 7 div 8 is 0 columns, which would leave no picture at all, so the reduction is skipped.
  ASSERT_EQ(RunCli({"--thumbnail", in, P("t7.ppm")}).Code, 0);
  EXPECT_EQ(ReadNetpbm(P("t7.ppm")), MakePattern(7, 5));

  // --thumbnail falls back to the reduced picture, but --exif-thumbnail has no fallback: without
  // an embedded thumbnail it fails and writes nothing.
  const TCliResult none = RunCli({"--exif-thumbnail", in, P("x.ppm")});
  EXPECT_EQ(none.Code, 1);
  EXPECT_EQ(none.Err,
            "thumbchain-cli: EXIF thumbnail failed: " + in + ": the file has no EXIF thumbnail\n");
  EXPECT_FALSE(fs::exists(P("x.ppm")));
}

TEST_F(CliTest, ExifOfAJpeg) {
  const std::string in = P("photo.jpg");
  // A make with a quote, a backslash, a tab and a byte that is not UTF-8.
  const std::string make = "Ca\"n\\on\t\xE9";
  // The thumbnail is 16 x 8 on purpose: reducing 64 x 48 to an eighth would give 8 x 6, so the
  // size alone tells which source was used.
  WriteTestJPEGWithExif(in, MakePattern(64, 48), make, "TestCam 1", MakePattern(16, 8));

  const TCliResult r = RunCli({"--params", in});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const json j = json::parse(r.Out);
  EXPECT_EQ(j.at("FileType"), 3);
  EXPECT_EQ(j.at("Width"), 64);
  EXPECT_EQ(j.at("Height"), 48);
  EXPECT_EQ(j.at("JPEG_ColorSpace"), "ioJPEG_YCbCr");
  EXPECT_EQ(j.at("EXIF_HasEXIFData"), true);
  EXPECT_EQ(j.at("EXIF_Model"), "TestCam 1");
  // The stray byte comes out as U+FFFD, or as e-acute when the reader takes Latin-1.
  const std::string prefix = "Ca\"n\\on\t";
  const std::string gotMake = j.at("EXIF_Make");
  EXPECT_TRUE(gotMake == prefix + "\xEF\xBF\xBD" || gotMake == prefix + "\xC3\xA9") << gotMake;
  EXPECT_EQ(j.at("EXIF_Orientation"), 1);
  EXPECT_EQ(j.at("ExifThumbnail"), json::array({16, 8}));
  // A tag that the file lacks is left out, so a reader of the JSON cannot mistake it for a value
  // of zero.
  EXPECT_FALSE(j.contains("EXIF_FNumber")) << "a field the file does not have";

  // Both thumbnail options give the EXIF thumbnail.
  for (const char* opt : {"--thumbnail", "--exif-thumbnail"}) {
    SCOPED_TRACE(opt);
    const TCliResult t = RunCli({opt, in, P("t.ppm")});
    ASSERT_EQ(t.Code, 0) << t.Err;
    const TTestImage thumb = ReadNetpbm(P("t.ppm"));
    EXPECT_EQ(thumb.Width, 16);
    EXPECT_EQ(thumb.Height, 8);
  }
}

// Checks the EXIF fields and embedded thumbnails on real camera files, whose layouts differ more
// than those of a built fixture.
TEST_F(CliTest, CameraPhotosFromTheCorpus) {
  const fs::path dir = fs::path(THUMBCHAIN_CORPUS_DIR) / "jpeg" / "exif-py";
  // GTEST_SKIP leaves the test at once, so a machine without the corpus reports a skip and not a
  // failure.
  if (!fs::exists(dir)) GTEST_SKIP() << "corpus not found at " << dir;
  // Make, model and the IFD1 thumbnail size as ExifTool and Pillow read them (EXPECTED.md).
  struct {
    const char* File;
    const char* Make;
    const char* Model;
    int ThumbW, ThumbH;
  } cases[] = {
      {"Canon_40D.jpg", "Canon", "Canon EOS 40D", 68, 46},
      {"Canon_PowerShot_S40.jpg", "Canon", "Canon PowerShot S40", 160, 120},
      {"Nikon_D70.jpg", "NIKON CORPORATION", "NIKON D70", 66, 43},
      {"Kodak_CX7530.jpg", "EASTMAN KODAK COMPANY", "KODAK CX7530 ZOOM DIGITAL CAMERA", 78, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string in = (dir / c.File).string();
    // One run gives both views: the JSON states the thumbnail's size, and the written picture must
    // have that same size.
    const TCliResult r = RunCli({"--params", "--thumbnail", in, P("t.ppm")});
    ASSERT_EQ(r.Code, 0) << r.Err;
    const json j = json::parse(r.Out);
    EXPECT_EQ(j.at("EXIF_Make"), c.Make);
    EXPECT_EQ(j.at("EXIF_Model"), c.Model);
    EXPECT_EQ(j.at("ExifThumbnail"), json::array({c.ThumbW, c.ThumbH}));
    const TTestImage t = ReadNetpbm(P("t.ppm"));
    EXPECT_EQ(t.Width, c.ThumbW);
    EXPECT_EQ(t.Height, c.ThumbH);
  }
  // The Kodak's position, 0.37130 S 36.05642 E, from its degrees, minutes and seconds.
  const TCliResult r = RunCli({"--params", (dir / "Kodak_CX7530.jpg").string()});
  const json j = json::parse(r.Out);
  // Adds the three parts up to decimal degrees: 0 degrees, 22 minutes and 16.68 seconds, for
  // instance, give 0 + 22 / 60 + 16.68 / 3600 = 0.3713. The result carries no sign; south or west
  // is told by the Ref fields alone.
  auto decimal = [&](const char* what) {
    const std::string k = std::string("EXIF_GPS") + what;
    return j.at(k + "Degrees").get<double>() + j.at(k + "Minutes").get<double>() / 60 +
           j.at(k + "Seconds").get<double>() / 3600;
  };
  EXPECT_EQ(j.at("EXIF_GPSLatitudeRef"), "S");
  // Half a unit of the fifth decimal, the precision to which the expected position is written.
  EXPECT_NEAR(decimal("Latitude"), 0.37130, 5e-6);
  EXPECT_EQ(j.at("EXIF_GPSLongitudeRef"), "E");
  EXPECT_NEAR(decimal("Longitude"), 36.05642, 5e-6);
}

TEST_F(CliTest, PngSuiteThroughAndBackAsLibpngReadsIt) {
  const fs::path dir = fs::path(THUMBCHAIN_CORPUS_DIR) / "png" / "pngsuite";
  if (!fs::exists(dir)) GTEST_SKIP() << "corpus not found at " << dir;
  // Gray, RGB, palette and RGBA at 8 bits, plain and interlaced: the written PNG decodes
  // (by libpng, without gamma handling) to what libpng decodes from the original. With
  // --native gray stays gray; a palette comes out as its RGB colours.
  for (const char* file : {"basn0g08.png", "basn2c08.png", "basn3p08.png", "basn6a08.png",
                           "basi2c08.png", "basi0g08.png", "basi3p04.png"}) {
    SCOPED_TRACE(file);
    const std::string in = (dir / file).string();
    const TCliResult r = RunCli({"--native", in, P("out.png")});
    // out.png is reused for each file, so a failed run must end the test here, or the previous
    // picture would be compared.
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(ReadPNG(P("out.png")), ReadPNG(in));
  }
}

TEST_F(CliTest, ChainRunsInTheFixedOrderWithTheWindowsValues) {
  const std::string in = P("in.bmp");
  WriteTestBMP(in, MakePattern(24, 16));
  // Takes the options by value, appends input and output, and returns the raw bytes of the file,
  // so results can be compared without decoding. EXPECT is used because an ASSERT cannot return
  // from a lambda that has a result.
  auto run = [&](std::vector<std::string> args, const std::string& out) {
    args.push_back(in);
    args.push_back(P(out));
    const TCliResult r = RunCli(args);
    EXPECT_EQ(r.Code, 0) << r.Err;
    return ReadBytes(P(out));
  };
  // Label order, repeats, letter case and spaces do not matter: blur (row 6) runs before
  // tint (row 9), once each.
  const auto chain = run({"--chain", "Tint Filter, blur filter,TINT FILTER"}, "chain.pam");
  const auto fixed = run({"--filter", "blur:1", "--filter", "tint:45"}, "fixed.pam");
  const auto swapped = run({"--filter", "tint:45", "--filter", "blur:1"}, "swapped.pam");
  // If blur and tint gave the same picture in both orders, the next check would pass for a chain
  // that ignores the fixed order.
  ASSERT_NE(fixed, swapped) << "the fixture must tell the two orders apart";
  EXPECT_EQ(chain, fixed);

  // All nine, listed backwards, run as the nine rows of "Process" in their order.
  std::string all;
  for (const char* l : {"Tint Filter", "Temperature Filter", "LumSat Histogram Filter",
                        "Blur Filter", "Sharpen Filter", "Intensity RGB All Filter", "Gamma Filter",
                        "Brightness Contrast Filter", "Auto Image Enhance Filter"})
    all += std::string(all.empty() ? "" : ",") + l;
  // Joins the labels with commas and puts none before the first, since an empty label is a usage
  // error.
  const auto nine = run({"--chain", all}, "nine.pam");
  // Spells out the fixed order and the values behind each label. A change to either in the program
  // has to be made here too.
  const auto rows =
      run({"--filter", "autoenhance:0.35,80", "--filter", "bcs:20,20,0", "--filter", "gamma:2",
           "--filter", "intensity:20,20,20", "--filter", "sharpen:12,4", "--filter", "blur:1",
           "--filter", "lumsat:0.8,0.5", "--filter", "temperature:3200", "--filter", "tint:45"},
          "rows.pam");
  EXPECT_EQ(nine, rows);
  // Guards against a chain that does nothing, compared with a run without any filter.
  EXPECT_NE(nine, run({}, "plain.pam"));

  // --filter runs after --chain.
  const auto both = run({"--filter", "resample:6,4", "--chain", "Blur Filter"}, "both.pam");
  EXPECT_EQ(both, run({"--filter", "blur:1", "--filter", "resample:6,4"}, "seq.pam"));
}

// Compares each channel of the result with the input separately. The second row also shows that
// channel letters may be upper case, and the last that leaving them out means all three.
TEST_F(CliTest, GammaTouchesOnlyTheNamedChannels) {
  const TTestImage image = MakePattern(8, 8);
  const std::string in = P("in.bmp");
  WriteTestBMP(in, image);
  struct {
    const char* Operation;
    bool Changed[3];
  } cases[] = {{"gamma:2,r", {true, false, false}},
               {"gamma:2,GB", {false, true, true}},
               {"gamma:2", {true, true, true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Operation);
    ASSERT_EQ(RunCli({"--filter", c.Operation, in, P("g.ppm")}).Code, 0);
    const TTestImage out = ReadNetpbm(P("g.ppm"));
    // The loops index both buffers with the same i, so the sizes must agree first.
    ASSERT_EQ(out.Data.size(), image.Data.size());
    for (int ch = 0; ch < 3; ch++) {
      bool differs = false;
      // Starts at the channel's offset and steps over whole pixels. One changed byte is enough to
      // count as changed, while an unnamed channel must match in all of its bytes.
      for (size_t i = ch; i < out.Data.size(); i += 3) differs |= out.Data[i] != image.Data[i];
      EXPECT_EQ(differs, c.Changed[ch]) << "channel " << ch;
    }
  }
}

}  // namespace
