// Automatic enhancement: the recursive Gaussian's line sweep, a black image, sizes, alpha,
// the saturation step, the gamma check, a plain reference on small images, and the
// progress record's figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "areafilters/AreaFilterTestUtil.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/AutoEnhanceShortcuts.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"

namespace {

using aft::Grey;
using aft::RGB;

TEST(AutoEnhance, GaussSweepKeepsConstantsAndHasTheGaussianSpread) {
  for (double sigma : {1.5, 3.0}) {
    SCOPED_TRACE(sigma);
    const ieproc::TIEGaussCoefs g = ieproc::IEGaussCoefficients(sigma);
    EXPECT_NEAR(g.B, 1 - g.c1 - g.c2 - g.c3, 1e-12);

    // The boundary treatment continues a constant line past both ends: no dip at either.
    std::vector<float> line(40, 0.37f), out(40);
    ieproc::IEGaussSweepLine(g, line.data(), out.data(), 40);
    for (float v : out) ASSERT_NEAR(v, 0.37f, 1e-5f);

    // An impulse far from the ends: unit mass, centred, variance close to sigma^2.
    std::vector<float> imp(201, 0.0f), resp(201);
    imp[100] = 1;
    ieproc::IEGaussSweepLine(g, imp.data(), resp.data(), 201);
    double mass = 0, mean = 0, var = 0;
    for (int i = 0; i < 201; ++i) mass += resp[i];
    for (int i = 0; i < 201; ++i) mean += i * resp[i] / mass;
    for (int i = 0; i < 201; ++i) var += (i - mean) * (i - mean) * resp[i] / mass;
    EXPECT_NEAR(mass, 1.0, 1e-4);
    EXPECT_NEAR(mean, 100.0, 1e-3);
    // This choice of q spreads a little wider than sigma (about 1.1 sigma here).
    EXPECT_GT(std::sqrt(var), sigma);
    EXPECT_LT(std::sqrt(var), 1.2 * sigma);
    EXPECT_NEAR(resp[99], resp[101], 1e-4);  // the two directions weigh alike

    // In place gives the same as into a second line.
    std::vector<float> inPlace = imp;
    ieproc::IEGaussSweepLine(g, inPlace.data(), inPlace.data(), 201);
    EXPECT_EQ(inPlace, resp);
  }
}

void Enhance(TIEBitmap& bmp, double Gamma, int Saturation) {
  TPictureProc::CreateFromBitmap(&bmp)->AutoImageEnhance3(Gamma, Saturation);
}

/// Sets the smallest picture whose second stage runs in segments, for a scope.
class TSegmentedScope {
 public:
  explicit TSegmentedScope(int64_t Pixels) { ieproc::enhance::SegmentedPixels() = Pixels; }
  ~TSegmentedScope() { ieproc::enhance::SegmentedPixels() = fSaved; }

