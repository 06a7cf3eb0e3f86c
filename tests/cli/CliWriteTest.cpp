// The command line's library writers: .jpg, .tif and .webp beside the existing outputs,
// the camera's EXIF kept (and stripped on request), the quality, lossless and PNG encoder
// options, and the targets it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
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

// The image data of a PNG file: its IDAT chunks joined, as written.
std::vector<uint8_t> IdatStream(const std::vector<uint8_t>& File) {
  std::vector<uint8_t> z;
  for (size_t pos = 8; pos + 12 <= File.size();) {
    const size_t len = size_t(File[pos]) << 24 | size_t(File[pos + 1]) << 16 |
                       size_t(File[pos + 2]) << 8 | File[pos + 3];
    if (std::string(File.begin() + long(pos) + 4, File.begin() + long(pos) + 8) == "IDAT")
      z.insert(z.end(), File.begin() + long(pos) + 8, File.begin() + long(pos + 8 + len));
    pos += 12 + len;
  }
  return z;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& Z) {
  std::vector<uint8_t> out(1 << 20);
  uLongf n = out.size();
  EXPECT_EQ(uncompress(out.data(), &n, Z.data(), uLong(Z.size())), Z_OK);
  out.resize(n);
  return out;
}

// zlib's own deflate of Raw with the window size the stream's header names.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& Raw, int Level, int Strategy,
                             int WindowBits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Level, Z_DEFLATED, WindowBits, 8, Strategy), Z_OK);
  std::vector<uint8_t> out(deflateBound(&zs, uLong(Raw.size())));
  zs.next_in = const_cast<Bytef*>(Raw.data());
  zs.avail_in = uInt(Raw.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST_F(CliWriteTest, PngEncoderOptionsReachTheFile) {
  const std::string in = P("in.bmp");
  const TTestImage pattern = MakePattern(64, 40);
  WriteTestBMP(in, pattern);
  const size_t stride = size_t(pattern.Width) * 3 + 1;
  // Filter -1: libpng's own choice, which must try more than one on this pattern.
  const struct {
    std::vector<std::string> Args;
    int Filter, Level, Strategy;
  } kCases[] = {
      {{}, -1, 6, Z_FILTERED},
      {{"--compression", "1", "--png-filter", "sub", "--png-strategy", "rle"}, 1, 1, Z_RLE},
      {{"--png-filter", "NONE"}, 0, 6, Z_DEFAULT_STRATEGY},
      {{"--png-filter", "up", "--png-strategy", "huffman"}, 2, 6, Z_HUFFMAN_ONLY},
      {{"--compression", "9", "--png-filter", "average", "--png-strategy", "fixed"}, 3, 9, Z_FIXED},
      {{"--compression", "0", "--png-filter", "paeth", "--png-strategy", "default"},
       4,
       0,
       Z_DEFAULT_STRATEGY},
      {{"--png-strategy", "filtered", "--png-filter", "adaptive"}, -1, 6, Z_FILTERED},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = c.Args;
    SCOPED_TRACE(args.empty() ? "defaults" : args[0] + " " + args[1]);
    args.push_back(in);
    args.push_back(P("out.png"));
    const TCliResult r = RunCli(args);
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(ReadPNG(P("out.png")), pattern);
    const std::vector<uint8_t> z = IdatStream(Bytes(P("out.png")));
    ASSERT_GT(z.size(), 2u);
    const std::vector<uint8_t> raw = Inflate(z);
    ASSERT_EQ(raw.size(), stride * size_t(pattern.Height));
    std::set<int> filters;
    for (int y = 0; y < pattern.Height; y++) filters.insert(raw[size_t(y) * stride]);
    if (c.Filter >= 0)
      EXPECT_EQ(filters, std::set<int>{c.Filter});
    else
      EXPECT_GT(filters.size(), 1u);
    // The stream is exactly zlib's for that level and strategy.
    EXPECT_EQ(Deflate(raw, c.Level, c.Strategy, (z[0] >> 4) + 8), z);
  }
  // Values outside the choices are usage errors that write nothing.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--png-filter", "best"},
                                              {"--png-strategy", "lz4"},
                                              {"--compression", "10"},
                                              {"--compression", "-1"}}) {
    SCOPED_TRACE(bad[0] + " " + bad[1]);
    const TCliResult r = RunCli({bad[0], bad[1], in, P("bad.png")});
    EXPECT_EQ(r.Code, 2);
    EXPECT_NE(r.Err.find(bad[0]), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(P("bad.png")));
  }
}

