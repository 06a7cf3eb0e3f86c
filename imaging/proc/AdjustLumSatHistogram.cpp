// Luminance/saturation histogram adjustment: a weighted histogram equalisation of the HSV
// saturation and value, keeping each pixel's hue. The exponent applied to the counts sets
// the strength: 1 equalises fully, 0 leaves the channel as it is.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/ProcSimd.h"
#include "imaging/proc/TPictureProc.h"
#include "imaging/proc/TPixelStage.h"

namespace {

using ieproc::THSV;

/// count^e. A whole exponent is applied by multiplication (count^0 = 1 for every bin,
/// empty ones included; a negative one is the reciprocal); any other exponent gives 0 for
/// an empty bin and exp(e ln count) otherwise.
float WeightOf(int32_t count, float e, const char* histogram) {
  const long double ex = e;
  if (std::floor(ex) == ex) {
    if (ex == 0) return 1;
    if (count == 0) {
      if (ex > 0) return 0;
      // The reciprocal of 0: refused before any pixel has changed.
      throw EIEException("Adjust Luminance/Saturation: the exponent " +
                         std::to_string(int64_t(ex)) + " of the " + histogram +
                         " histogram needs every level to occur, but some level is empty "
                         "(division by zero)");
    }
    // Beyond 2^62 the power is 1 for a count of 1 and overflows (or vanishes) otherwise.
    const long double mag = std::fabs(ex);
    long double p;
    if (mag > 0x1p62L) {
      p = count == 1 ? 1.0L : HUGE_VALL;
    } else {
      uint64_t n = uint64_t(mag);
      long double base = count;
      p = 1;
      while (n != 0) {
        if (n & 1) p *= base;
        base *= base;
        n >>= 1;
      }
    }
    return float(ex < 0 ? 1 / p : p);
  }
  if (count == 0) return 0;
  return float(std::exp(ex * std::log((long double)count)));
}

/// Weighted histogram, its total and its running sums, in Singles and in index order.
struct TLumSatTable {
  float cumulative[256];
  float total = 0;
};

TLumSatTable BuildTable(const int32_t (&count)[256], float e, const char* histogram) {
  float weighted[256];
  for (int i = 0; i < 256; ++i) weighted[i] = WeightOf(count[i], e, histogram);
  TLumSatTable t;
  float run = 0;
  for (int i = 0; i < 256; ++i) {
    run = run + weighted[i];
    t.cumulative[i] = run;
  }
  // The total is the same sum in the same order.
  t.total = run;
  return t;
}

/// Trunc(255 / total * cumulative), the division first. A degenerate table (a total of 0
/// or an overflow to infinity) gives 0 instead of an undefined conversion.
int Remap(const TLumSatTable& t, int level) {
  return ieproc::TruncClampByte(255.0L / t.total * t.cumulative[level]);
}

/// The two divisions of the conversion as tables (64 KB each, cheaper than dividing):
/// Sat[V][d] = d * 255 div V and Hue[d][a] = a * 60 div d for a <= d (0 for V = 0 or d = 0).
struct TQuotients {
  uint8_t Sat[256][256] = {};
  uint8_t Hue[256][256] = {};
  // A vector gather reads four bytes from the byte it wants: Hue[255][255] reads these.
  uint8_t Tail[3] = {};
  TQuotients() {
    for (int v = 1; v < 256; ++v)
      for (int d = 0; d <= v; ++d) Sat[v][d] = uint8_t(d * 255 / v);
    for (int d = 1; d < 256; ++d)
      for (int a = 0; a <= d; ++a) Hue[d][a] = uint8_t(a * 60 / d);
  }
};

const TQuotients& Quotients() {
  static const TQuotients q;
  return q;
}

/// RGBToHSV with the divisions from tables and selections in place of branches: the same
/// triple for every colour.
inline THSV FastRGBToHSV(const TQuotients& qt, int R, int G, int B) {
  THSV c;
  c.V = std::max(R, std::max(G, B));
  const int d = c.V - std::min(R, std::min(G, B));
  c.S = qt.Sat[c.V][d];
  // Red wins ties with green, green with blue.
  const bool red = R == c.V, green = G == c.V;
  const int n = red ? G - B : (green ? B - R : R - G);
  const int base = red ? 0 : (green ? 120 : 240);
  // Division truncates towards zero: the quotient of the magnitude, signed. With S = 0 the
  // difference d is 0, and so is the quotient (Hue[0] is 0).
  const int sign = n >> 31;  // 0 or -1
  const int q = qt.Hue[d][(n ^ sign) - sign];
  int H = ((q ^ sign) - sign) + base;
  H += H < 0 ? 360 : 0;
  c.H = c.S == 0 ? 0 : H;
  return c;
}

/// HSVToRGB for H in 0..359, in unsigned arithmetic (every term is at least 0), with the
/// sector's order of the values taken from a table.
inline TRGB FastHSVToRGB(unsigned H, unsigned S, unsigned V) {
  const unsigned n = H / 60;
  const unsigned f = H - 60 * n;
  const unsigned vs = V * S;
  // Bytes 0: V, 1: p, 2: q, 3: t of one word (with S = 0 all four are V), picked by shifts.
  const uint32_t val =
      V | (V - vs / 255) << 8 | (V - vs * f / 15300) << 16 | (V - vs * (60 - f) / 15300) << 24;
  // Red, green and blue of sectors 0..5: (V,t,p) (q,V,p) (p,V,t) (p,q,V) (t,p,V) (V,p,q), as
  // shifts.
  static constexpr uint8_t kShift[6][3] = {{0, 24, 8}, {16, 0, 8}, {8, 0, 24},
                                           {8, 16, 0}, {24, 8, 0}, {0, 8, 16}};
  const uint8_t* o = kShift[n];
  return TRGB{uint8_t(val >> o[2]), uint8_t(val >> o[1]), uint8_t(val >> o[0])};
}

#if defined(__x86_64__) || defined(__i386__)

// GCC's AVX-512 header leaves the unused upper lanes of its casts undefined on purpose,
// which its own uninitialised-value warning then reports.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC warning clang does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

/// x / d in 16 lanes for 0 <= x < 2^22: the product of Singles (x is exact in one) is off by
/// at most one either way, and the remainder says which way.
__attribute__((target("avx512f"))) inline __m512i DivideSmall16(__m512i x, int d) {
  const __m512i dv = _mm512_set1_epi32(d), one = _mm512_set1_epi32(1);
  __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(x), _mm512_set1_ps(1.0f / d)));
  __m512i r = _mm512_sub_epi32(x, _mm512_mullo_epi32(q, dv));
  const __mmask16 under = _mm512_cmplt_epi32_mask(r, _mm512_setzero_si512());
  q = _mm512_mask_sub_epi32(q, under, q, one);
  r = _mm512_mask_add_epi32(r, under, r, dv);
  return _mm512_mask_add_epi32(q, _mm512_cmpge_epi32_mask(r, dv), q, one);
}

