// Images and pixel bytes shared by the filter tests.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"

namespace testimages {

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
