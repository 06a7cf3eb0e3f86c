// The JPEG 2000 stream load (JP2 files and bare code streams); the input's length picks the native
// pixel-format road or the default one.
#include <cstdint>

#include "fuzz/FuzzCommon.h"
#include "fuzz/FuzzReaders.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzzsetup::LoadBytes(ioJP2, "fuzz.jp2", Data, Size);
  return 0;
}