/// The remap of 16 pixels at a time: FastRGBToHSV, the two tables, FastHSVToRGB, lane by
/// lane with the same integers; the tables are read by gathers, the branches are masks.
__attribute__((target("avx512f"))) void RemapRowAvx512(TRGB* px, int Width, const TQuotients& qt,
                                                       const int* NewS, const int* NewV) {
  const __m512i zero = _mm512_setzero_si512(), bytes = _mm512_set1_epi32(255);
  const __m512i c60 = _mm512_set1_epi32(60), c120 = _mm512_set1_epi32(120),
                c240 = _mm512_set1_epi32(240), c360 = _mm512_set1_epi32(360);
  int x = 0;
  for (; x + 16 <= Width; x += 16) {
    __m128i b8, g8, r8;
    ieproc::simd::SplitPixels(px + x, b8, g8, r8);
    const __m512i R = _mm512_cvtepu8_epi32(r8), G = _mm512_cvtepu8_epi32(g8),
                  B = _mm512_cvtepu8_epi32(b8);
    const __m512i V = _mm512_max_epi32(R, _mm512_max_epi32(G, B));
    const __m512i d = _mm512_sub_epi32(V, _mm512_min_epi32(R, _mm512_min_epi32(G, B)));
    const __m512i S = _mm512_and_si512(
        _mm512_i32gather_epi32(_mm512_add_epi32(_mm512_slli_epi32(V, 8), d), &qt.Sat[0][0], 1),
        bytes);
    // Red wins ties with green, green with blue.
    const __mmask16 red = _mm512_cmpeq_epi32_mask(R, V);
    const __mmask16 green = __mmask16(_mm512_cmpeq_epi32_mask(G, V) & ~red);
    __m512i n = _mm512_sub_epi32(R, G);
    n = _mm512_mask_mov_epi32(n, green, _mm512_sub_epi32(B, R));
    n = _mm512_mask_mov_epi32(n, red, _mm512_sub_epi32(G, B));
    __m512i base = _mm512_mask_mov_epi32(c240, green, c120);
    base = _mm512_mask_mov_epi32(base, red, zero);
    const __mmask16 negative = _mm512_cmplt_epi32_mask(n, zero);
    const __m512i q = _mm512_and_si512(
        _mm512_i32gather_epi32(_mm512_add_epi32(_mm512_slli_epi32(d, 8), _mm512_abs_epi32(n)),
                               &qt.Hue[0][0], 1),
        bytes);
    __m512i H = _mm512_add_epi32(_mm512_mask_sub_epi32(q, negative, zero, q), base);
    H = _mm512_mask_add_epi32(H, _mm512_cmplt_epi32_mask(H, zero), H, c360);
    H = _mm512_maskz_mov_epi32(_mm512_cmpneq_epi32_mask(S, zero), H);

    const __m512i S2 = _mm512_i32gather_epi32(S, NewS, 4);
    const __m512i V2 = _mm512_i32gather_epi32(V, NewV, 4);
    const __m512i sector = DivideSmall16(H, 60);
    const __m512i f = _mm512_sub_epi32(H, _mm512_mullo_epi32(sector, c60));
    const __m512i vs = _mm512_mullo_epi32(V2, S2);
    const __m512i p = _mm512_sub_epi32(V2, DivideSmall16(vs, 255));
    const __m512i qq = _mm512_sub_epi32(V2, DivideSmall16(_mm512_mullo_epi32(vs, f), 15300));
    const __m512i t = _mm512_sub_epi32(
        V2, DivideSmall16(_mm512_mullo_epi32(vs, _mm512_sub_epi32(c60, f)), 15300));
    // Red, green, blue of sectors 0..5: (V,t,p) (q,V,p) (p,V,t) (p,q,V) (t,p,V) (V,p,q).
    __mmask16 in[6];
    for (int k = 0; k < 6; ++k) in[k] = _mm512_cmpeq_epi32_mask(sector, _mm512_set1_epi32(k));
    __m512i r = _mm512_mask_mov_epi32(t, __mmask16(in[2] | in[3]), p);
    r = _mm512_mask_mov_epi32(r, in[1], qq);
    r = _mm512_mask_mov_epi32(r, __mmask16(in[0] | in[5]), V2);
    __m512i g = _mm512_mask_mov_epi32(p, in[3], qq);
    g = _mm512_mask_mov_epi32(g, in[0], t);
    g = _mm512_mask_mov_epi32(g, __mmask16(in[1] | in[2]), V2);
    __m512i b = _mm512_mask_mov_epi32(p, in[5], qq);
    b = _mm512_mask_mov_epi32(b, in[2], t);
    b = _mm512_mask_mov_epi32(b, __mmask16(in[3] | in[4]), V2);
    ieproc::simd::JoinPixels(px + x, _mm512_cvtepi32_epi8(b), _mm512_cvtepi32_epi8(g),
                             _mm512_cvtepi32_epi8(r));
  }
  for (; x < Width; ++x) {
    const THSV c = FastRGBToHSV(qt, px[x].r, px[x].g, px[x].b);
    px[x] = FastHSVToRGB(unsigned(c.H), unsigned(NewS[c.S]), unsigned(NewV[c.V]));
  }
}

