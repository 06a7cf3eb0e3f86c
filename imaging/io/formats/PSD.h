#pragma once

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

/// Decodes the flattened composite of the Photoshop file (PSD or PSB) at the stream's
/// position into Bitmap and Params, with its colour profile and IPTC records. Preview
/// reads the headers only. Failure sets *Progress.Aborting and Params.LastErrorMessage.
void IEReadPSD(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview);