 private:
  int64_t fSaved = ieproc::enhance::SegmentedPixels();
};

TEST(AutoEnhance, BlackStaysBlackAndTheSizeIsKept) {
  // L = 0 and k = 0 give R1 = R2 = 0; the output table maps 0 to 0.
  struct TSize {
    int W, H;
  };
  for (TSize s : {TSize{1, 1}, TSize{1, 9}, TSize{12, 1}, TSize{7, 5}, TSize{40, 23}}) {
    SCOPED_TRACE(std::to_string(s.W) + "x" + std::to_string(s.H));
    TIEBitmap black(s.W, s.H, ie24RGB, 0);
    Enhance(black, 0.35, 80);
    EXPECT_EQ(black.Width(), s.W);
    EXPECT_EQ(black.Height(), s.H);
    EXPECT_EQ(black.PixelFormat(), ie24RGB);
    for (uint8_t v : aft::Bytes(black)) ASSERT_EQ(v, 0);

    auto img = aft::MakeRandom(s.W, s.H, ie24RGB, uint32_t(s.W * 100 + s.H));
    Enhance(*img, 0.35, 80);
    EXPECT_EQ(img->Width(), s.W);
    EXPECT_EQ(img->Height(), s.H);
  }
}

TEST(AutoEnhance, AlphaIsCarriedOver) {
  auto img = aft::MakeRandom(13, 6, ie24RGB, 21);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 13; ++x) img->SetAlpha(x, y, uint8_t(x * 19 + y * 7));
  Enhance(*img, 0.35, 80);
  ASSERT_NE(img->AlphaChannelOpt(), nullptr);
  EXPECT_EQ(img->AlphaChannelOpt()->Width(), 13);
  EXPECT_EQ(img->AlphaChannelOpt()->Height(), 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(img->Alpha(x, y), uint8_t(x * 19 + y * 7));

  auto plain = aft::MakeRandom(13, 6, ie24RGB, 21);
  Enhance(*plain, 0.35, 80);
  EXPECT_EQ(plain->AlphaChannelOpt(), nullptr);
}

/// Round(t / 100) halves to even, for t = 100 * (exact decimal value); at an exact half the
/// floating-point value may fall on either side, so both neighbours are accepted.
void ExpectRoundedHundredths(int64_t t, int actual, const std::string& what) {
  const int64_t fl = t >= 0 ? t / 100 : -((-t + 99) / 100);  // floor(t / 100)
  const int64_t rem = t - fl * 100;                          // 0..99
  auto clamp = [](int64_t v) { return std::clamp<int64_t>(v, 0, 255); };
  if (rem == 50) {
    EXPECT_TRUE(actual == clamp(fl) || actual == clamp(fl + 1)) << what;
  } else {
    EXPECT_EQ(actual, clamp(rem > 50 ? fl + 1 : fl)) << what;
  }
}

TEST(AutoEnhance, SaturationScalesTheDistanceFromTheLuminance) {
  // The colour work before the saturation step does not depend on Saturation, and 100
  // keeps every channel (lum + 1 * (c - lum) = c). So the 100 result X is the input of the
  // step, and s = 0 must give Round(lum) in every channel, s = 2 Round(2c - lum).
  auto base = aft::MakeRandom(19, 11, ie24RGB, 33);
  TIEBitmap s100(*base), s0(*base), s200(*base);
  Enhance(s100, 0.35, 100);
  Enhance(s0, 0.35, 0);
  Enhance(s200, 0.35, 200);
  const auto X = aft::Pixels(s100), Y0 = aft::Pixels(s0), Y2 = aft::Pixels(s200);
  for (size_t i = 0; i < X.size(); ++i) {
    const int64_t lum100 = 30 * X[i].r + 59 * X[i].g + 11 * X[i].b;  // 100 * lum
    ExpectRoundedHundredths(lum100, Y0[i].r, "s=0 red " + std::to_string(i));
    EXPECT_EQ(Y0[i].r, Y0[i].g);
    EXPECT_EQ(Y0[i].r, Y0[i].b);
    ExpectRoundedHundredths(200 * X[i].r - lum100, Y2[i].r, "s=2 red " + std::to_string(i));
    ExpectRoundedHundredths(200 * X[i].g - lum100, Y2[i].g, "s=2 green " + std::to_string(i));
    ExpectRoundedHundredths(200 * X[i].b - lum100, Y2[i].b, "s=2 blue " + std::to_string(i));
  }
}

TEST(AutoEnhance, InvalidGammaAfterTheFormatConversion) {
  for (double gamma : {0.0, -0.35}) {
    SCOPED_TRACE(gamma);
    TIEBitmap grey(5, 4, ie8g, 90);
    auto proc = TPictureProc::CreateFromBitmap(&grey);
    std::vector<int> events;
    aft::Record(*proc, events);
    try {
      proc->AutoImageEnhance3(gamma, 80);
      ADD_FAILURE() << "no exception";
    } catch (const EIEException& e) {
      EXPECT_STREQ(e.what(), "Invalid Gamma value");
    }
    EXPECT_EQ(grey.PixelFormat(), ie24RGB);  // the frame converted it first
    EXPECT_EQ(grey.Width(), 5);
    EXPECT_EQ(grey.Pixels_ie24RGB(2, 2), Grey(90));
    EXPECT_TRUE(events.empty());
  }
  // A valid call on ie8g works on the converted image and leaves it ie24RGB.
  TIEBitmap grey(5, 4, ie8g, 90);
  Enhance(grey, 0.35, 80);
  EXPECT_EQ(grey.PixelFormat(), ie24RGB);
}

TEST(AutoEnhance, WorkingBufferThatCannotBeAllocatedLeavesTheImage) {
  // 11 x 7 pads to 19 x 15: the padded ie24RGB storage takes 60 * 15 + 128 = 1028 bytes, an
  // ie32f working image 76 * 15 + 128 = 1268. A limit of 1 fails the padding itself, one
  // of 1100 the first working image after the padding. On the road in segments, the rows
  // beside the plane (15 of the segment, 3 kept, 7 running: 76 * 25 + 128 = 2028 bytes)
  // fail at 1500, before any event too.
  struct TCase {
    int64_t limit, segmented;
    const char* message;
  };
  const TCase cases[] = {{1, int64_t(1) << 40, nullptr},
                         {1100, int64_t(1) << 40, "19 x 15 ie32f"},
                         {1500, 0, "19 x 25 ie32f"}};
  for (const TCase& c : cases) {
    const int64_t limit = c.limit;
    SCOPED_TRACE(limit);
    TSegmentedScope segmented(c.segmented);
    auto img = aft::MakeRandom(11, 7, ie24RGB, 41);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 11; ++x) img->SetAlpha(x, y, uint8_t(200 + x));
    const auto before = aft::Bytes(*img);
    auto proc = TPictureProc::CreateFromBitmap(img.get());
    std::vector<int> events;
    aft::Record(*proc, events);
    std::string message;
    {
      aft::TNoMemoryScope noMemory(limit);
      try {
        proc->AutoImageEnhance3(0.35, 80);
      } catch (const EIEException& e) {
        message = e.what();
      }
    }
    ASSERT_FALSE(message.empty());
    if (c.message) {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(img->Width(), 11);
    EXPECT_EQ(img->Height(), 7);
    EXPECT_EQ(aft::Bytes(*img), before);
    ASSERT_NE(img->AlphaChannelOpt(), nullptr);
    EXPECT_EQ(img->Alpha(3, 2), 203);
    EXPECT_TRUE(events.empty());
  }
}

// ---- A plain reference: separate arrays for every stage, columns one at a time. ----

struct TRef {
  int W, H;
  std::vector<float> a;
  float& at(int x, int y) { return a[size_t(y) * W + x]; }
};

/// Recursive Gaussian of f along rows (running values as Doubles), then along columns
/// (previous values as Singles), the column outputs plus k.
TRef RefSmooth(TRef f, double sigma, double k) {
  using LD = long double;
  const ieproc::TIEGaussCoefs g = ieproc::IEGaussCoefficients(sigma);
  const LD c1 = g.c1, c2 = g.c2, c3 = g.c3, B = g.B;
  const double* M = g.M;
  TRef h = f;
  for (int y = 0; y < f.H; ++y) {
    std::vector<float> x(f.W), out(f.W);
    for (int i = 0; i < f.W; ++i) x[i] = f.at(i, y);
    ieproc::IEGaussSweepLine(g, x.data(), out.data(), f.W);
    for (int i = 0; i < f.W; ++i) h.at(i, y) = out[i];
  }
  TRef v = h;
  const int N = f.H;
  for (int col = 0; col < f.W; ++col) {
    std::vector<float> x(N), w(N), y(N + 2);
    for (int n = 0; n < N; ++n) x[n] = h.at(col, n);
    float w1 = float(x[0] / B), w2 = w1, w3 = w1;
    for (int n = 0; n < N; ++n) {
      w[n] = float(x[n] + c1 * w1 + c2 * w2 + c3 * w3);
      w3 = w2;
      w2 = w1;
      w1 = w[n];
    }
    const float u = float(x[N - 1] / (1 - c1 - c2 - c3));
    const double vv = double(u / (1 - c1 - c2 - c3));
    const LD d1 = LD(w[N - 1]) - u, d2 = LD(w[N - 2]) - u, d3 = LD(w[N - 3]) - u;
    y[N - 1] = float(B * B * (vv + M[0] * d1 + M[1] * d2 + M[2] * d3));
    y[N] = float(B * B * (vv + M[3] * d1 + M[4] * d2 + M[5] * d3));
    y[N + 1] = float(B * B * (vv + M[6] * d1 + M[7] * d2 + M[8] * d3));
    for (int n = N - 2; n >= 0; --n)
      y[n] = float(B * B * w[n] + c1 * y[n + 1] + c2 * y[n + 2] + c3 * y[n + 3]);
    for (int n = 0; n < N; ++n) v.at(col, n) = float(y[n] + LD(k));
  }
  return v;
}

std::vector<TRGB> RefEnhance(const std::vector<TRGB>& in, int w, int h, double Gamma,
                             int Saturation) {
  using LD = long double;
  const int W = w + 8, H = h + 8;
  std::vector<TRGB> P(size_t(W) * H, RGB(0, 0, 0));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) P[size_t(y) * W + x + 8] = in[size_t(y) * w + x];
  auto offset = [&](const TRef& f) {
    double sum = 0;
    for (float v : f.a) sum = double(sum + LD(v));
    return double(0.5L * sum / ((LD)(W - 1) * (H - 1)));
  };
  TRef L{W, H, std::vector<float>(size_t(W) * H)};
  for (size_t i = 0; i < P.size(); ++i) {
    const LD Y =
        std::clamp<LD>(std::trunc(0.299L * P[i].r + 0.587L * P[i].g + 0.114L * P[i].b), 0, 255);
    L.a[i] = float(Y * (1.0L / 255));
  }
  auto adapt = [&](const TRef& a, const TRef& G) {
    TRef r{W, H, std::vector<float>(a.a.size(), 0.0f)};
    for (size_t i = 0; i < a.a.size(); ++i) {
      const LD x = a.a[i], s = G.a[i];
      if (x + s > 0) r.a[i] = float(x * (s + 1) / (x + s));
    }
    return r;
  };
  const TRef G1 = RefSmooth(L, 3, offset(L));
  const TRef R1 = adapt(L, G1);
  const TRef G2 = RefSmooth(R1, 1.5, offset(R1));
  const TRef R2 = adapt(R1, G2);
  uint8_t A[256], O[256];
  for (int i = 0; i < 256; ++i) {
    A[i] = uint8_t(std::clamp<LD>(std::nearbyint(std::pow(i / 255.0L, 1 / 2.2L) * 255), 0, 255));
    O[i] =
        uint8_t(std::clamp<LD>(std::nearbyint(std::pow(i / 255.0L, 1 / LD(Gamma)) * 255), 0, 255));
  }
  A[0] = 1;
  const double s = double(Saturation / 100.0L);
  std::vector<TRGB> out(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * W + x + 8;
      const int m = A[int(L.a[i] * 255.0L)];
      const double f = double(R2.a[i] * 255.0L / m);
      auto ch = [&](int c) { return O[int(std::clamp<LD>(std::trunc(A[c] * LD(f)), 0, 255))]; };
      const LD r = ch(P[i].r), g = ch(P[i].g), b = ch(P[i].b);
      const double lum = double(0.3L * r + 0.59L * g + 0.11L * b);
      auto rnd = [](LD v) { return uint8_t(std::clamp<LD>(std::nearbyint(v), 0, 255)); };
      out[size_t(y) * w + x] = RGB(rnd(lum + s * (0.7L * r - 0.59L * g - 0.11L * b)),
                                   rnd(lum + s * (-0.3L * r + 0.41L * g - 0.11L * b)),
                                   rnd(lum + s * (-0.3L * r - 0.59L * g + 0.89L * b)));
    }
  return out;
}

