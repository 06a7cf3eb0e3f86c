// Images, pixel bytes and event recording shared by the filter tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/TPictureProc.h"

namespace testimages {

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

/// A W x H image of the given format whose pixel bytes are random (fixed seed); padding
/// bytes are left as allocated.
inline std::unique_ptr<TIEBitmap> MakeRandom(int W, int H, TIEPixelFormat Format,
                                             uint32_t Seed = 12345) {
  auto bmp = std::make_unique<TIEBitmap>(W, H, Format);
  std::mt19937 gen(Seed);
  const int64_t bytes = (int64_t(W) * IEBitsPerPixel[Format] + 7) / 8;
  for (int y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(bmp->Scanline(y));
    for (int64_t i = 0; i < bytes; ++i) row[i] = uint8_t(gen());
  }
  return bmp;
}

/// The pixel bytes of every row (without padding), top row first.
inline std::vector<uint8_t> Bytes(TIEBitmap& Bmp) {
  std::vector<uint8_t> out;
  const int64_t bytes = (int64_t(Bmp.Width()) * Bmp.BitCount() + 7) / 8;
  for (int y = 0; y < Bmp.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(Bmp.Scanline(y));
    out.insert(out.end(), row, row + bytes);
  }
  return out;
}

}  // namespace testimages
