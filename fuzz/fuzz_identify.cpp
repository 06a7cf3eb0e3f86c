// Format identification by content: every content test, in its order, on any bytes.
#include <cstdint>
#include <cstdlib>

#include "fuzz/FuzzCommon.h"
#include "imaging/io/IEFileFormats.h"
#include "imaging/io/TIEStream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemoryStream s = TIEMemoryStream::View(Data, int64_t(Size));
  IdentifyStreamFormat(s);
  // Identification promises to leave the stream where it was.
  if (s.Position() != 0) std::abort();
  s.SetPosition(0);
  int64_t j = FindJpegStart(s, true);
  if (j < -1 || j > int64_t(Size) || s.Position() != 0) std::abort();
  return 0;
}
