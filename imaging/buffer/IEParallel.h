#pragma once

// Band-parallel loops for the buffer and the filters (private to imaging/).
//
// A loop over N lines (rows, or columns for a column pass) is cut into bands whose size
// depends only on the image, never on the number of threads, and each band does exactly
// what the serial loop does for its lines. So the result is the same bytes at any thread
// count, and a thread count of 1 runs the same bands in order on the calling thread.
// Progress stays on the calling thread: it reports the lines of finished bands in line
// order while the other threads go on, so it raises exactly the serial sequence of values.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace ieparallel {

/// How loops are cut; read by every loop, written only by tests (before any work starts).
struct TParallelSettings {
  /// Work below this many pixels (or samples) takes the serial road, a 750 x 500 thumbnail
  /// included: its many short passes end in many joins, and with OpenMP's default wait
  /// policy the threads spinning there take turns from the ones still working, so on a
  /// busy machine the nine filters took twice as long on 15 threads as on one. Tests lower
  /// it to 0 to force the parallel road.
  int64_t SerialPixels = 1 << 19;
  /// About this many pixels per band: a band of a 24-bit image then stays in L2.
  int64_t BandPixels = 1 << 16;
};

inline TParallelSettings& ParallelSettings() {
  static TParallelSettings settings;
  return settings;
}

/// How many loops have started a team of threads: lets a test see that the parallel road
/// was taken.
inline std::atomic<int64_t>& TeamsStarted() {
  static std::atomic<int64_t> count{0};
  return count;
}

/// Lines per band for lines of LineLength pixels; at least 1.
inline int LinesPerBand(int64_t LineLength) {
  const int64_t per = ParallelSettings().BandPixels / std::max<int64_t>(1, LineLength);
  return int(std::clamp<int64_t>(per, 1, 1 << 30));
}

inline int BandCount(int Count, int PerBand) {
  return Count <= 0 ? 0 : int((int64_t(Count) + PerBand - 1) / PerBand);
}

/// True when Pixels of work are worth a team of threads (and a team is available).
inline bool UseThreads(int64_t Pixels) {
#ifdef _OPENMP
  return Pixels >= ParallelSettings().SerialPixels && omp_get_max_threads() > 1 &&
         !omp_in_parallel();
#else
  (void)Pixels;
  return false;
#endif
}

/// Runs Body(band, first, end) for the bands of lines 0..Count-1 (PerBand lines each) and
/// Report(line) for every line in order after its band, on the calling thread. Parallel
/// chooses the road. A Body exception stops the hand-out of further bands; once all
/// running bands are joined, the lines before the failed band are reported and the first
/// failure (in line order, a Report failure included) is rethrown here, as the serial
/// loop would have thrown it.
template <typename Body, typename Report>
void ForBands(int Count, int PerBand, bool Parallel, Body&& body, Report&& report) {
  const int bands = BandCount(Count, PerBand);
  auto bandEnd = [&](int b) { return int(std::min<int64_t>(Count, int64_t(b + 1) * PerBand)); };
#ifdef _OPENMP
  if (Parallel && bands > 1 && omp_get_max_threads() > 1 && !omp_in_parallel()) {
    enum : uint8_t { kPending, kDone, kFailed };
    std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[size_t(bands)]);
    for (int b = 0; b < bands; ++b) state[b].store(kPending, std::memory_order_relaxed);
    std::vector<std::exception_ptr> errors(static_cast<size_t>(bands));
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr reportError;
    int reported = 0;  // bands whose lines have been reported (calling thread only)
    TeamsStarted().fetch_add(1, std::memory_order_relaxed);
    auto reportDone = [&] {
      while (reported < bands && state[reported].load(std::memory_order_acquire) == kDone) {
        for (int line = reported * PerBand, end = bandEnd(reported); line < end; ++line)
          report(line);
        ++reported;
      }
    };
#pragma omp parallel
    {
      const bool caller = omp_get_thread_num() == 0;
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) break;
        const int b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= bands) break;
        try {
          body(b, b * PerBand, bandEnd(b));
          state[b].store(kDone, std::memory_order_release);
        } catch (...) {
          errors[size_t(b)] = std::current_exception();
          state[b].store(kFailed, std::memory_order_release);
          stop.store(true, std::memory_order_relaxed);
        }
        if (caller && !reportError) {
          try {
            reportDone();
          } catch (...) {
            reportError = std::current_exception();
            stop.store(true, std::memory_order_relaxed);
          }
        }
      }
    }
    // Bands are handed out in order, so every band before the first failed one has run.
    if (!reportError) {
      try {
        reportDone();
      } catch (...) {
        reportError = std::current_exception();
      }
    }
    if (reportError) std::rethrow_exception(reportError);
    for (int b = 0; b < bands; ++b)
      if (errors[size_t(b)]) std::rethrow_exception(errors[size_t(b)]);
    return;
  }
#endif
  (void)Parallel;
  for (int b = 0; b < bands; ++b) {
    const int first = b * PerBand, end = bandEnd(b);
    body(b, first, end);
    for (int line = first; line < end; ++line) report(line);
  }
}

/// The same without progress.
template <typename Body>
void ForBands(int Count, int PerBand, bool Parallel, Body&& body) {
  ForBands(Count, PerBand, Parallel, std::forward<Body>(body), [](int) {});
}

/// Body(line) for lines 0..Count-1 of LineLength pixels each, in bands, on a team when the
/// work pays for one; for loops whose lines are independent and raise nothing.
template <typename Body>
void ForLines(int Count, int64_t LineLength, Body&& body) {
  ForBands(Count, LinesPerBand(LineLength), UseThreads(int64_t(Count) * LineLength),
           [&](int, int first, int end) {
             for (int line = first; line < end; ++line) body(line);
           });
}

}  // namespace ieparallel
