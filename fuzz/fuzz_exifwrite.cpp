// The EXIF block a writer carries into its file, from hostile bytes: the patch of its
// orientation, size and thumbnail, then the JPEG, PNG and WebP writers embedding it, and
// the written JPEG read back.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzCommon.h"
#include "imaging/io/IEWriteMetadata.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/TPictureIO.h"
#include "imaging/io/formats/IEFormatWriters.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  {
    // Its own allocation, so ASan sees any access past the block.
    std::vector<uint8_t> block(Data, Data + Size);
    (void)IEPatchExifForWrite(block, 1, 3, 2);
  }
  TIEBitmap image(3, 2, ie24RGB);
  TIOParams params;
  params.EXIF_RawData.assign(Data, Data + Size);
  for (TIEWriteFunction write : {&WriteJpegStream, &WritePngStream, &WriteWebPStream}) {
    TIEMemoryStream out;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIOParams p(params);
    write(out, image, p, progress);
    if (write == &WriteJpegStream && !aborting) {
      TPictureIO back;
      out.SetPosition(0);
      (void)back.LoadFromStreamJpeg(out);
    }
  }
  return 0;
}
