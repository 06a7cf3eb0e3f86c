#pragma once

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

/// Decodes the largest image of the icon or cursor file at the stream's position into
/// Bitmap and Params (the AND mask or the 32-bit image's own alpha as the alpha channel;
/// PNG images through the PNG reader). Preview reads the headers only. Failure sets
/// *Progress.Aborting and Params.LastErrorMessage.
void IEReadICO(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview);
/// The same for a cursor file (its messages name CUR).
void IEReadCUR(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview);
