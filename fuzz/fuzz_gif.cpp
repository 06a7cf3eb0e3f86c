// The GIF stream load: frame 0, then for an animation the last frame (which composes every
// earlier one by its disposal) and frame 1, else an index past the end. The input's length
// picks the native pixel-format road or 24-bit.
#include <cstdint>

#include "fuzz/FuzzCommon.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TPictureIO.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

namespace {

int LoadFrame(const uint8_t* Data, size_t Size, int Index) {
  TIEMemoryStream s = TIEMemoryStream::View(Data, int64_t(Size));
  TPictureIO io;
  io.Params().NativePixelFormat = (Size & 1) != 0;
  io.Params().ImageIndex = Index;
  io.Params().GIF_ImageIndex = Index;
  return io.LoadFromStreamGIF(s, "fuzz.gif");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const int count = LoadFrame(Data, Size, 0);
  if (count > 1) {
    LoadFrame(Data, Size, count - 1);
    if (count > 2) LoadFrame(Data, Size, 1);
  } else {
    LoadFrame(Data, Size, count + 1);
  }
  return 0;
}
