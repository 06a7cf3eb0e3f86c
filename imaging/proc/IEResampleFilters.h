#pragma once

// Convolution resampling for export: the separable kernels people resize photographs with.
// The nearest-sample rule of TPictureProc::Resample stays as it is; this is a road of its own.

#include <cstdint>
#include <functional>
#include <string>

#include "imaging/buffer/TIEBitmap.h"

/// The kernels of the convolution resampler.
enum TIEResampleKernel : uint8_t {
  iekBox,       ///< area average (support 1/2)
  iekTriangle,  ///< linear interpolation (support 1)
  iekHamming,   ///< Hamming-windowed sinc (support 1)
  iekBicubic,   ///< Keys cubic, a = -1/2 (support 2)
  iekMitchell,  ///< Mitchell-Netravali cubic, B = C = 1/3 (support 2)
  iekLanczos3   ///< Lanczos-windowed sinc (support 3)
};

/// The kernel's name ("box", "triangle", ...).
const char* IEResampleKernelName(TIEResampleKernel Kernel);

/// Resizes Source to NewWidth x NewHeight into Target: a horizontal then a vertical pass,
/// each output sample the normalised kernel-weighted sum of the input samples under the
/// kernel stretched by the reduction factor. 8-bit samples use 22-bit fixed-point weights
/// and an 8-bit intermediate row, so the result equals Pillow's Image.resize with the same
/// filter; 16-bit samples are summed in doubles and rounded.
/// ie8g, ie16g, ie24RGB, ie32RGB, ie48RGB and ieCMYK keep their format; the other formats
/// are resampled as ie24RGB (ie1g as ie8g). An alpha channel is resampled with the colour,
/// the colour premultiplied by it on the way, so transparent pixels lend no colour.
/// Progress (0..100, increasing) is reported on the calling thread. Source is not changed;
/// on failure (a size below 1, no memory) EIEException is raised and Target is unchanged.
void IEResampleFiltered(TIEBitmap& Source, TIEBitmap& Target, int NewWidth, int NewHeight,
                        TIEResampleKernel Kernel, const std::function<void(int)>& Progress = {});