TEST(AutoEnhance, MatchesAPlainReference) {
  struct TCase {
    int W, H;
    double Gamma;
    int Saturation;
  };
  // 30 x 600 pads to three segments of rows on the road without a second plane.
  const TCase cases[] = {{1, 1, 0.35, 80},     {3, 1, 0.35, 80},   {1, 4, 0.5, 100},
                         {17, 9, 0.35, 80},    {24, 31, 1.0, 130}, {45, 7, 2.2, 60},
                         {203, 151, 0.35, 80}, {30, 600, 0.5, 90}};
  uint32_t seed = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
    const auto input = aft::MakeRandom(c.W, c.H, ie24RGB, seed++);
    const auto expected = RefEnhance(aft::Pixels(*input), c.W, c.H, c.Gamma, c.Saturation);
    // Each vector road this processor has, and the plain one; the second stage with a
    // second plane and in segments.
    const int saved = ieproc::VectorBits();
    for (const int road : {512, 256, 0, -512}) {
      const int bits = road < 0 ? -road : road;
      SCOPED_TRACE("vectors of " + std::to_string(bits) + (road < 0 ? ", in segments" : ""));
      ieproc::VectorBits() = bits;
      TSegmentedScope scope(road < 0 ? 0 : int64_t(1) << 40);
      TIEBitmap img(*input);
      Enhance(img, c.Gamma, c.Saturation);
      const auto got = aft::Pixels(img);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "pixel " << i;
    }
    ieproc::VectorBits() = saved;
  }
}

