/*
 * Turns or mirrors a bitmap in place for orientation values 2 to 8. IEApplyOrientation detaches
 * the alpha channel if there is one, passes image and alpha separately through Orient with the
 * same value so they stay aligned, then reattaches the alpha. Orient builds its cases from two
 * mirrors and a quarter turn.
 */
#include "imaging/buffer/IEOrientation.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void MirrorLR(TIEBitmap& b) {
  int w = b.Width(), h = b.Height();
  // One-bit pixels share bytes, so they are swapped through the accessors instead of memcpy.
  if (b.BitCount() == 1) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w / 2; ++x) {
        bool a = b.Pixels_ie1g(x, y), c = b.Pixels_ie1g(w - 1 - x, y);
        b.SetPixels_ie1g(x, y, c);
        b.SetPixels_ie1g(w - 1 - x, y, a);
      }
    return;
  }
  int bpp = b.BitCount() / 8;
  std::vector<uint8_t> tmp(static_cast<size_t>(bpp));
  for (int y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b.Scanline(y));
    // Stopping at w / 2 swaps each pair once; with w = 5, column 2 stays put.
    for (int x = 0; x < w / 2; ++x) {
      uint8_t* l = row + size_t(x) * bpp;
      uint8_t* r = row + size_t(w - 1 - x) * bpp;
      std::memcpy(tmp.data(), l, size_t(bpp));
      std::memcpy(l, r, size_t(bpp));
      std::memcpy(r, tmp.data(), size_t(bpp));
    }
  }
}

// Swaps whole rows, so the bit depth does not matter.
void MirrorTB(TIEBitmap& b) {
  int h = b.Height();
  std::vector<uint8_t> tmp(size_t(b.RowLen()));
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(tmp.data(), b.Scanline(y), tmp.size());
    std::memcpy(b.Scanline(y), b.Scanline(h - 1 - y), tmp.size());
    std::memcpy(b.Scanline(h - 1 - y), tmp.data(), tmp.size());
  }
}

// A quarter turn: clockwise sends (x, y) to (h - 1 - y, x); counter-clockwise to (y, w - 1 - x).
void Rotate90(TIEBitmap& b, bool clockwise) {
  int w = b.Width(), h = b.Height();
  // Allocate reshapes b to h by w, so pixels and palette must come from this copy.
  TIEBitmap src(b);
  if (!b.Allocate(h, w, src.PixelFormat())) return;
  src.CopyPaletteTo(b);
  if (src.BitCount() == 1) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        bool v = src.Pixels_ie1g(x, y);
        if (clockwise)
          b.SetPixels_ie1g(h - 1 - y, x, v);
        else
          b.SetPixels_ie1g(y, w - 1 - x, v);
      }
    return;
  }
  int bpp = src.BitCount() / 8;
  for (int y = 0; y < h; ++y) {
    auto* s = static_cast<const uint8_t*>(src.Scanline(y));
    for (int x = 0; x < w; ++x) {
      int nx = clockwise ? h - 1 - y : y;
      int ny = clockwise ? x : w - 1 - x;
      std::memcpy(static_cast<uint8_t*>(b.Scanline(ny)) + size_t(nx) * bpp, s + size_t(x) * bpp,
                  size_t(bpp));
    }
  }
}

void Orient(TIEBitmap& b, int v) {
  switch (v) {
    case 2:
      MirrorLR(b);
      break;
    case 3:
      MirrorTB(b);
      MirrorLR(b);
      break;
    case 4:
      MirrorTB(b);
      break;
    case 5:
      // The turn sends (x, y) to (h - 1 - y, x); mirroring across the new width h then gives (y,
      // x), a transpose.
      Rotate90(b, true);
      MirrorLR(b);
      break;
    case 6:
      Rotate90(b, true);
      break;
    case 7:
      // Ends at (h - 1 - y, w - 1 - x), the flip over the other diagonal.
      Rotate90(b, false);
      MirrorLR(b);
      break;
    case 8:
      Rotate90(b, false);
      break;
    default:
      break;
  }
}

}  // namespace

void IEApplyOrientation(TIEBitmap& Bitmap, int v) {
  if (v < 2 || v > 8 || Bitmap.IsEmpty()) return;
  std::unique_ptr<TIEBitmap> alpha;
  if (Bitmap.AlphaChannelOpt()) alpha = Bitmap.DetachAlphaChannel(false);
  Orient(Bitmap, v);
  if (alpha) {
    Orient(*alpha, v);
    Bitmap.ReplaceAlphaChannel(std::move(alpha));
  }
}
