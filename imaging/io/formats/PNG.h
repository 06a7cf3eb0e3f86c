#pragma once

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

/// Decodes the PNG stream (from position 0; the pre-scan of its chunks runs first) into
/// Bitmap and IOParams. Failure sets *Progress.Aborting and IOParams.LastErrorMessage.
void DecodePngStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, bool ParamsOnly,
                     TProgressRec& Progress);
