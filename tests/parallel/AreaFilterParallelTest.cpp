// The area filters (sharpen, blur, luminance/saturation, auto-enhance) give the same bytes
// and the same progress events on the parallel road as on one thread, on odd sizes, single
// rows and columns included, and on widths that cut the column passes into several bands.
// Their shortcuts (a table of results, divisions by multiplication) match the plain rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imaging/buffer/IEParallel.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/AutoEnhanceShortcuts.h"
#include "imaging/proc/AutoEnhanceSweep.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"
#include "parallel/ParallelTestUtil.h"

namespace {

using namespace paralleltest;

/// Smooth random content: blocks of one colour with a little noise, so that the
/// histograms have empty and full bins and the windows see edges.
std::unique_ptr<TIEBitmap> MakeBlocks(int W, int H, uint32_t Seed) {
  auto bmp = std::make_unique<TIEBitmap>(W, H, ie24RGB);
  std::mt19937 gen(Seed);
  std::vector<TRGB> palette(16);
  for (TRGB& c : palette) c = TRGB{uint8_t(gen()), uint8_t(gen()), uint8_t(gen())};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      TRGB c = palette[size_t((x / 13 + y / 7) % 16)];
      c.g = uint8_t(std::min(255, c.g + int(gen() % 3)));
      bmp->SetPixels_ie24RGB(x, y, c);
    }
  return bmp;
}

/// Runs Op on one thread, then on the parallel road with bands of one line (4 threads) and
/// of a few lines (3 threads), and expects the same size, bytes and events.
void ExpectSameOnEveryRoad(const TIEBitmap& Input, const TOperation& Op) {
  TRunResult serial;
  {
    TThreadsScope one = OneThread();
    serial = RunOp(Input, Op);
  }
  const struct {
    int threads;
    int64_t bandPixels;
  } roads[] = {{4, 1}, {3, 50}};
  for (const auto& road : roads) {
    SCOPED_TRACE("threads " + std::to_string(road.threads) + ", band pixels " +
                 std::to_string(road.bandPixels));
    TThreadsScope forced(road.threads, 0, road.bandPixels);
    const int64_t teamsBefore = ieparallel::TeamsStarted().load();
    const TRunResult parallel = RunOp(Input, Op);
    EXPECT_EQ(parallel.Width, serial.Width);
    EXPECT_EQ(parallel.Height, serial.Height);
    EXPECT_TRUE(parallel.Pixels == serial.Pixels) << "pixels differ";
    EXPECT_EQ(parallel.Events, serial.Events);
    if (road.bandPixels == 1 && Input.Height() > 1) {
      EXPECT_GT(ieparallel::TeamsStarted().load(), teamsBefore) << "parallel road not taken";
    }
  }
}

struct TFilterCase {
  const char* name;
  TIEPixelFormat format;
  TOperation op;
};

const TFilterCase kCases[] = {
    {"Sharpen", ie24RGB, [](TPictureProc& p) { p.Sharpen(12, 4); }},
    {"Sharpen 32-bit, wide window", ie32RGB, [](TPictureProc& p) { p.Sharpen(-7, 9); }},
    {"Sharpen without a window", ie24RGB, [](TPictureProc& p) { p.Sharpen(25, 1); }},
    {"Blur", ie24RGB, [](TPictureProc& p) { p.Blur(1.0); }},
    {"Blur 8-bit, wide kernel", ie8g, [](TPictureProc& p) { p.Blur(3.7); }},
    {"LumSatHistogram", ie24RGB, [](TPictureProc& p) { p.AdjustLumSatHistogram(0.8, 0.5); }},
    {"LumSatHistogram whole exponents", ie24RGB,
     [](TPictureProc& p) { p.AdjustLumSatHistogram(1, 2); }},
    {"AutoImageEnhance3", ie24RGB, [](TPictureProc& p) { p.AutoImageEnhance3(0.35, 80); }},
    {"AutoImageEnhance3 bright", ie24RGB, [](TPictureProc& p) { p.AutoImageEnhance3(1.8, 130); }},
    {"AutoImageEnhance3 in segments", ie24RGB,
     [](TPictureProc& p) {
       const int64_t saved = ieproc::enhance::SegmentedPixels();
       ieproc::enhance::SegmentedPixels() = 0;
       p.AutoImageEnhance3(0.35, 80);
       ieproc::enhance::SegmentedPixels() = saved;
     }},
};

struct TSize {
  int W, H;
};

