// Automatic enhancement: a two-stage local adaptation of the luminance (Naka-Rushton form,
// each stage dividing by a Gaussian-smoothed copy of itself), colours rebuilt from the
// adapted luminance through an output gamma table, then a saturation scale.
//
// The Gaussian is recursive (Young and van Vliet) with the boundary treatment of Triggs and
// Sdika. Arithmetic carries a 64-bit significand (long double) and is rounded to Single or
// Double exactly where a value is stored; those stores decide the last bits of the result.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/AutoEnhanceShortcuts.h"
#include "imaging/proc/AutoEnhanceSweep.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"

namespace ieproc {

TIEGaussCoefs IEGaussCoefficients(double sigma) {
  using LD = long double;
  const LD s = sigma;
  const double q = sigma < 3.556 ? double(0.0561L * (s * s) + 0.5784L * s - 0.2568L)
                                 : double(0.9804L * (s - 3.556L) + 2.5091L);
  const LD Q = q;
  const double scale = double((Q * Q + 2.21566L * Q + 3.2037296485L) * (Q + 1.1668L));
  TIEGaussCoefs g;
  g.c1 = double(Q * (3 * (Q * Q) + 6.76492L * Q + 5.7889617365L) / scale);
  g.c2 = double(-(Q * Q) * (3 * Q + 3.38246L) / scale);
  g.c3 = double(Q * Q * Q / scale);
  g.B = double(3.7381117538698L / scale);  // equals 1 - c1 - c2 - c3
  g.c1a = g.c1;
  g.c2a = g.c2;
  g.c3a = g.c3;

  const LD c1 = g.c1, c2 = g.c2, c3 = g.c3;
  const double e =
      double(1 / ((1 + c1 - c2 + c3) * (1 - c1 - c2 - c3) * (1 + c2 + (c1 - c3) * c3)));
  const LD E = e;
  g.M[0] = double(E * (1 - c2 - c1 * c3 - c3 * c3));
  g.M[1] = double(E * (c1 + c3) * (c2 + c1 * c3));
  g.M[2] = double(E * c3 * (c1 + c2 * c3));
  g.M[3] = double(E * (c1 + c2 * c3));
  g.M[4] = double(E * (1 - c2) * (c2 + c1 * c3));
  g.M[5] = double(-E * c3 * (c2 + c1 * c3 + c3 * c3 - 1));
  g.M[6] = double(E * (c2 + c1 * c3 + c1 * c1 - c2 * c2));
  g.M[7] = double(E * (c3 + c1 * c2 + c2 * c2 * c3 - c1 * c3 * c3 - c3 * c3 * c3 - c2 * c3));
  g.M[8] = g.M[2];
  return g;
}

void IEGaussSweepLine(const TIEGaussCoefs& g, const float* x, float* y, int N) {
  enhance::sweep::RuleLines<1>(enhance::sweep::TSweepRule(g), &x, &y, N);
}

}  // namespace ieproc

namespace {

using ieproc::TIEGaussCoefs;
using namespace ieproc::enhance;

float* FloatRow(TIEBitmap& b, int row) { return static_cast<float*>(b.Scanline(row)); }

std::unique_ptr<TIEBitmap> NewImage(int width, int height, TIEPixelFormat pf) {
  auto b = std::make_unique<TIEBitmap>();
  // Every pixel is written before it is read, so the storage is left as allocated.
  if (!b->Allocate(width, height, pf, -1, 255))
    throw EIEException(ieproc::NoMemoryMessage("Auto-Enhance", width, height, pf));
  return b;
}

/// The progress of the passes: every row reports Trunc(r / (H - 1) * per1 * 100) + tot and
/// every pass adds Trunc(per1 * 100) to tot. With a 64-bit significand per1 * 100 is just
/// under 9 (per1 = 0.09 as a Double), so a pass adds 8. Used on the calling thread only.
class TEnhanceProgress {
 public:
  TEnhanceProgress(TPictureProc* Sender, const TIEProgressEvent& OnProgress, int height)
      : fHeight(height) {
    fRec.OnProgress = OnProgress;
    fRec.Sender = Sender;
    fRec.Aborting = nullptr;
    fRec.val = 0;
    fRec.tot = 0;
    fRec.per1 = 0.09;
  }
  void Row(int r) {
    if (fRec.OnProgress)
      (void)TPictureProc::ReportStageProgress(
          fRec, int(Trunc((long double)r / (fHeight - 1) * fRec.per1 * 100) + fRec.tot));
  }
  void EndPass() { fRec.tot += int(Trunc(fRec.per1 * 100.0L)); }
  /// The saturation step: Trunc(i / H * per1 * 100) + tot, without raising tot.
  void SaturationRow(int i) {
    if (fRec.OnProgress)
      (void)TPictureProc::ReportStageProgress(
          fRec, int(Trunc((long double)i / fHeight * fRec.per1 * 100) + fRec.tot));
  }

