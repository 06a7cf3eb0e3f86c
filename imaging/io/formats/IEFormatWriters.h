#pragma once

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

// The stream writers of the format registry (TIEWriteFunction), one in each format's file.
// Each writes Bitmap from the stream's position with the write options of Params and the
// metadata it carries (EXIF, ICC profile, XMP; see IEMetadataForWrite). Bitmap is not
// changed. Failure sets *Progress.Aborting and Params.LastErrorMessage ("JPEG: ..."); a
// failed stream write shows as "write error", the stream keeps the system's reason.

/// libjpeg-turbo: JPEG_Quality, JPEG_CromaSubsampling, JPEG_Progressive,
/// JPEG_OptimalHuffman; gray as one component; EXIF and XMP in APP1, the profile in APP2.
void WriteJpegStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                     TProgressRec& Progress);
/// libpng: 8 bits, 16 for ie16g and ie48RGB; alpha when present; PNG_Compression,
/// PNG_Filter and PNG_Strategy; eXIf, iCCP and an iTXt XMP packet.
void WritePngStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                    TProgressRec& Progress);
/// libtiff: 8 or 16 bits a sample, alpha, TIFF_Compression; the profile, XMP and the EXIF
/// fields as tags.
void WriteTiffStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                     TProgressRec& Progress);
/// libwebp: lossy at WebP_Quality or WebP_Lossless; ICCP, EXIF and XMP chunks.
void WriteWebPStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                     TProgressRec& Progress);

/// The chroma subsampling a quality calls for when none is chosen: 4:2:0 below 90, else
/// 4:4:4.
TIOJPEGCromaSubsampling IEJpegDefaultSubsampling(int Quality);
