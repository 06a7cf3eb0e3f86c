#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The colour engine on Little CMS 2. Qt-free; nothing of lcms2 leaks into this header.

/// Row formats; iefCMYK8Inverted is CMYK with 255 for no ink (Adobe JPEG files).
enum TIEICCFormat : uint8_t {
  iefBGR8,
  iefRGB8,
  iefCMYK8,
  iefGray8,
  iefCMYK8Inverted,
  iefRGB16,
  iefGray16
};
/// Tone curves of RGB profiles built from primaries: the sRGB curve, ITU-R BT.709's
/// (also BT.601 and BT.2020 at 10 or 12 bits), linear light, pure powers 2.2 and 2.8.
enum TIEToneCurve : uint8_t { ietcSRGB, ietcBT709, ietcLinear, ietcGamma22, ietcGamma28 };

/// An ICC profile and, once InitTransform succeeded, a transform from it to a
/// destination profile. Copies copy the profile bytes, not the transform.
class TIEICC {
 public:
  TIEICC();
  TIEICC(const TIEICC& Source);
  TIEICC& operator=(const TIEICC& Source);
  ~TIEICC();

  /// Takes a profile from bytes; false (and empty) when lcms2 cannot open it.
  [[nodiscard]] bool LoadFromBuffer(const void* Buffer, int64_t Length);
  [[nodiscard]] bool LoadFromFile(const std::string& FileName);
  /// The Adobe RGB (1998) profile, built from its primaries and gamma.
  void Assign_AdobeRGB1998();
  /// lcms2's built-in sRGB profile.
  void Assign_sRGBProfile();
  /// An RGB profile of the chromaticities (x, y of red, green, blue and white, in that
  /// order) and the tone curve; empty when lcms2 cannot build it.
  void Assign_RGBProfile(const double Chromaticities[8], TIEToneCurve Curve,
                         const std::string& Description);
  void Clear();
  bool IsValid() const;
  const std::vector<uint8_t>& Raw() const { return fRaw; }
  /// The profile's colour space signature ("RGB ", "CMYK", "GRAY"), empty when invalid.
  std::string ColorSpace() const;
  std::string Description() const;

  /// Prepares a perceptual transform from this profile to Destination.
  [[nodiscard]] bool InitTransform(const TIEICC& Destination, TIEICCFormat InputFormat,
                                   TIEICCFormat OutputFormat);
  bool IsTransforming() const { return fTransform != nullptr; }
  /// Transforms Width pixels; false without a transform.
  bool Transform(const void* Input, void* Output, int Width) const;
  void FreeTransform();

 private:
  void OpenHandle();
  std::vector<uint8_t> fRaw;
  void* fProfile = nullptr;    // cmsHPROFILE
  void* fTransform = nullptr;  // cmsHTRANSFORM
};

/// Converts Width CMYK pixels (bytes as libjpeg delivers them: 255 is no ink for Adobe
/// files) into BGR bytes: through the CMYK profile when UseProfile and one can be had,
/// else by the formula r = k*c/255, g = k*m/255, b = k*y/255.
void IECMYKToBGR(const uint8_t* CMYK, uint8_t* BGR, int Width, bool UseProfile);
/// True when a CMYK output profile was found and its transform set up (cached).
bool IECMYKProfileAvailable();
/// Where the CMYK profile is looked for when the setting is empty.
inline constexpr const char* IEDefaultCMYKProfilePath =
    "/usr/share/color/icc/ghostscript/default_cmyk.icc";
/// Converts Width CMYK pixels (bytes as IECMYKToBGR takes them) into BGR bytes through the
/// CMYK profile; false, with nothing written, when no profile can be had.
bool IECMYKToBGRThroughProfile(const uint8_t* CMYK, uint8_t* BGR, int Width);
