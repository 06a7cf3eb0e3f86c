#pragma once

// Fixtures shared by the point-filter and resampling tests: images built in code and a
// recorder for the progress and finish events of a frame.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "TestImages.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/TPictureProc.h"

namespace pft {

using testimages::Bytes;
using testimages::MakeRandom;

/// A pixel written in reading order (red, green, blue).
constexpr TRGB RGB(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

/// The finish event in a recorded sequence (percentages are never negative).
inline constexpr int kFinish = -1;

/// Connects OnProgress and OnFinishWork of Proc to one sequence: each percentage, and
/// kFinish for each OnFinishWork. Also checks that Sender is the frame.
inline void Record(TPictureProc& Proc, std::vector<int>& Events) {
  TPictureProc* self = &Proc;
  Proc.OnProgress = [&Events, self](void* Sender, int per) {
    EXPECT_EQ(Sender, self);
    Events.push_back(per);
  };
  Proc.OnFinishWork = [&Events, self](void* Sender) {
    EXPECT_EQ(Sender, self);
    Events.push_back(kFinish);
  };
}

/// A W x H ie24RGB image from pixels in row order.
inline std::unique_ptr<TIEBitmap> MakeRGB(int W, int H, const std::vector<TRGB>& Pixels) {
  auto bmp = std::make_unique<TIEBitmap>(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) bmp->SetPixels_ie24RGB(x, y, Pixels[size_t(y) * W + x]);
  return bmp;
}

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
