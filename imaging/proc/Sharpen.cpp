// Sharpen: every channel moves away from the mean of a square window around the pixel
// from which the pixel's own row and column are left out:
// out = Trunc(v + (v - mean) * Intensity / 10), clamped.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"

namespace {

/// Where a band reads the source rows of its windows. The image is sharpened in place: a
/// band holds back each row's result until its windows no longer need the row, and reads
/// the rows of its neighbours within reach of its windows from copies taken before any band
/// wrote. Rows outside the rectangle are never written and are read from the image.
struct TBandRows {
  TIEBitmap* Src = nullptr;
  TIEBitmap* Lines = nullptr;
  int Y1 = 0, LastY = 0;   // the rectangle's rows
  int First = 0, End = 0;  // the band's rows (image rows)
  int AboveLine = 0;       // line of Lines holding row First - (rows above), then downwards
  int AboveRows = 0;
  int BelowLine = 0;  // line of Lines holding row End, then downwards

  const uint8_t* Row(int r) const {
    if (r < Y1 || r > LastY || (r >= First && r < End))
      return static_cast<const uint8_t*>(Src->Scanline(r));
    if (r < First)
      return static_cast<const uint8_t*>(Lines->Scanline(AboveLine + r - (First - AboveRows)));
    return static_cast<const uint8_t*>(Lines->Scanline(BelowLine + r - End));
  }
};

/// The running sums of a 24-bit row's window columns: excl[i] = col[i] - px[i] and
/// pre[i + 3] = pre[i] + excl[i] for the N samples (channels side by side, pre[0..2] = 0).
/// Returns how many it did; the plain loop does the rest.
using TPrefixLoop = int (*)(const int32_t* col, const uint8_t* px, int32_t* excl, int32_t* pre,
                            int N);

#if defined(__x86_64__) || defined(__i386__)
// GCC's AVX-512 header leaves the unused upper lanes of its casts undefined on purpose,
// which its own uninitialised-value warning then reports.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC warning clang does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
/// 16 samples a step: the sums of each channel within the vector by three shifts (3, 6 and
/// 12 lanes), then the channel totals so far. Sample i + 16 + k has the channel of sample
/// i + 13 + k mod 3, the last of its channel in the step before.
__attribute__((target("avx512f"))) int PrefixAvx512(const int32_t* col, const uint8_t* px,
                                                    int32_t* excl, int32_t* pre, int N) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i last =
      _mm512_setr_epi32(13, 14, 15, 13, 14, 15, 13, 14, 15, 13, 14, 15, 13, 14, 15, 13);
  __m512i carry = zero;
  int i = 0;
  for (; i + 16 <= N; i += 16) {
    const __m512i e = _mm512_sub_epi32(
        _mm512_loadu_si512(col + i),
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i))));
    _mm512_storeu_si512(excl + i, e);
    __m512i sum = _mm512_add_epi32(e, _mm512_alignr_epi32(e, zero, 13));
    sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 10));
    sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 4));
    sum = _mm512_add_epi32(sum, carry);
    _mm512_storeu_si512(pre + 3 + i, sum);
    carry = _mm512_permutexvar_epi32(last, sum);
  }
  return i;
}
#pragma GCC diagnostic pop
#endif

/// col[i] += px[i] (or -= with Drop) for i < N; returns how many it did.
using TColumnLoop = int (*)(int32_t* col, const uint8_t* px, int N, bool Drop);

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) int ColumnsAvx512(int32_t* col, const uint8_t* px, int N,
                                                     bool Drop) {
  int i = 0;
  for (; i + 16 <= N; i += 16) {
    const __m512i v =
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i)));
    const __m512i c = _mm512_loadu_si512(col + i);
    _mm512_storeu_si512(col + i, Drop ? _mm512_sub_epi32(c, v) : _mm512_add_epi32(c, v));
  }
  return i;
}
#pragma GCC diagnostic pop
#endif

