#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/TIOParams.h"

/// The metadata a writer puts into its file, in the forms the containers take.
struct TIEWriteMetadata {
  /// The EXIF block's TIFF structure (from "II*\0" or "MM\0*"), or empty.
  std::vector<uint8_t> Exif;
  /// The ICC profile, or empty.
  std::vector<uint8_t> ICC;
  /// The XMP packet, or empty.
  std::string XMP;
};

/// What Params carries into the file of a Width x Height result: its EXIF block with the
/// orientation of Params (1 once the pixels were turned), the image size of the result and
/// no thumbnail; its ICC profile; its XMP packet. A block whose first directory cannot be
/// read is left out rather than copied blind.
TIEWriteMetadata IEMetadataForWrite(const TIOParams& Params, int Width, int Height);

/// Patches the EXIF TIFF structure in place: Orientation (when the block has the tag and
/// Orientation is 1 to 8), the pixel dimensions of the EXIF directory, and the thumbnail
/// directory unlinked with its image bytes zeroed, so the unprocessed picture cannot be
/// recovered from the result. False when the first directory cannot be read.
[[nodiscard]] bool IEPatchExifForWrite(std::vector<uint8_t>& Block, int Orientation, int Width,
                                       int Height);
