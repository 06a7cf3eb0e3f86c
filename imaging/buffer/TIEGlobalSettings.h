#pragma once

#include <cstdint>
#include <string>

/// Process-wide settings whose defaults the buffer, the frame and the loader read.
/// Set them before work starts; they are read, never written, by worker threads.
struct TIEGlobalSettings {
  /// MinFileSize of new buffers when 0 or more; negative derives it from physical memory.
  int64_t DefMinFileSize = -1;
  /// Fall back to several memory fragments when one block cannot be had.
  bool AutoFragmentBitmap = true;
  /// Fall back to a temporary file when memory cannot be had.
  bool AutoLocateOnDisk = true;
  /// Largest single memory block a buffer requests, in bytes; 0 means no limit. Lower it
  /// to keep large images out of one block (they then use fragments or the file).
  int64_t MaxMemoryBlock = 0;
  /// Convert ieCMYK through the colour engine when one is available.
  bool UseCMYKProfile = true;
  /// CMYK output profile for the colour engine; empty looks in the usual places.
  std::string CMYKProfileFile;
  /// Gray coefficients (percent) for ie24RGB -> ie8g.
  int GreyScaleR = 21, GreyScaleG = 71, GreyScaleB = 8;

  // The limits of one load. Every reader checks a file's declared size against them
  // before it allocates anything for the picture, and refuses with a message naming the
  // size and the limit. A batch over strangers' files lowers them (thumbchain-cli
  // --max-megapixels and --max-memory, the Python module's settings).

  /// Largest image a reader accepts, in pixels. Real cameras stay below 200
  /// megapixels; a hostile header declaring more is refused before allocation.
  int64_t MaxImagePixels = 500'000'000;
  /// Most bytes one load may allocate at its peak: the picture, its alpha channel and the
  /// reader's working buffers (a decoder's coefficients, an animation's canvas). 0 means
  /// no limit beyond the largest-image setting.
  int64_t MaxLoadBytes = 0;
  /// Largest metadata block a reader keeps (inflated text, profiles, markers).
  int64_t MaxMetadataBytes = 16 * 1024 * 1024;
  /// Directory for the temporary files of the file location; empty uses TMPDIR or /tmp.
  std::string TempDirectory;
};

/// The one settings object. Defined here, so the colour engine below the buffer reads it
/// without linking the buffer.
inline TIEGlobalSettings& IEGlobalSettings() {
  static TIEGlobalSettings settings;
  return settings;
}