// The chunk types of a PNG file in order, each run of IDAT chunks as one.
std::vector<std::string> ChunkTypes(const std::vector<uint8_t>& File) {
  std::vector<std::string> types;
  for (size_t pos = 8; pos + 12 <= File.size();) {
    const size_t len = size_t(File[pos]) << 24 | size_t(File[pos + 1]) << 16 |
                       size_t(File[pos + 2]) << 8 | File[pos + 3];
    const std::string type(File.begin() + long(pos) + 4, File.begin() + long(pos) + 8);
    if (types.empty() || type != "IDAT" || types.back() != "IDAT") types.push_back(type);
    pos += 12 + len;
  }
  return types;
}

TEST_F(CliWriteTest, ParallelPngDeflateKeepsPixelsMetadataAndFilters) {
  // Large enough for more bands than one round of them holds, and an odd width.
  const std::string in = P("camera.jpg");
  const TTestImage pattern = MakePattern(1401, 1100);
  WriteTestJPEGWithExif(in, pattern, "TestMake", "TestModel", MakePattern(8, 6));
  ASSERT_EQ(RunCli({in, P("decoded.ppm")}).Code, 0);
  const TTestImage decoded = ReadNetpbm(P("decoded.ppm"));
  const size_t stride = size_t(pattern.Width) * 3 + 1;
  std::vector<uint8_t> defaults;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--png-filter", "up", "--compression", "1"}}) {
    SCOPED_TRACE(options.empty() ? "defaults" : options[1]);
    std::vector<std::string> serialArgs = options, parallelArgs = options;
    serialArgs.insert(serialArgs.end(), {in, P("serial.png")});
    parallelArgs.insert(parallelArgs.end(), {"--png-parallel", in, P("parallel.png")});
    ASSERT_EQ(RunCli(serialArgs).Code, 0);
    const TCliResult r = RunCli(parallelArgs);
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(ReadPNG(P("parallel.png")), decoded);
    const std::vector<uint8_t> serial = Bytes(P("serial.png")), parallel = Bytes(P("parallel.png"));
    EXPECT_NE(parallel, serial);
    // The same chunks around the image data, the EXIF block once (before the image data,
    // where readers that stop there find it).
    EXPECT_EQ(ChunkTypes(serial), (std::vector<std::string>{"IHDR", "eXIf", "IDAT", "IEND"}));
    EXPECT_EQ(ChunkTypes(parallel), ChunkTypes(serial));
    if (options.empty()) defaults = parallel;
    // The stream inflates whole (its Adler-32 sum checked) to rows of the filter asked for.
    const std::vector<uint8_t> z = IdatStream(parallel);
    ASSERT_GT(z.size(), 2u);
    EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0);
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    std::vector<uint8_t> raw(stride * size_t(pattern.Height) + 1);
    zs.next_in = const_cast<Bytef*>(z.data());
    zs.avail_in = uInt(z.size());
    zs.next_out = raw.data();
    zs.avail_out = uInt(raw.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.total_out, stride * size_t(pattern.Height));
    EXPECT_EQ(zs.avail_in, 0u);
    inflateEnd(&zs);
    if (!options.empty()) {
      for (int y = 0; y < pattern.Height; y++) ASSERT_EQ(raw[size_t(y) * stride], 2) << y;
    }
  }
  // The bands do not depend on the number of threads.
  const char* before = std::getenv("OMP_NUM_THREADS");
  const std::string saved = before ? before : "";
  ::setenv("OMP_NUM_THREADS", "1", 1);
  EXPECT_EQ(RunCli({"--png-parallel", in, P("one.png")}).Code, 0);
  if (before)
    ::setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  else
    ::unsetenv("OMP_NUM_THREADS");
  EXPECT_EQ(Bytes(P("one.png")), defaults);
}

}  // namespace
