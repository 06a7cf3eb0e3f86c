#pragma once

// Inputs of the benchmarks: a deterministic, photo-like 24-megapixel picture and its files
// in every format the loader reads. Generated at setup, never committed.

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"

namespace bench {

/// 6000 x 4000: a 24-megapixel camera frame.
inline constexpr int kWidth = 6000;
inline constexpr int kHeight = 4000;

/// The picture as top-down rows of blue, green, red bytes (the TRGB order), no padding.
struct TPicture {
  int Width = 0, Height = 0;
  std::vector<uint8_t> BGR;
};

/// Smooth gradients, hard-edged shapes and fine noise: what a photograph gives a filter
/// and a compressor. The same bytes on every run and machine.
TPicture MakePicture(int Width, int Height);

/// Copies the picture into an ie24RGB buffer.
void FillBitmap(const TPicture& Picture, TIEBitmap& Bitmap);

/// The files of the loading benchmarks, made once per folder (a stamp file names the
/// generator version, so a changed generator makes them again).
struct TInputFiles {
  std::string Dir, BaselineJpeg, ProgressiveJpeg, Png, Gif, Bmp;
};

/// Writes (or reuses) the inputs in Dir; raises std::runtime_error on a write failure.
TInputFiles PrepareInputs(const std::string& Dir);

/// The folder used when none is given: $THUMBCHAIN_BENCH_INPUTS, else $TMPDIR or /tmp
/// followed by /thumbchain-bench-inputs.
std::string DefaultInputDir();

}  // namespace bench
