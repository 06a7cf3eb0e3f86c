// WebP writer on libwebp: lossy at a quality or lossless, with alpha, and the ICC profile,
// EXIF and XMP as chunks of the extended format (libwebp's mux). Everything that touches
// libwebp stays in this file.

#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/IEWriteMetadata.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "imaging/io/formats/IEWriterUtils.h"
#include "imaging/proc/TPictureProc.h"

namespace {

const char* EncodeError(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "the image is larger than 16383 x 16383";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
      return "the image is too large for one partition";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "the file would exceed 4 GB";
    case VP8_ENC_ERROR_USER_ABORT:
      return "the write was cancelled";
    default:
      return "the encoder failed";
  }
}

struct TProgressHook {
  TProgressRec* Progress = nullptr;
  int Last = -1;
};

int WebPProgress(int percent, const WebPPicture* picture) {
  auto* hook = static_cast<TProgressHook*>(picture->user_data);
  iewriter::RowProgress(*hook->Progress, percent - 1, 100, hook->Last);
  return hook->Progress->Aborting && *hook->Progress->Aborting ? 0 : 1;
}

struct TPictureGuard {
  WebPPicture Picture;
  ~TPictureGuard() { WebPPictureFree(&Picture); }
};
struct TWriterGuard {
  WebPMemoryWriter Writer;
  ~TWriterGuard() { WebPMemoryWriterClear(&Writer); }
};
struct TMuxGuard {
  WebPMux* Mux = nullptr;
  WebPData Out{};
  ~TMuxGuard() {
    WebPMuxDelete(Mux);
    WebPDataClear(&Out);
  }
};

}  // namespace

void WriteWebPStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                     TProgressRec& Progress) {
  std::unique_ptr<iewriter::TWriteRows> rows;
  try {
    rows = std::make_unique<iewriter::TWriteRows>(Bitmap, iewriter::TRowWants{false, true, false});
  } catch (const std::exception& e) {
    return iewriter::Fail(Progress, Params, std::string("WebP: ") + e.what());
  }
  const int w = rows->Width(), h = rows->Height();
  if (w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION)
    return iewriter::Fail(Progress, Params,
                          "WebP: " + std::to_string(w) + " x " + std::to_string(h) +
                              " is larger than the format's 16383 x 16383");
  WebPConfig config;
  if (!WebPConfigInit(&config)) return iewriter::Fail(Progress, Params, "WebP: libwebp mismatch");
  config.lossless = Params.WebP_Lossless ? 1 : 0;
  config.quality = float(std::clamp(Params.WebP_Quality, 0, 100));
  // Lossless keeps the colour under fully transparent pixels too, so the pixels read back
  // are the ones written.
  if (config.lossless) config.exact = 1;

  TPictureGuard pic;
  if (!WebPPictureInit(&pic.Picture))
    return iewriter::Fail(Progress, Params, "WebP: libwebp mismatch");
  pic.Picture.use_argb = 1;
  pic.Picture.width = w;
  pic.Picture.height = h;
  if (!WebPPictureAlloc(&pic.Picture))
    return iewriter::Fail(Progress, Params, "WebP: out of memory");
  const int ch = rows->Channels();
  for (int y = 0; y < h; y++) {
    const uint8_t* r = rows->Row(y);
    if (!r) return iewriter::Fail(Progress, Params, "WebP: " + rows->Failure());
    uint32_t* d = pic.Picture.argb + size_t(y) * size_t(pic.Picture.argb_stride);
    for (int x = 0; x < w; x++) {
      const uint8_t* p = r + size_t(x) * ch;
      uint32_t a = 255, cr, cg, cb;
      if (rows->Gray()) {
        cr = cg = cb = p[0];
        if (ch == 2) a = p[1];
      } else {
        cr = p[0], cg = p[1], cb = p[2];
        if (ch == 4) a = p[3];
      }
      d[x] = a << 24 | cr << 16 | cg << 8 | cb;
    }
  }
  TWriterGuard out;
  WebPMemoryWriterInit(&out.Writer);
  pic.Picture.writer = WebPMemoryWrite;
  pic.Picture.custom_ptr = &out.Writer;
  TProgressHook hook{&Progress};
  pic.Picture.user_data = &hook;
  pic.Picture.progress_hook = WebPProgress;
  if (!WebPEncode(&config, &pic.Picture))
    return iewriter::Fail(Progress, Params,
                          std::string("WebP: ") + EncodeError(pic.Picture.error_code));

  const TIEWriteMetadata meta = IEMetadataForWrite(Params, w, h);
  const uint8_t* bytes = out.Writer.mem;
  size_t size = out.Writer.size;
  TMuxGuard mux;
  if (!meta.Exif.empty() || !meta.ICC.empty() || !meta.XMP.empty()) {
    mux.Mux = WebPMuxNew();
    if (!mux.Mux) return iewriter::Fail(Progress, Params, "WebP: out of memory");
    const WebPData image{out.Writer.mem, out.Writer.size};
    bool ok = WebPMuxSetImage(mux.Mux, &image, 0) == WEBP_MUX_OK;
    const WebPData icc{meta.ICC.data(), meta.ICC.size()};
    const WebPData exif{meta.Exif.data(), meta.Exif.size()};
    const WebPData xmp{reinterpret_cast<const uint8_t*>(meta.XMP.data()), meta.XMP.size()};
    if (ok && icc.size) ok = WebPMuxSetChunk(mux.Mux, "ICCP", &icc, 0) == WEBP_MUX_OK;
    if (ok && exif.size) ok = WebPMuxSetChunk(mux.Mux, "EXIF", &exif, 0) == WEBP_MUX_OK;
    if (ok && xmp.size) ok = WebPMuxSetChunk(mux.Mux, "XMP ", &xmp, 0) == WEBP_MUX_OK;
    if (ok) ok = WebPMuxAssemble(mux.Mux, &mux.Out) == WEBP_MUX_OK;
    if (!ok)
      return iewriter::Fail(Progress, Params, "WebP: the metadata chunks could not be added");
    bytes = mux.Out.bytes;
    size = mux.Out.size;
  }
  if (Stream.Write(bytes, int64_t(size)) != int64_t(size))
    iewriter::Fail(Progress, Params, "WebP: write error");
}
