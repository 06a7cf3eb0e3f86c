/*
 * Holds the loader's one settings object and the fallback row converter, which the JPEG decoder
 * uses when ConvertColorFunction is empty. A row goes through the input profile's transform if one
 * is active and succeeds; otherwise fixed rules handle a few pairs of colour spaces.
 */
#include "imaging/io/IEIOSettings.h"

#include <cstring>

#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/color/TIEICC.h"
#include "imaging/io/TIOParams.h"

TIEIOSettings& IEIOSettings() {
  static TIEIOSettings settings;
  return settings;
}

void IEDefaultConvertColorFunction(const void* InputScanline, TIECMSColorSpace InputColorSpace,
                                   void* OutputScanline, TIECMSColorSpace OutputColorSpace,
                                   int ImageWidth, TIOParams* IOParams) {
  if (ImageWidth <= 0) return;
  // Colour management first: the file's profile, set up by the reader for this row format.
  if (IOParams && IOParams->InputICCProfile && IOParams->InputICCProfile->IsTransforming() &&
      IOParams->InputICCProfile->Transform(InputScanline, OutputScanline, ImageWidth))
    return;
  auto in = static_cast<const uint8_t*>(InputScanline);
  auto out = static_cast<uint8_t*>(OutputScanline);
  if (InputColorSpace == iecmsCMYK && OutputColorSpace == iecmsBGR) {
    IECMYKToBGR(in, out, ImageWidth, IEGlobalSettings().UseCMYKProfile);
  } else if ((InputColorSpace == iecmsRGB || InputColorSpace == iecmsBGR) &&
             (OutputColorSpace == iecmsRGB || OutputColorSpace == iecmsBGR)) {
    bool swap = InputColorSpace != OutputColorSpace;
    for (int x = 0; x < ImageWidth; ++x) {
      const uint8_t* p = in + size_t(x) * 3;
      uint8_t* o = out + size_t(x) * 3;
      // All three samples are read before one is written, so input and output may be the same row.
      // With swap, 10 20 30 becomes 30 20 10.
      uint8_t a = p[0], b = p[1], c = p[2];
      o[0] = swap ? c : a;
      o[1] = b;
      o[2] = swap ? a : c;
    }
  } else if (InputColorSpace == iecmsGray8 && OutputColorSpace == iecmsBGR) {
    // A level of 90 becomes 90 90 90. For pairs not named in this chain, the chain writes nothing.
    for (int x = 0; x < ImageWidth; ++x) std::memset(out + size_t(x) * 3, in[x], 3);
  }
}
