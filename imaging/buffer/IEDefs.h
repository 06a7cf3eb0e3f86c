#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>

// Shared types of the imaging library: pixel records, enumerations, sets of
// enumeration members, the exception, and the two integer conversions.

/// The one exception class of the buffer, the frame and the loader.
class EIEException : public std::runtime_error {
 public:
  explicit EIEException(const std::string& msg) : std::runtime_error(msg) {}
};

/// A set of members of an unscoped enum, indexed by ordinal (at most 32 members).
template <typename E>
class TIEFlags {
  static_assert(std::is_enum_v<E>);

 public:
  constexpr TIEFlags() = default;
  constexpr TIEFlags(std::initializer_list<E> members) {
    for (E m : members) fBits |= Bit(m);
  }
  constexpr bool Contains(E m) const { return (fBits & Bit(m)) != 0; }
  constexpr void Include(E m) { fBits |= Bit(m); }
  constexpr void Exclude(E m) { fBits &= ~Bit(m); }
  constexpr bool Empty() const { return fBits == 0; }
  constexpr uint32_t Bits() const { return fBits; }
  constexpr bool operator==(const TIEFlags&) const = default;

 private:
  static constexpr uint32_t Bit(E m) { return uint32_t(1) << static_cast<unsigned>(m); }
  uint32_t fBits = 0;
};

enum TIEPixelFormat : uint8_t {
  ieNull,
  ie1g,
  ie8p,
  ie8g,
  ie16g,
  ie24RGB,
  ie32f,
  ieCMYK,
  ie48RGB,
  ieCIELab,
  ie32RGB
};
using TIEPixelFormats = TIEFlags<TIEPixelFormat>;

/// Bits per pixel and channels per pixel, indexed by TIEPixelFormat ordinal.
inline constexpr int IEBitsPerPixel[11] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
inline constexpr int IEChannelsPerPixel[11] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};
/// Member names, for messages and the command-line parameters dump.
inline constexpr const char* IEPixelFormatNames[11] = {"ieNull",  "ie1g",     "ie8p",   "ie8g",
                                                       "ie16g",   "ie24RGB",  "ie32f",  "ieCMYK",
                                                       "ie48RGB", "ieCIELab", "ie32RGB"};

enum TIELocation : uint8_t { ieMemory, ieFile, ieTBitmap };
enum TIEBitmapOrigin : uint8_t { ieboBOTTOMLEFT, ieboTOPLEFT };
enum TIEMemoryAllocator : uint8_t { iemaVCL, iemaSystem, iemaAuto };
enum TIEAlphaLocation : uint8_t { iaAlphaChannel, iaRGBA };
enum TIEDitherMethod : uint8_t { ieOrdered, ieThreshold, ieDithering };
enum TIEDataAccessItem : uint8_t { iedRead, iedWrite };
using TIEDataAccess = TIEFlags<TIEDataAccessItem>;
enum TIEMergeMethod : uint8_t { iemmMax, iemmMin, iemmAdd, iemmSubtract, iemmReplaceWithSrc };
enum TIEHAlign : uint8_t { iehLeft, iehCenter, iehRight };
enum TIEVAlign : uint8_t { ievTop, ievCenter, ievBottom };
enum TIEChannel : uint8_t { iecRed, iecGreen, iecBlue };
using TIEChannels = TIEFlags<TIEChannel>;
enum TResampleFilter : uint8_t {
  rfNone,
  rfTriangle,
  rfHermite,
  rfBell,
  rfBSpline,
  rfLanczos3,
  rfMitchell,
  rfNearest,
  rfLinear,
  rfFastLinear,
  rfBilinear,
  rfBicubic,
  rfProjectBW,
  rfProjectWB,
  rfWICNearestNeighbor,
  rfWICLinear,
  rfWICCubic,
  rfWICFant,
  rfWICCubicHQ
};

#pragma pack(push, 1)
struct TRGB {
  uint8_t b, g, r;
  constexpr bool operator==(const TRGB&) const = default;
};
struct TRGBA {
  uint8_t b, g, r, a;
  constexpr bool operator==(const TRGBA&) const = default;
};
struct TRGB48 {
  uint16_t r, g, b;
  constexpr bool operator==(const TRGB48&) const = default;
};
struct TCMYK {
  uint8_t c, m, y, k;
  constexpr bool operator==(const TCMYK&) const = default;
};
struct TCIELab {
  uint8_t l;
  int8_t a, b;
  constexpr bool operator==(const TCIELab&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TRGB48) == 6);
static_assert(sizeof(TCMYK) == 4 && sizeof(TCIELab) == 3);

/// Inclusive-left/top, exclusive-right/bottom unless a routine says otherwise.
struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  constexpr bool operator==(const TRect&) const = default;
};
struct TPoint {
  int X = 0, Y = 0;
};

/// A colour as one integer: 00BBGGRR, red in the lowest byte.
using TColor = int32_t;
/// The colour value that stands for no colour at all (transparent).
inline constexpr TColor IETransparentColor = 0x1FFFFFFF;

constexpr uint8_t GetRValue(TColor c) { return uint8_t(c & 0xFF); }
constexpr uint8_t GetGValue(TColor c) { return uint8_t((c >> 8) & 0xFF); }
constexpr uint8_t GetBValue(TColor c) { return uint8_t((c >> 16) & 0xFF); }
constexpr TColor RGBToColor(uint8_t r, uint8_t g, uint8_t b) {
  return TColor(r) | (TColor(g) << 8) | (TColor(b) << 16);
}
constexpr TRGB ColorToTRGB(TColor c) { return TRGB{GetBValue(c), GetGValue(c), GetRValue(c)}; }
constexpr TColor TRGBToColor(TRGB c) { return RGBToColor(c.r, c.g, c.b); }

// The two conversions of real numbers to integers. They are not interchangeable:
// each routine says which one applies. Arithmetic that carries a 64-bit
// significand is done in long double before either is applied.

/// Round to the nearest integer, halves to even.
inline int64_t Round(long double v) { return static_cast<int64_t>(std::nearbyintl(v)); }
/// Truncate towards zero.
inline int64_t Trunc(long double v) { return static_cast<int64_t>(v); }

/// Clamp to an inclusive range.
template <typename T>
constexpr T IEClamp(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}
/// Clamp an integer to a byte, never wrapping.
constexpr uint8_t ClampByte(int64_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }
/// Clamp an integer to a 16-bit word, never wrapping.
constexpr uint16_t ClampWord(int64_t v) { return uint16_t(v < 0 ? 0 : (v > 65535 ? 65535 : v)); }

/// Integer division rounding towards minus infinity (the "rounded down" of the pixel rules).
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