/// x / d in 8 lanes, as DivideSmall16.
__attribute__((target("avx2"))) inline __m256i DivideSmall8(__m256i x, int d) {
  const __m256i dv = _mm256_set1_epi32(d);
  __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(x), _mm256_set1_ps(1.0f / d)));
  __m256i r = _mm256_sub_epi32(x, _mm256_mullo_epi32(q, dv));
  const __m256i under = _mm256_cmpgt_epi32(_mm256_setzero_si256(), r);  // all ones: -1
  q = _mm256_add_epi32(q, under);
  r = _mm256_add_epi32(r, _mm256_and_si256(under, dv));
  return _mm256_sub_epi32(q, _mm256_cmpgt_epi32(r, _mm256_set1_epi32(d - 1)));
}

/// Lanes of b where m is all ones, else of a.
__attribute__((target("avx2"))) inline __m256i Pick(__m256i a, __m256i m, __m256i b) {
  return _mm256_blendv_epi8(a, b, m);
}

/// RemapRowAvx512 in 8 lanes, 16 pixels a round in two halves; masks are lanes of all ones.
__attribute__((target("avx2"))) void RemapRowAvx2(TRGB* px, int Width, const TQuotients& qt,
                                                  const int* NewS, const int* NewV) {
  const __m256i zero = _mm256_setzero_si256(), bytes = _mm256_set1_epi32(255);
  const __m256i c60 = _mm256_set1_epi32(60), c120 = _mm256_set1_epi32(120),
                c240 = _mm256_set1_epi32(240), c360 = _mm256_set1_epi32(360);
  const int* sat = reinterpret_cast<const int*>(&qt.Sat[0][0]);
  const int* hue = reinterpret_cast<const int*>(&qt.Hue[0][0]);
  int x = 0;
  for (; x + 16 <= Width; x += 16) {
    __m128i b8, g8, r8;
    ieproc::simd::SplitPixels(px + x, b8, g8, r8);
    __m256i out[3][2];  // blue, green, red; pixels 0..7 and 8..15
    for (int h = 0; h < 2; ++h) {
      const __m256i R = _mm256_cvtepu8_epi32(h ? _mm_srli_si128(r8, 8) : r8);
      const __m256i G = _mm256_cvtepu8_epi32(h ? _mm_srli_si128(g8, 8) : g8);
      const __m256i B = _mm256_cvtepu8_epi32(h ? _mm_srli_si128(b8, 8) : b8);
      const __m256i V = _mm256_max_epi32(R, _mm256_max_epi32(G, B));
      const __m256i d = _mm256_sub_epi32(V, _mm256_min_epi32(R, _mm256_min_epi32(G, B)));
      const __m256i S = _mm256_and_si256(
          _mm256_i32gather_epi32(sat, _mm256_add_epi32(_mm256_slli_epi32(V, 8), d), 1), bytes);
      const __m256i red = _mm256_cmpeq_epi32(R, V);
      const __m256i green = _mm256_andnot_si256(red, _mm256_cmpeq_epi32(G, V));
      __m256i n = _mm256_sub_epi32(R, G);
      n = Pick(n, green, _mm256_sub_epi32(B, R));
      n = Pick(n, red, _mm256_sub_epi32(G, B));
      const __m256i base = Pick(Pick(c240, green, c120), red, zero);
      const __m256i q = _mm256_and_si256(
          _mm256_i32gather_epi32(hue,
                                 _mm256_add_epi32(_mm256_slli_epi32(d, 8), _mm256_abs_epi32(n)), 1),
          bytes);
      __m256i H = _mm256_add_epi32(_mm256_sign_epi32(q, n), base);
      H = _mm256_add_epi32(H, _mm256_and_si256(_mm256_cmpgt_epi32(zero, H), c360));
      H = _mm256_andnot_si256(_mm256_cmpeq_epi32(S, zero), H);

      const __m256i S2 = _mm256_i32gather_epi32(NewS, S, 4);
      const __m256i V2 = _mm256_i32gather_epi32(NewV, V, 4);
      const __m256i sector = DivideSmall8(H, 60);
      const __m256i f = _mm256_sub_epi32(H, _mm256_mullo_epi32(sector, c60));
      const __m256i vs = _mm256_mullo_epi32(V2, S2);
      const __m256i p = _mm256_sub_epi32(V2, DivideSmall8(vs, 255));
      const __m256i qq = _mm256_sub_epi32(V2, DivideSmall8(_mm256_mullo_epi32(vs, f), 15300));
      const __m256i t = _mm256_sub_epi32(
          V2, DivideSmall8(_mm256_mullo_epi32(vs, _mm256_sub_epi32(c60, f)), 15300));
      __m256i in[6];
      for (int k = 0; k < 6; ++k) in[k] = _mm256_cmpeq_epi32(sector, _mm256_set1_epi32(k));
      __m256i r = Pick(t, _mm256_or_si256(in[2], in[3]), p);
      r = Pick(r, in[1], qq);
      r = Pick(r, _mm256_or_si256(in[0], in[5]), V2);
      __m256i g = Pick(p, in[3], qq);
      g = Pick(g, in[0], t);
      g = Pick(g, _mm256_or_si256(in[1], in[2]), V2);
      __m256i b = Pick(p, in[5], qq);
      b = Pick(b, in[2], t);
      b = Pick(b, _mm256_or_si256(in[3], in[4]), V2);
      out[0][h] = b;
      out[1][h] = g;
      out[2][h] = r;
    }
    ieproc::simd::JoinPixels(px + x, ieproc::simd::PackBytes(out[0][0], out[0][1]),
                             ieproc::simd::PackBytes(out[1][0], out[1][1]),
                             ieproc::simd::PackBytes(out[2][0], out[2][1]));
  }
  for (; x < Width; ++x) {
    const THSV c = FastRGBToHSV(qt, px[x].r, px[x].g, px[x].b);
    px[x] = FastHSVToRGB(unsigned(c.H), unsigned(NewS[c.S]), unsigned(NewV[c.V]));
  }
}