/// The vector column loop within VectorBits, or none.
TColumnLoop PickColumnLoop() {
#if defined(__x86_64__) || defined(__i386__)
  if (ieproc::VectorBits() >= 512 && __builtin_cpu_supports("avx512f")) return ColumnsAvx512;
#endif
  return nullptr;
}

/// The vector prefix loop within VectorBits, or none.
TPrefixLoop PickPrefixLoop() {
#if defined(__x86_64__) || defined(__i386__)
  if (ieproc::VectorBits() >= 512 && __builtin_cpu_supports("avx512f")) return PrefixAvx512;
#endif
  return nullptr;
}

/// Running column sums over the window rows of one band of rows. A band starts from
/// scratch at its first row, so bands can run independently of each other. Sum is int32_t
/// where a whole row of column sums fits in it, else int64_t.
template <typename Sum>
class TSharpenBand {
 public:
  TSharpenBand(const TBandRows& rows, int height, int h, int p, int cx0, int cx1)
      : fRows(rows),
        fHeight(height),
        fH(h),
        fP(p),
        fCx0(cx0),
        fCols(cx1 - cx0 + 1),
        fColumnLoop(sizeof(Sum) == 4 && p == 3 ? PickColumnLoop() : nullptr) {
    fColSum.assign(size_t(fCols) * 3, 0);
    fPrefix.assign(size_t(fCols + 1) * 3, 0);
    fExcl.assign(size_t(fCols) * 3, 0);
  }

  /// Moves the window rows to those of row y (y0..ye); rows only go forward.
  void MoveTo(int y) {
    const int y0 = std::max(0, y - fH);
    const int ye = std::min(fHeight - 1, y + fH);
    if (fY0 < 0 || y0 > fYe + 1) {
      std::fill(fColSum.begin(), fColSum.end(), 0);
      for (int r = y0; r <= ye; ++r) AddRow(r, 1);
    } else {
      for (int r = fY0; r < y0; ++r) AddRow(r, -1);
      for (int r = fYe + 1; r <= ye; ++r) AddRow(r, 1);
    }
    fY0 = y0;
    fYe = ye;
  }

  int Y0() const { return fY0; }
  int Ye() const { return fYe; }

  /// With the window rows of row y in place: prefix sums over the columns of the column
  /// sums without row y (cur is row y of the source); Vector, when given, takes the first
  /// whole pixels of a 24-bit row.
  void PreparePrefix(const uint8_t* cur, TPrefixLoop Vector) {
    const uint8_t* px = cur + size_t(fCx0) * fP;
    Sum* excl = fExcl.data();
    const Sum* col = fColSum.data();
    Sum* pre = fPrefix.data();
    int i = 0;
    if constexpr (sizeof(Sum) == 4) {
      if (Vector && fP == 3) i = Vector(col, px, excl, pre, fCols * 3) / 3;
    }
    Sum r0 = pre[3 * i], r1 = pre[3 * i + 1], r2 = pre[3 * i + 2];
    px += size_t(i) * fP;
    col += 3 * i;
    excl += 3 * i;
    pre += 3 * i;
    for (; i < fCols; ++i, px += fP, col += 3, excl += 3, pre += 3) {
      const Sum d0 = col[0] - px[0], d1 = col[1] - px[1], d2 = col[2] - px[2];
      excl[0] = d0;
      excl[1] = d1;
      excl[2] = d2;
      pre[3] = r0 += d0;
      pre[4] = r1 += d1;
      pre[5] = r2 += d2;
    }
  }

  /// Channel sum of columns x0..xe without column x (rows of the window without row y).
  Sum ChannelSum(int x0, int xe, int x, int c) const {
    return fPrefix[size_t(xe + 1 - fCx0) * 3 + c] - fPrefix[size_t(x0 - fCx0) * 3 + c] -
           fExcl[size_t(x - fCx0) * 3 + c];
  }

