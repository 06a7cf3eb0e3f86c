#pragma once

// The two shapes of the reader harnesses: a decode function called on the bytes, or the
// loader's stream load of a format. An odd input length asks for the native pixel formats;
// for decode functions a length of 3 modulo 7 takes the header-only road.

#include <cstddef>
#include <cstdint>

#include "imaging/io/IEFileFormats.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/TPictureIO.h"

namespace fuzzsetup {

template <typename TRead>
inline void DecodeBytes(TRead Read, TIOFileType FileType, const uint8_t* Data, size_t Size) {
  TIEMemoryStream s = TIEMemoryStream::View(Data, int64_t(Size));
  TIEBitmap bitmap;
  TIOParams params;
  params.FileType = FileType;
  params.NativePixelFormat = (Size & 1) != 0;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  Read(s, bitmap, params, progress, Size % 7 == 3);
}

inline void LoadBytes(TIOFileType FileType, const char* Name, const uint8_t* Data, size_t Size) {
  TIEMemoryStream s = TIEMemoryStream::View(Data, int64_t(Size));
  TPictureIO io;
  io.Params().NativePixelFormat = (Size & 1) != 0;
  (void)io.LoadFromStream(s, FileType, Name);
}

}  // namespace fuzzsetup