// Odd sizes in many row bands, a single column and a single row, one pixel, and widths
// cut into several column bands (64 columns of 24-bit pixels, 192 of 8-bit ones), and rows
// for several bands of the blur's single pass (64 rows each at radius 1) and for three
// segments of the enhancement's second stage (256 rows each).
const TSize kSizes[] = {{37, 23}, {1, 29},  {31, 1},   {9, 40}, {1, 1},
                        {131, 9}, {401, 3}, {19, 150}, {5, 530}};

TEST(ParallelAreaFilters, SameBytesAndEventsAsOneThread) {
  for (const TFilterCase& c : kCases) {
    for (const TSize& s : kSizes) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(s.W) + " x " +
                   std::to_string(s.H));
      ExpectSameOnEveryRoad(*MakeRandom(s.W, s.H, c.format, uint32_t(s.W * 131 + s.H)), c.op);
    }
  }
}

TEST(ParallelAreaFilters, SmoothContentAndSelectionSameAsOneThread) {
  auto blocks = MakeBlocks(157, 61, 3);
  for (const TFilterCase& c : kCases) {
    if (c.format != ie24RGB) continue;
    SCOPED_TRACE(c.name);
    ExpectSameOnEveryRoad(*blocks, c.op);
    // A rectangle starting and ending on odd rows and columns inside the image.
    ExpectSameOnEveryRoad(*blocks, [&](TPictureProc& p) {
      p.SetSelected(true);
      p.SetSelectedRect(TRect{3, 5, 140, 58});
      c.op(p);
    });
  }
}

/// Sharpen by its rule, from a summed-area table: the window's sum less its part of the
/// pixel's row and column (the pixel added back once), over (columns - 1) * (rows - 1)
/// pixels (mean 0 for none), then Trunc(v + (v - mean) * Intensity / 10), clamped.
std::vector<uint8_t> SharpenByRule(TIEBitmap& src, int Intensity, int Neighbourhood) {
  const int W = src.Width(), H = src.Height(), h = Neighbourhood / 2;
  const long double f = double(Intensity / 10.0L);
  auto at = [&](int x, int y, int c) {
    return int64_t(static_cast<uint8_t*>(src.Scanline(y))[x * 3 + c]);
  };
  // S[c][(y) * (W + 1) + x]: the sum of columns < x of rows < y.
  std::vector<int64_t> S[3];
  for (int c = 0; c < 3; ++c) {
    S[c].assign(size_t(W + 1) * (H + 1), 0);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        S[c][size_t(y + 1) * (W + 1) + x + 1] = at(x, y, c) + S[c][size_t(y) * (W + 1) + x + 1] +
                                                S[c][size_t(y + 1) * (W + 1) + x] -
                                                S[c][size_t(y) * (W + 1) + x];
  }
  std::vector<uint8_t> out;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c) {
        const int x0 = std::max(0, x - h), xe = std::min(W - 1, x + h);
        const int y0 = std::max(0, y - h), ye = std::min(H - 1, y + h);
        auto box = [&](int ax, int ay, int bx, int by) {  // columns ax..bx, rows ay..by
          return S[c][size_t(by + 1) * (W + 1) + bx + 1] - S[c][size_t(ay) * (W + 1) + bx + 1] -
                 S[c][size_t(by + 1) * (W + 1) + ax] + S[c][size_t(ay) * (W + 1) + ax];
        };
        const int64_t sum =
            box(x0, y0, xe, ye) - box(x0, y, xe, y) - box(x, y0, x, ye) + at(x, y, c);
        const int64_t count = int64_t(xe - x0) * (ye - y0);
        const long double v = at(x, y, c);
        const long double r = std::trunc(v + (v - (count ? sum / count : 0)) * f);
        out.push_back(uint8_t(std::clamp<long double>(r, 0, 255)));
      }
  return out;
}

