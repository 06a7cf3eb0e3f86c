#pragma once

// Shared set-up of the harnesses: limits far below libFuzzer's memory budget (2 GB by
// default, and every allocation above -malloc_limit_mb counts as a finding), pixels in
// memory only (no temporary files), one thread.

#include <cstdint>
#include <limits>

#include "imaging/buffer/TIEGlobalSettings.h"

namespace fuzzsetup {

/// 1 megapixel: a 24-bit buffer of 3 MB, still reaching every size-dependent path of the
/// readers. Coverage hooks slow per-pixel loops by more than an order of magnitude, so a
/// kilobyte file declaring a wide CMYK frame would time out in the conversion, which says
/// nothing about the reader.
inline constexpr int64_t kMaxImagePixels = int64_t(1) << 20;
/// 1 MB of kept metadata: enough for every profile and text the corpora hold.
inline constexpr int64_t kMaxMetadataBytes = int64_t(1) << 20;

inline void Init() {
  TIEGlobalSettings& g = IEGlobalSettings();
  g.MaxImagePixels = kMaxImagePixels;
  g.MaxMetadataBytes = kMaxMetadataBytes;
  g.AutoLocateOnDisk = false;
  g.DefMinFileSize = std::numeric_limits<int64_t>::max() / 4;
}

}  // namespace fuzzsetup
