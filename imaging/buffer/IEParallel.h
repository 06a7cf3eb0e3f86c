#pragma once

// Band-parallel loops for the buffer and the filters (private to imaging/).
//
// A loop over N lines (rows, or columns for a column pass) is cut into bands whose size
// depends only on the image, never on the number of threads, and each band does exactly
// what the serial loop does for its lines. So the result is the same bytes at any thread
// count, and a thread count of 1 runs the same bands in order on the calling thread.
// Progress stays on the calling thread: it reports the lines of finished bands in line
// order while the other threads go on, so it raises exactly the serial sequence of values.
// The bands run on the process's thread team (IETeam.h), which also sets the thread count.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "imaging/buffer/IETeam.h"

namespace ieparallel {

/// How loops are cut; read by every loop, written only by tests (before any work starts).
struct TParallelSettings {
  /// Work below this many pixels (or samples) takes the serial road: a loop that finds the
  /// team asleep waits tens of microseconds for it, as long as one thread takes for a pass
  /// over this many pixels. Tests lower it to 0 to force the parallel road.
  int64_t SerialPixels = 1 << 16;
  /// About this many pixels per band: a band of a 24-bit image then stays in L2.
  int64_t BandPixels = 1 << 16;
  /// At most this many lines per band (while a band keeps a sixteenth of BandPixels): a
  /// thumbnail of 500 rows is then cut into 32 bands rather than 6, enough for every core
  /// and for the ones that come late; lines of 4096 pixels and more are not cut further.
  int64_t BandLines = 16;
};

inline TParallelSettings& ParallelSettings() {
  static TParallelSettings settings;
  return settings;
}

/// How many loops have run on the team: lets a test see that the parallel road was taken.
inline std::atomic<int64_t>& TeamsStarted() {
  static std::atomic<int64_t> count{0};
  return count;
}

/// Lines per band for lines of LineLength pixels; at least 1.
inline int LinesPerBand(int64_t LineLength) {
  const TParallelSettings& rule = ParallelSettings();
  const int64_t length = std::max<int64_t>(1, LineLength);
  int64_t per = std::min(rule.BandPixels / length, rule.BandLines);
  per = std::max(per, rule.BandPixels / 16 / length);
  return int(std::clamp<int64_t>(per, 1, 1 << 30));
}

inline int BandCount(int Count, int PerBand) {
  return Count <= 0 ? 0 : int((int64_t(Count) + PerBand - 1) / PerBand);
}

/// True when Pixels of work are worth a team of threads (and a team is available).
inline bool UseThreads(int64_t Pixels) {
  return Pixels >= ParallelSettings().SerialPixels && MaxThreads() > 1 && !InBand();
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
  if (Parallel && bands > 1 && !InBand()) {
    const int threads = MaxThreads();
    if (threads > 1) {
      struct TContext {
        Body& body;
        Report& report;
        int count, perBand;
      } context{body, report, Count, PerBand};
      TeamsStarted().fetch_add(1, std::memory_order_relaxed);
      RunBands(
          bands, threads,
          [](void* c, int b) {
            auto& x = *static_cast<TContext*>(c);
            x.body(b, b * x.perBand, int(std::min<int64_t>(x.count, int64_t(b + 1) * x.perBand)));
          },
          [](void* c, int b) {
            auto& x = *static_cast<TContext*>(c);
            for (int line = b * x.perBand,
                     end = int(std::min<int64_t>(x.count, int64_t(b + 1) * x.perBand));
                 line < end; ++line)
              x.report(line);
          },
          &context);
      return;
    }
  }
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
