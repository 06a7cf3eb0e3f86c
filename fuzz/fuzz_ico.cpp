// The ICO reader on any bytes (FuzzReaders.h says what the input's length picks).
#include <cstdint>

#include "fuzz/FuzzCommon.h"
#include "fuzz/FuzzReaders.h"
#include "imaging/io/formats/ICO.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzzsetup::DecodeBytes(&IEReadICO, ioICO, Data, Size);
  return 0;
}
