#pragma once

#include <cstdint>
#include <memory>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

/// Reads one bitmap from the stream's position into Bitmap and IOParams. DataLength <= 0
/// means unknown. AlphaMask receives the alpha values of a 32-bit image whose fourth byte
/// carries them (none otherwise). NoFileHeader (or IOParams.IsResource): the stream starts
/// at the information header. Failure sets *Progress.Aborting and IOParams.LastErrorMessage.
void DecodeBmpStream(TIEStream& Stream, TIEBitmap& Bitmap, int64_t DataLength, bool IgnoreAlpha,
                     std::unique_ptr<TIEMask>& AlphaMask, bool NoFileHeader, bool ParamsOnly,
                     TProgressRec& Progress, TIOParams& IOParams);
