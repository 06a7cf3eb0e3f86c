#pragma once

// Fixtures shared by the point-filter and resampling tests: images built in code and a
// recorder for the progress and finish events of a frame.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/TPictureProc.h"
#include "support/TestImages.h"

namespace pft {

using testimages::Bytes;
using testimages::kFinish;
using testimages::MakeRandom;
using testimages::MakeRGB;
using testimages::Record;
using testimages::RGB;

/// A one-pixel ie24RGB image.
inline std::unique_ptr<TIEBitmap> MakePixel(TRGB Value) { return MakeRGB(1, 1, {Value}); }

/// A copy of an ie24RGB image as ie32RGB with a distinct fourth byte per pixel
/// (x * 7 + y * 13), built byte by byte, not through the buffer's conversion.
inline std::unique_ptr<TIEBitmap> To32(TIEBitmap& Src) {
  auto bmp = std::make_unique<TIEBitmap>(Src.Width(), Src.Height(), ie32RGB);
  for (int y = 0; y < Src.Height(); ++y) {
    auto* s = static_cast<uint8_t*>(Src.Scanline(y));
    std::vector<uint8_t> rowCopy(s, s + Src.Width() * 3);
    auto* d = static_cast<uint8_t*>(bmp->Scanline(y));
    for (int x = 0; x < Src.Width(); ++x) {
      std::memcpy(d + 4 * x, rowCopy.data() + 3 * x, 3);
      d[4 * x + 3] = uint8_t(x * 7 + y * 13);
    }
  }
  return bmp;
}

}  // namespace pft
