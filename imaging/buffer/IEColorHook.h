#pragma once

#include "imaging/buffer/IEDefs.h"

// The buffer converts ieCMYK to ie24RGB with the plain ink formula unless a colour
// engine has registered a row converter here. The colour engine sets it once at start-up,
// before any worker runs; the buffer only reads it.

/// Converts Count stored (inverted) CMYK pixels of one row into TRGB; false falls back
/// to the plain formula for that row. Must not keep state between rows.
using TIECMYKToRGBRowProc = bool (*)(const TCMYK* Src, TRGB* Dst, int Count);

/// The registered converter, or none. Used only while UseCMYKProfile is on.
extern TIECMYKToRGBRowProc IECMYKToRGBRow;