  /// For the inner columns' loop: the prefix sums (entry i * 3 + c for the columns before
  /// Cx0() + i) and the column sums without row y (entry i * 3 + c for column Cx0() + i).
  const Sum* Prefix() const { return fPrefix.data(); }
  const Sum* Excl() const { return fExcl.data(); }
  int Cx0() const { return fCx0; }

 private:
  void AddRow(int r, int sign) {
    const uint8_t* px = fRows.Row(r) + size_t(fCx0) * fP;
    Sum* col = fColSum.data();
    if (fP == 3) {
      const int n = fCols * 3;
      int i = 0;
      if constexpr (sizeof(Sum) == 4) {
        if (fColumnLoop) i = fColumnLoop(col, px, n, sign < 0);
      }
      if (sign > 0)
        for (; i < n; ++i) col[i] += px[i];
      else
        for (; i < n; ++i) col[i] -= px[i];
    } else {
      for (int i = 0; i < fCols; ++i, px += fP)
        for (int c = 0; c < 3; ++c) col[size_t(i) * 3 + c] += sign * Sum(px[c]);
    }
  }

  const TBandRows& fRows;
  int fHeight, fH, fP, fCx0, fCols;
  TColumnLoop fColumnLoop;
  int fY0 = -1, fYe = -1;
  std::vector<Sum> fColSum, fPrefix, fExcl;
};

/// floor(n / d) for 0 <= n <= 255 d, 2 <= d < 4096, as (n * M) >> 32 with M = ceil(2^32 / d):
/// n * M / 2^32 exceeds n / d by n * (M d - 2^32) / (d 2^32) < 255 d * d / (d 2^32) < 1 / d,
/// less than the distance from n / d up to the next whole number.
struct TMeanDivisor {
  uint64_t M = 0;
  static constexpr int64_t kLimit = 4096;
  explicit TMeanDivisor(int64_t d) : M(((uint64_t(1) << 32) + uint64_t(d) - 1) / uint64_t(d)) {}
};

/// Result of a channel: Trunc(v + (v - mean) * f), clamped. Depends on (v, mean) alone, both
/// bytes, so a large rectangle takes it from a table of all 65536 pairs.
class TSharpenLevels {
 public:
  TSharpenLevels(double f, int64_t Pixels) : fF(f) {
    if (Pixels * 3 >= 65536) fTable = SharedTable(f);
  }
  uint8_t operator()(int v, int64_t mean) const {
    return fTable ? (*fTable)[size_t(v) * 256 + size_t(mean)] : Compute(fF, v, mean);
  }
  /// The table (entry v * 256 + mean), or null when the rectangle is too small for one.
  const uint8_t* Table() const { return fTable ? fTable->data() : nullptr; }

 private:
  using TTable = std::vector<uint8_t>;

  static uint8_t Compute(double f, int v, int64_t mean) {
    const long double lv = v;
    return ieproc::TruncClampByte(lv + (lv - mean) * f);  // Trunc, then clamped
  }

  /// The table of f. The last one made is kept for the next call: a live preview runs the
  /// filter again and again at one intensity, and the table is 65536 long double steps and a
  /// loop of the thread team. Calls on several threads at once share it under the lock.
  static std::shared_ptr<const TTable> SharedTable(double f) {
    static std::mutex lock;
    static double lastF = 0;
    static std::shared_ptr<const TTable> last;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (last && lastF == f) return last;
    }
    // A vector gather reads four bytes from the entry it wants: the last entry's three more.
    auto table = std::make_shared<TTable>(65536 + 3);
    ieparallel::ForLines(256, 256, [&](int v) {
      for (int m = 0; m < 256; ++m) (*table)[size_t(v) * 256 + m] = Compute(f, v, m);
    });
    std::lock_guard<std::mutex> hold(lock);
    lastF = f;
    last = table;
    return table;
  }

  double fF;
  std::shared_ptr<const TTable> fTable;
};

