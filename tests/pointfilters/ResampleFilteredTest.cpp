// The convolution resampler against independent resizes: Pillow's Image.resize for the
// kernels it has, and a plain numpy convolution for Mitchell and 16-bit samples.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "PointFilterTestUtil.h"
#include "imaging/proc/IEResampleFilters.h"

namespace {

namespace fs = std::filesystem;

/// A smooth picture with noise and a few hard edges: what photos and line art both hold.
/// Channels: 1 (ie8g), 3 (ie24RGB), 6 bytes (ie48RGB).
std::unique_ptr<TIEBitmap> Picture(int W, int H, TIEPixelFormat Format, unsigned Seed) {
  auto bmp = std::make_unique<TIEBitmap>(W, H, Format);
  std::mt19937 rng(Seed);
  std::uniform_int_distribution<int> noise(-20, 20);
  const int samples = Format == ie8g ? 1 : 3;
  const bool wide = Format == ie48RGB;
  for (int y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(bmp->Scanline(y));
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < samples; ++c) {
        double v = 128 + 90 * std::sin(x * 0.21 + c) * std::cos(y * 0.17 - c);
        if ((x / 7 + y / 5) % 4 == 0) v = c == 1 ? 255 : 0;
        v = std::clamp(v + noise(rng), 0.0, 255.0);
        const size_t i = size_t(x) * samples + size_t(c);
        if (wide)
          reinterpret_cast<uint16_t*>(row)[i] = uint16_t(v * 257 + (rng() & 0xFF));
        else
          row[i] = uint8_t(v);
      }
  }
  return bmp;
}

/// The pixels as raw bytes in R, G, B order (A last when Alpha), as Pillow and numpy
/// read them.
std::string Raw(TIEBitmap& Bmp, bool Alpha) {
  const TIEPixelFormat f = Bmp.PixelFormat();
  const int samples = f == ie8g ? 1 : 3;
  const int bytes = f == ie48RGB ? 2 : 1;
  std::string out;
  for (int y = 0; y < Bmp.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bmp.Scanline(y));
    const auto* a = Alpha ? static_cast<const uint8_t*>(Bmp.AlphaChannel()->Scanline(y)) : nullptr;
    for (int x = 0; x < Bmp.Width(); ++x) {
      for (int c = 0; c < samples; ++c) {
        const int from = samples == 3 ? 2 - c : c;  // the rows hold B, G, R
        const uint8_t* p = row + (size_t(x) * samples + size_t(from)) * bytes;
        out.append(reinterpret_cast<const char*>(p), size_t(bytes));
      }
      if (a) out.push_back(char(a[x]));
    }
  }
  return out;
}

class ReferenceDir {
 public:
  ReferenceDir()
      : fDir(fs::temp_directory_path() / ("thumbchain-resize-" + std::to_string(::getpid()))) {
    fs::create_directories(fDir);
  }
  ~ReferenceDir() { fs::remove_all(fDir); }

