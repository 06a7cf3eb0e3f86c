#pragma once

#include <cstdint>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

/// How DecodeJpegStream decodes; the defaults are a full load.
struct TJpegDecodeOptions {
  /// Supplies the tables of an abbreviated stream, when given.
  TIEStream* TablesSource = nullptr;
  /// The header and metadata only: no pixels.
  bool ParamsOnly = false;
  /// YCbCr samples as stored, not converted to BGR.
  bool Raw = false;
  /// IPTC, EXIF and XMP from the markers.
  bool ReadMetaData = true;
  /// CMYK samples inverted before the conversion (files without Adobe's inversion).
  bool InvertCMYK = false;
  /// The file's profile is applied and then dropped with its APP2 markers.
  bool ApplyICC = true;
  /// The APP2 profile is read before the header.
  bool PrescanICC = true;
  /// Rows to decode; below 0, all.
  int MaxRows = -1;
  /// ie8g and ieCMYK buffers for grey and CMYK files instead of ie24RGB.
  bool NativePixelFormat = false;
};

/// Decodes the JPEG at the current position of Stream into Bitmap and fills IOParams.
/// Returns the rows decoded; failure is reported through *Progress.Aborting and
/// IOParams.LastErrorMessage.
int DecodeJpegStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, const TJpegDecodeOptions& Options = {});

/// The JPEG reader of the format registry: one image from the stream's position (after its
/// block header with Context.StreamHeaders), EXIF and markers included.
void IEReadJpeg(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                TIEReadContext& Context);

/// Largest number of scans accepted in a progressive JPEG. Real encoders write at most a
/// few dozen; a hostile file can chain millions of tiny scans and spin for hours.
inline constexpr int IEJpegMaxScans = 500;
