#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/IEFileWrite.h"
#include "imaging/io/TIOParams.h"

/// The output formats of the command line, chosen by the output file's extension.
enum TCliOutputFormat : uint8_t {
  cofPPM,
  cofPGM,
  cofPAM,
  cofPNG,
  cofBMP,
  cofJPEG,
  cofTIFF,
  cofWebP
};

/// How the command line writes: the options of its flags.
struct TCliWriteOptions {
  int Quality = 92;       // JPEG and lossy WebP
  bool Lossless = false;  // WebP
  bool Strip = false;     // no metadata in any format
  int Compression = 6;    // PNG: zlib level, 0 to 9
  TIOPNGFilter PngFilter = ioPNG_FILTER_ADAPTIVE;
  TIOPNGStrategy PngStrategy = ioPNG_STRATEGY_AUTO;
  bool PngParallel = false;  // PNG: bands of rows deflated on all threads at once
};

/// The format for an extension given with or without its dot, in any letter case.
/// False when no writer exists for it.
[[nodiscard]] bool OutputFormatFromExtension(const std::string& Ext, TCliOutputFormat& Format);
/// The extension (without dot) written for Format.
const char* OutputFormatExtension(TCliOutputFormat Format);

/// 8-bit rows of an image, ready for a writer: gray or RGB, with or without alpha, whatever
/// the pixel format of the buffer it was made from.
class TCliRaster {
 public:
  /// Prepares Source for writing as gray (Gray) or RGB; KeepAlpha takes the alpha channel
  /// along when Source has one. Source is not changed: a buffer of another pixel format is
  /// converted in a private copy.
  TCliRaster(TIEBitmap& Source, bool Gray, bool KeepAlpha);
  TCliRaster(const TCliRaster&) = delete;
  TCliRaster& operator=(const TCliRaster&) = delete;

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  bool Gray() const { return fGray; }
  bool HasAlpha() const { return fAlpha != nullptr || fPixelAlpha != nullptr; }
  /// Samples per pixel of a row: 1 to 4.
  int Channels() const { return (fGray ? 1 : 3) + (HasAlpha() ? 1 : 0); }
  /// Fills Dest (Width() * Channels() bytes) with row Row, from the top, in R, G, B, A order.
  void FillRow(int Row, uint8_t* Dest);

 private:
  std::unique_ptr<TIEBitmap> fConverted;
  TIEBitmap* fColor = nullptr;
  TIEBitmap* fAlpha = nullptr;       // a separate alpha channel
  TIEBitmap* fPixelAlpha = nullptr;  // an ie32RGB image with alpha in each pixel's fourth byte
  int fWidth = 0, fHeight = 0;
  bool fGray = false;
};

/// True when the pixel format holds only gray levels (the writers keep them gray).
bool IsGrayPixelFormat(TIEPixelFormat Format);
/// True when Bitmap carries alpha: an alpha channel, or alpha in the pixels of ie32RGB.
bool ImageHasAlpha(const TIEBitmap& Bitmap);

/// Writes Bitmap as FileName in Format, with the metadata of Params (EXIF, ICC profile, XMP)
/// where the format holds it and Options do not strip it. The data goes to a temporary file
/// beside FileName, which replaces FileName only once it is complete; on failure nothing
/// is left behind and an existing FileName is untouched. Throws std::runtime_error with
/// the reason.
void WriteImageFile(TIEBitmap& Bitmap, const TIOParams& Params, const std::string& FileName,
                    TCliOutputFormat Format, const TCliWriteOptions& Options = {});
/// The same without metadata.
inline void WriteImageFile(TIEBitmap& Bitmap, const std::string& FileName,
                           TCliOutputFormat Format) {
  WriteImageFile(Bitmap, TIOParams(), FileName, Format);
}

// The encoders of the formats without a library, each writing a whole file to a stream.
// They throw std::runtime_error.
void WriteNetpbm(TCliRaster& Raster, TIEStream& Stream);  // P5 (gray) or P6 (RGB)
void WritePAM(TCliRaster& Raster, TIEStream& Stream);     // P7
void WriteBMP24(TCliRaster& Raster, TIEStream& Stream);