 private:
  TProgressRec fRec;
  int fHeight;
};

/// What the luminance Y gives: L = Y / 255 as a Single, and the colour step's divisor
/// m = A[Trunc(L * 255)] for the encoding table A.
struct TLumaTables {
  float L[256];
  int m[256];
};

/// 0.5 * sum / ((W - 1) * (H - 1)), the adaptation offset.
double AdaptationOffset(double sum, int width, int height) {
  return double(0.5L * sum / ((long double)(width - 1) * (height - 1)));
}

/// Lines in a band of the row passes, and columns in a band of the vertical sweep.
int RowsPerBand(int W) { return ieparallel::LinesPerBand(W); }
constexpr int kSweepColumns = 64;
/// Columns in a band of the vertical sweep: kSweepColumns, fewer on narrow pictures so that
/// a team has about 32 bands to share (a multiple of 8 columns, the widest vector's).
int SweepColumns(int W) { return std::clamp((W / 32 + 7) / 8 * 8, 8, kSweepColumns); }
/// Rows of the horizontal sweep run side by side (their recursions overlap in the processor).
constexpr int kSweepRows = 8;

/// The horizontal sweep's rule, its constants and its road, for one set of coefficients.
struct THorizontalSweep {
  explicit THorizontalSweep(const TIEGaussCoefs& g)
      : rule(g), consts(rule), road(ieproc::enhance::sweep::Road()) {}

  /// Rows first + a .. first + e - 1 of src into rows a .. e - 1 of out, each row on its own,
  /// kSweepRows at a time.
  void Band(TIEBitmap& src, TIEBitmap& out, int first, int a, int e) const {
    for (int r = a; r < e; r += kSweepRows) {
      // A last group of fewer rows repeats its last row in the lanes left over.
      const float* x[kSweepRows];
      float* y[kSweepRows];
      for (int j = 0; j < kSweepRows; ++j) {
        const int row = std::min(r + j, e - 1);
        x[j] = FloatRow(src, first + row);
        y[j] = FloatRow(out, row);
      }
      ieproc::enhance::sweep::Lines(road, rule, consts, x, y, src.Width());
    }
  }

  ieproc::enhance::sweep::TSweepRule rule;
  ieproc::enhance::sweep::TSweepConsts consts;
  int road;
};

/// Rows of a band of the horizontal sweep over a whole picture: a multiple of kSweepRows.
int SweepBandRows(int W) { return (RowsPerBand(W) + kSweepRows - 1) / kSweepRows * kSweepRows; }

/// The horizontal sweep of rows first..end-1 of src into rows 0.. of out (out may be src
/// when first is 0), in bands of perBand rows; report(row of src) for every row in order.
template <typename ReportFn>
void SweepRows(const TIEGaussCoefs& g, TIEBitmap& src, TIEBitmap& out, int first, int end,
               int perBand, bool parallel, const ReportFn& report) {
  const THorizontalSweep sweep(g);
  ieparallel::ForBands(
      end - first, perBand, parallel, [&](int, int a, int e) { sweep.Band(src, out, first, a, e); },
      [&](int r) { report(first + r); });
}

/// Raises events 0..Count-1 (Event(i) raises event i) in order as a loop over Lines lines
/// reports them: the passes joined in one loop report what their own loops did, spread over
/// the loop.
template <typename EventFn>
class TSpreadEvents {
 public:
  TSpreadEvents(int64_t Count, int Lines, const EventFn& Event)
      : fCount(Count), fLines(Lines), fEvent(Event) {}
  void Line(int line) { UpTo((int64_t(line) + 1) * fCount / fLines); }
  void Finish() { UpTo(fCount); }

