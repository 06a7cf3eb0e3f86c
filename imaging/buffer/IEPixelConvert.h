#pragma once

#include <cstdint>
#include <vector>

#include "imaging/buffer/IEDefs.h"

// Row converters shared by the buffer's pixel accessors and its format conversions.
// Private to imaging/buffer. Each call converts the pixels x0 .. x0 + Count - 1 of one
// row and keeps no state, so rows can be converted in any order.

/// What a row of Format needs besides its bytes to be read as TRGB.
struct TIERowSource {
  TIEPixelFormat Format = ieNull;
  const TRGB* Palette = nullptr;  // ie8p
  int PaletteLength = 0;
  const uint8_t* GrayWindow = nullptr;  // ie8g: 256 entries, ie16g: 65536; none = plain
};

/// The gray window table for ie8g (256 entries) or ie16g (65536), empty when
/// BlackValue = WhiteValue.
std::vector<uint8_t> IEBuildGrayWindow(TIEPixelFormat Format, double BlackValue, double WhiteValue);

/// Reads Count pixels starting at column x0 of Row as TRGB.
void IERowToRGB(const TIERowSource& Src, const uint8_t* Row, int x0, int Count, TRGB* Dst);

/// Writes Count TRGB pixels into Row starting at column x0. ie8p writes the nearest
/// entry of Palette.
void IERGBToRow(TIEPixelFormat Format, const TRGB* Src, int Count, uint8_t* Row, int x0,
                const TRGB* Palette = nullptr, int PaletteLength = 0);

/// The gray level of a colour with the global coefficients.
uint8_t IEGrayOf(TRGB c);

TRGB IECMYKToRGB(TCMYK c);
TCMYK IERGBToCMYK(TRGB c);
/// CIE L*a*b* (D65, l scaled 0..255 to 0..100) to sRGB and back.
TRGB IELabToRGB(TCIELab c);
TCIELab IERGBToLab(TRGB c);
