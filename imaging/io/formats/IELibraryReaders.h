#pragma once

// The readers built on format libraries (libtiff, libwebp, libheif, OpenJPEG, LibRaw),
// one file a format in this folder. Each is a pure decode: it reads the stream from its
// position, fills Bitmap and Params (size, metadata, profile), reports through Progress,
// and signals failure by setting *Progress.Aborting with the reason in
// Params.LastErrorMessage. The loader around it opens the file, resets the parameters and
// notifies the view; the format registry names these functions.

#include "imaging/io/IEFileFormats.h"

void IEReadTIFF(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                bool Preview);
void IEReadWebP(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                bool Preview);
void IEReadHEIF(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                bool Preview);
void IEReadJPEG2000(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool Preview);
void IEReadRAW(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview);

/// ISO base media files of the HEIF family: FileType ioHEIF takes HEIC and other HEIF
/// brands, ioAVIF the AV1 brands.
bool IETryHEIF(TIEStream& Stream, TIOFileType FileType);
/// Camera RAW layouts that the TIFF test does not claim (CR3, RAF, RW2, ORF, DNG, ...).
bool IETryRAW(TIEStream& Stream, TIOFileType FileType);