/// The inner columns of a 24-bit row: d[i] = table[s[i] * 256 + (sum * M) >> 32] for the
/// window sums sum = hi[i] - lo[i] - ex[i] of the N samples in a row (channels side by side).
/// Returns how many it did; the plain loop does the rest.
using TInnerLoop = int (*)(const int32_t* hi, const int32_t* lo, const int32_t* ex,
                           const uint8_t* s, uint8_t* d, int N, uint64_t M, const uint8_t* table);

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
/// 16 samples a step. Every sum is below 2^20 and M below 2^32, so the 32 x 32-bit products
/// of the even and the odd lanes hold (sum * M) whole.
__attribute__((target("avx512f"))) int InnerAvx512(const int32_t* hi, const int32_t* lo,
                                                   const int32_t* ex, const uint8_t* s, uint8_t* d,
                                                   int N, uint64_t M, const uint8_t* table) {
  const __m512i m = _mm512_set1_epi64(int64_t(M));
  const __m512i oddHalves = _mm512_set1_epi64(int64_t(0xFFFFFFFF00000000));
  const __m512i byteMask = _mm512_set1_epi32(255);
  int i = 0;
  for (; i + 16 <= N; i += 16) {
    const __m512i sum =
        _mm512_sub_epi32(_mm512_sub_epi32(_mm512_loadu_si512(hi + i), _mm512_loadu_si512(lo + i)),
                         _mm512_loadu_si512(ex + i));
    const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(sum, m), 32);
    const __m512i odd =
        _mm512_and_si512(_mm512_mul_epu32(_mm512_srli_epi64(sum, 32), m), oddHalves);
    const __m512i mean = _mm512_or_si512(even, odd);
    const __m512i v =
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    const __m512i index = _mm512_add_epi32(_mm512_slli_epi32(v, 8), mean);
    const __m512i out = _mm512_and_si512(_mm512_i32gather_epi32(index, table, 1), byteMask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm512_cvtepi32_epi8(out));
  }
  return i;
}

/// InnerAvx512 in 8 lanes.
__attribute__((target("avx2"))) int InnerAvx2(const int32_t* hi, const int32_t* lo,
                                              const int32_t* ex, const uint8_t* s, uint8_t* d,
                                              int N, uint64_t M, const uint8_t* table) {
  const __m256i m = _mm256_set1_epi64x(int64_t(M));
  const __m256i oddHalves = _mm256_set1_epi64x(int64_t(0xFFFFFFFF00000000));
  const __m256i byteMask = _mm256_set1_epi32(255);
  // Bytes 0, 4, 8, 12 of each 128-bit lane, then the two lanes' words side by side.
  const __m256i pick =
      _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  int i = 0;
  for (; i + 8 <= N; i += 8) {
    const __m256i sum = _mm256_sub_epi32(
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + i)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + i))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ex + i)));
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(sum, m), 32);
    const __m256i odd =
        _mm256_and_si256(_mm256_mul_epu32(_mm256_srli_epi64(sum, 32), m), oddHalves);
    const __m256i mean = _mm256_or_si256(even, odd);
    const __m256i v =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i)));
    const __m256i index = _mm256_add_epi32(_mm256_slli_epi32(v, 8), mean);
    const __m256i out = _mm256_and_si256(
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 1), byteMask);
    const __m256i packed = _mm256_shuffle_epi8(out, pick);
    const uint32_t low = uint32_t(_mm256_extract_epi32(packed, 0));
    const uint32_t high = uint32_t(_mm256_extract_epi32(packed, 4));
    const uint64_t eight = uint64_t(low) | uint64_t(high) << 32;
    std::memcpy(d + i, &eight, 8);
  }
  return i;
}
#pragma GCC diagnostic pop
#endif