#pragma GCC diagnostic pop

#endif

/// The histograms are counted in Prepare, over the whole image: this stage leads a pass
/// and never joins one, and its remap is what passes over the bands.
class TLumSatStage final : public TPixelStage {
 public:
  TLumSatStage(double Saturation, double Luminance)
      : fSaturation(Saturation), fLuminance(Luminance) {}
  TIEPixelFormats Formats() const override { return {ie24RGB}; }
  const char* Caption() const override { return IEMsg::AdjustLumSat; }
  int OpID() const override { return 5; }
  bool PrepareReadsPixels() const override { return true; }

  void Prepare(TIEBitmap& ProcBitmap, int, int, int, int) override {
    fBitmap = &ProcBitmap;
    const float eSat = float(fSaturation);
    const float eLum = float(fLuminance);
    TIEBitmap& bmp = ProcBitmap;
    const int width = bmp.Width();
    const int height = bmp.Height();
    const bool any = bmp.PixelFormat() == ie24RGB && !bmp.IsEmpty();

    // First pass: the histograms of the whole buffer.
    // Each band counts on its own; whole counts add up to the same totals in any order.
    int32_t satCount[256] = {};
    int32_t valCount[256] = {};
    const TQuotients& qt = Quotients();
    if (any) {
      const int perBand = ieparallel::LinesPerBand(width);
      const int bands = ieparallel::BandCount(height, perBand);
      std::vector<uint32_t> partial(size_t(bands) * 512, 0);
      ieparallel::ForBands(height, perBand, ieparallel::UseThreads(int64_t(width) * height),
                           [&, width](int band, int first, int end) {
                             // Even and odd pixels count apart: neighbours often fall into the same
                             // bins, and one increment need not wait for the other.
                             uint32_t count[2][512] = {};
                             auto add = [&](uint32_t* c, const TRGB& p) {
                               const int V = std::max(int(p.r), std::max(int(p.g), int(p.b)));
                               const int d = V - std::min(int(p.r), std::min(int(p.g), int(p.b)));
                               ++c[qt.Sat[V][d]];
                               ++c[256 + V];
                             };
                             for (int y = first; y < end; ++y) {
                               const TRGB* px = static_cast<const TRGB*>(bmp.Scanline(y));
                               int x = 0;
                               for (; x + 2 <= width; x += 2) {
                                 add(count[0], px[x]);
                                 add(count[1], px[x + 1]);
                               }
                               if (x < width) add(count[0], px[x]);
                             }
                             uint32_t* out = partial.data() + size_t(band) * 512;
                             for (int i = 0; i < 512; ++i) out[i] = count[0][i] + count[1][i];
                           });
      uint32_t sat[256] = {}, val[256] = {};
      for (int b = 0; b < bands; ++b)
        for (int i = 0; i < 256; ++i) {
          sat[i] += partial[size_t(b) * 512 + i];
          val[i] += partial[size_t(b) * 512 + 256 + i];
        }
      for (int i = 0; i < 256; ++i) {
        satCount[i] = int32_t(sat[i]);
        valCount[i] = int32_t(val[i]);
      }
    }
    const TLumSatTable sat = BuildTable(satCount, eSat, "saturation");
    const TLumSatTable val = BuildTable(valCount, eLum, "value");

    // Second pass (the stage's rows): remap S and V, keep H.
    if (!any) return;
    for (int i = 0; i < 256; ++i) {
      fNewS[i] = Remap(sat, i);
      fNewV[i] = Remap(val, i);
    }
    SetLines(0, height, width);
#if defined(__x86_64__) || defined(__i386__)
    if (ieproc::VectorBits() >= 512 && __builtin_cpu_supports("avx512f"))
      fVectorBits = 512;
    else if (ieproc::VectorBits() >= 256 && __builtin_cpu_supports("avx2"))
      fVectorBits = 256;
#endif
  }

