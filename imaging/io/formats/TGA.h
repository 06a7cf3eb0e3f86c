#pragma once

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

/// Decodes the Targa image at the stream's position into Bitmap and Params. Preview
/// reads the header only. Failure sets *Progress.Aborting and Params.LastErrorMessage.
void IEReadTGA(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview);
