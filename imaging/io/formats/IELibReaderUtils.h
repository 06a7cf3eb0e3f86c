#pragma once

// Helpers of the library-backed readers: the failure report, progress, the whole-file
// read the memory-based libraries need, and the size checks made before any allocation.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/IEReaderUtils.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

namespace ielib {

/// Marks the load failed; the first reason is kept ("TIFF: why"; the loader names the file).
inline void Fail(TProgressRec& Progress, TIOParams& Params, const char* Format,
                 const std::string& Why) {
  if (Progress.Aborting) *Progress.Aborting = true;
  if (Params.LastErrorMessage.empty()) Params.LastErrorMessage = std::string(Format) + ": " + Why;
}

inline bool Aborting(const TProgressRec& Progress) {
  return Progress.Aborting && *Progress.Aborting;
}

/// Raises the progress handler; false when the load was aborted.
inline bool Report(TProgressRec& Progress, int per) {
  return TPictureProc::ReportStageProgress(Progress, per);
}

/// The largest file the memory-based readers take whole: far above any real WebP, HEIF
/// or camera file, and it keeps a hostile stream size from becoming one allocation.
constexpr int64_t kMaxWholeFileBytes = int64_t(2) << 30;

/// Reads the stream from its position to its end; false (Why set) when it is larger
/// than kMaxWholeFileBytes or cannot be read.
inline bool ReadWholeStream(TIEStream& Stream, std::vector<uint8_t>& Data, std::string& Why) {
  const int64_t n = iereader::StreamRemaining(Stream);
  if (n > kMaxWholeFileBytes) {
    Why = "the file of " + std::to_string(n) + " bytes exceeds the limit of " +
          std::to_string(kMaxWholeFileBytes) + " bytes";
    return false;
  }
  Data = iereader::ReadUpTo(Stream, n);
  if (int64_t(Data.size()) != n) {
    Why = "cannot read the file";
    return false;
  }
  return true;
}

/// Checks a declared size against the largest-image setting, against the data that must
/// describe it (PixelsPerByte pixels a byte at most; 0 for a format whose data cannot
/// bound its size) and PeakBytes (all the load holds at once: the library's own copies,
/// the file, the buffer) against the memory cap; Why says what broke.
inline bool CheckDeclaredSize(int64_t Width, int64_t Height, int64_t DataBytes,
                              int64_t PixelsPerByte, int64_t PeakBytes, std::string& Why) {
  const std::string size = std::to_string(Width) + " x " + std::to_string(Height) + " pixels";
  if (!iereader::WithinMaxPixels(Width, Height)) {
    Why = Width <= 0 || Height <= 0 ? "an empty image of " + size
                                    : size + " exceed the largest-image setting of " +
                                          std::to_string(IEGlobalSettings().MaxImagePixels) +
                                          " pixels. Possible corrupt input?";
    return false;
  }
  if (PixelsPerByte > 0 && !iereader::PlausibleForData(Width * Height, DataBytes, PixelsPerByte)) {
    Why = size + " from " + std::to_string(DataBytes) + " bytes of data. Possible corrupt input?";
    return false;
  }
  Why = iereader::DeclaredSizeRefusal(Width, Height, PeakBytes);
  return Why.empty();
}

/// Bytes a decoded plane of Width x Height takes at BytesPerPixel (a library's own copy of
/// the picture), saturating instead of overflowing.
inline int64_t PlaneBytes(int64_t Width, int64_t Height, double BytesPerPixel) {
  const double n =
      double(std::max<int64_t>(Width, 0)) * double(std::max<int64_t>(Height, 0)) * BytesPerPixel;
  return n >= double(INT64_MAX / 4) ? INT64_MAX / 4 : int64_t(n);
}

/// Bytes the metadata setting lets a reader keep of one block.
inline size_t MetadataLimit() {
  const int64_t g = IEGlobalSettings().MaxMetadataBytes;
  return g > 0 ? size_t(g) : SIZE_MAX;
}

/// Takes an ICC profile into Params when it is within the metadata setting and opens.
inline void TakeICCProfile(TIOParams& Params, const void* Data, size_t Length) {
  if (!Data || Length == 0 || Length > MetadataLimit()) return;
  if (!Params.InputICCProfileCreate().LoadFromBuffer(Data, int64_t(Length)))
    Params.InputICCProfile.reset();
}

/// Takes an XMP packet into Params when it is within the metadata setting.
inline void TakeXMP(TIOParams& Params, const void* Data, size_t Length) {
  if (!Data || Length == 0 || Length > MetadataLimit()) return;
  Params.XMP_Info.assign(static_cast<const char*>(Data), Length);
}

}  // namespace ielib