  void Rows(int First, int End) const override {
    const TQuotients& qt = Quotients();
    const int width = Columns();
    for (int y = First; y < End; ++y) {
      TRGB* px = static_cast<TRGB*>(fBitmap->Scanline(y));
#if defined(__x86_64__) || defined(__i386__)
      if (fVectorBits == 512) {
        RemapRowAvx512(px, width, qt, fNewS, fNewV);
        continue;
      }
      if (fVectorBits == 256) {
        RemapRowAvx2(px, width, qt, fNewS, fNewV);
        continue;
      }
#endif
      for (int x = 0; x < width; ++x) {
        const THSV c = FastRGBToHSV(qt, px[x].r, px[x].g, px[x].b);
        px[x] = FastHSVToRGB(unsigned(c.H), unsigned(fNewS[c.S]), unsigned(fNewV[c.V]));
      }
    }
  }

  int Percent(int Line) const override {
    return int(Trunc((long double)Line / fBitmap->Height() * 100));
  }

 private:
  double fSaturation, fLuminance;
  TIEBitmap* fBitmap = nullptr;
  int fNewS[256] = {}, fNewV[256] = {};
  int fVectorBits = 0;  // the road of the remap: 512, 256 or 0 (plain)
};

}  // namespace

std::unique_ptr<TPixelStage> MakeAdjustLumSatHistogramStage(double Saturation, double Luminance) {
  return std::make_unique<TLumSatStage>(Saturation, Luminance);
}

void TPictureProc::AdjustLumSatHistogram(double Saturation, double Luminance) {
  TLumSatStage stage(Saturation, Luminance);
  RunPixelStage(*this, stage);
}