TEST(AutoEnhance, FileLocationGivesTheSameResult) {
  // Every buffer, the working images too, in a temporary file: each keeps one mapped row.
  auto mem = aft::MakeRandom(29, 13, ie24RGB, 61);
  TIEBitmap copy(*mem);
  Enhance(*mem, 0.35, 80);
  aft::TSettingsScope settings;
  settings->DefMinFileSize = 0;
  TIEBitmap file(29, 13, ie24RGB);
  ASSERT_EQ(file.Location(), ieFile);
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 29; ++x) file.SetPixels_ie24RGB(x, y, copy.Pixels_ie24RGB(x, y));
  Enhance(file, 0.35, 80);
  EXPECT_EQ(aft::Pixels(file), aft::Pixels(*mem));
}

TEST(AutoEnhance, MatchesAPlainReferenceOnPhotographs) {
  for (const char* name : aft::kCorpusPhotos) {
    SCOPED_TRACE(name);
    auto bmp = aft::LoadCorpusJpeg(name);
    if (!bmp) GTEST_SKIP() << "corpus photograph missing: " << name;
    const auto expected = RefEnhance(aft::Pixels(*bmp), bmp->Width(), bmp->Height(), 0.35, 80);
    Enhance(*bmp, 0.35, 80);
    const auto got = aft::Pixels(*bmp);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "pixel " << i;
  }
}