TEST(ParallelAreaFilters, SharpenOfALargeRectangleFollowsTheRule) {
  // Large enough for the table of results, with windows whose pixel count takes the
  // division by multiplication (h = 2, 3) and the plain one (h = 40: counts above 4096).
  // Rows of 173 pixels end every vector road of the inner columns on a part vector.
  auto input = MakeRandom(173, 131, ie24RGB, 9);
  const int saved = ieproc::VectorBits();
  for (auto [intensity, n] : {std::pair{12, 4}, std::pair{-13, 7}, std::pair{30, 81}}) {
    SCOPED_TRACE("Intensity " + std::to_string(intensity) + ", Neighbourhood " + std::to_string(n));
    const std::vector<uint8_t> expected = SharpenByRule(*input, intensity, n);
    for (const int bits : {512, 256, 0})
      for (int threads : {1, 4}) {
        ieproc::VectorBits() = bits;
        TThreadsScope road(threads, threads == 1 ? ieparallel::TParallelSettings().SerialPixels : 0,
                           ieparallel::TParallelSettings().BandPixels);
        // Copied into the lambda: clang 14 cannot capture structured bindings.
        const TRunResult r = RunOp(*input, [&, intensity = intensity, n = n](TPictureProc& p) {
          p.Sharpen(intensity, n);
        });
        EXPECT_TRUE(r.Pixels == expected) << "threads " << threads << ", vectors of " << bits;
      }
  }
  ieproc::VectorBits() = saved;
}

