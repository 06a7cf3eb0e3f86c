// Blur: the kernel's weights and cut, worked rows, a direct two-pass reference with clamped
// indices on random images (also long enough for many vector steps), ie8g against ie24RGB, and
// progress.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "areafilters/AreaFilterTestUtil.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"

namespace {

TEST(Blur, KernelWeightsAndCut) {
  struct TCase {
    double radius;
    int R;
    std::vector<int32_t> w;  // offsets 0..R
  };
  // radius 1: 65536 / sqrt(2 pi) = 26145.0, times exp(-1/2), exp(-2), exp(-9/2), exp(-8);
  // offset 5 would be 65536 * exp(-12.5) / 2.5066 = 0.097, rounded to 0, so R = 4.
  // radius 2: 65536 / (2 sqrt(2 pi)) = 13072.5.. -> 13073, times exp(-j^2 / 8).
  // radius 0.1: exp(-50) vanishes beside 1, so all weight falls on offset 0.
  const TCase cases[] = {
      {1.0, 4, {26145, 15858, 3538, 290, 9}},
      {2.0, 9, {13073, 11536, 7929, 4244, 1769, 574, 145, 29, 4, 1}},
      {0.1, 1, {65536, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radius);
    const ieproc::TIEBlurKernel k = ieproc::IEBlurKernel(c.radius);
    EXPECT_EQ(k.R, c.R);
    for (int j = 0; j <= c.R; ++j) {
      EXPECT_EQ(k.w[100 + j], c.w[j]) << "offset " << j;
      EXPECT_EQ(k.w[100 - j], c.w[j]) << "offset " << -j;
    }
    for (int j = c.R + 1; j <= 100; ++j) ASSERT_EQ(k.w[100 + j], 0) << "offset " << j;
  }
  // A huge radius keeps all 201 taps: every weight Round(65536 / 201) = 326.
  const ieproc::TIEBlurKernel flat = ieproc::IEBlurKernel(1e9);
  EXPECT_EQ(flat.R, 100);
  EXPECT_EQ(flat.w[0], 326);
  EXPECT_EQ(flat.w[200], 326);
}

TEST(Blur, WorkedRows) {
  struct TCase {
    const char* name;
    int W, H;
    std::vector<int> in, expected;
  };
  // Impulse: (255 * w + 32768) >> 16 for w = 26145, 15858, 3538, 290, 9.
  // Border: offset 0 plus the four repeated taps 15858 + 3538 + 290 + 9 on the first sample:
  // 255 * 45840 = 11689200 + 32768 -> 178; and so on.
  const TCase cases[] = {
      {"impulse row", 9, 1, {0, 0, 0, 0, 255, 0, 0, 0, 0}, {0, 1, 14, 62, 102, 62, 14, 1, 0}},
      {"border row", 9, 1, {255, 0, 0, 0, 0, 0, 0, 0, 0}, {178, 77, 15, 1, 0, 0, 0, 0, 0}},
      {"impulse column", 1, 9, {0, 0, 0, 0, 255, 0, 0, 0, 0}, {0, 1, 14, 62, 102, 62, 14, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (TIEPixelFormat pf : {ie8g, ie24RGB}) {
      SCOPED_TRACE(IEPixelFormatNames[pf]);
      TIEBitmap bmp(c.W, c.H, pf);
      for (int i = 0; i < c.W * c.H; ++i) {
        if (pf == ie8g)
          bmp.SetPixels_ie8(i % c.W, i / c.W, uint8_t(c.in[i]));
        else
          bmp.SetPixels_ie24RGB(i % c.W, i / c.W, aft::Grey(c.in[i]));
      }
      auto proc = TPictureProc::CreateFromBitmap(&bmp);
      proc->Blur(1.0);
      ASSERT_EQ(bmp.PixelFormat(), pf);
      for (int i = 0; i < c.W * c.H; ++i) {
        const int x = i % c.W, y = i / c.W;
        if (pf == ie8g)
          EXPECT_EQ(bmp.Pixels_ie8(x, y), c.expected[i]) << i;
        else
          EXPECT_EQ(bmp.Pixels_ie24RGB(x, y), aft::Grey(c.expected[i])) << i;
      }
    }
  }
}

/// The direct form: each output sums w(k) * s(clamp(i + k)) over k = -100..100 (zero
/// weights included), first along rows, then along columns of the result.
std::vector<uint8_t> Reference(TIEBitmap& src, double radius) {
  const int W = src.Width(), H = src.Height(), n = src.BitCount() / 8;
  const ieproc::TIEBlurKernel k = ieproc::IEBlurKernel(radius);
  std::vector<uint8_t> a = aft::Bytes(src), b(a.size());
  auto at = [&](int x, int y, int c) { return size_t(y * W + x) * n + c; };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < n; ++c) {
        int64_t acc = 32768;
        for (int j = -100; j <= 100; ++j)
          acc += k.w[100 + j] * a[at(std::clamp(x + j, 0, W - 1), y, c)];
        b[at(x, y, c)] = uint8_t(acc >> 16);
      }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < n; ++c) {
        int64_t acc = 32768;
        for (int j = -100; j <= 100; ++j)
          acc += k.w[100 + j] * b[at(x, std::clamp(y + j, 0, H - 1), c)];
        a[at(x, y, c)] = uint8_t(acc >> 16);
      }
  return a;
}

TEST(Blur, MatchesDirectConvolutionOnRandomImages) {
  struct TSize {
    int W, H;
  };
  // Widths around the column strips of the vertical pass (32), odd row lengths.
  const TSize sizes[] = {{1, 1}, {1, 13}, {13, 1}, {2, 3}, {31, 7}, {33, 9}, {65, 4}, {70, 41}};
  const double radii[] = {1.0, 0.45, 2.0, 3.7, 30.0};
  uint32_t seed = 100;
  for (TIEPixelFormat pf : {ie8g, ie24RGB})
    for (const TSize& s : sizes)
      for (double r : radii) {
        SCOPED_TRACE(std::string(IEPixelFormatNames[pf]) + " " + std::to_string(s.W) + "x" +
                     std::to_string(s.H) + " radius " + std::to_string(r));
        auto bmp = aft::MakeRandom(s.W, s.H, pf, seed++);
        const auto expected = Reference(*bmp, r);
        auto proc = TPictureProc::CreateFromBitmap(bmp.get());
        proc->Blur(r);
        ASSERT_EQ(aft::Bytes(*bmp), expected);
      }
}

/// Narrows the blur's vector instructions for the scope's life.
class TVectorPathScope {
 public:
  explicit TVectorPathScope(ieproc::TIEVectorPath Path) { ieproc::BlurVectorPath() = Path; }
  ~TVectorPathScope() { ieproc::BlurVectorPath() = ieproc::ievpWidest; }
};

TEST(Blur, VectorStepsAndTheirTailsMatchDirectConvolution) {
  struct TSize {
    int W, H;
  };
  // Rows and bands many vector steps long with a ragged tail, single rows and columns, and
  // kernels from 3 taps (centre weight above 16 bits) up to all 201. The tall images span
  // several bands of the single pass (at least 16 R rows each), the last one shorter than R
  // for 130 rows at radius 1 (R = 4: 64 + 64 + 2).
  const TSize sizes[] = {{1, 300}, {300, 1}, {97, 45}, {211, 3}, {67, 130}, {40, 400}};
  const double radii[] = {0.3, 0.8, 1.0, 2.0, 5.5, 60.0};
  // Each set of vector instructions this processor has, the AVX2 loops on an AVX-512
  // machine included; the plain loops everywhere.
  for (ieproc::TIEVectorPath path : {ieproc::ievpAVX512, ieproc::ievpAVX2, ieproc::ievpPlain}) {
    SCOPED_TRACE("vector path " + std::to_string(int(path)));
    TVectorPathScope scope(path);
    uint32_t seed = 700;
    for (TIEPixelFormat pf : {ie8g, ie24RGB})
      for (const TSize& s : sizes)
        for (double r : radii) {
          SCOPED_TRACE(std::string(IEPixelFormatNames[pf]) + " " + std::to_string(s.W) + "x" +
                       std::to_string(s.H) + " radius " + std::to_string(r));
          auto bmp = aft::MakeRandom(s.W, s.H, pf, seed++);
          const auto expected = Reference(*bmp, r);
          TPictureProc::CreateFromBitmap(bmp.get())->Blur(r);
          ASSERT_EQ(aft::Bytes(*bmp), expected);
        }
  }
}

TEST(Blur, MatchesDirectConvolutionOnPhotographs) {
  for (const char* name : aft::kCorpusPhotos) {
    SCOPED_TRACE(name);
    auto bmp = aft::LoadCorpusJpeg(name);
    if (!bmp) GTEST_SKIP() << "corpus photograph missing: " << name;
    for (double r : {1.0, 2.5}) {
      TIEBitmap img(*bmp);
      const auto expected = Reference(img, r);
      TPictureProc::CreateFromBitmap(&img)->Blur(r);
      ASSERT_EQ(aft::Bytes(img), expected);
    }
  }
}

TEST(Blur, ChannelsAreIndependentAndUniformStaysUniform) {
  auto rgb = aft::MakeRandom(37, 11, ie24RGB, 4);
  std::vector<std::unique_ptr<TIEBitmap>> planes;
  for (int c = 0; c < 3; ++c) {
    auto g = std::make_unique<TIEBitmap>(37, 11, ie8g);
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 37; ++x)
        g->SetPixels_ie8(x, y, static_cast<uint8_t*>(rgb->Scanline(y))[x * 3 + c]);
    TPictureProc::CreateFromBitmap(g.get())->Blur(1.3);
    planes.push_back(std::move(g));
  }
  TPictureProc::CreateFromBitmap(rgb.get())->Blur(1.3);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 37; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(static_cast<uint8_t*>(rgb->Scanline(y))[x * 3 + c], planes[c]->Pixels_ie8(x, y));

  for (int level : {0, 1, 77, 128, 254, 255}) {
    SCOPED_TRACE(level);
    TIEBitmap flat(19, 6, ie8g, level);
    TPictureProc::CreateFromBitmap(&flat)->Blur(2.5);
    for (uint8_t v : aft::Bytes(flat)) ASSERT_EQ(v, level);
  }
}

TEST(Blur, FileLocationGivesTheSameResult) {
  auto mem = aft::MakeRandom(45, 23, ie24RGB, 8);
  const auto expected = Reference(*mem, 1.0);
  aft::TSettingsScope settings;
  settings->DefMinFileSize = 0;
  TIEBitmap file(45, 23, ie24RGB);
  ASSERT_EQ(file.Location(), ieFile);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 45; ++x) file.SetPixels_ie24RGB(x, y, mem->Pixels_ie24RGB(x, y));
  TPictureProc::CreateFromBitmap(&file)->Blur(1.0);
  EXPECT_EQ(aft::Bytes(file), expected);
}