// ---- Progress ----

TEST(AutoEnhance, ProgressOfAOnePixelImage) {
  // Padded height 9: a pass reports Trunc(r / 8 * per1 * 100) + tot for r = 0..8, and
  // per1 * 100 is just under 9 (per1 = 0.09 as a Double is 0.0899999999999999967), so a
  // pass gives tot + 0, 1, .., 8 (r / 8 * 9 less a hair) and adds 8 to tot. The vertical
  // anti-causal passes run r = 7 down to 0. The saturation step reports
  // Trunc(i / 9 * per1 * 100) + 80 = 80 + (i - 1) for i >= 1 (i less a hair), 80 for i = 0.
  std::vector<int> expected;
  auto forward = [&](int tot) {
    for (int r = 0; r <= 8; ++r) expected.push_back(tot + r);
  };
  auto backward = [&](int tot) {
    for (int r = 7; r >= 0; --r) expected.push_back(tot + r);
  };
  forward(0);    // luminance
  forward(8);    // stage 1: horizontal
  forward(16);   //          vertical, causal
  backward(24);  //          vertical, anti-causal
  forward(32);   //          adaptation
  forward(40);   // stage 2: horizontal
  forward(48);   //          vertical, causal
  backward(56);  //          vertical, anti-causal
  forward(64);   //          adaptation
  forward(72);   // colour reconstruction
  for (int v : {80, 80, 81, 82, 83, 84, 85, 86, 87}) expected.push_back(v);  // saturation
  expected.push_back(100);
  expected.push_back(aft::kFinish);

  auto img = aft::MakeRandom(1, 1, ie24RGB, 4);
  auto proc = TPictureProc::CreateFromBitmap(img.get());
  std::vector<int> events;
  aft::Record(*proc, events);
  proc->AutoImageEnhance3(0.35, 80);
  EXPECT_EQ(events, expected);
}