/// The widest inner loop the processor has within VectorBits, or none.
TInnerLoop PickInnerLoop() {
#if defined(__x86_64__) || defined(__i386__)
  if (ieproc::VectorBits() >= 512 && __builtin_cpu_supports("avx512f")) return InnerAvx512;
  if (ieproc::VectorBits() >= 256 && __builtin_cpu_supports("avx2")) return InnerAvx2;
#endif
  return nullptr;
}

/// The rows of one band, sharpened in place. Row y's result waits in held line
/// (y - First) % (h + 1) of Lines from HeldLine on, until the windows have moved past row y.
template <typename Sum>
void SharpenBand(const TBandRows& rows, int heldLine, int x1, int lastX, int h, int p,
                 const TSharpenLevels& level) {
  TIEBitmap& src = *rows.Src;
  TIEBitmap& lines = *rows.Lines;
  const int width = src.Width();
  const bool haveWindow = h > 0;
  const int keep = std::max(h, 0) + 1;  // results held back
  const int cx0 = std::max(0, x1 - h);
  const int cx1 = std::min(width - 1, lastX + h);
  std::optional<TSharpenBand<Sum>> band;
  if (haveWindow) band.emplace(rows, src.Height(), h, p, cx0, cx1);
  // Only the rectangle's columns are written back: the others keep the source's bytes.
  const size_t from = size_t(x1) * p, bytes = size_t(lastX - x1 + 1) * p;
  auto held = [&](int y) {
    return static_cast<uint8_t*>(lines.Scanline(heldLine + (y - rows.First) % keep));
  };
  auto release = [&](int y) {
    std::memcpy(static_cast<uint8_t*>(src.Scanline(y)) + from, held(y) + from, bytes);
  };
  // Columns whose window lies inside the image: all of them count 2h columns.
  const int innerX0 = std::max(x1, h);
  const int innerXe = std::min(lastX, width - 1 - h);
  const TInnerLoop inner = PickInnerLoop();
  const TPrefixLoop prefix = PickPrefixLoop();

  for (int y = rows.First; y < rows.End; ++y) {
    // GetRow keeps this row mapped while the window rows are read through Scanline.
    const uint8_t* cur = static_cast<const uint8_t*>(src.GetRow(y));
    int64_t rowsOut = 0;
    if (haveWindow) {
      band->MoveTo(y);
      band->PreparePrefix(cur, prefix);
      rowsOut = band->Ye() - band->Y0();
    }
    // The windows from row y on start at row y - h: row y - h - 1 may take its result.
    if (y - keep >= rows.First) release(y - keep);
    uint8_t* dst = held(y);
    if (p != 3) std::memcpy(dst + from, cur + from, bytes);  // the fourth byte stays
    auto general = [&](int x) {
      const uint8_t* s = cur + size_t(x) * p;
      uint8_t* d = dst + size_t(x) * p;
      int64_t mean[3] = {0, 0, 0};
      if (haveWindow) {
        const int x0 = std::max(0, x - h);
        const int xe = std::min(width - 1, x + h);
        const int64_t count = int64_t(xe - x0) * rowsOut;
        if (count != 0)
          for (int c = 0; c < 3; ++c) mean[c] = int64_t(band->ChannelSum(x0, xe, x, c)) / count;
      }
      for (int c = 0; c < 3; ++c) d[c] = level(s[c], mean[c]);
    };
    const int64_t count = int64_t(2 * h) * rowsOut;
    const uint8_t* table = level.Table();
    if (!table || !haveWindow || innerX0 > innerXe || count < 2 || count >= TMeanDivisor::kLimit) {
      for (int x = x1; x <= lastX; ++x) general(x);
    } else {
      for (int x = x1; x < innerX0; ++x) general(x);
      // The inner columns: the same count everywhere, divided by a multiplication.
      const uint64_t M = TMeanDivisor(count).M;
      const int c0 = band->Cx0();
      const Sum* __restrict hi = band->Prefix() + size_t(innerX0 + h + 1 - c0) * 3;
      const Sum* __restrict lo = band->Prefix() + size_t(innerX0 - h - c0) * 3;
      const Sum* __restrict ex = band->Excl() + size_t(innerX0 - c0) * 3;
      const uint8_t* __restrict s = cur + size_t(innerX0) * p;
      uint8_t* __restrict d = dst + size_t(innerX0) * p;
      int x = innerX0;
      if constexpr (sizeof(Sum) == 4) {
        if (inner && p == 3) {
          // Whole pixels only, so that the plain loop below goes on at a pixel.
          const int done = inner(hi, lo, ex, s, d, (innerXe - innerX0 + 1) * 3, M, table) / 3;
          x += done;
          hi += 3 * done;
          lo += 3 * done;
          ex += 3 * done;
          s += size_t(3) * done;
          d += size_t(3) * done;
        }
      }
      for (; x <= innerXe; ++x, hi += 3, lo += 3, ex += 3, s += p, d += p) {
        for (int c = 0; c < 3; ++c) {
          const uint64_t sum = uint64_t(int64_t(hi[c]) - lo[c] - ex[c]);
          d[c] = table[size_t(s[c]) * 256 + size_t((sum * M) >> 32)];
        }
      }
      for (int x = innerXe + 1; x <= lastX; ++x) general(x);
    }
    src.FreeRow(y);
  }
  for (int y = std::max(rows.First, rows.End - keep); y < rows.End; ++y) release(y);
}