/// Every colour once: pixel x, y of a 4096 x 4096 image is colour y * 4096 + x.
std::unique_ptr<TIEBitmap> EveryColour() {
  auto bmp = std::make_unique<TIEBitmap>(4096, 4096, ie24RGB);
  for (int y = 0; y < 4096; ++y) {
    TRGB* row = static_cast<TRGB*>(bmp->Scanline(y));
    for (int x = 0; x < 4096; ++x) {
      const uint32_t c = uint32_t(y) * 4096 + uint32_t(x);
      row[x] = TRGB{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
    }
  }
  return bmp;
}

TEST(ParallelAreaFilters, LumSatConversionsMatchThePlainOnesForEveryColour) {
  // The exponents 1 equalise: S' and V' come from running sums of the counts (whole
  // numbers below 2^24, exact in Singles). With 0 every level maps to itself, so each
  // pixel becomes the plain round trip of its colour through HSV.
  for (float e : {0.0f, 1.0f}) {
    SCOPED_TRACE("exponents " + std::to_string(e));
    auto bmp = EveryColour();
    int newS[256], newV[256];
    {
      int64_t satCount[256] = {}, valCount[256] = {};
      for (uint32_t c = 0; c < (1u << 24); ++c) {
        const ieproc::THSV hsv = ieproc::RGBToHSV(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c));
        ++satCount[hsv.S];
        ++valCount[hsv.V];
      }
      auto remap = [&](const int64_t(&count)[256], int(&out)[256]) {
        float cumulative[256], run = 0;
        for (int i = 0; i < 256; ++i) cumulative[i] = run = run + (e == 0 ? 1.0f : float(count[i]));
        for (int i = 0; i < 256; ++i) out[i] = ieproc::TruncClampByte(255.0L / run * cumulative[i]);
      };
      remap(satCount, newS);
      remap(valCount, newV);
    }
    TPictureProc::CreateFromBitmap(bmp.get())->AdjustLumSatHistogram(e, e);
    int64_t wrong = 0;
    for (int y = 0; y < 4096; ++y) {
      const TRGB* row = static_cast<const TRGB*>(bmp->Scanline(y));
      for (int x = 0; x < 4096; ++x) {
        const uint32_t c = uint32_t(y) * 4096 + uint32_t(x);
        const ieproc::THSV hsv = ieproc::RGBToHSV(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c));
        const TRGB want = ieproc::HSVToRGB(hsv.H, newS[hsv.S], newV[hsv.V]);
        if (row[x].r != want.r || row[x].g != want.g || row[x].b != want.b) {
          if (++wrong <= 5) ADD_FAILURE() << "colour " << std::hex << c;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

namespace ae = ieproc::enhance;

TEST(AutoEnhanceShortcuts, LumaAndSaturationMatchTheLongDoubleRuleForEveryColour) {
  int64_t wrong = 0;
  for (uint32_t c = 0; c < (1u << 24); ++c) {
    const TRGB px{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
    if (ae::Luma(px) != ae::LumaPlain(px) && ++wrong <= 5) ADD_FAILURE() << "luma of " << c;
  }
  // The application's saturation and the largest factor (the widest margin).
  for (int saturation : {80, int(INT32_MIN)}) {
    SCOPED_TRACE(saturation);
    const ae::TSaturation sat(double(saturation / 100.0L));
    std::vector<TRGB> rule(1u << 24);
    for (uint32_t c = 0; c < (1u << 24); ++c) {
      TRGB fast{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
      rule[c] = fast;
      sat.Apply(fast);
      sat.Exact(rule[c]);
      if (std::memcmp(&fast, &rule[c], sizeof fast) != 0 && ++wrong <= 5)
        ADD_FAILURE() << "saturation of " << c;
    }
    // Each road, on rows of 4093 colours (every road ends on a part vector).
    const int saved = ieproc::VectorBits();
    for (const int bits : {512, 256, 0}) {
      ieproc::VectorBits() = bits;
      const int road = ae::columns::Road();
      for (uint32_t first = 0; first < (1u << 24); first += 4093) {
        const int n = int(std::min<uint32_t>(4093, (1u << 24) - first));
        TRGB row[4093];
        for (int x = 0; x < n; ++x) {
          const uint32_t c = first + uint32_t(x);
          row[x] = TRGB{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
        }
        sat.Row(road, row, n);
        if (std::memcmp(row, &rule[first], n * sizeof(TRGB)) != 0 && ++wrong <= 5)
          ADD_FAILURE() << "saturation of the row from " << first << ", vectors of " << bits;
      }
    }
    ieproc::VectorBits() = saved;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(AutoEnhanceShortcuts, ChannelProductsNearWholeNumbers) {
  // For every table level a, factors on and next to every k / a, where the Double product
  // rounds onto a whole number; and the values the clamps and NaN give.
  int64_t wrong = 0, onWhole = 0;
  auto check = [&](int a, double f) {
    if (ae::TruncClampProduct(a, f) != ieproc::TruncClampByte(a * (long double)f) && ++wrong <= 5)
      ADD_FAILURE() << a << " * " << f;
  };
  for (int a = 1; a < 256; ++a) {
    for (int k = 0; k <= 256; ++k) {
      double f = double(k) / a;
      for (int i = 0; i < 8; ++i) f = std::nextafter(f, -1.0);
      for (int i = 0; i < 16; ++i, f = std::nextafter(f, 1e9)) {
        check(a, f);
        onWhole += a * f == std::trunc(a * f);
      }
    }
    for (double f : {double(NAN), double(INFINITY), -double(INFINITY), -0.0, 1e-310, 1e308})
      check(a, f);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(onWhole, 0) << "no product landed on a whole number";
}

TEST(AutoEnhanceShortcuts, AdaptationAndColourFactorLikeTheLongDoubleRule) {
  // Adaptation: inputs of the range a stage produces and far beyond it, sums at and below 0,
  // and the values around them; its Double quotient stays well inside the margin it tests.
  // ColourFactor: every divisor with Singles of many magnitudes.
  std::mt19937_64 gen(23);
  auto single = [&](int lo, int hi) {
    const float f =
        float(std::ldexp(1.0 + double(gen() >> 12) * 0x1p-52, lo + int(gen() % (hi - lo))));
    return gen() % 8 == 0 ? -f : f;
  };
  int64_t wrong = 0;
  auto checkAdaptation = [&](float l, float s) {
    const float rule = ae::AdaptationPlain(l, s);
    const float fast = ae::Adaptation(l, s);
    if (std::memcmp(&rule, &fast, sizeof rule) != 0 && ++wrong <= 5)
      ADD_FAILURE() << "adaptation of " << l << ", " << s;
    const long double exact = (long double)l * (s + 1.0L) / ((long double)l + s);
    const double q = double(l) * (double(s) + 1) / (double(l) + double(s));
    if (double(l) + s > 0 && std::fabs(q - exact) > std::fabs(q) * 0x1p-50 && ++wrong <= 5)
      ADD_FAILURE() << "quotient of " << l << ", " << s << " outside the margin";
  };
  for (int i = 0; i < 2000000; ++i) {
    const float l = std::fabs(single(-12, 1)), s = single(-12, 2);
    checkAdaptation(l, s);
    checkAdaptation(l, -l);                        // a sum of 0
    checkAdaptation(l, std::nextafter(-l, 1.0f));  // the smallest positive sums
    checkAdaptation(single(-140, 120), single(-140, 120));
  }
  for (float special : {0.0f, -0.0f, -1.0f, 1e-45f, FLT_MAX, INFINITY, -INFINITY, NAN})
    for (float other : {0.0f, 0.5f, -1.0f, 3.0f, FLT_MAX, INFINITY, NAN}) {
      checkAdaptation(special, other);
      checkAdaptation(other, special);
    }
  for (int m = 1; m < 256; ++m)
    for (int i = 0; i < 20000; ++i) {
      const float r2 = i < 8 ? std::array<float, 8>{0.0f,     -0.0f, 1e-45f, FLT_MAX,
                                                    INFINITY, NAN,   1.0f,   255.0f}[size_t(i)]
                             : single(-149, 128);
      const double rule = double(r2 * 255.0L / m), fast = ae::ColourFactor(r2, m);
      if (std::memcmp(&rule, &fast, sizeof rule) != 0 && ++wrong <= 5)
        ADD_FAILURE() << r2 << " * 255 / " << m;
    }
  EXPECT_EQ(wrong, 0);
}

TEST(AutoEnhanceShortcuts, ColumnStepsLikeTheLongDoubleRuleOnEveryRoad) {
  // Random columns with the sweep's coefficients, and steps whose exact value lies on or
  // 2^-62 beside the point halfway between two Singles (1 + 2^-24; y + k the same), where a
  // Double sum loses the 2^-62 and the rule alone knows the answer; rows of 21 columns end
  // every road on a partial vector.
  const ieproc::TIEGaussCoefs g = ieproc::IEGaussCoefficients(1.5);
  using LD = long double;
  const LD BB = LD(g.B) * g.B;
  const ae::TColumnStep steps[] = {{1, {g.c1, g.c2, g.c3}},
                                   {BB, {g.c1a, g.c2a, g.c3a}, true, 0.0123},
                                   {1, {0.5, 0.25, 0}},
                                   {1, {0.5, 0.25, 0}, true, 0x1p-24 + 0x1p-62}};
  std::mt19937_64 gen(31);
  const int n = 21;
  int64_t wrong = 0;
  const int saved = ieproc::VectorBits();
  for (int trial = 0; trial < 20000; ++trial) {
    const ae::TColumnStep& s = steps[trial % 4];
    std::vector<float> row(n), p1(n), p2(n), p3(n);
    for (int x = 0; x < n; ++x) {
      const int kind = int(gen() % 16);
      auto value = [&] {
        return float(std::ldexp(double(gen() >> 11) * 0x1p-53, int(gen() % 12) - 6));
      };
      row[x] = value(), p1[x] = value(), p2[x] = value(), p3[x] = value();
      if (trial % 4 >= 2 && kind < 8) {  // 1 + 0.5 * 2^-23 (+ 0.25 * 2^-60 or its opposite)
        row[x] = kind % 2 ? 1.0f : std::nextafter(1.0f, 2.0f);
        p1[x] = 0x1p-23f;
        p2[x] = kind < 4 ? 0.0f : kind < 6 ? 0x1p-60f : -0x1p-60f;
        p3[x] = 0;
        if (trial % 4 == 3) p1[x] = p2[x] = 0;  // the offset's sum lies there instead
      }
      if (kind == 15) row[x] = std::array<float, 4>{NAN, INFINITY, -INFINITY, -0.0f}[gen() % 4];
    }
    std::vector<float> ruleRow = row, ruleP3 = p3;
    ae::columns::Rule(s, ruleRow.data(), p1.data(), p2.data(), ruleP3.data(), 0, n);
    for (const int bits : {512, 256, 0}) {
      ieproc::VectorBits() = bits;
      std::vector<float> r = row, q = p3;
      ae::ColumnRow(ae::columns::Road(), s, r.data(), p1.data(), p2.data(), q.data(), n);
      if ((std::memcmp(r.data(), ruleRow.data(), n * sizeof(float)) != 0 ||
           std::memcmp(q.data(), ruleP3.data(), n * sizeof(float)) != 0) &&
          ++wrong <= 5)
        ADD_FAILURE() << "trial " << trial << ", vectors of " << bits;
    }
  }
  ieproc::VectorBits() = saved;
  EXPECT_EQ(wrong, 0);
}

TEST(AutoEnhanceShortcuts, ColourStepLikeItsRuleOnEveryRoad) {
  // The filter's tables for gamma 0.35, pixels of every kind, and R1 / G2 pairs of the range
  // a stage produces, with sums at and below 0, NaN and infinities, and greys with G2 = 0,
  // whose products are whole numbers: those take the one-pixel rule, which the vectors must
  // agree with. Rows of 21 end on a part vector.
  auto gamma = [](double x, uint8_t(&T)[256]) {
    for (int i = 0; i < 256; ++i)
      T[i] = ieproc::RoundClampByte(std::pow(i / 255.0L, 1 / (long double)x) * 255);
  };
  uint8_t A[256], O[256];
  gamma(2.2, A);
  A[0] = 1;
  gamma(0.35, O);
  int m[256];
  for (int y = 0; y < 256; ++y) m[y] = A[ieproc::TruncClampByte(float(y * (1.0L / 255)) * 255.0L)];
  const ae::TColourStep step(m, A, O);
  std::mt19937_64 gen(37);
  const int n = 21;
  int64_t wrong = 0, whole = 0;
  const int saved = ieproc::VectorBits();
  for (int trial = 0; trial < 40000; ++trial) {
    std::vector<TRGB> px(n);
    std::vector<float> r1(n), g2(n);
    for (int x = 0; x < n; ++x) {
      px[x] = TRGB{uint8_t(gen()), uint8_t(gen()), uint8_t(gen())};
      r1[x] = float(double(gen() >> 11) * 0x1p-53 * 2);
      g2[x] = float(double(gen() >> 11) * 0x1p-53 * 3 - 0.2);
      const int kind = int(gen() % 16);
      if (kind == 0) g2[x] = -r1[x];
      if (kind == 1) {
        r1[x] = std::array<float, 4>{NAN, INFINITY, -INFINITY, 0.0f}[gen() % 4];
        g2[x] = std::array<float, 4>{NAN, INFINITY, 1.0f, 0.0f}[gen() % 4];
      }
      if (kind == 2) {  // G2 = 0 gives R2 = 1, f = 255 / A[Y]: a grey's products are 255
        const uint8_t v = uint8_t(gen());
        px[x] = TRGB{v, v, uint8_t(v ^ (gen() % 2))};
        g2[x] = 0;
        const double p = A[px[x].r] * ae::ColourFactor(1.0f, m[ae::Luma(px[x])]);
        whole += p > 0 && p == std::trunc(p);
      }
    }
    std::vector<TRGB> rule = px;
    for (int x = 0; x < n; ++x) step.Pixel(rule[x], r1[x], g2[x]);
    for (const int bits : {512, 256, 0}) {
      ieproc::VectorBits() = bits;
      std::vector<TRGB> got = px;
      step.Row(ae::columns::Road(), got.data(), r1.data(), g2.data(), n);
      if (std::memcmp(got.data(), rule.data(), n * sizeof(TRGB)) != 0 && ++wrong <= 5)
        ADD_FAILURE() << "trial " << trial << ", vectors of " << bits;
    }
  }
  ieproc::VectorBits() = saved;
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(whole, 0) << "no product landed on a whole number";
}

TEST(AutoEnhanceShortcuts, SumsLikeTheLongDoubleRule) {
  // Running sums of random Singles of several magnitudes, and single additions placed on
  // and next to the points halfway between two Doubles (and a quarter below powers of two).
  std::mt19937_64 gen(5);
  int64_t wrong = 0;
  for (int trial = 0; trial < 20; ++trial) {
    double rule = 0, fast = 0;
    const int e = int(gen() % 40) - 30;
    for (int i = 0; i < 20000; ++i) {
      float g = float(std::ldexp(double(gen() >> 11) * 0x1p-53, e + int(gen() % 8)));
      if (gen() % 50 == 0) g = -g;
      rule = double(rule + (long double)g);
      fast = ae::AddAsLongDouble(fast, g);
      if (rule != fast) {
        if (++wrong <= 5) ADD_FAILURE() << "running sum, trial " << trial << " step " << i;
        fast = rule;
      }
    }
  }
  for (int k = 0; k < 400000; ++k) {
    double s = std::ldexp(1.0 + double(gen() >> 12) * 0x1p-52, int(gen() % 30));
    double ulp = std::ldexp(1.0, std::ilogb(s) - 52);
    const double m = std::ldexp(double(int(gen() % 64) - 32), -12);
    double g = (gen() & 1 ? 1 : -1) * ulp * (0.5 + m);
    if (gen() % 3 == 0) {
      s = std::ldexp(1.0, int(gen() % 30));
      g = -ulp * (0.25 + m / 2);
    }
    const float gf = float(g);
    if (ae::AddAsLongDouble(s, gf) != double(s + (long double)gf) && ++wrong <= 5)
      ADD_FAILURE() << s << " + " << gf;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(AutoEnhanceShortcuts, OrderedSumIsTheDoubleChain) {
  // Rows of Singles that are whole numbers of 2^-32: small ones with every low bit (so that
  // halfway cases come up at every ulp), large ones and a few ones (the largest value, all
  // of 2^32 units); the running sum starts just below the powers of two where its ulp grows
  // from 1 unit to 2, 4 and 8, and inside one.
  std::mt19937 gen(17);
  const int rows = 40, width = 700;
  std::vector<float> v(size_t(rows) * width);
  for (float& f : v)
    f = gen() % 50 == 0 ? 1.0f
        : gen() % 3     ? float(std::ldexp(double(gen() % (1u << 24)), -32))
                        : float(std::ldexp(double(gen() % (1u << 24)), -24));
  auto row = [&](int r) { return v.data() + size_t(r) * width; };
  ASSERT_EQ(ae::UnitBits(v.data(), int(v.size())), 32);
  for (const double start : {0.0, 0x1p22 - 9000, 0x1p23 - 9000, 0x1p24 - 9000, 0x1p24 + 3}) {
    SCOPED_TRACE(start);
    double chain = start;
    for (float f : v) chain += double(f);
    for (const int perBand : {1, 3, 40}) {
      TThreadsScope three(3, 0, ieparallel::TParallelSettings().BandPixels);
      EXPECT_EQ(ae::OrderedSum(start, rows, width, 32, perBand, true, row), chain) << perBand;
    }
  }
  // Values that are no whole number of units take the chain itself.
  const float odd[] = {0.25f, 1.5f};
  EXPECT_EQ(ae::UnitBits(odd, 2), -1);
}

TEST(AutoEnhanceShortcuts, OrderedSumAsLongDoubleIsItsChain) {
  // Singles of every size down to 2^-60, many with low bits that land the 64-bit rounding on
  // a half (as the adaptation's dark values do); the starts as in the Double chain's test.
  std::mt19937 gen(23);
  const int rows = 40, width = 700;
  std::vector<float> v(size_t(rows) * width);
  for (float& f : v)
    f = float(std::ldexp(double(gen() % (1u << 24)), -24 - int(gen() % 37)) * (gen() % 4 ? 1 : 3));
  auto row = [&](int r) { return v.data() + size_t(r) * width; };
  for (const double start : {0.0, 0x1p22 - 9000, 0x1p23 - 9000, 0x1p24 - 900, 0x1p24 + 3, 1e-3}) {
    SCOPED_TRACE(start);
    double chain = start;
    for (float f : v) chain = ae::AddAsLongDouble(chain, f);
    for (const int perBand : {1, 3, 40}) {
      TThreadsScope three(3, 0, ieparallel::TParallelSettings().BandPixels);
      EXPECT_EQ(ae::OrderedSumAsLongDouble(start, rows, width, perBand, true, row), chain)
          << perBand;
    }
  }
  // A negative value takes the chain itself.
  v[5] = -0.5f;
  double chain = 1.0;
  for (float f : v) chain = ae::AddAsLongDouble(chain, f);
  EXPECT_EQ(ae::OrderedSumAsLongDouble(1.0, rows, width, 3, true, row), chain);
}

TEST(AutoEnhanceShortcuts, SweepStepsLikeTheLongDoubleRule) {
  // The vectors' decision against the rule, step by step: a decided lane must hold the
  // rule's Double itself (its Single, stored, would hide a wrong last bit). Random running
  // values as a smooth line has them and as an edge has them, for both coefficient sets and
  // both directions; about one step in three thousand has a rule whose sum rounds otherwise
  // than the exact sum, so a bound too small by a factor of four is caught here. Zeros of
  // either sign, values too small for the shortcut, infinities and NaN must go the long way
  // or give the rule's value too.
  if (ae::sweep::Road() != 512) GTEST_SKIP() << "no AVX-512 on this processor";
  std::mt19937_64 gen(77);
  std::uniform_real_distribution<double> U(0, 1);
  const double special[] = {0.0, -0.0, 0x1p-1074, -0x1p-1060, 0x1p-950, 1e300, INFINITY, NAN};
  int64_t wrong = 0, open = 0, lanes = 0;
  for (const double sigma : {3.0, 1.5}) {
    const ieproc::TIEGaussCoefs g = ieproc::IEGaussCoefficients(sigma);
    const ae::sweep::TSweepRule rule(g);
    const ae::sweep::TSweepConsts consts(rule);
    for (int trial = 0; trial < 120000; ++trial) {
      const bool anti = trial % 2;
      double in[8], w1[8], w2[8], w3[8], out[8];
      for (int j = 0; j < 8; ++j) {
        in[j] = float(U(gen));
        w1[j] = U(gen) * 8;
        const bool edge = gen() % 4 == 0;
        w2[j] = edge ? U(gen) * 8 : w1[j] * (0.9 + 0.2 * U(gen));
        w3[j] = edge ? U(gen) * 8 : w2[j] * (0.9 + 0.2 * U(gen));
        if (trial % 50 == 0) {  // one lane in eight of these gets a special value somewhere
          double* v[4] = {in, w1, w2, w3};
          if (gen() % 8 == 0) v[gen() % 4][j] = special[gen() % 8];
          if (gen() % 8 == 0) in[j] = w1[j] = w2[j] = w3[j] = gen() % 2 ? 0.0 : -0.0;
          // Four products of -0 (the middle coefficient is negative): the rule's sum is -0.
          if (gen() % 8 == 0) in[j] = w1[j] = w3[j] = -(w2[j] = 0.0);
          in[j] = float(in[j]);
        }
      }
      const unsigned left = ae::sweep::StepLanes512(consts, anti, in, w1, w2, w3, out);
      for (int j = 0; j < 8; ++j) {
        ++lanes;
        if (left >> j & 1) {
          ++open;
          continue;
        }
        const double expected = anti ? rule.AntiCausal(float(in[j]), w1[j], w2[j], w3[j])
                                     : rule.Causal(float(in[j]), w1[j], w2[j], w3[j]);
        if (std::memcmp(&out[j], &expected, sizeof(double)) != 0 && ++wrong <= 5)
          ADD_FAILURE() << "sigma " << sigma << (anti ? " anti-causal" : " causal") << ": "
                        << std::hexfloat << in[j] << ", " << w1[j] << ", " << w2[j] << ", " << w3[j]
                        << " gives " << out[j] << " for " << expected;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(open, lanes / 50);  // the long way stays rare
}

TEST(AutoEnhanceShortcuts, SweepLinesLikeTheRuleOnEveryRoad) {
  // Whole sweeps along eight lines against the rule line by line: every length up to 40
  // (the vectors' blocks of eight columns and the columns left over) and longer lines, in
  // place and into other arrays, with lines repeated in the lanes left over; lines with
  // long black stretches after bright ones (the running values fall to the smallest Doubles
  // and stay there, a long way for the vectors), flat and all-zero lines, and lines that
  // start with negative zeros.
  std::mt19937 gen(5);
  const int saved = ieproc::VectorBits();
  int64_t wrong = 0;
  for (const double sigma : {3.0, 1.5}) {
    const ieproc::TIEGaussCoefs g = ieproc::IEGaussCoefficients(sigma);
    const ae::sweep::TSweepRule rule(g);
    const ae::sweep::TSweepConsts consts(rule);
    for (int trial = 0; trial < 160; ++trial) {
      const int N = trial < 40 ? trial + 1 : 200 + int(gen() % 2100);
      const int kind = trial % 5, distinct = 1 + trial % 8;
      std::vector<std::vector<float>> lines(8, std::vector<float>(size_t(N)));
      for (auto& line : lines)
        for (int n = 0; n < N; ++n) {
          const float v = float(gen() % 256) / 255;
          line[size_t(n)] = kind == 0   ? v
                            : kind == 1 ? (n / 600 % 2 ? 0.0f : v)
                            : kind == 2 ? 0.25f
                            : kind == 3 ? 0.0f
                                        : (n < N / 2 ? -0.0f : v);
        }
      std::vector<std::vector<float>> expected = lines;
      for (auto& line : expected) ieproc::IEGaussSweepLine(g, line.data(), line.data(), N);
      for (const int bits : {512, 0}) {
        ieproc::VectorBits() = bits;
        for (const bool inPlace : {true, false}) {
          std::vector<std::vector<float>> in = lines, out(8, std::vector<float>(size_t(N), 7.0f));
          const float* x[8];
          float* y[8];
          for (int j = 0; j < 8; ++j) {
            const int line = std::min(j, distinct - 1);  // repeats come last, as in the sweep
            x[j] = in[size_t(line)].data();
            y[j] = inPlace ? in[size_t(line)].data() : out[size_t(line)].data();
          }
          ae::sweep::Lines(ae::sweep::Road(), rule, consts, x, y, N);
          for (int j = 0; j < distinct; ++j)
            if (std::memcmp(y[j], expected[size_t(j)].data(), size_t(N) * sizeof(float)) != 0 &&
                ++wrong <= 5)
              ADD_FAILURE() << "sigma " << sigma << ", " << N << " columns, kind " << kind
                            << ", line " << j << ", vectors of " << bits
                            << (inPlace ? ", in place" : "");
        }
      }
    }
  }
  ieproc::VectorBits() = saved;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