  /// Runs scripts/reference_resize.py with Args on In; the bytes it wrote, or none when it
  /// failed (no Pillow or numpy).
  std::optional<std::string> Run(const std::string& Args, const std::string& In) {
    const fs::path src = fDir / "in.raw", dst = fDir / "out.raw";
    std::ofstream(src, std::ios::binary) << In;
    const std::string cmd = std::string("/usr/bin/python3 ") + THUMBCHAIN_SOURCE_DIR +
                            "/scripts/reference_resize.py " + Args + " " + src.string() + " " +
                            dst.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::ifstream in(dst, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path fDir;
};

/// The largest difference between two equally long sample strings (8- or 16-bit).
int MaxDiff(const std::string& A, const std::string& B, int Bytes) {
  int worst = 0;
  for (size_t i = 0; i + size_t(Bytes) <= A.size(); i += size_t(Bytes)) {
    int a = uint8_t(A[i]), b = uint8_t(B[i]);
    if (Bytes == 2) {
      a |= uint8_t(A[i + 1]) << 8;
      b |= uint8_t(B[i + 1]) << 8;
    }
    worst = std::max(worst, std::abs(a - b));
  }
  return worst;
}

struct TCase {
  const char* Name;
  TIEResampleKernel Kernel;
  const char* RefFilter;
  TIEPixelFormat Format;
  bool Alpha;
  int W, H, NewW, NewH;
};

// Reductions by whole and odd factors, enlargements, one axis alone, and 1-pixel sides.
const TCase kPillowCases[] = {
    {"box_third", iekBox, "box", ie24RGB, false, 61, 47, 20, 15},
    {"triangle_down", iekTriangle, "bilinear", ie24RGB, false, 64, 48, 27, 19},
    {"triangle_up", iekTriangle, "bilinear", ie8g, false, 9, 7, 31, 23},
    {"hamming_down", iekHamming, "hamming", ie24RGB, false, 50, 40, 17, 13},
    {"bicubic_down", iekBicubic, "bicubic", ie24RGB, false, 77, 51, 24, 16},
    {"bicubic_up", iekBicubic, "bicubic", ie24RGB, false, 13, 11, 40, 29},
    {"lanczos_down", iekLanczos3, "lanczos", ie24RGB, false, 97, 65, 32, 21},
    {"lanczos_up", iekLanczos3, "lanczos", ie8g, false, 12, 10, 37, 33},
    {"lanczos_width_only", iekLanczos3, "lanczos", ie24RGB, false, 40, 9, 13, 9},
    {"lanczos_height_only", iekLanczos3, "lanczos", ie24RGB, false, 9, 40, 9, 13},
    {"lanczos_to_one_pixel", iekLanczos3, "lanczos", ie24RGB, false, 33, 17, 1, 1},
    {"bicubic_from_one_column", iekBicubic, "bicubic", ie24RGB, false, 1, 20, 5, 7},
    {"lanczos_alpha", iekLanczos3, "lanczos", ie24RGB, true, 45, 38, 16, 14},
    {"triangle_alpha_gray", iekTriangle, "bilinear", ie8g, true, 30, 30, 11, 12},
};

class ResampleFilteredVsPillow : public ::testing::TestWithParam<TCase> {};

TEST_P(ResampleFilteredVsPillow, MatchesWithinOneLevel) {
  const TCase& c = GetParam();
  auto src = Picture(c.W, c.H, c.Format, 7);
  if (c.Alpha) {
    // Every alpha value, fully transparent and opaque runs included.
    TIEBitmap* a = src->AlphaChannel();
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x)
        a->SetPixels_ie8(x, y, uint8_t(x < 4 ? 0 : x > c.W - 4 ? 255 : (x * 37 + y * 11) % 256));
    a->SetFull(false);
  }
  const std::string mode = c.Format == ie8g ? (c.Alpha ? "LA" : "L") : (c.Alpha ? "RGBA" : "RGB");
  ReferenceDir dir;
  auto ref =
      dir.Run("pillow " + mode + " " + std::to_string(c.W) + " " + std::to_string(c.H) + " " +
                  std::to_string(c.NewW) + " " + std::to_string(c.NewH) + " " + c.RefFilter,
              Raw(*src, c.Alpha));
  if (!ref) GTEST_SKIP() << "Pillow (python3-pil) is not available";

  TIEBitmap out;
  const std::vector<uint8_t> before = pft::Bytes(*src);
  IEResampleFiltered(*src, out, c.NewW, c.NewH, c.Kernel);
  EXPECT_EQ(pft::Bytes(*src), before) << "the source changed";
  ASSERT_EQ(out.Width(), c.NewW);
  ASSERT_EQ(out.Height(), c.NewH);
  EXPECT_EQ(out.PixelFormat(), c.Format);
  EXPECT_EQ(out.AlphaChannelOpt() != nullptr, c.Alpha);
  const std::string got = Raw(out, c.Alpha);
  ASSERT_EQ(got.size(), ref->size());
  EXPECT_LE(MaxDiff(got, *ref, 1), 1);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ResampleFilteredVsPillow, ::testing::ValuesIn(kPillowCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Kernels Pillow lacks, and 16-bit samples, against a direct convolution in doubles.
TEST(ResampleFiltered, MitchellAndWideSamplesMatchADirectConvolution) {
  const struct {
    const char* Name;
    TIEResampleKernel Kernel;
    const char* RefFilter;
    TIEPixelFormat Format;
    int W, H, NewW, NewH, Tolerance;
  } cases[] = {
      {"mitchell_down", iekMitchell, "mitchell", ie24RGB, 70, 45, 23, 16, 1},
      {"mitchell_up", iekMitchell, "mitchell", ie8g, 11, 9, 30, 26, 1},
      // 16-bit sums are doubles throughout: only the final rounding may differ.
      {"lanczos_wide_down", iekLanczos3, "lanczos", ie48RGB, 51, 37, 19, 12, 1},
      {"box_wide_up", iekBox, "box", ie48RGB, 7, 6, 20, 13, 1},
  };
  ReferenceDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto src = Picture(c.W, c.H, c.Format, 3);
    const int samples = c.Format == ie8g ? 1 : 3, bytes = c.Format == ie48RGB ? 2 : 1;
    auto ref =
        dir.Run("float " + std::to_string(samples) + " " + std::to_string(bytes) + " " +
                    std::to_string(c.W) + " " + std::to_string(c.H) + " " + std::to_string(c.NewW) +
                    " " + std::to_string(c.NewH) + " " + c.RefFilter,
                Raw(*src, false));
    if (!ref) GTEST_SKIP() << "numpy (python3-numpy) is not available";
    TIEBitmap out;
    IEResampleFiltered(*src, out, c.NewW, c.NewH, c.Kernel);
    const std::string got = Raw(out, false);
    ASSERT_EQ(got.size(), ref->size());
    // 8-bit results pass through an 8-bit intermediate row, hence one level.
    EXPECT_LE(MaxDiff(got, *ref, bytes), c.Tolerance);
  }
}

TEST(ResampleFiltered, FlatImagesStayFlatAndOtherFormatsAreConverted) {
  // Normalised weights: a flat picture comes out flat under every kernel, any factor.
  for (int k = iekBox; k <= iekLanczos3; ++k) {
    SCOPED_TRACE(IEResampleKernelName(TIEResampleKernel(k)));
    TIEBitmap flat(23, 17, ie24RGB);
    flat.Fill(0x336699);
    TIEBitmap out;
    IEResampleFiltered(flat, out, 9, 40, TIEResampleKernel(k));
    for (int y = 0; y < out.Height(); ++y)
      for (int x = 0; x < out.Width(); ++x)
        ASSERT_EQ(out.Pixels_ie24RGB(x, y), flat.Pixels_ie24RGB(0, 0));
  }
  // A palette image is resampled as RGB.
  TIEBitmap pal(8, 8, ie8p);
  pal.SetPalette(0, TRGB{0x30, 0x20, 0x10});
  pal.Fill(0);
  TIEBitmap out;
  IEResampleFiltered(pal, out, 3, 3, iekBicubic);
  ASSERT_EQ(out.PixelFormat(), ie24RGB);
  EXPECT_EQ(out.Pixels_ie24RGB(1, 1), (TRGB{0x30, 0x20, 0x10}));
}

TEST(ResampleFiltered, BadSizesRaiseAndProgressRuns) {
  auto src = Picture(90, 70, ie24RGB, 11);
  TIEBitmap target(5, 5, ie24RGB);
  target.Fill(0x010203);
  const auto before = pft::Bytes(target);
  EXPECT_THROW(IEResampleFiltered(*src, target, 0, 10, iekBox), EIEException);
  EXPECT_EQ(pft::Bytes(target), before);

  std::vector<int> progress;
  IEResampleFiltered(*src, target, 40, 30, iekTriangle, [&](int p) { progress.push_back(p); });
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

}  // namespace
