// The command line's library writers: .jpg, .tif and .webp beside the existing outputs,
// the camera's EXIF kept (and stripped on request), the quality and lossless options, and
// the targets it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/CliHarness.h"

namespace fs = std::filesystem;

namespace {

class CliWriteTest : public TCliFolderTest {
 protected:
};

std::string ExifTool(const std::string& File, const std::string& Tag) {
  const std::string cmd = "exiftool -n -s3 -" + Tag + " '" + File + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<uint8_t> Bytes(const std::string& Path) {
  std::vector<uint8_t> v;
  if (FILE* f = std::fopen(Path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) v.push_back(uint8_t(c));
    std::fclose(f);
  }
  return v;
}

TEST_F(CliWriteTest, EveryLibraryFormatKeepsTheCameraFieldsUnlessStripped) {
  if (std::system("command -v exiftool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "exiftool is not available";
  const std::string in = P("camera.jpg");
  WriteTestJPEGWithExif(in, MakePattern(48, 32), "TestMake", "TestModel", MakePattern(8, 6));
  ASSERT_EQ(ExifTool(in, "Make"), "TestMake");
  ASSERT_NE(ExifTool(in, "ThumbnailLength"), "");
  for (const char* ext : {"jpg", "jpeg", "png", "tif", "tiff", "webp"}) {
    SCOPED_TRACE(ext);
    const std::string out = P(std::string("out.") + ext);
    TCliResult r = RunCli({in, out});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(ExifTool(out, "Make"), "TestMake");
    EXPECT_EQ(ExifTool(out, "Model"), "TestModel");
    EXPECT_EQ(ExifTool(out, "ThumbnailLength"), "");
    EXPECT_EQ(ExifTool(out, "ImageWidth"), "48");
    const std::string bare = P(std::string("bare.") + ext);
    r = RunCli({"--strip", in, bare});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(ExifTool(bare, "Make"), "");
  }
  // netpbm and BMP hold no metadata: written as before.
  EXPECT_EQ(RunCli({in, P("out.bmp")}).Code, 0);
}

TEST_F(CliWriteTest, QualityAndLosslessReachTheFiles) {
  const std::string in = P("in.bmp");
  const TTestImage pattern = MakePattern(40, 30);
  WriteTestBMP(in, pattern);
  ASSERT_EQ(RunCli({in, P("q92.jpg")}).Code, 0);
  ASSERT_EQ(RunCli({"--quality", "30", in, P("q30.jpg")}).Code, 0);
  EXPECT_LT(fs::file_size(P("q30.jpg")), fs::file_size(P("q92.jpg")));
  ASSERT_EQ(RunCli({"--quality", "30", in, P("q30.webp")}).Code, 0);
  ASSERT_EQ(RunCli({in, P("q92.webp")}).Code, 0);
  EXPECT_LT(fs::file_size(P("q30.webp")), fs::file_size(P("q92.webp")));
  ASSERT_EQ(RunCli({"--lossless", in, P("exact.webp")}).Code, 0);
  // The lossless file reads back as the pattern, through dwebp's PAM output.
  if (std::system("command -v dwebp >/dev/null 2>&1") == 0) {
    ASSERT_EQ(
        std::system(
            ("dwebp -quiet -ppm '" + P("exact.webp") + "' -o '" + P("back.ppm") + "'").c_str()),
        0);
    const std::vector<uint8_t> ppm = Bytes(P("back.ppm"));
    const std::string head = "P6\n40 30\n255\n";
    ASSERT_GT(ppm.size(), head.size());
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + long(head.size())), head);
    EXPECT_EQ(std::vector<uint8_t>(ppm.begin() + long(head.size()), ppm.end()), pattern.Data);
  }
  // --format takes the new extensions with --out-dir.
  const TCliResult r = RunCli({"--out-dir", P("dir"), "--format", "tif", in});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_TRUE(fs::exists(P("dir/in.tif")));
  // A quality outside 1..100 is a usage error.
  EXPECT_EQ(RunCli({"--quality", "101", in, P("bad.jpg")}).Code, 2);
  EXPECT_FALSE(fs::exists(P("bad.jpg")));
}

TEST_F(CliWriteTest, ReadOnlyTargetsAreRefusedAndLinksWrittenThrough) {
  const std::string in = P("in.bmp");
  WriteTestBMP(in, MakePattern(6, 4));
  // A read-only existing target: exit 1, unchanged, the reason named.
  const std::string locked = P("locked.png");
  WriteBytes(locked, {'o', 'l', 'd'});
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  TCliResult r = RunCli({in, locked});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "thumbchain-cli: save " + locked + " failed: the file is read-only\n");
  EXPECT_EQ(Bytes(locked), (std::vector<uint8_t>{'o', 'l', 'd'}));
  // A link as target: the file it names is replaced, the link stays a link.
  const std::string real = P("real.jpg");
  WriteBytes(real, {'o', 'l', 'd'});
  ASSERT_EQ(::symlink("real.jpg", P("link.jpg").c_str()), 0);
  r = RunCli({in, P("link.jpg")});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_TRUE(fs::is_symlink(P("link.jpg")));
  const std::vector<uint8_t> jpeg = Bytes(real);
  ASSERT_GT(jpeg.size(), 3u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
}

}  // namespace
