#pragma once

// libheif's conversion of decoded YCbCr planes to RGB, one row at a time, so that a single
// picture goes from the decoder's planes straight into the buffer. libheif turns every
// decoded picture into planar RGB of the same depth before anything else, in float with
// the nearest chroma sample and its own limited-range constants; every rounding here is
// that one. Private to imaging/io/formats, libheif-free.

#include <cstddef>
#include <cstdint>

namespace ieheif {

/// Decoded planes as the decoder hands them over. Samples are one byte up to 8 bits and two
/// (native endian) above.
struct TYCbCrPlanes {
  int fWidth = 0, fHeight = 0;
  int fBits = 8;                 // significant bits of every colour plane
  int fShiftX = 0, fShiftY = 0;  // chroma subsampling: 1 for half the samples
  const uint8_t* fY = nullptr;
  const uint8_t* fCb = nullptr;
  const uint8_t* fCr = nullptr;
  size_t fYStride = 0, fCbStride = 0, fCrStride = 0;  // bytes
};

/// The colour description the conversion reads: the file's nclx, else the coded stream's.
struct TYCbCrRule {
  bool fNclx = false;
  int fMatrix = 2, fPrimaries = 2;
  bool fFullRange = true;
};

/// True when RowToRGB reproduces libheif's own conversion of these planes byte for byte.
[[nodiscard]] bool YCbCrConvertible(const TYCbCrPlanes& Planes, const TYCbCrRule& Rule);

/// Row Y as libheif's interleaved RGB: 3 bytes a pixel up to 8 bits, otherwise 3 little-endian
/// 16-bit samples of fBits bits. Out holds fWidth pixels.
void RowToRGB(const TYCbCrPlanes& Planes, const TYCbCrRule& Rule, int Y, uint8_t* Out);

}  // namespace ieheif
