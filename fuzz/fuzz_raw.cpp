// The camera RAW stream load (every layout LibRaw knows); the input's length picks the native
// pixel-format road or the default one.
#include <cstdint>

#include "fuzz/FuzzCommon.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TPictureIO.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemoryStream s = TIEMemoryStream::View(Data, int64_t(Size));
  TPictureIO io;
  io.Params().NativePixelFormat = (Size & 1) != 0;
  (void)io.LoadFromStream(s, ioRAW, "fuzz.raw");
  return 0;
}
