/*
 * Wraps Little CMS 2 profiles and row transforms, and turns CMYK rows into BGR. Each way of
 * filling a TIEICC clears it first, gets profile bytes from a caller, a file or a profile built in
 * memory, and ends in OpenHandle, so the bytes and the open handle stay a pair. InitTransform must
 * succeed before Transform does any work. The CMYK functions use no TIEICC: they share one lazily
 * built transform behind a mutex, and IECMYKToBGR falls back to plain arithmetic when that
 * transform is not wanted or cannot be had.
 */
#include "imaging/color/TIEICC.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "imaging/buffer/TIEGlobalSettings.h"

namespace {

cmsUInt32Number LcmsFormat(TIEICCFormat f) {
  switch (f) {
    case iefBGR8:
      return TYPE_BGR_8;
    case iefRGB8:
      return TYPE_RGB_8;
    case iefCMYK8:
      return TYPE_CMYK_8;
    case iefGray8:
      return TYPE_GRAY_8;
    case iefCMYK8Inverted:
      return TYPE_CMYK_8_REV;
    case iefRGB16:
      return TYPE_RGB_16;
    case iefGray16:
      return TYPE_GRAY_16;
  }
  // Reached only by a value outside the enumeration.
  return TYPE_BGR_8;
}

// The first save, with no buffer, only asks for the size; the second fills the bytes. A failure of
// either gives an empty vector, and h stays open for the caller to close.
std::vector<uint8_t> SaveProfile(cmsHPROFILE h) {
  cmsUInt32Number n = 0;
  std::vector<uint8_t> raw;
  if (h && cmsSaveProfileToMem(h, nullptr, &n) && n > 0) {
    raw.resize(n);
    if (!cmsSaveProfileToMem(h, raw.data(), &n)) raw.clear();
  }
  return raw;
}

void SetDescription(cmsHPROFILE h, const char* text) {
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  if (!mlu) return;
  cmsMLUsetASCII(mlu, "en", "US", text);
  cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
  // The tag holds its own copy of the text, so this one is freed here.
  cmsMLUfree(mlu);
}

}  // namespace

TIEICC::TIEICC() = default;

// Opening the copied bytes again gives each object a handle of its own, so no handle is closed
// twice.
TIEICC::TIEICC(const TIEICC& Source) : fRaw(Source.fRaw) { OpenHandle(); }

TIEICC& TIEICC::operator=(const TIEICC& Source) {
  // On self-assignment Clear would wipe the very bytes about to be copied.
  if (this != &Source) {
    Clear();
    fRaw = Source.fRaw;
    OpenHandle();
  }
  return *this;
}

TIEICC::~TIEICC() { Clear(); }

// Expects fProfile to be null on entry, as after Clear; an older handle would be overwritten
// without being closed. Bytes that lcms2 refuses are dropped, so fRaw is non-empty only together
// with an open profile.
void TIEICC::OpenHandle() {
  if (!fRaw.empty()) fProfile = cmsOpenProfileFromMem(fRaw.data(), cmsUInt32Number(fRaw.size()));
  if (!fProfile) fRaw.clear();
}

// Buffer must not point into this object's own Raw(), because Clear empties that before the bytes
// are read.
bool TIEICC::LoadFromBuffer(const void* Buffer, int64_t Length) {
  Clear();
  // An ICC profile's header alone is 128 bytes; lcms2 takes 32-bit sizes.
  if (!Buffer || Length < 132 || Length > int64_t(UINT32_MAX)) return false;
  auto p = static_cast<const uint8_t*>(Buffer);
  fRaw.assign(p, p + Length);
  OpenHandle();
  return fProfile != nullptr;
}

