// The PNM reader on any bytes; the input's length picks the header-only road and the
// native pixel formats.
#include <cstdint>

#include "fuzz/FuzzCommon.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/PNM.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemoryStream s = TIEMemoryStream::View(Data, int64_t(Size));
  TIEBitmap bitmap;
  TIOParams params;
  params.FileType = ioPXM;
  params.NativePixelFormat = (Size & 1) != 0;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  IEReadPNM(s, bitmap, params, progress, Size % 7 == 3);
  return 0;
}
