#pragma once

// Fixtures of the area-filter tests: images built in code, a recorder for the progress and
// finish events of a frame, and a scope that changes the global buffer settings.

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/proc/TPictureProc.h"

namespace aft {

/// A pixel written in reading order (red, green, blue).
constexpr TRGB RGB(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }
constexpr TRGB Grey(int v) { return RGB(v, v, v); }

/// The finish event in a recorded sequence (percentages here are never negative).
inline constexpr int kFinish = -1;

/// Connects OnProgress and OnFinishWork of Proc to one sequence.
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

/// A W x H grey image from levels in row order.
inline std::unique_ptr<TIEBitmap> MakeGrey(int W, int H, const std::vector<int>& Levels) {
  std::vector<TRGB> px;
  for (int v : Levels) px.push_back(Grey(v));
  return MakeRGB(W, H, px);
}

/// A W x H image of the given format whose pixel bytes are random (fixed seed).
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

/// The pixels of an ie24RGB image in row order.
inline std::vector<TRGB> Pixels(TIEBitmap& Bmp) {
  std::vector<TRGB> out;
  for (int y = 0; y < Bmp.Height(); ++y)
    for (int x = 0; x < Bmp.Width(); ++x) out.push_back(Bmp.Pixels_ie24RGB(x, y));
  return out;
}

/// Changes the global buffer settings for one scope and restores them afterwards.
class TSettingsScope {
public:
  TSettingsScope() : fSaved(IEGlobalSettings()) {}
  ~TSettingsScope() { IEGlobalSettings() = fSaved; }
  TIEGlobalSettings& operator*() { return IEGlobalSettings(); }
  TIEGlobalSettings* operator->() { return &IEGlobalSettings(); }

private:
  TIEGlobalSettings fSaved;
};

/// Makes every further Allocate of more than MaxBlock bytes (row padding and the buffer's
/// slack included) fail while alive: no larger block, no fragments, no file.
class TNoMemoryScope {
public:
  explicit TNoMemoryScope(int64_t MaxBlock = 1) {
    fScope->DefMinFileSize = int64_t(1) << 60;
    fScope->MaxMemoryBlock = MaxBlock;
    fScope->AutoFragmentBitmap = false;
    fScope->AutoLocateOnDisk = false;
  }

private:
  TSettingsScope fScope;
};

}  // namespace aft

inline void PrintTo(const TRGB& c, std::ostream* os) {
  *os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ")";
}
