#pragma once

// The readers of this folder (one file a format), named by the built-in table of the
// format registry. Each is a pure decode function; IEFileFormats.h says what it does and
// what the loader around it does.

#include "imaging/io/IEFileFormats.h"

/// BMP and DIB; the 32-bit alpha a fourth byte carries goes into the alpha channel.
void IEReadBMP(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview);
/// PNG: takes the loader's background for PNG_Background and hands the file's back.
void IEReadPNG(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               TIEReadContext& Context);
/// GIF: frame Params.GIF_ImageIndex, composed with the frames before it by their disposal;
/// Params.ImageCount receives the number of frames. Keeps the last composed canvas in
/// Context.State when frame caching is on.
void IEReadGIF(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               TIEReadContext& Context);