TEST(Blur, ProgressOverWidthPlusHeightSteps) {
  struct TCase {
    const char* name;
    int W, H;
    double radius;
    std::vector<int> expected;  // empty: 0, 1, .., 99, then 100 and the finish
  };
  const TCase cases[] = {
      // q = 100 / 5 = 20: rows 0, 1 give 0, 20; columns 0..2 give (x + 2) * 20.
      {"3x2", 3, 2, 1.0, {0, 20, 40, 60, 80, 100, aft::kFinish}},
      // q = 33.33..: row 0 gives 0; columns give Trunc(33.3..) and Trunc(66.6..).
      {"2x1", 2, 1, 1.0, {0, 33, 66, 100, aft::kFinish}},
      // q = 100 / 157 over 157 steps, less than 1 each: every percentage 0..99 once, from
      // rows in three bands of the single pass (64 + 64 + 22 rows).
      {"7x150", 7, 150, 1.0, {}},
      // No work at all: only the frame's 100.
      {"radius 0", 3, 2, 0.0, {100, aft::kFinish}},
      {"radius -1", 3, 2, -1.0, {100, aft::kFinish}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> expected = c.expected;
    if (expected.empty()) {
      for (int per = 0; per < 100; ++per) expected.push_back(per);
      expected.push_back(100);
      expected.push_back(aft::kFinish);
    }
    auto bmp = aft::MakeRandom(c.W, c.H, ie24RGB, 2);
    const auto before = aft::Bytes(*bmp);
    auto proc = TPictureProc::CreateFromBitmap(bmp.get());
    std::vector<int> events;
    aft::Record(*proc, events);
    proc->Blur(c.radius);
    EXPECT_EQ(events, expected);
    if (c.radius <= 0) {
      EXPECT_EQ(aft::Bytes(*bmp), before);
    }
  }
}

}  // namespace
