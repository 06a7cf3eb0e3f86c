#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"

/// A JPEG of Width x Height with a smooth colour pattern, optionally carrying an EXIF
/// block whose IFD1 holds an embedded JPEG thumbnail of ThumbWidth x ThumbHeight.
/// IFD0 gives Orientation.
std::vector<uint8_t> MakeJpeg(int Width, int Height, int ThumbWidth = 0, int ThumbHeight = 0,
                              int Orientation = 1);
/// Writes Bytes to Path; false when that fails.
bool WriteFile(const QString& Path, const std::vector<uint8_t>& Bytes);
/// An ie24RGB buffer with a pattern that every filter changes visibly.
std::unique_ptr<TIEBitmap> MakePattern(int Width, int Height);
/// Whether two buffers have the same size, format and pixels.
bool SamePixels(TIEBitmap& A, TIEBitmap& B);
