// The memory cap of one load as the newer readers weigh it (before the buffer exists), and
// pictures far denser than any pixels-per-byte rule: flat JPEG 2000 and AVIF files.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LibFormatsTestUtil.h"

using namespace lib_test;

namespace {

constexpr int kW = 37, kH = 23;  // the fixtures' size
// A 24-bit buffer of 37 x 23: rows of 111 bytes padded to 112.
constexpr int64_t kBuffer24 = 112 * kH;

struct TLimitsGuard {
  TIEGlobalSettings saved = IEGlobalSettings();
  ~TLimitsGuard() { IEGlobalSettings() = saved; }
};

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The own readers' plain layouts, made here: 8-bit RGB samples of a gradient.
std::vector<uint8_t> Ppm() {
  const std::string head = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
  std::vector<uint8_t> f(head.begin(), head.end());
  for (int i = 0; i < kW * kH * 3; i++) f.push_back(uint8_t(i));
  return f;
}
std::vector<uint8_t> Tga() {
  std::vector<uint8_t> f = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, kW, 0, kH, 0, 24, 0x20};
  for (int i = 0; i < kW * kH * 3; i++) f.push_back(uint8_t(i));
  return f;
}
std::vector<uint8_t> Psd() {
  std::vector<uint8_t> f = {'8', 'B', 'P', 'S', 0,  1, 0, 0, 0,  0, 0, 0, 0,
                            3,   0,   0,   0,   kH, 0, 0, 0, kW, 0, 8, 0, 3};
  f.insert(f.end(), 14, 0);  // no mode data, resources or layers; raw composite
  for (int i = 0; i < kW * kH * 3; i++) f.push_back(uint8_t(i));
  return f;
}

TEST(LoadCap, EveryNewerReaderWeighsTheCapBeforeItsBuffer) {
  TLimitsGuard guard;
  struct TCase {
    std::string Name;
    TIOFileType Type;
    std::vector<uint8_t> File;
  };
  std::vector<TCase> cases = {{"ppm", ioPXM, Ppm()}, {"tga", ioTGA, Tga()}, {"psd", ioPSD, Psd()}};
  for (const char* name :
       {"rgb_raw.tif", "rgb_tiff_lzw.tif", "rgba_lzw.tif", "rgb_jpeg.tif", "rgb_tiled.tif",
        "lossy.webp", "lossless.webp", "alpha.webp", "anim.webp", "rgb.heic", "alpha.heic",
        "rgb.avif", "rgb.jp2", "rgba.jp2"}) {
    const std::string path = Fixture(name);
    if (path.empty()) GTEST_SKIP() << "fixture " << name << " not made";
    const std::string n = name;
    const TIOFileType type = n.find(".tif") != std::string::npos    ? ioTIFF
                             : n.find(".webp") != std::string::npos ? ioWebP
                             : n.find(".heic") != std::string::npos ? ioHEIF
                             : n.find(".avif") != std::string::npos ? ioAVIF
                                                                    : ioJP2;
    cases.push_back({n, type, ReadAll(path)});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Below the buffer itself no load can work: refused before the buffer exists.
    IEGlobalSettings().MaxLoadBytes = kBuffer24 - 1;
    auto refused = LoadBytes(c.File, c.Type);
    EXPECT_FALSE(refused->Ok);
    EXPECT_EQ(refused->Bmp().Width(), 0);
    EXPECT_NE(refused->Error().find("37 x 23 pixels need"), std::string::npos) << refused->Error();
    EXPECT_NE(refused->Error().find("above the memory limit of " + std::to_string(kBuffer24 - 1) +
                                    " bytes"),
              std::string::npos)
        << refused->Error();
    // A generous cap (the file, and the buffer's size many times over for the libraries'
    // own copies) opens it.
    IEGlobalSettings().MaxLoadBytes = int64_t(c.File.size()) + 64 * kBuffer24;
    auto opened = LoadBytes(c.File, c.Type);
    EXPECT_TRUE(opened->Ok) << opened->Error();
    EXPECT_EQ(opened->Bmp().Width(), kW);
  }
}

TEST(LoadCap, FlatPicturesOfManyMegapixelsInAFewHundredBytesOpen) {
  // 4200 x 4000 in one colour: OpenJPEG and the AV1 encoder spend a few hundred bytes,
  // tens of thousands of pixels a byte.
  struct TCase {
    const char* Name;
    TRGB Colour;  // what the encoders were given (lossy AV1 may move it by a level or two)
    int Tolerance;
  } cases[] = {{"flat17mp.j2k", {90, 90, 90}, 0}, {"flat17mp.avif", {110, 100, 90}, 3}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Fixture(c.Name);
    if (path.empty()) GTEST_SKIP() << "fixture " << c.Name << " not made";
    ASSERT_LT(fs::file_size(path), 2000u);
    auto l = LoadFile(path);
    ASSERT_TRUE(l->Ok) << l->Error();
    ASSERT_EQ(l->Bmp().Width(), 4200);
    ASSERT_EQ(l->Bmp().Height(), 4000);
    for (const auto& [x, y] : {std::pair{0, 0}, {4199, 3999}, {2100, 2000}}) {
      const TRGB p = fmt_test::Px(l->Bmp(), x, y);
      EXPECT_NEAR(p.r, c.Colour.r, c.Tolerance);
      EXPECT_NEAR(p.g, c.Colour.g, c.Tolerance);
      EXPECT_NEAR(p.b, c.Colour.b, c.Tolerance);
    }
  }
}

}  // namespace
