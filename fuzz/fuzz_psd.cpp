// The PSD reader on any bytes (FuzzReaders.h says what the input's length picks).
#include <cstdint>

#include "fuzz/FuzzCommon.h"
#include "fuzz/FuzzReaders.h"
#include "imaging/io/formats/PSD.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzzsetup::DecodeBytes(&IEReadPSD, ioPSD, Data, Size);
  return 0;
}