void ExpectProgressShape() {
  const int w = 37, h = 23, H = h + 8;
  auto img = aft::MakeRandom(w, h, ie24RGB, 8);
  auto proc = TPictureProc::CreateFromBitmap(img.get());
  std::vector<int> events;
  aft::Record(*proc, events);
  proc->AutoImageEnhance3(0.35, 80);

  // Ten passes of H or H - 1 reports (the anti-causal ones skip the last row), H reports
  // of the saturation step, then 100 and the finish event.
  const bool backwards[10] = {false, false, false, true, false, false, false, true, false, false};
  ASSERT_EQ(events.size(), size_t(8 * H + 2 * (H - 1) + H + 2));
  size_t i = 0;
  for (int pass = 0; pass < 10; ++pass) {
    SCOPED_TRACE(pass);
    const int tot = 8 * pass;
    const int n = backwards[pass] ? H - 1 : H;
    std::vector<int> part(events.begin() + i, events.begin() + i + n);
    i += n;
    if (backwards[pass]) std::reverse(part.begin(), part.end());
    EXPECT_EQ(part.front(), tot);
    EXPECT_EQ(part.back(), tot + 8);  // r = H - 2 of H - 1: Trunc(29/30 * 9-) = 8
    EXPECT_TRUE(std::is_sorted(part.begin(), part.end()));
  }
  std::vector<int> sat(events.begin() + i, events.begin() + i + H);
  EXPECT_EQ(sat.front(), 80);
  EXPECT_EQ(sat.back(), 88);  // Trunc(30/31 * 9-) = 8
  EXPECT_TRUE(std::is_sorted(sat.begin(), sat.end()));
  EXPECT_EQ(events[events.size() - 2], 100);
  EXPECT_EQ(events.back(), aft::kFinish);
}

TEST(AutoEnhance, ProgressShapeOnALargerImage) {
  for (const int64_t segmented : {int64_t(1) << 40, int64_t(0)}) {
    SCOPED_TRACE("segmented from " + std::to_string(segmented) + " pixels");
    TSegmentedScope scope(segmented);
    ExpectProgressShape();
  }
}

TEST(AutoEnhance, AThrowingProgressHandlerDoesNotStopTheWork) {
  auto quiet = aft::MakeRandom(10, 6, ie24RGB, 31);
  TIEBitmap noisy(*quiet);
  Enhance(*quiet, 0.35, 80);
  auto proc = TPictureProc::CreateFromBitmap(&noisy);
  int calls = 0;
  proc->OnProgress = [&calls](void*, int per) {
    ++calls;
    if (per < 100) throw std::runtime_error("display gone");
  };
  bool finished = false;
  proc->OnFinishWork = [&finished](void*) { finished = true; };
  // Every stage report throws and is swallowed; the frame's final 100 does not throw.
  EXPECT_NO_THROW(proc->AutoImageEnhance3(0.35, 80));
  EXPECT_TRUE(finished);
  EXPECT_EQ(calls, 8 * 14 + 2 * 13 + 14 + 1);
  EXPECT_EQ(aft::Pixels(noisy), aft::Pixels(*quiet));
}

}  // namespace
