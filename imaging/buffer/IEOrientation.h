#pragma once

#include "imaging/buffer/TIEBitmap.h"

/// Turns Bitmap, and its alpha channel with it, by the EXIF orientation v (2 to 8: the
/// mirrorings and quarter turns that bring the picture upright; other values do nothing).
void IEApplyOrientation(TIEBitmap& Bitmap, int v);