bool TIEICC::LoadFromFile(const std::string& FileName) {
  std::ifstream f(FileName, std::ios::binary);
  if (!f) {
    Clear();
    return false;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return LoadFromBuffer(data.data(), int64_t(data.size()));
}

void TIEICC::Assign_AdobeRGB1998() {
  Clear();
  // Adobe RGB (1998): D65 white, primaries (0.64, 0.33), (0.21, 0.71), (0.15, 0.06),
  // a pure power curve of 563/256 (2.19921875).
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  if (!h) return;
  SetDescription(h, "Adobe RGB (1998)");
  // The built profile is saved and opened again from its bytes, so that Raw() and copies have the
  // same profile the handle shows.
  fRaw = SaveProfile(h);
  cmsCloseProfile(h);
  OpenHandle();
}

void TIEICC::Assign_sRGBProfile() {
  Clear();
  cmsHPROFILE h = cmsCreate_sRGBProfile();
  if (!h) return;
  fRaw = SaveProfile(h);
  cmsCloseProfile(h);
  OpenHandle();
}

void TIEICC::Assign_RGBProfile(const double Chromaticities[8], TIEToneCurve Curve,
                               const std::string& Description) {
  Clear();
  const double* c = Chromaticities;
  // The eight numbers run red, green, blue, white, so the white point sits at indexes 6 and 7.
  cmsCIExyY white = {c[6], c[7], 1.0};
  cmsCIExyYTRIPLE primaries = {{c[0], c[1], 1.0}, {c[2], c[3], 1.0}, {c[4], c[5], 1.0}};
  cmsToneCurve* curve = nullptr;
  switch (Curve) {
    case ietcSRGB: {
      // Y = ((X + 0.055) / 1.055)^2.4 above 0.04045, X / 12.92 below (type 4 of lcms2).
      const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
      // Type 4 takes its parameters as g, a, b, c, d: (aX + b)^g from d upwards, cX below. Here
      // both branches give about 0.00313 at X = 0.04045.
      curve = cmsBuildParametricToneCurve(nullptr, 4, p);
      break;
    }
    case ietcBT709: {
      // The inverse of V = 1.099 L^0.45 - 0.099 (above 0.018), 4.5 L below.
      const double p[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
      // The threshold is the encoded one: 4.5 * 0.018 = 0.081, where both branches return to about
      // 0.018.
      curve = cmsBuildParametricToneCurve(nullptr, 4, p);
      break;
    }
    case ietcLinear:
      curve = cmsBuildGamma(nullptr, 1.0);
      break;
    case ietcGamma22:
      curve = cmsBuildGamma(nullptr, 2.2);
      break;
    case ietcGamma28:
      curve = cmsBuildGamma(nullptr, 2.8);
      break;
  }
  if (!curve) return;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  if (!h) return;
  SetDescription(h, Description.c_str());
  fRaw = SaveProfile(h);
  cmsCloseProfile(h);
  OpenHandle();
}

void TIEICC::Clear() {
  FreeTransform();
  if (fProfile) cmsCloseProfile(fProfile);
  fProfile = nullptr;
  fRaw.clear();
}

bool TIEICC::IsValid() const { return fProfile != nullptr; }

std::string TIEICC::ColorSpace() const {
  if (!fProfile) return {};
  // The signature packs four characters, highest byte first: 0x52474220 becomes "RGB " with its
  // trailing space, which comparisons must include.
  cmsUInt32Number sig = cmsGetColorSpace(fProfile);
  char s[5] = {char(sig >> 24), char(sig >> 16), char(sig >> 8), char(sig), 0};
  return s;
}

std::string TIEICC::Description() const {
  if (!fProfile) return {};
  char buf[256] = {};
  cmsGetProfileInfoASCII(fProfile, cmsInfoDescription, "en", "US", buf, sizeof buf);
  return buf;
}

bool TIEICC::InitTransform(const TIEICC& Destination, TIEICCFormat InputFormat,
                           TIEICCFormat OutputFormat) {
  // The old transform goes first, so after a failure IsTransforming is false rather than telling
  // of earlier formats.
  FreeTransform();
  if (!fProfile || !Destination.fProfile) return false;
  fTransform = cmsCreateTransform(fProfile, LcmsFormat(InputFormat), Destination.fProfile,
                                  LcmsFormat(OutputFormat), INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  return fTransform != nullptr;
}

// Input and Output must hold Width pixels in the formats given to InitTransform. A negative Width
// would turn into a huge unsigned count, hence the check.
bool TIEICC::Transform(const void* Input, void* Output, int Width) const {
  if (!fTransform || Width <= 0) return false;
  cmsDoTransform(fTransform, Input, Output, cmsUInt32Number(Width));
  return true;
}

void TIEICC::FreeTransform() {
  if (fTransform) cmsDeleteTransform(fTransform);
  fTransform = nullptr;
}

// ---- CMYK -> BGR

namespace {

// The shared CMYK transform, built on first use from the configured profile (or the
// usual place) to lcms2's sRGB, and kept for the life of the program. The path it was
// built from is remembered so that a changed setting takes effect.
struct TCMYKEngine {
  std::mutex lock;
  std::string path;
  bool tried = false;
  cmsHTRANSFORM transform = nullptr;

  // Rebuilds only when the wanted path differs from the last one tried. A failure is remembered
  // too: a missing file is not opened again for every row, but one that appears later at the same
  // path goes unnoticed.
  cmsHTRANSFORM Get() {
    std::string want = IEGlobalSettings().CMYKProfileFile;
    if (want.empty()) want = IEDefaultCMYKProfilePath;
    std::lock_guard<std::mutex> g(lock);
    if (tried && want == path) return transform;
    if (transform) cmsDeleteTransform(transform);
    transform = nullptr;
    tried = true;
    path = want;
    cmsHPROFILE cmyk = cmsOpenProfileFromFile(want.c_str(), "r");
    if (!cmyk) return nullptr;
    // The transform reads four ink channels per pixel, so a profile of another colour space is
    // turned down.
    if (cmsGetColorSpace(cmyk) == cmsSigCmykData) {
      cmsHPROFILE srgb = cmsCreate_sRGBProfile();
      if (srgb) {
        transform = cmsCreateTransform(cmyk, TYPE_CMYK_16, srgb, TYPE_BGR_16, INTENT_PERCEPTUAL,
                                       cmsFLAGS_NOCACHE);
        cmsCloseProfile(srgb);
      }
    }
    // The finished transform no longer needs either profile, so both are closed while it lives on.
    cmsCloseProfile(cmyk);
    return transform;
  }
};

TCMYKEngine& CMYKEngine() {
  static TCMYKEngine e;
  return e;
}

}  // namespace

bool IECMYKProfileAvailable() { return CMYKEngine().Get() != nullptr; }

void IECMYKToBGR(const uint8_t* CMYK, uint8_t* BGR, int Width, bool UseProfile) {
  if (Width <= 0) return;
  cmsHTRANSFORM t = UseProfile ? CMYKEngine().Get() : nullptr;
  if (t) {
    // Bytes as delivered say 255 for no ink; the profile takes ink amounts. A row goes in
    // pieces through buffers on the stack: readers call this once a row, and tall narrow
    // pictures have hundreds of thousands of rows.
    constexpr int kPiece = 512;
    uint16_t in[kPiece * 4], out[kPiece * 3];
    for (int x = 0; x < Width; x += kPiece) {
      // The last piece may be short: a Width of 1300 goes as 512, 512 and 276.
      const int n = std::min(kPiece, Width - x);
      const uint8_t* from = CMYK + size_t(x) * 4;
      // Inverts to ink and widens to 16 bits, 257 mapping 255 exactly to 65535. A byte of 255
      // gives 0, 128 gives 127 * 257 = 32639.
      for (int i = 0; i < n * 4; ++i) in[i] = uint16_t((255 - from[i]) * 257);
      cmsDoTransform(t, in, out, cmsUInt32Number(n));
      uint8_t* to = BGR + size_t(x) * 3;
      // Keeps the high byte: 65535 gives 255, 32639 gives 127.
      for (int i = 0; i < n * 3; ++i) to[i] = uint8_t(out[i] / 256);
    }
    return;
  }
  for (int x = 0; x < Width; ++x) {
    const uint8_t* p = CMYK + size_t(x) * 4;
    int c = p[0], m = p[1], y = p[2], k = p[3];
    uint8_t* o = BGR + size_t(x) * 3;
    // With 255 for no ink, colour and black simply multiply, rounded down: k = 128 and y = 200
    // give 25600 / 255 = 100.
    o[0] = uint8_t(k * y / 255);
    o[1] = uint8_t(k * m / 255);
    o[2] = uint8_t(k * c / 255);
  }
}

bool IECMYKToBGRThroughProfile(const uint8_t* CMYK, uint8_t* BGR, int Width) {
  // Asked first because IECMYKToBGR would otherwise quietly use the formula.
  if (!CMYKEngine().Get()) return false;
  IECMYKToBGR(CMYK, BGR, Width, true);
  return true;
}