/// Sets of held lines, one for each band running at a time.
class THeldLines {
 public:
  THeldLines(int Sets, int FirstLine, int LinesPerSet) {
    for (int i = Sets - 1; i >= 0; --i) fFree.push_back(FirstLine + i * LinesPerSet);
  }
  int Take() {
    std::lock_guard<std::mutex> hold(fLock);
    const int line = fFree.back();
    fFree.pop_back();
    return line;
  }
  void Give(int Line) {
    std::lock_guard<std::mutex> hold(fLock);
    fFree.push_back(Line);
  }

 private:
  std::mutex fLock;
  std::vector<int> fFree;
};

/// Rows y1..lastY, columns x1..lastX of src sharpened in place; every other byte stays.
void SharpenRows(TPictureProc* Sender, TIEBitmap& src, int x1, int y1, int lastX, int lastY, int h,
                 double f, int p, const TIEProgressEvent& OnProgress) {
  const int width = src.Width();
  const int height = src.Height();
  const int n = lastY - y1 + 1;
  if (n <= 0) return;
  // 100 / (n - 0.5) is held as a Double; the last report exceeds 100 for n <= 50.
  const double rowShare = double(100.0L / (n - 0.5L));
  int last = -1;
  auto report = [&](int i) {
    TPictureProc::ReportProgress(Sender, int(Trunc((i + 1) * (long double)rowShare)), last,
                                 OnProgress);
  };
  if (lastX < x1) {  // no columns: nothing changes, the rows are reported all the same
    for (int i = 0; i < n; ++i) report(i);
    return;
  }

  const int64_t cols = lastX - x1 + 1;
  const TSharpenLevels level(f, cols * n);
  // A column sum covers at most 2h + 1 rows; the prefix sums add up a whole row of them.
  const int64_t windowRows = std::min<int64_t>(2 * int64_t(h) + 1, height);
  const bool narrow = int64_t(width) * windowRows * 255 < (int64_t(1) << 31);
  // A band begins by summing the 2h + 1 rows of its first window, where the rows after it
  // add and drop one row each: with at least twice a window's rows a band does at most half
  // as much again as the serial loop. Each band also copies the h rows on either side that
  // its neighbours write, so a tall picture takes bands of 32 windows' rows (while it keeps
  // 48 bands): the copies stay a sixteenth of the picture.
  const int64_t hh = std::max(h, 0);
  const int perBand =
      int(std::min<int64_t>(std::max({4 * hh + 2, int64_t(ieparallel::LinesPerBand(width)),
                                      std::min<int64_t>(32 * hh, n / 48)}),
                            n));
  const int bands = ieparallel::BandCount(n, perBand);
  const bool parallel = ieparallel::UseThreads(int64_t(width) * n);

  // Lines: for each band the rows of the rectangle above and below it that its neighbours
  // write (a band has more than h rows, so they are all its two neighbours'), taken before
  // any band writes; then a set of h + 1 held results for each band that runs at a time.
  std::vector<TBandRows> bandRows(static_cast<size_t>(bands));
  int copies = 0;
  for (int b = 0; b < bands; ++b) {
    TBandRows& r = bandRows[size_t(b)];
    r.Src = &src;
    r.Y1 = y1;
    r.LastY = lastY;
    r.First = y1 + b * perBand;
    r.End = y1 + std::min(n, (b + 1) * perBand);
    r.AboveRows = int(std::min<int64_t>(hh, r.First - y1));
    r.AboveLine = copies;
    copies += r.AboveRows;
    r.BelowLine = copies;
    copies += int(std::min<int64_t>(hh, lastY + 1 - r.End));
  }
  const int sets = parallel ? std::min(bands, ieparallel::MaxThreads()) : 1;
  const int allLines = copies + sets * (int(hh) + 1);
  const TIEPixelFormat pf = src.PixelFormat();
  TIEBitmap lines;
  if (!lines.Allocate(width, allLines, pf, -1, 255))
    throw EIEException(ieproc::NoMemoryMessage("Sharpen", width, allLines, pf));
  const size_t rowBytes = size_t(width) * p;
  for (TBandRows& r : bandRows) r.Lines = &lines;
  // A copy costs a small part of a pixel's sharpening.
  ieparallel::ForBands(bands, 1, parallel && ieparallel::UseThreads(int64_t(width) * copies / 16),
                       [&](int b, int, int) {
                         const TBandRows& r = bandRows[size_t(b)];
                         for (int i = 0; i < r.AboveRows; ++i)
                           std::memcpy(lines.Scanline(r.AboveLine + i),
                                       src.Scanline(r.First - r.AboveRows + i), rowBytes);
                         for (int line = r.BelowLine, y = r.End;
                              line < r.BelowLine + (int(hh)) && y <= lastY; ++line, ++y)
                           std::memcpy(lines.Scanline(line), src.Scanline(y), rowBytes);
                       });

  THeldLines held(sets, copies, int(hh) + 1);
  ieparallel::ForBands(
      n, perBand, parallel,
      [&](int b, int, int) {
        const int line = held.Take();
        struct TGiveBack {
          THeldLines& Held;
          int Line;
          ~TGiveBack() { Held.Give(Line); }
        } giveBack{held, line};
        if (narrow)
          SharpenBand<int32_t>(bandRows[size_t(b)], line, x1, lastX, h, p, level);
        else
          SharpenBand<int64_t>(bandRows[size_t(b)], line, x1, lastX, h, p, level);
      },
      report);
}

}  // namespace

void TPictureProc::Sharpen(int Intensity, int Neighbourhood) {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing({ie24RGB, ie32RGB}, x1, y1, x2, y2, IEMsg::Sharpen, ProcBitmap, mask,
                            91, true))
    return;

  TIEBitmap& src = *ProcBitmap;
  const TIEPixelFormat pf = src.PixelFormat();
  if ((pf == ie24RGB || pf == ie32RGB) && !src.IsEmpty()) {
    const int lastX = std::min(x2, src.Width()) - 1;
    const int lastY = std::min(y2, src.Height()) - 1;
    const int h = Neighbourhood / 2;  // truncates towards zero
    const double f = double(Intensity / 10.0L);
    const int p = src.BitCount() / 8;

    SharpenRows(this, src, std::max(0, x1), std::max(0, y1), lastX, lastY, h, f, p, OnProgress);
  }

  EndImageProcessing(ProcBitmap, mask);
  SignalFinishWork();
}