 private:
  void UpTo(int64_t target) {
    for (; fRaised < target; ++fRaised) fEvent(fRaised);
  }
  int64_t fCount, fRaised = 0;
  int fLines;
  const EventFn& fEvent;
};

/// The vertical sweep of img in place, adding k to every output.
void VerticalSweep(const TIEGaussCoefs& g, TIEBitmap& img, double k, TEnhanceProgress& progress,
                   bool parallel) {
  using LD = long double;
  const int W = img.Width();
  const int H = img.Height();

  // Vertical sweep, causal and anti-causal part, in bands of columns: every column on its
  // own, and within a band all columns of a row at once. The three previous values of every
  // column and its boundary value u are kept as Singles.
  const LD c1 = g.c1, c2 = g.c2, c3 = g.c3, B = g.B;
  const LD BB = B * B;
  const LD a1 = g.c1a, a2 = g.c2a, a3 = g.c3a;
  const TColumnStep causal{1, {c1, c2, c3}};
  const TColumnStep antiCausal{BB, {a1, a2, a3}, true, k};
  const int road = ieproc::enhance::columns::Road();
  auto band = [&](int, int xa, int xe) {
    const int n = xe - xa;
    // The three previous values by age; the oldest array takes the newest values and the
    // three change roles after every row (rather than moving the values along).
    float q[3][kSweepColumns], u[kSweepColumns];
    float *p1 = q[0], *p2 = q[1], *p3 = q[2];
    auto age = [&] {
      float* t = p3;
      p3 = p2;
      p2 = p1;
      p1 = t;
    };
    for (int r = 0; r < H; ++r) {
      float* row = FloatRow(img, r) + xa;
      if (r == 0)
        for (int x = 0; x < n; ++x) p1[x] = p2[x] = p3[x] = float(row[x] / B);
      if (r == H - 1)
        for (int x = 0; x < n; ++x) u[x] = float(row[x] / (1 - c1 - c2 - c3));
      ColumnRow(road, causal, row, p1, p2, p3, n);
      age();
    }
    {
      float* row = FloatRow(img, H - 1) + xa;
      for (int x = 0; x < n; ++x) {
        const double v = double(u[x] / (1 - a1 - a2 - a3));
        const LD d1 = LD(p1[x]) - u[x], d2 = LD(p2[x]) - u[x], d3 = LD(p3[x]) - u[x];
        p1[x] = float(BB * (v + g.M[0] * d1 + g.M[1] * d2 + g.M[2] * d3));
        p2[x] = float(BB * (v + g.M[3] * d1 + g.M[4] * d2 + g.M[5] * d3));
        p3[x] = float(BB * (v + g.M[6] * d1 + g.M[7] * d2 + g.M[8] * d3));
        row[x] = float(p1[x] + LD(k));
      }
    }
    for (int r = H - 2; r >= 0; --r) {
      float* row = FloatRow(img, r) + xa;
      ColumnRow(road, antiCausal, row, p1, p2, p3, n);
      age();
    }
  };
  // The two passes report their rows in the serial order: causal rows 0..H-1, the pass's
  // end, anti-causal rows H-2 down to 0 (so their values fall within the pass), the end.
  // The events are spread over the finished bands in proportion to their columns.
  const int64_t events = 2 * int64_t(H) - 1;
  int64_t raised = 0;
  auto raiseUpTo = [&](int64_t target) {
    for (; raised < target; ++raised) {
      progress.Row(raised < H ? int(raised) : int(H - 2 - (raised - H)));
      if (raised == H - 1) progress.EndPass();
    }
  };
  ieparallel::ForBands(W, SweepColumns(W), parallel, band,
                       [&](int x) { raiseUpTo((int64_t(x) + 1) * events / W); });
  raiseUpTo(events);
  progress.EndPass();
}

/// Horizontal sweep of src into img (src may be img), then vertical sweep of img in place,
/// the vertical one adding k to every output.
void Smooth(const TIEGaussCoefs& g, TIEBitmap& src, TIEBitmap& img, double k,
            TEnhanceProgress& progress, bool parallel) {
  SweepRows(g, src, img, 0, img.Height(), SweepBandRows(img.Width()), parallel,
            [&](int r) { progress.Row(r); });
  progress.EndPass();
  VerticalSweep(g, img, k, progress, parallel);
}

/// Rows of a segment of the second stage: 256 (32 bands of kSweepRows for a team), more on
/// very tall pictures, where about sqrt(3 H) keeps the segment and the checkpoints (three
/// rows a segment) about equal.
int SegmentRows(int H) { return std::min(H, std::max(256, int(std::ceil(std::sqrt(3.0 * H))))); }
int SegmentCount(int H) { return (H + SegmentRows(H) - 1) / SegmentRows(H); }

/// Rows of the second stage's store beside the one plane: a segment, the three causal values
/// of every column at the start of each segment, the running causal and anti-causal values
/// (three rows each) and the boundary values u.
int StoreRows(int H) { return SegmentRows(H) + 3 * SegmentCount(H) + 7; }

/// Smooth of src into a second image, without that image: the causal vertical pass runs
/// segment by segment after the horizontal sweep of the segment's rows and keeps its three
/// values at every segment's start; the anti-causal pass then goes from the last segment to
/// the first, sweeps the rows of each segment but the last again, repeats their causal pass
/// from the kept values, and hands every row r of finished values (k added) to
/// Done(r, values), on a band's thread.
/// Every value is the one Smooth computes; so are the events.
template <typename DoneFn>
void SmoothInSegments(const TIEGaussCoefs& g, TIEBitmap& src, TIEBitmap& store, double k,
                      TEnhanceProgress& progress, bool parallel, const DoneFn& Done) {
  using LD = long double;
  const int W = src.Width();
  const int H = src.Height();
  const int S = SegmentRows(H), segments = SegmentCount(H);
  auto seg = [&](int r) { return FloatRow(store, r); };  // segment row r
  auto kept = [&](int j, int i) { return FloatRow(store, S + 3 * j + i); };
  auto causal = [&](int i) { return FloatRow(store, S + 3 * segments + i); };
  auto anti = [&](int i) { return FloatRow(store, S + 3 * segments + 3 + i); };
  float* u = FloatRow(store, S + 3 * segments + 6);

  const LD c1 = g.c1, c2 = g.c2, c3 = g.c3, B = g.B;
  const LD BB = B * B;
  const LD a1 = g.c1a, a2 = g.c2a, a3 = g.c3a;
  const TColumnStep causalStep{1, {c1, c2, c3}};
  const TColumnStep antiStep{BB, {a1, a2, a3}, true, k};
  const int road = ieproc::enhance::columns::Road();
  const int columns = SweepColumns(W);
  // After row r the newest causal value is in causal(r % 3), the newest anti-causal one in
  // anti(r % 3): the three rows change roles without moving.
  auto causalRows = [&](int first, int end, int xa, int n) {
    for (int r = first; r < end; ++r) {
      float* row = seg(r - first) + xa;
      if (r == 0)
        for (int x = 0; x < n; ++x)
          causal(0)[xa + x] = causal(1)[xa + x] = causal(2)[xa + x] = float(row[x] / B);
      ColumnRow(road, causalStep, row, causal((r + 2) % 3) + xa, causal((r + 1) % 3) + xa,
                causal(r % 3) + xa, n);
    }
  };

  // Causal pass, segments from the top.
  for (int j = 0; j < segments; ++j) {
    // Plain ints, not a structured binding: the lambdas below capture them.
    const int first = j * S, end = std::min(H, (j + 1) * S);
    SweepRows(g, src, store, first, end, kSweepRows, parallel, [&](int r) { progress.Row(r); });
    ieparallel::ForBands(W, columns, parallel, [&](int, int xa, int xe) {
      const int n = xe - xa;
      if (j > 0)
        for (int i = 0; i < 3; ++i) std::copy(causal(i) + xa, causal(i) + xe, kept(j, i) + xa);
      if (end == H)
        for (int x = 0; x < n; ++x)
          u[xa + x] = float(seg(H - 1 - first)[xa + x] / (1 - c1 - c2 - c3));
      causalRows(first, end, xa, n);
      if (end != H) return;
      // The boundary values at the bottom: the anti-causal values of rows H - 1, H, H + 1.
      const float* w1 = causal((H - 1) % 3);
      const float* w2 = causal((H - 2) % 3);
      const float* w3 = causal((H - 3) % 3);
      for (int x = xa; x < xe; ++x) {
        const double v = double(u[x] / (1 - a1 - a2 - a3));
        const LD d1 = LD(w1[x]) - u[x], d2 = LD(w2[x]) - u[x], d3 = LD(w3[x]) - u[x];
        anti((H - 1) % 3)[x] = float(BB * (v + g.M[0] * d1 + g.M[1] * d2 + g.M[2] * d3));
        anti(H % 3)[x] = float(BB * (v + g.M[3] * d1 + g.M[4] * d2 + g.M[5] * d3));
        anti((H + 1) % 3)[x] = float(BB * (v + g.M[6] * d1 + g.M[7] * d2 + g.M[8] * d3));
      }
    });
  }
  progress.EndPass();
  for (int r = 0; r < H; ++r) progress.Row(r);
  progress.EndPass();

  // Anti-causal pass, segments from the bottom. The last segment's causal values are still
  // in the store.
  for (int j = segments - 1; j >= 0; --j) {
    const int first = j * S, end = std::min(H, (j + 1) * S);
    const bool again = j < segments - 1;
    if (again) SweepRows(g, src, store, first, end, kSweepRows, parallel, [](int) {});
    ieparallel::ForBands(W, columns, parallel, [&](int, int xa, int xe) {
      const int n = xe - xa;
      if (again) {
        if (j > 0)
          for (int i = 0; i < 3; ++i) std::copy(kept(j, i) + xa, kept(j, i) + xe, causal(i) + xa);
        causalRows(first, end, xa, n);
      }
      for (int r = end - 1; r >= first; --r) {
        float* row = seg(r - first) + xa;
        if (r == H - 1) {
          const float* y = anti((H - 1) % 3) + xa;
          for (int x = 0; x < n; ++x) row[x] = float(y[x] + LD(k));
        } else {
          ColumnRow(road, antiStep, row, anti((r + 1) % 3) + xa, anti((r + 2) % 3) + xa,
                    anti(r % 3) + xa, n);
        }
      }
    });
    // The segment's finished rows in row bands: a band of columns would walk the picture
    // and R1 with a stride of a row.
    ieparallel::ForBands(end - first, RowsPerBand(W), parallel, [&](int, int a, int e) {
      for (int r = a; r < e; ++r) Done(first + r, seg(r));
    });
    for (int r = end - 1; r >= first; --r)
      if (r != H - 1) progress.Row(r);
  }
  progress.EndPass();
}

/// Row r of a float image, for the banded sums.
struct TFloatRows {
  TIEBitmap* Image;
  const float* operator()(int r) const { return FloatRow(*Image, r); }
};
using TAdaptationSum = ieproc::enhance::TOrderedSumAsLongDouble<TFloatRows>;

/// The adaptation of a whole image, in bands of perBand rows: G is replaced by
/// Adaptation(in, G), with in(r) giving row r's input values (in(r)(x) the one of column x).
/// The stored results are added to sum in pixel order (as a Double after every addition):
/// on one thread one after another, on a team in bands; with banded (its bands of perBand
/// rows), this loop takes its first loop's work and the caller finishes it.
template <typename Input>
void Adapt(const Input& in, TIEBitmap& G, TEnhanceProgress& progress, bool parallel, int perBand,
           double& sum, TAdaptationSum* banded) {
  const int W = G.Width();
  const int H = G.Height();
  ieparallel::ForBands(
      H, perBand, parallel,
      [&](int b, int first, int end) {
        for (int r = first; r < end; ++r) {
          float* g = FloatRow(G, r);
          const auto row = in(r);
          for (int x = 0; x < W; ++x) {
            g[x] = Adaptation(row(x), g[x]);
          }
        }
        if (parallel && banded) banded->Measure(b, first, end);
      },
      [&](int r) {
        if (!parallel) {
          const float* g = FloatRow(G, r);
          double s = sum;
          for (int x = 0; x < W; ++x) s = AddAsLongDouble(s, g[x]);
          sum = s;
        }
        progress.Row(r);
      });
  // On a team the same chain runs in bands once every row is stored, rather than one
  // addition after another on the calling thread while the others wait.
  if (parallel && !banded)
    sum = OrderedSumAsLongDouble(sum, H, W, perBand, parallel, TFloatRows{&G});
  progress.EndPass();
}

/// T[i] = clamp(Round((i / 255)^(1 / x) * 255), 0, 255).
void GammaTable(double x, uint8_t (&T)[256]) {
  const long double ex = 1 / (long double)x;
  for (int i = 0; i < 256; ++i) T[i] = ieproc::RoundClampByte(std::pow(i / 255.0L, ex) * 255);
}

/// GammaTable(x) from the last tables made: the 256 powers of a table take longer than the
/// rest of a small picture's serial work, and a chain run after run asks for the same ones.
void CachedGammaTable(double x, uint8_t (&T)[256]) {
  struct TEntry {
    double x;
    uint8_t table[256];
  };
  static std::mutex lock;
  static TEntry cache[4];
  static int count = 0, next = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (int i = 0; i < count; ++i)
      if (std::memcmp(&cache[i].x, &x, sizeof x) == 0) {
        std::copy(cache[i].table, cache[i].table + 256, T);
        return;
      }
  }
  GammaTable(x, T);
  std::lock_guard<std::mutex> hold(lock);
  TEntry& e = cache[next];
  e.x = x;
  std::copy(T, T + 256, e.table);
  next = (next + 1) % 4;
  count = std::min(count + 1, 4);
}

}  // namespace

