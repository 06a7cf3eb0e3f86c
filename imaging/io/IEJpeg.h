#pragma once

#include <cstdint>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

/// Decodes the JPEG at the current position of Stream into Bitmap and fills IOParams.
/// Returns the rows decoded; failure is reported only through *Progress.Aborting.
/// MaxRows < 0 reads all rows. TablesSource, when given, supplies abbreviated tables.
int DecodeJpegStream(TIEStream& Stream, TIEStream* TablesSource, TIEBitmap& Bitmap,
                     TIOParams& IOParams, TProgressRec& Progress, bool ParamsOnly, bool Raw,
                     bool ReadMetaData, bool InvertCMYK, bool ApplyICC, bool PrescanICC,
                     int MaxRows, bool NativePixelFormat);

/// The JPEG reader of the format registry: one image from the stream's position (after its
/// block header with Context.StreamHeaders), EXIF and markers included.
void IEReadJpeg(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                TIEReadContext& Context);

/// Largest number of scans accepted in a progressive JPEG. Real encoders write at most a
/// few dozen; a hostile file can chain millions of tiny scans and spin for hours.
inline constexpr int IEJpegMaxScans = 500;
