// WebP reader on libwebp: still images (lossy, lossless, with alpha) and the first frame
// of an animation composed on its canvas by the demux API; the ICCP, EXIF and XMP chunks
// go into the parameters. Everything that touches libwebp stays in this file.

#include <sys/mman.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/IEWriteMetadata.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "imaging/io/formats/IELibReaderUtils.h"
#include "imaging/io/formats/IELibraryReaders.h"
#include "imaging/io/formats/IEWriterUtils.h"
#include "imaging/proc/TPictureProc.h"

namespace {

constexpr const char* kFormat = "WebP";

// A lossless WebP codes a flat image in next to no bits, so the data cannot bound the
// size; the format's own limit of 16383 x 16383 does, together with the image setting.

struct TDemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct TAnimFree {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

void TakeChunks(WebPDemuxer* demux, TIOParams& Params) {
  WebPChunkIterator it;
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
    ielib::TakeICCProfile(Params, it.chunk.bytes, it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    // Some writers keep the JPEG APP1 header in front of the TIFF structure.
    const bool header = it.chunk.size >= 6 && std::memcmp(it.chunk.bytes, "Exif\0\0", 6) == 0;
    if (it.chunk.size <= ielib::MetadataLimit())
      (void)LoadExifBlock(it.chunk.bytes, int64_t(it.chunk.size), Params, header);
    WebPDemuxReleaseChunkIterator(&it);
  }
  if (WebPDemuxGetChunk(demux, "XMP ", 1, &it)) {
    ielib::TakeXMP(Params, it.chunk.bytes, it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
}

// Copies BGRA (or BGR) rows into the buffer and its alpha channel.
bool StoreRows(TIEBitmap& Bitmap, const uint8_t* Pixels, int Width, int Height, bool Alpha,
               TProgressRec& Progress, TIOParams& Params) {
  if (!Bitmap.Allocate(Width, Height, ie24RGB)) {
    ielib::Fail(Progress, Params, kFormat, "not enough memory for the image");
    return false;
  }
  TIEBitmap* alpha = nullptr;
  if (Alpha) {
    alpha = Bitmap.AlphaChannel();
    if (!alpha) {
      ielib::Fail(Progress, Params, kFormat, "not enough memory for the alpha channel");
      return false;
    }
    alpha->SetFull(false);
  }
  const size_t bpp = Alpha ? 4 : 3;
  for (int y = 0; y < Height; ++y) {
    const uint8_t* p = Pixels + size_t(y) * size_t(Width) * bpp;
    auto* o = static_cast<uint8_t*>(Bitmap.Scanline(y));
    if (!Alpha) {
      std::memcpy(o, p, size_t(Width) * 3);
      continue;
    }
    auto* a = static_cast<uint8_t*>(alpha->Scanline(y));
    for (int x = 0; x < Width; ++x) {
      std::memcpy(o + size_t(x) * 3, p + size_t(x) * 4, 3);
      a[x] = p[size_t(x) * 4 + 3];
    }
  }
  return true;
}

// Decodes a still image without alpha straight into the buffer's rows when they lie in
// one block, top row first or (the bottom-up order) last row first: no copy of the
// picture beside the buffer. Placed is false when the rows are laid out otherwise.
bool DecodeIntoRows(const std::vector<uint8_t>& Data, TIEBitmap& Bitmap, bool& Placed) {
  Placed = false;
  const int h = Bitmap.Height();
  const int64_t row = Bitmap.RowLen();
  auto* top = static_cast<uint8_t*>(Bitmap.Scanline(0));
  auto* bottom = static_cast<uint8_t*>(Bitmap.Scanline(h - 1));
  if (!top || !bottom) return false;
  const bool flip = h > 1 && bottom < top;
  uint8_t* base = flip ? bottom : top;
  for (int y = 0; y < h; ++y)
    if (Bitmap.Scanline(y) != base + (flip ? h - 1 - y : y) * row) return false;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  Placed = true;
  config.options.flip = flip ? 1 : 0;
  config.output.colorspace = MODE_BGR;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = base;
  config.output.u.RGBA.stride = int(row);
  config.output.u.RGBA.size = size_t(row) * size_t(h);
  const VP8StatusCode status = WebPDecode(Data.data(), Data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  return status == VP8_STATUS_OK;
}

// Address space for libwebp's whole BGRA (or BGR) output, of which only the rows not yet
// taken stay resident: taken rows give their pages back.
class TReleasedRows {
 public:
  explicit TReleasedRows(size_t Bytes) : fSize(Bytes) {
    void* p = mmap(nullptr, fSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    fData = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~TReleasedRows() {
    if (fData) munmap(fData, fSize);
  }
  TReleasedRows(const TReleasedRows&) = delete;
  TReleasedRows& operator=(const TReleasedRows&) = delete;
  uint8_t* Data() const { return fData; }
  /// Gives back the whole pages below byte End that are not given back yet.
  void ReleaseBelow(size_t End) {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t to = End / page * page;
    if (to > fReleased && madvise(fData + fReleased, to - fReleased, MADV_DONTNEED) == 0)
      fReleased = to;
  }

 private:
  uint8_t* fData = nullptr;
  size_t fSize = 0;
  size_t fReleased = 0;
};

struct TIDecFree {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

// The data handed to the incremental decoder a step at a time, so that rows come out a
// band at a time: each step is about a 64th of the file (at least 64 KB).
constexpr size_t kMinDecodeStep = 64 * 1024;
constexpr size_t kDecodeSteps = 64;

uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The incremental decoder never knows that it has all the data, so it skips the check a
// whole decode makes of the RIFF size against the file's: a file one byte short of its
// RIFF size fails a whole decode and must not load here either. (Every chunk, the image's
// included, is held to the RIFF size by rules that do not depend on the data being whole.)
bool RiffWithinData(const std::vector<uint8_t>& Data) {
  if (Data.size() < 12 || std::memcmp(Data.data(), "RIFF", 4) != 0 ||
      std::memcmp(Data.data() + 8, "WEBP", 4) != 0)
    return true;  // a bare bitstream, or refused by the decoder itself
  return LE32(Data.data() + 4) <= Data.size() - 8;
}

// Decodes a still image through libwebp's incremental decoder into address space of its
// own, taking the rows into the buffer (and the alpha channel) as they are ready, so that
// no whole copy of the picture stays beside the buffer. The bytes are those of a whole
// decode: the same decoder writes them, only the data arrives in steps.
// An image with alpha gets its buffer only once the decoder has rows for it: a file
// whose data fails before any row costs no allocation of the picture (a 30-byte file
// declaring 1 x 16 million pixels spent its time setting up the rows of the buffer and
// its alpha channel). An image without alpha comes with its buffer allocated.
bool DecodeInBands(const std::vector<uint8_t>& Data, int Width, int Height, bool HasAlpha,
                   TIEBitmap& Bitmap, std::string& Why) {
  const int w = Width, h = Height;
  TIEBitmap* alphaChannel = nullptr;
  bool allocated = !HasAlpha;
  const size_t bpp = HasAlpha ? 4 : 3;
  const size_t stride = size_t(w) * bpp;
  TReleasedRows out(stride * size_t(h));
  if (!out.Data()) {
    Why = "not enough memory for the image";
    return false;
  }
  WebPDecBuffer buffer;
  if (!WebPInitDecBuffer(&buffer)) {
    Why = "cannot create the decoder";
    return false;
  }
  buffer.colorspace = HasAlpha ? MODE_BGRA : MODE_BGR;
  buffer.is_external_memory = 1;
  buffer.u.RGBA.rgba = out.Data();
  buffer.u.RGBA.stride = int(stride);
  buffer.u.RGBA.size = stride * size_t(h);
  std::unique_ptr<WebPIDecoder, TIDecFree> dec(WebPINewDecoder(&buffer));
  if (!dec) {
    Why = "cannot create the decoder";
    return false;
  }
  if (!RiffWithinData(Data)) {
    Why = "broken or truncated image data";
    return false;
  }
  const size_t step = std::max(kMinDecodeStep, Data.size() / kDecodeSteps);
  size_t given = 0;
  int taken = 0;
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  while (status == VP8_STATUS_SUSPENDED && given < Data.size()) {
    given = std::min(Data.size(), given + step);
    status = WebPIUpdate(dec.get(), Data.data(), given);
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) break;
    int ready = 0, gotW = 0, gotH = 0, gotStride = 0;
    // Until the headers are read, the decoder has no rows and reports no size.
    if (!WebPIDecGetRGB(dec.get(), &ready, &gotW, &gotH, &gotStride) || ready <= 0) continue;
    if (gotW != w || gotH != h || size_t(gotStride) != stride || ready > h) {
      Why = "the image changed its size while decoding";
      return false;
    }
    if (!allocated) {
      allocated = true;
      if (!Bitmap.Allocate(w, h, ie24RGB)) {
        Why = "not enough memory for the image";
        return false;
      }
      alphaChannel = Bitmap.AlphaChannel();
      if (!alphaChannel) {
        Why = "not enough memory for the alpha channel";
        return false;
      }
      alphaChannel->SetFull(false);
    }
    for (; taken < ready; ++taken) {
      const uint8_t* p = out.Data() + size_t(taken) * stride;
      auto* o = static_cast<uint8_t*>(Bitmap.Scanline(taken));
      if (!alphaChannel) {
        std::memcpy(o, p, stride);
        continue;
      }
      auto* a = static_cast<uint8_t*>(alphaChannel->Scanline(taken));
      for (int x = 0; x < w; ++x) {
        std::memcpy(o + size_t(x) * 3, p + size_t(x) * 4, 3);
        a[x] = p[size_t(x) * 4 + 3];
      }
    }
    out.ReleaseBelow(size_t(taken) * stride);
  }
  if (status != VP8_STATUS_OK || taken != h) {
    Why = "broken or truncated image data";
    return false;
  }
  return true;
}

}  // namespace

void IEReadWebP(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                bool Preview) {
  Bitmap.RemoveAlphaChannel(false);
  std::vector<uint8_t> data;
  std::string why;
  if (!ielib::ReadWholeStream(Stream, data, why))
    return ielib::Fail(Progress, Params, kFormat, why);

  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data.data(), data.size(), &f) != VP8_STATUS_OK)
    return ielib::Fail(Progress, Params, kFormat, "not a readable WebP file");
  WebPData wd{data.data(), data.size()};
  // The demuxer also takes a file whose last frame is cut short (WEBP_DEMUX_PARSED_HEADER
  // and beyond); the decoder then says what is missing.
  std::unique_ptr<WebPDemuxer, TDemuxFree> demux(WebPDemux(&wd));
  int width = f.width, height = f.height;
  if (demux) {
    width = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
    height = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
  }
  Params.SetWidth(width);
  Params.SetHeight(height);
  Params.OriginalWidth = width;
  Params.OriginalHeight = height;
  Params.BitsPerSample = 8;
  Params.SamplesPerPixel = f.has_alpha ? 4 : 3;
  Params.ImageCount = demux ? int(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT)) : 1;
  if (demux) TakeChunks(demux.get(), Params);
  // What is held beside the file and the buffer: the ARGB picture of a lossless image
  // (libwebp's own, 4 bytes a pixel, and its caches), the alpha plane of a lossy one with
  // the band of rows not yet taken, the animation decoder's canvases and frame.
  const bool lossless = f.format == 2;
  const double extra = f.has_animation ? 12.0 : lossless ? 5.0 : f.has_alpha ? 1.5 : 0.0;
  const int64_t peak =
      int64_t(data.size()) + iereader::BufferBytes(width, height, 24) +
      (f.has_alpha || f.has_animation ? iereader::BufferBytes(width, height, 8) : 0) +
      ielib::PlaneBytes(width, height, extra);
  if (!ielib::CheckDeclaredSize(width, height, int64_t(data.size()), 0, peak, why))
    return ielib::Fail(Progress, Params, kFormat, why);
  if (Preview) return;
  ielib::Report(Progress, 0);

  if (f.has_animation) {
    if (!demux) return ielib::Fail(Progress, Params, kFormat, "cannot read the animation");
    WebPAnimDecoderOptions opt;
    if (!WebPAnimDecoderOptionsInit(&opt))
      return ielib::Fail(Progress, Params, kFormat, "cannot create the decoder");
    opt.color_mode = MODE_BGRA;
    opt.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, TAnimFree> anim(WebPAnimDecoderNew(&wd, &opt));
    if (!anim) return ielib::Fail(Progress, Params, kFormat, "cannot read the animation");
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(anim.get(), &frame, &timestamp) || !frame)
      return ielib::Fail(Progress, Params, kFormat, "cannot decode the first frame");
    Params.SamplesPerPixel = 4;
    if (!StoreRows(Bitmap, frame, width, height, true, Progress, Params)) return;
    ielib::Report(Progress, 100);
    return;
  }

  const bool alpha = f.has_alpha != 0;
  if (!alpha) {
    if (!Bitmap.Allocate(f.width, f.height, ie24RGB))
      return ielib::Fail(Progress, Params, kFormat, "not enough memory for the image");
    bool placed = false;
    const bool ok = DecodeIntoRows(data, Bitmap, placed);
    if (placed) {
      if (!ok) return ielib::Fail(Progress, Params, kFormat, "broken or truncated image data");
      ielib::Report(Progress, 100);
      return;
    }
  }
  if (!DecodeInBands(data, f.width, f.height, alpha, Bitmap, why))
    return ielib::Fail(Progress, Params, kFormat, why);
  ielib::Report(Progress, 100);
}

// ---- Writer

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

// Rows a lossy picture is converted by at a time: even, as the conversion pairs rows.
constexpr int kWriteBandRows = 64;

struct TPictureGuard {
  WebPPicture Picture;
  ~TPictureGuard() { WebPPictureFree(&Picture); }
};
struct TWriterGuard {
  WebPMemoryWriter Writer;
  ~TWriterGuard() { WebPMemoryWriterClear(&Writer); }
};
struct TStreamSink {
  TIEStream* Stream = nullptr;
  bool Failed = false;
};

int WriteToStream(const uint8_t* Data, size_t Size, const WebPPicture* Picture) {
  auto* sink = static_cast<TStreamSink*>(Picture->custom_ptr);
  if (Size && sink->Stream->Write(Data, int64_t(Size)) != int64_t(Size)) sink->Failed = true;
  return sink->Failed ? 0 : 1;
}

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
  pic.Picture.width = w;
  pic.Picture.height = h;
  // A lossy picture of 24-bit rows in one block (either order) goes straight to libwebp's
  // YUV planes, which its own ARGB copy would only have been converted to (the same
  // conversion, so the same file); every other picture passes through that copy.
  const int ch = rows->Channels();
  const uint8_t* first = nullptr;
  int stride = 0;
  if (!config.lossless && ch == 3 && !rows->Gray() && Bitmap.PixelFormat() == ie24RGB &&
      !Bitmap.AlphaChannelOpt()) {
    first = static_cast<const uint8_t*>(Bitmap.Scanline(0));
    const int64_t step = h > 1 ? static_cast<const uint8_t*>(Bitmap.Scanline(1)) - first : 0;
    for (int y = 0; first && y < h; y++)
      if (Bitmap.Scanline(y) != first + y * step) first = nullptr;
    stride = int(step ? step : Bitmap.RowLen());
  }
  // Row y of the buffer as libwebp's ARGB.
  auto argbRow = [&](int y, uint32_t* d) -> bool {
    const uint8_t* r = rows->Row(y);
    if (!r) return false;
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
    return true;
  };
  if (first) {
    pic.Picture.use_argb = 0;
    if (!WebPPictureImportBGR(&pic.Picture, first, stride))
      return iewriter::Fail(Progress, Params, "WebP: out of memory");
  } else if (config.lossless) {
    pic.Picture.use_argb = 1;
    if (!WebPPictureAlloc(&pic.Picture))
      return iewriter::Fail(Progress, Params, "WebP: out of memory");
    for (int y = 0; y < h; y++)
      if (!argbRow(y, pic.Picture.argb + size_t(y) * size_t(pic.Picture.argb_stride)))
        return iewriter::Fail(Progress, Params, "WebP: " + rows->Failure());
  } else {
    // Any other lossy picture reaches libwebp's YUV and alpha planes a band of rows at a
    // time, each band converted by libwebp's own conversion on a picture of the band
    // alone: that conversion works on pairs of rows (and the odd last row by itself), and
    // whether a pair's colour is weighted by its alpha depends on that pair only, so the
    // planes are the whole picture's, without its ARGB copy beside the buffer. A band
    // without transparency gets no alpha plane; its rows are opaque in the picture's.
    pic.Picture.use_argb = 0;
    pic.Picture.colorspace = WEBP_YUV420A;
    if (!WebPPictureAlloc(&pic.Picture))
      return iewriter::Fail(Progress, Params, "WebP: out of memory");
    TPictureGuard band{};
    if (!WebPPictureInit(&band.Picture))
      return iewriter::Fail(Progress, Params, "WebP: libwebp mismatch");
    const int uvWidth = (w + 1) / 2;
    for (int top = 0; top < h; top += kWriteBandRows) {
      const int n = std::min(kWriteBandRows, h - top);
      if (band.Picture.height != n) {
        WebPPictureFree(&band.Picture);
        if (!WebPPictureInit(&band.Picture))
          return iewriter::Fail(Progress, Params, "WebP: libwebp mismatch");
        band.Picture.width = w;
        band.Picture.height = n;
        band.Picture.use_argb = 1;
        if (!WebPPictureAlloc(&band.Picture))
          return iewriter::Fail(Progress, Params, "WebP: out of memory");
      }
      for (int i = 0; i < n; i++)
        if (!argbRow(top + i, band.Picture.argb + size_t(i) * size_t(band.Picture.argb_stride)))
          return iewriter::Fail(Progress, Params, "WebP: " + rows->Failure());
      band.Picture.use_argb = 1;
      if (!WebPPictureARGBToYUVA(&band.Picture, WEBP_YUV420))
        return iewriter::Fail(Progress, Params, "WebP: out of memory");
      const WebPPicture& b = band.Picture;
      WebPPicture& d = pic.Picture;
      for (int i = 0; i < n; i++) {
        std::memcpy(d.y + size_t(top + i) * size_t(d.y_stride),
                    b.y + size_t(i) * size_t(b.y_stride), size_t(w));
        uint8_t* a = d.a + size_t(top + i) * size_t(d.a_stride);
        if (b.a)
          std::memcpy(a, b.a + size_t(i) * size_t(b.a_stride), size_t(w));
        else
          std::memset(a, 0xFF, size_t(w));
      }
      for (int i = 0; i < (n + 1) / 2; i++) {
        const size_t at = size_t(top / 2 + i) * size_t(d.uv_stride);
        std::memcpy(d.u + at, b.u + size_t(i) * size_t(b.uv_stride), size_t(uvWidth));
        std::memcpy(d.v + at, b.v + size_t(i) * size_t(b.uv_stride), size_t(uvWidth));
      }
    }
  }
  // Without metadata chunks the file is libwebp's output as it stands, so it goes to the
  // stream as written instead of into a copy held until the end.
  const TIEWriteMetadata meta = IEMetadataForWrite(Params, w, h);
  const bool chunks = !meta.Exif.empty() || !meta.ICC.empty() || !meta.XMP.empty();
  TWriterGuard out;
  WebPMemoryWriterInit(&out.Writer);
  TStreamSink sink{&Stream};
  pic.Picture.writer = chunks ? WebPMemoryWrite : WriteToStream;
  pic.Picture.custom_ptr = chunks ? static_cast<void*>(&out.Writer) : static_cast<void*>(&sink);
  TProgressHook hook{&Progress};
  pic.Picture.user_data = &hook;
  pic.Picture.progress_hook = WebPProgress;
  if (!WebPEncode(&config, &pic.Picture))
    return iewriter::Fail(Progress, Params,
                          sink.Failed
                              ? std::string("WebP: write error")
                              : std::string("WebP: ") + EncodeError(pic.Picture.error_code));
  if (!chunks) return;

  const uint8_t* bytes = out.Writer.mem;
  size_t size = out.Writer.size;
  TMuxGuard mux;
  {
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