void TPictureProc::AutoImageEnhance3(double Gamma, int Saturation) {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie24RGB}, x1, y1, x2, y2, IEMsg::AutoEnhance, ProcBitmap, mask, 12,
                            true))
    return;
  if (!(Gamma > 0)) throw EIEException("Invalid Gamma value");

  TIEBitmap& P = *ProcBitmap;
  if (P.PixelFormat() == ie24RGB && !P.IsEmpty()) {
    using LD = long double;
    const int inW = P.Width();
    const int inH = P.Height();
    const int W = inW + 8;
    const int H = inH + 8;
    TEnhanceProgress progress(this, OnProgress, H);
    const bool parallel = ieparallel::UseThreads(int64_t(W) * H);
    const int perBand = RowsPerBand(W);

    std::unique_ptr<TIEBitmap> alpha = P.DetachAlphaChannel(false);
    try {
      // The picture is enhanced as if padded with 8 black columns on the left and 8 black
      // rows at the bottom (it keeps its place at the top right); the padding's results are
      // dropped at the end, so the picture's own buffer stands for the padded one: column
      // x >= 8 of row r < inH is its pixel x - 8, everything else is black. The colour and
      // saturation steps then write the picture's results in place.
      uint8_t A[256], O[256];
      CachedGammaTable(2.2, A);
      A[0] = 1;  // m below is never 0
      CachedGammaTable(Gamma, O);
      TLumaTables luma;
      for (int y = 0; y < 256; ++y) {
        luma.L[y] = float(y * (1.0L / 255));
        luma.m[y] = A[ieproc::TruncClampByte(luma.L[y] * 255.0L)];
      }
      const float black = luma.L[Luma(TRGB{0, 0, 0})];
      // Row r of the picture (null in the padding rows).
      auto pictureRow = [&](int r) {
        return r < inH ? static_cast<TRGB*>(P.Scanline(r)) : nullptr;
      };
      // Row r of L, recomputed from the picture.
      auto lumOf = [&](int r) {
        const TRGB* px = pictureRow(r);
        return [px, &luma, black](int x) { return px && x >= 8 ? luma.L[Luma(px[x - 8])] : black; };
      };

      // Luminance L: the JPEG luma, truncated, as a Single fraction of 1, and its sum, the
      // Double chain in pixel order. Every L is a multiple of 2^-31 of at most 1, so the
      // exact sum of the running Double and the next L fits a 64-bit significand (below 2^33
      // for fewer than 2^33 pixels): one rounding to Double, as a Double addition.
      std::unique_ptr<TIEBitmap> work = NewImage(W, H, ie32f);
      // The second stage's rows beside the plane, on the road without a second plane.
      std::unique_ptr<TIEBitmap> store;
      if (int64_t(W) * H >= SegmentedPixels()) store = NewImage(W, StoreRows(H), ie32f);
      double sum = 0;
      const int unitBits = UnitBits(luma.L, 256);
      // L as whole numbers of units of 2^-unitBits.
      int64_t units[256] = {};
      if (unitBits >= 0)
        for (int y = 0; y < 256; ++y) units[y] = int64_t(std::ldexp(double(luma.L[y]), unitBits));
      // Row r of L into the plane; returns the row's units.
      auto fillRow = [&](int r) {
        const TRGB* px = pictureRow(r);
        float* l = FloatRow(*work, r);
        const int64_t blackUnits = units[Luma(TRGB{0, 0, 0})];
        if (!px) {
          std::fill(l, l + W, black);
          return W * blackUnits;
        }
        std::fill(l, l + 8, black);
        int64_t t = 8 * blackUnits;
        for (int x = 0; x < inW; ++x) {
          const uint8_t y = Luma(px[x]);
          l[x + 8] = luma.L[y];
          t += units[y];
        }
        return t;
      };
      TIEGaussCoefs g = ieproc::IEGaussCoefficients(3);
      // Every L is a whole number of units of 2^-unitBits below 1: where the whole picture
      // holds fewer than 2^53 units, no partial sum of the Double chain is rounded, and the
      // chain's sum is the sum of the units, band by band. L is then swept in the loop that
      // makes it.
      if (unitBits >= 0 && int64_t(W) * H <= (int64_t(1) << (53 - unitBits))) {
        const THorizontalSweep sweep(g);
        const int rows = SweepBandRows(W);
        std::vector<int64_t> bandUnits(size_t(ieparallel::BandCount(H, rows)), 0);
        // The passes' events in their serial order: L's rows, its end, the sweep's rows, its end.
        auto event = [&](int64_t i) {
          progress.Row(int(i < H ? i : i - H));
          if (i == H - 1 || i == 2 * int64_t(H) - 1) progress.EndPass();
        };
        TSpreadEvents<decltype(event)> events(2 * int64_t(H), H, event);
        ieparallel::ForBands(
            H, rows, parallel,
            [&](int b, int first, int end) {
              int64_t t = 0;
              for (int r = first; r < end; ++r) t += fillRow(r);
              bandUnits[size_t(b)] = t;
              sweep.Band(*work, *work, 0, first, end);
            },
            [&](int r) { events.Line(r); });
        events.Finish();
        int64_t total = 0;
        for (const int64_t t : bandUnits) total += t;
        sum = std::ldexp(double(total), -unitBits);
        VerticalSweep(g, *work, AdaptationOffset(sum, W, H), progress, parallel);
      } else {
        const bool ordered = parallel && unitBits >= 0 && int64_t(W) * H < (int64_t(1) << 33);
        ieparallel::ForBands(
            H, perBand, parallel,
            [&](int, int first, int end) {
              for (int r = first; r < end; ++r) (void)fillRow(r);
            },
            [&](int r) {
              if (!ordered) {
                const float* l = FloatRow(*work, r);
                double s = sum;
                if (int64_t(W) * H < (int64_t(1) << 33))
                  for (int x = 0; x < W; ++x) s += double(l[x]);
                else
                  for (int x = 0; x < W; ++x) s = double(s + LD(l[x]));
                sum = s;
              }
              progress.Row(r);
            });
        // The same Double chain in bands: one addition after another would keep the calling
        // thread busy long after the others finished their rows.
        if (ordered)
          sum = OrderedSum(0.0, H, W, unitBits, perBand, parallel,
                           [&](int r) { return static_cast<const float*>(FloatRow(*work, r)); });
        progress.EndPass();
        // First stage (sigma 3): G1 smoothed from L in place, then R1 in its place. L is a
        // function of the picture alone, so the adaptation recomputes it rather than keep a
        // second float image alive.
        Smooth(g, *work, *work, AdaptationOffset(sum, W, H), progress, parallel);
      }
      // On the road with the second plane the adaptation's sum takes its bands in the loop
      // of the adaptation and in the second stage's horizontal sweep, which leaves R1 as it is.
      const int sweepRows = SweepBandRows(W);
      TAdaptationSum bandedSum(0.0, H, W, sweepRows, TFloatRows{work.get()});
      const bool banded = !store && parallel && bandedSum.Banded();
      sum = 0;
      Adapt(lumOf, *work, progress, parallel, banded ? sweepRows : perBand, sum,
            banded ? &bandedSum : nullptr);

      // Second stage (sigma 1.5) on R1, into G2, and the colour step, in place: from here on
      // nothing can fail. The adaptation R2 is needed only by the colour step, which takes
      // each value as it goes: the adaptation pass has no work left of its own but its
      // progress. The padding's results would be dropped, so they are not computed; its
      // rows still report.
      g = ieproc::IEGaussCoefficients(1.5);
      TIEBitmap& R1 = *work;
      // The colour step on row r from its G2 values.
      const TColourStep colour(luma.m, A, O);
      const int road = ieproc::enhance::columns::Road();
      auto colourRow = [&](int r, const float* g2row) {
        TRGB* px = pictureRow(r);
        if (px) colour.Row(road, px, FloatRow(R1, r) + 8, g2row + 8, inW);
      };
      // Saturation: lum + s * (c - lum) for each channel, rounded halves to even. Per
      // pixel it stays a step of its own (joined with the colour step the two run slower);
      // each row takes it right after its colour step.
      const TSaturation sat(double(Saturation / 100.0L));
      auto saturationRow = [&](int r) {
        TRGB* px = pictureRow(r);
        if (px) sat.Row(road, px, inW);
      };
      if (store) {
        // G2 comes row by row out of the anti-causal pass, and the colour and saturation
        // steps take each row as it comes; their passes have no work left but their
        // progress either.
        SmoothInSegments(g, R1, *store, AdaptationOffset(sum, W, H), progress, parallel,
                         [&](int r, const float* g2row) {
                           colourRow(r, g2row);
                           saturationRow(r);
                         });
        for (int pass = 0; pass < 2; ++pass) {
          for (int r = 0; r < H; ++r) progress.Row(r);
          progress.EndPass();
        }
        for (int r = 0; r < H; ++r) progress.SaturationRow(r);
      } else {
        std::unique_ptr<TIEBitmap> G2 = NewImage(W, H, ie32f);
        if (banded) {
          bandedSum.Plan();
          const THorizontalSweep sweep(g);
          ieparallel::ForBands(
              H, sweepRows, parallel,
              [&](int b, int first, int end) {
                bandedSum.Count(b, first, end);
                sweep.Band(R1, *G2, 0, first, end);
              },
              [&](int r) { progress.Row(r); });
          progress.EndPass();
          sum = bandedSum.Sum();
          VerticalSweep(g, *G2, AdaptationOffset(sum, W, H), progress, parallel);
        } else {
          Smooth(g, R1, *G2, AdaptationOffset(sum, W, H), progress, parallel);
        }
        for (int r = 0; r < H; ++r) progress.Row(r);
        progress.EndPass();
        // The two passes' events in their serial order: the colour step's rows and its end,
        // then the saturation step's rows.
        auto event = [&](int64_t i) {
          if (i < H) {
            progress.Row(int(i));
            if (i == H - 1) progress.EndPass();
          } else {
            progress.SaturationRow(int(i - H));
          }
        };
        TSpreadEvents<decltype(event)> events(2 * int64_t(H), H, event);
        ieparallel::ForBands(
            H, perBand, parallel,
            [&](int, int first, int end) {
              for (int r = first; r < end; ++r) colourRow(r, FloatRow(*G2, r));
              for (int r = first; r < end; ++r) saturationRow(r);
            },
            [&](int r) { events.Line(r); });
        events.Finish();
      }
    } catch (...) {
      // A working buffer that cannot be had leaves the image as it was.
      if (alpha) P.ReplaceAlphaChannel(std::move(alpha));
      throw;
    }
    if (alpha) P.ReplaceAlphaChannel(std::move(alpha));
  }

  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}
