// The JPEG stream load with metadata (EXIF with its thumbnail, ICC, IPTC, XMP). The input's
// length picks the pixel-format road and the scale, so the bytes keep their meaning.
#include <cstdint>

#include "fuzz/FuzzCommon.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TPictureIO.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const TIOJPEGScale kScales[] = {ioJPEG_FULLSIZE, ioJPEG_FULLSIZE, ioJPEG_HALF,
                                         ioJPEG_AUTOCALC};
  TIEMemoryStream s = TIEMemoryStream::View(Data, int64_t(Size));
  TPictureIO io;
  io.Params().GetMetaData = true;
  io.Params().NativePixelFormat = (Size & 1) != 0;
  io.Params().JPEG_Scale = kScales[(Size >> 1) & 3];
  if (io.Params().JPEG_Scale == ioJPEG_AUTOCALC) {
    io.Params().LoadToWidth = 64;
    io.Params().LoadToHeight = 64;
    io.Params().AutoScaleImport = true;
  }
  (void)io.LoadFromStreamJpeg(s, "fuzz.jpg");
  return 0;
}
