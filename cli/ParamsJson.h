#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIOParams.h"

/// The parameters of a loaded image as one JSON object: the TIOParams fields by their names
/// (the general ones always; those of a format only for a file of that format, and each
/// metadata field only when the reader set it), plus "PixelFormat" (the member name of
/// Bitmap's pixel format), "HasAlpha" and "ExifThumbnail" ([width, height] or null).
nlohmann::ordered_json ParamsToJson(const TIOParams& Params, const TIEBitmap& Bitmap);

/// The text of a JSON value as printed: non-finite numbers as null, text that is not UTF-8
/// with replacement characters, so that the output always parses.
std::string JsonText(const nlohmann::ordered_json& Value);

/// UTF-8 of a string of UTF-16 code units (as the EXIF wide texts hold them); unpaired
/// surrogates become U+FFFD.
std::string WideToUtf8(const std::wstring& Text);
