// --auto-orient and --to-srgb: off by default (the stored picture comes out as stored),
// and on they stand each orientation up / take the profile out of the result.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cli/CliHarness.h"
#include "support/OrientationFixtures.h"

namespace fs = std::filesystem;
using namespace orientation_fixtures;

namespace {

struct TTempDir {
  std::string Dir;
  TTempDir() {
    char d[] = "/tmp/tccli-load.XXXXXX";
    if (mkdtemp(d)) Dir = d;
  }
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  std::string P(const std::string& Name) const { return (fs::path(Dir) / Name).string(); }
};

}  // namespace

TEST(CliLoadSettings, AutoOrientStandsEveryOrientationUpAndIsOffByDefault) {
  TTempDir t;
  ASSERT_FALSE(t.Dir.empty());
  const TUpright up;
  for (int v = 1; v <= 8; v++) {
    SCOPED_TRACE(v);
    const std::string in = t.P("o" + std::to_string(v) + ".png");
    WriteBytes(in, OrientedPng(up, v));
    const TCliResult turned = RunCli({"--auto-orient", in, t.P("up.ppm")});
    ASSERT_EQ(turned.Code, 0) << turned.Err;
    const TTestImage u = ReadNetpbm(t.P("up.ppm"));
    EXPECT_EQ(u.Width, up.W);
    EXPECT_EQ(u.Data, up.RGB);
    const TCliResult plain = RunCli({in, t.P("as-stored.ppm")});
    ASSERT_EQ(plain.Code, 0) << plain.Err;
    int w = 0, h = 0;
    const std::vector<uint8_t> stored = Stored(up, v, w, h);
    const TTestImage s = ReadNetpbm(t.P("as-stored.ppm"));
    EXPECT_EQ(s.Width, w);
    EXPECT_EQ(s.Data, stored);
  }
}
