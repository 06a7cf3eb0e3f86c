#pragma once

#include <memory>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

/// Decodes frame IOParams.GIF_ImageIndex of the GIF stream at its position into Bitmap
/// and IOParams. ImageCount receives the number of image descriptors in the file.
/// TransparencyMask receives an 8-bit mask (0 = transparent) when the frame has a
/// transparent index used by some pixel. Failure sets *Progress.Aborting and
/// IOParams.LastErrorMessage.
void DecodeGifStream(TIEStream& Stream, TIEBitmap& Bitmap, int& ImageCount, bool IgnoreTransparency,
                     std::unique_ptr<TIEMask>& TransparencyMask, bool ParamsOnly,
                     TProgressRec& Progress, TIOParams& IOParams);
