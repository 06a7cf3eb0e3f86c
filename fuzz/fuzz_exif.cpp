// LoadExifBlock on the bytes as a bare TIFF structure, behind an "Exif\0\0" header, and
// as given with the header expected (so a missing or damaged header is exercised too).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCommon.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/TIOParams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  {
    TIOParams p;
    (void)LoadExifBlock(Data, int64_t(Size), p, false);
  }
  {
    // The block lives in its own allocation so ASan sees a read past its end.
    std::vector<uint8_t> h(Size + 6);
    std::memcpy(h.data(), "Exif\0\0", 6);
    if (Size) std::memcpy(h.data() + 6, Data, Size);
    TIOParams p;
    (void)LoadExifBlock(h.data(), int64_t(h.size()), p, true);
  }
  {
    TIOParams p;
    (void)LoadExifBlock(Data, int64_t(Size), p, true);
  }
  return 0;
}
