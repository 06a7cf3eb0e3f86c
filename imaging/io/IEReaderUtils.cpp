/*
 * Words the reason for refusing a declared picture size, or returns an empty string when it is
 * allowed. The pixel limit is tested before the memory cap, so a picture over both is reported by
 * its pixels.
 */
#include "imaging/io/IEReaderUtils.h"

#include <cstdio>
#include <string>

#include "imaging/buffer/TIEGlobalSettings.h"

namespace iereader {

namespace {

// "400 megapixels", "0.5 megapixels" or "3 pixels": sizes as a user sets them.
std::string InUnits(int64_t Value, int64_t Unit, const char* UnitName, const char* OneName) {
  char text[64];
  // One decimal can show no less than a tenth of a unit, so 99,999 pixels are printed as a plain
  // count.
  if (Value % Unit == 0)
    std::snprintf(text, sizeof text, "%lld %s", (long long)(Value / Unit), UnitName);
  else if (Value >= Unit / 10)
    std::snprintf(text, sizeof text, "%.1f %s", double(Value) / double(Unit), UnitName);
  else
    std::snprintf(text, sizeof text, "%lld %s", (long long)Value, OneName);
  return text;
}

constexpr int64_t kMegapixel = 1'000'000;
constexpr int64_t kMegabyte = int64_t(1) << 20;

}  // namespace

std::string DeclaredSizeRefusal(int64_t Width, int64_t Height, int64_t PeakBytes) {
  const TIEGlobalSettings& g = IEGlobalSettings();
  const std::string size = std::to_string(Width) + " x " + std::to_string(Height) + " pixels";
  if (!WithinMaxPixels(Width, Height)) {
    std::string why = size;
    // Sides up to 2^31 give a product of at most 2^62, which fits 64 bits; other sizes are
    // reported without it.
    if (Width > 0 && Height > 0 && Width <= (int64_t(1) << 31) && Height <= (int64_t(1) << 31))
      why += " (" + InUnits(Width * Height, kMegapixel, "megapixels", "pixels") + ")";
    return why + " exceed the largest-image setting of " +
           InUnits(g.MaxImagePixels, kMegapixel, "megapixels", "pixels") +
           ". Possible corrupt input?";
  }
  // A cap of zero or less switches this test off.
  if (g.MaxLoadBytes > 0 && PeakBytes > g.MaxLoadBytes)
    return size + " need " + InUnits(PeakBytes, kMegabyte, "MB", "bytes") +
           " to load, above the memory limit of " +
           InUnits(g.MaxLoadBytes, kMegabyte, "MB", "bytes");
  return {};
}

}  // namespace iereader
