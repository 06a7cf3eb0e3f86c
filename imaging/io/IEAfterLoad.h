#pragma once

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIOParams.h"

// The loader's last step after a reader succeeded: the picture turned upright and its
// colours converted to sRGB, as the loader settings ask (IEIOSettings().AutoOrientation,
// IEIOSettings().ConvertToSRGB). Done once here for every format, never in a reader.

/// Turns Bitmap (and its alpha channel) upright by Params' orientation (2 to 8), then
/// sets the orientation to 1 and Width/Height to the turned size, so writers do not turn
/// it again. The EXIF thumbnail is upright already. True when it turned.
bool IEAutoOrient(TIEBitmap& Bitmap, TIOParams& Params);
/// Converts Bitmap (and the EXIF thumbnail) from the file's RGB or gray ICC profile, or
/// from a HEIF colour description that is not sRGB, to sRGB through the colour engine,
/// and marks Params.InputICCProfileApplied. CMYK and Lab profiles and formats without
/// colour (ie1g, ieCMYK, ie32f, ieCIELab) are left as loaded. True when it converted.
bool IEConvertToSRGB(TIEBitmap& Bitmap, TIOParams& Params);
/// Both, as the loader settings ask.
void IEApplyLoadSettings(TIEBitmap& Bitmap, TIOParams& Params);
