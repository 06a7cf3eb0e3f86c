// HEIF/HEIC and AVIF reader on libheif: the primary image with its alpha, turned and
// cropped as the file's transformation properties say, 8 bits to ie24RGB and deeper
// images to ie48RGB; the EXIF and XMP blocks, the ICC profile and the nclx colour
// description go into the parameters. Everything that touches libheif stays in this file.

#include <dav1d/dav1d.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/HEIFBoxes.h"
#include "imaging/io/formats/HEIFYCbCr.h"
#include "imaging/io/formats/IELibReaderUtils.h"
#include "imaging/io/formats/IELibraryReaders.h"

namespace {

// Largest width or height libheif may decode. Real files stay far below (phones write
// tiled grids of 4032 x 3024); the largest-image setting bounds the area as well.
constexpr int kMaxDimension = 1 << 16;

struct TContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct THandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct TImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct TOptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct TDecoderFree {
  void operator()(de265_decoder_context* c) const { (void)de265_free_decoder(c); }
};

void InitOnce() {
  // Reference counted by libheif: one call for the process, never matched by a deinit,
  // because loads may run on several threads at any time.
  static std::once_flag once;
  std::call_once(once, [] { (void)heif_init(nullptr); });
}

struct TProgressLink {
  TProgressRec* Progress = nullptr;
  int Max = 0;
};
void StartProgress(heif_progress_step, int max, void* user) {
  static_cast<TProgressLink*>(user)->Max = max;
}
void OnProgress(heif_progress_step, int value, void* user) {
  auto* l = static_cast<TProgressLink*>(user);
  if (l->Max > 0) ielib::Report(*l->Progress, int(int64_t(value) * 100 / l->Max));
}
void EndProgress(heif_progress_step, void*) {}

void TakeMetadata(heif_image_handle* h, TIOParams& Params) {
  const int n = heif_image_handle_get_number_of_metadata_blocks(h, nullptr);
  if (n <= 0) return;
  std::vector<heif_item_id> ids(static_cast<size_t>(n));
  const int got = heif_image_handle_get_list_of_metadata_block_IDs(h, nullptr, ids.data(), n);
  bool exifTaken = false;
  for (int i = 0; i < got; ++i) {
    const size_t size = heif_image_handle_get_metadata_size(h, ids[size_t(i)]);
    if (size == 0 || size > ielib::MetadataLimit()) continue;
    const std::string type = heif_image_handle_get_metadata_type(h, ids[size_t(i)]);
    const char* ct = heif_image_handle_get_metadata_content_type(h, ids[size_t(i)]);
    const std::string content = ct ? ct : "";
    const bool exif = type == "Exif", xmp = type == "mime" && content == "application/rdf+xml";
    if ((!exif || exifTaken) && !xmp) continue;
    std::vector<uint8_t> block(size);
    if (heif_image_handle_get_metadata(h, ids[size_t(i)], block.data()).code != heif_error_Ok)
      continue;
    if (xmp) {
      ielib::TakeXMP(Params, block.data(), block.size());
      continue;
    }
    // The block starts with the offset of the TIFF header from the end of that field.
    if (size < 4) continue;
    const uint64_t skip =
        (uint64_t(block[0]) << 24 | uint64_t(block[1]) << 16 | uint64_t(block[2]) << 8 | block[3]) +
        4;
    if (skip >= size) continue;
    (void)LoadExifBlock(block.data() + skip, int64_t(size - skip), Params, false);
    exifTaken = true;
  }
}

void TakeNclx(heif_color_profile_nclx* nclx, TIOParams& Params) {
  TIEHEIFColorDescription& d = Params.HEIF_ColorDescription;
  d.Present = true;
  d.ColorPrimaries = int(nclx->color_primaries);
  d.TransferCharacteristics = int(nclx->transfer_characteristics);
  d.MatrixCoefficients = int(nclx->matrix_coefficients);
  d.FullRange = nclx->full_range_flag != 0;
  heif_nclx_color_profile_free(nclx);
}

void TakeColor(heif_image_handle* h, TIOParams& Params) {
  const size_t iccSize = heif_image_handle_get_raw_color_profile_size(h);
  if (iccSize > 0 && iccSize <= ielib::MetadataLimit()) {
    std::vector<uint8_t> icc(iccSize);
    if (heif_image_handle_get_raw_color_profile(h, icc.data()).code == heif_error_Ok)
      ielib::TakeICCProfile(Params, icc.data(), icc.size());
  }
  // libheif may hand over a description together with an error: it is freed either way.
  heif_color_profile_nclx* nclx = nullptr;
  const bool ok = heif_image_handle_get_nclx_color_profile(h, &nclx).code == heif_error_Ok;
  if (ok && nclx)
    TakeNclx(nclx, Params);
  else if (nclx)
    heif_nclx_color_profile_free(nclx);
}

std::string Why(const heif_error& e) {
  return e.message && *e.message ? e.message : "error " + std::to_string(int(e.code));
}

// The brands of the ftyp box: the major brand first.
std::vector<std::string> Brands(TIEStream& Stream) {
  uint8_t b[256] = {};
  const int64_t n = std::max<int64_t>(Stream.Read(b, sizeof b), 0);
  std::vector<std::string> out;
  if (n < 16 || std::memcmp(b + 4, "ftyp", 4) != 0) return out;
  const uint32_t size = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  if (size < 16) return out;
  const int64_t end = std::min<int64_t>(size, n);
  out.emplace_back(reinterpret_cast<const char*>(b + 8), 4);
  for (int64_t at = 16; at + 4 <= end; at += 4)
    out.emplace_back(reinterpret_cast<const char*>(b + at), 4);
  return out;
}

// The decoders' worker threads free their frames into malloc arenas of their own, which
// glibc keeps resident; handed back before the buffer is allocated, they do not add to the
// load's peak (the AV1 decoder's frames are about the picture's size again).
void ReturnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Without a colr box the description may sit in the coded stream (HEVC and AV1 carry
// one); the decoded image hands it over.
void TakeStreamNclx(const heif_image* Image, TIOParams& Params) {
  heif_color_profile_nclx* nclx = nullptr;
  const bool ok = heif_image_get_nclx_color_profile(Image, &nclx).code == heif_error_Ok;
  if (ok && nclx)
    TakeNclx(nclx, Params);
  else if (nclx)
    heif_nclx_color_profile_free(nclx);
}

/// Rows Rows of libheif's interleaved RGB(A) plane into the buffer from row Y0: 8-bit
/// samples as they are, deeper ones (Bits significant bits, little-endian) scaled to the
/// full 16 bits; the alpha samples into Alpha when there is one.
void CopyRows(const uint8_t* Plane, int Stride, int Bits, bool Deep, TIEBitmap& Bitmap,
              TIEBitmap* Alpha, int Y0, int Rows) {
  const int width = Bitmap.Width();
  const int channels = Alpha ? 4 : 3;
  const uint32_t maxv = (1u << std::min(Bits, 16)) - 1;
  for (int y = 0; y < Rows; ++y) {
    const uint8_t* p = Plane + size_t(y) * size_t(Stride);
    uint8_t* arow = Alpha ? static_cast<uint8_t*>(Alpha->Scanline(Y0 + y)) : nullptr;
    if (!Deep) {
      auto* o = static_cast<TRGB*>(Bitmap.Scanline(Y0 + y));
      for (int x = 0; x < width; ++x) {
        const uint8_t* s = p + size_t(x) * channels;
        o[x] = {s[2], s[1], s[0]};
        if (arow) arow[x] = s[3];
      }
      continue;
    }
    auto* o = static_cast<TRGB48*>(Bitmap.Scanline(Y0 + y));
    auto sample = [&](int x, int c) {
      const uint8_t* s = p + (size_t(x) * channels + size_t(c)) * 2;
      const uint32_t v = std::min<uint32_t>(uint32_t(s[0] | s[1] << 8), maxv);
      return uint16_t((v * 65535u + maxv / 2) / maxv);
    };
    for (int x = 0; x < width; ++x) {
      o[x] = {sample(x, 0), sample(x, 1), sample(x, 2)};
      if (arow) arow[x] = uint8_t(sample(x, 3) >> 8);
    }
  }
}

/// Where a pixel (x, y) of a picture as coded lands once its turns and mirrors apply, in
/// order: column fXx x + fXy y + fX0, row fYx x + fYy y + fY0 of a picture of fWidth x
/// fHeight.
struct TPlacement {
  int64_t fXx = 1, fXy = 0, fX0 = 0, fYx = 0, fYy = 1, fY0 = 0;
  int64_t fWidth = 0, fHeight = 0;

  TPlacement(int64_t Width, int64_t Height) : fWidth(Width), fHeight(Height) {}
  bool Identity() const {
    return fXx == 1 && fXy == 0 && fX0 == 0 && fYx == 0 && fYy == 1 && fY0 == 0;
  }
  /// irot: Value quarter turns counter-clockwise; imir: a mirror about the vertical axis
  /// (left and right swap) for axis 1, about the horizontal one (top and bottom) for 0.
  void Apply(uint32_t Type, int Value) {
    const int64_t w = fWidth, h = fHeight;
    if (Type == ieheif::Tag("imir")) {
      if (Value == 1)
        fXx = -fXx, fXy = -fXy, fX0 = w - 1 - fX0;
      else
        fYx = -fYx, fYy = -fYy, fY0 = h - 1 - fY0;
      return;
    }
    for (int turn = 0; turn < (Value & 3); ++turn) {
      // A quarter turn counter-clockwise: (X, Y) goes to (Y, width - 1 - X).
      const int64_t xx = fXx, xy = fXy, x0 = fX0, w0 = fWidth;
      fXx = fYx, fXy = fYy, fX0 = fY0;
      fYx = -xx, fYy = -xy, fY0 = w0 - 1 - x0;
      std::swap(fWidth, fHeight);
    }
  }
};

/// Writes rows Y0 to Y0 + Rows of the picture as coded (libheif's interleaved RGB plane)
/// to where Place puts them in the buffer; false when memory for one row runs out.
bool PlaceRows(const uint8_t* Plane, int Stride, int Bits, bool Deep, int Width,
               const TPlacement& Place, TIEBitmap& Bitmap, int Y0, int Rows) {
  TIEBitmap row;
  if (!row.Allocate(Width, 1, Deep ? ie48RGB : ie24RGB)) return false;
  for (int y = 0; y < Rows; ++y) {
    CopyRows(Plane + size_t(y) * size_t(Stride), Stride, Bits, Deep, row, nullptr, 0, 1);
    const int64_t yy = Y0 + y;
    for (int x = 0; x < Width; ++x) {
      const int X = int(Place.fXx * x + Place.fXy * yy + Place.fX0);
      const int Y = int(Place.fYx * x + Place.fYy * yy + Place.fY0);
      if (Deep)
        static_cast<TRGB48*>(Bitmap.Scanline(Y))[X] =
            static_cast<const TRGB48*>(row.Scanline(0))[x];
      else
        static_cast<TRGB*>(Bitmap.Scanline(Y))[X] = static_cast<const TRGB*>(row.Scanline(0))[x];
    }
  }
  return true;
}

/// Decodes a grid without alpha one row of tiles at a time, each row a file of its own
/// (ieheif::GridBandFile), into the allocated Bitmap where Place puts it; false when libheif
/// refuses a band or decodes it otherwise than the grid declares (or memory runs out). An
/// aborted load ends early with true.
bool DecodeGridBands(const std::vector<uint8_t>& Data, const ieheif::THEIFItems& Items,
                     const ieheif::TGridPlan& Plan, const TPlacement& Place, int Depth,
                     TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  const bool deep = Depth > 8;
  const heif_chroma chroma = deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB;
  for (uint32_t row = 0; row < Plan.fRows; ++row) {
    const uint32_t y0 = row * Plan.fTileHeight;
    const int rows = int(std::min(Plan.fTileHeight, Plan.fHeight - y0));
    const std::vector<uint8_t> band = ieheif::GridBandFile(Data, Items, Plan, row);
    if (band.empty()) return false;
    std::unique_ptr<heif_context, TContextFree> ctx(heif_context_alloc());
    if (!ctx) return false;
    heif_context_set_maximum_image_size_limit(ctx.get(), kMaxDimension);
    if (heif_context_read_from_memory_without_copy(ctx.get(), band.data(), band.size(), nullptr)
            .code != heif_error_Ok)
      return false;
    heif_image_handle* raw = nullptr;
    const heif_error e = heif_context_get_primary_image_handle(ctx.get(), &raw);
    std::unique_ptr<heif_image_handle, THandleFree> handle(raw);
    if (e.code != heif_error_Ok || !handle ||
        heif_image_handle_get_width(handle.get()) != int(Plan.fWidth) ||
        heif_image_handle_get_height(handle.get()) != rows ||
        heif_image_handle_has_alpha_channel(handle.get()) ||
        heif_image_handle_get_luma_bits_per_pixel(handle.get()) != Depth)
      return false;
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, nullptr).code !=
        heif_error_Ok)
      return false;
    std::unique_ptr<heif_image, TImageFree> image(rawImage);
    int stride = 0;
    const uint8_t* plane =
        image ? heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride)
              : nullptr;
    if (!plane || stride <= 0 ||
        heif_image_get_width(image.get(), heif_channel_interleaved) != int(Plan.fWidth) ||
        heif_image_get_height(image.get(), heif_channel_interleaved) != rows)
      return false;
    const int bits =
        deep ? std::max(heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved),
                        1)
             : 8;
    if (row == 0 && !Params.HEIF_ColorDescription.Present) TakeStreamNclx(image.get(), Params);
    if (Place.Identity())
      CopyRows(plane, stride, bits, deep, Bitmap, nullptr, int(y0), rows);
    else if (!PlaceRows(plane, stride, bits, deep, int(Plan.fWidth), Place, Bitmap, int(y0), rows))
      return false;
    if (!ielib::Report(Progress, int(int64_t(row + 1) * 100 / Plan.fRows))) return true;
  }
  return true;
}

/// The libde265 picture of a single HEVC item (ieheif::SinglePlan) as libheif's decoder
/// would receive it: the hvcC box's NAL units, then the item's, each after a 4-byte length.
/// Null when the data does not split into NAL units or libde265 gives no picture.
const de265_image* DecodeHevc(const std::vector<uint8_t>& Data, const ieheif::TSinglePlan& Plan,
                              de265_decoder_context* Decoder) {
  std::vector<ieheif::TSpan> nals;
  if (!ieheif::HvccNals(Data, Plan.fConfig, nals)) return nullptr;
  for (const ieheif::TSpan& n : nals)
    if (de265_push_NAL(Decoder, Data.data() + n.fBegin, int(n.fEnd - n.fBegin), 0, nullptr) !=
        DE265_OK)
      return nullptr;
  {
    // libde265 copies what it is given: the item's bytes go before the picture is made.
    const uint64_t length = ieheif::ItemLength(*Plan.fData);
    if (length > Data.size()) return nullptr;
    std::vector<uint8_t> coded(static_cast<size_t>(length));
    if (!ieheif::ReadItemBytes(Data, *Plan.fData, 0, coded.size(), coded.data())) return nullptr;
    for (size_t at = 0; at < coded.size();) {
      if (coded.size() - at < 4) return nullptr;
      const uint32_t n = uint32_t(coded[at]) << 24 | uint32_t(coded[at + 1]) << 16 |
                         uint32_t(coded[at + 2]) << 8 | coded[at + 3];
      at += 4;
      if (n > coded.size() - at || n > uint32_t(INT32_MAX)) return nullptr;
      if (de265_push_NAL(Decoder, coded.data() + at, int(n), 0, nullptr) != DE265_OK)
        return nullptr;
      at += n;
    }
  }
  if (de265_flush_data(Decoder) != DE265_OK) return nullptr;
  const de265_image* picture = nullptr;
  for (int more = 1; more && !picture;) {
    more = 0;
    if (de265_decode(Decoder, &more) != DE265_OK) return nullptr;
    picture = de265_get_next_picture(Decoder);
  }
  return picture;
}

/// The AV1 picture of a single AV1 item as libheif's decoder makes it: the av1C box's
/// configuration OBUs and the item's data in one buffer, one picture out, spatial layers
/// not shown. Threads change nothing in dav1d's output, so one thread and no frame delay
/// keep its buffers small. False when dav1d gives no picture.
bool DecodeAv1(const std::vector<uint8_t>& Data, const ieheif::TSinglePlan& Plan,
               Dav1dContext*& Decoder, Dav1dPicture& Picture) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.all_layers = 0;
  settings.n_threads = 1;
  settings.max_frame_delay = 1;
  // Frames beyond the stated picture are refused by dav1d before it allocates them.
  settings.frame_size_limit =
      unsigned(std::min<uint64_t>(uint64_t(Plan.fWidth) * Plan.fHeight, UINT32_MAX));
  if (dav1d_open(&Decoder, &settings) < 0 || !Decoder) return false;
  const size_t config = Plan.fConfig.fEnd - Plan.fConfig.fBegin - 4;
  const uint64_t length = ieheif::ItemLength(*Plan.fData);
  if (length > Data.size()) return false;
  Dav1dData input{};
  uint8_t* to = dav1d_data_create(&input, config + size_t(length));
  if (!to) return false;
  std::memcpy(to, Data.data() + Plan.fConfig.fBegin + 4, config);
  if (!ieheif::ReadItemBytes(Data, *Plan.fData, 0, size_t(length), to + config)) {
    dav1d_data_unref(&input);
    return false;
  }
  // dav1d takes what it can of the data and asks for the picture to be taken out first;
  // a stream that yields neither a picture nor progress ends the loop.
  bool got = false;
  for (;;) {
    const size_t before = input.sz;
    const int sent = input.sz ? dav1d_send_data(Decoder, &input) : 0;
    if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) break;
    const int r = dav1d_get_picture(Decoder, &Picture);
    if (r == 0) {
      got = true;
      break;
    }
    if (r != DAV1D_ERR(EAGAIN) || (input.sz == before && sent != 0) || (!input.sz && !sent)) break;
  }
  if (input.sz) dav1d_data_unref(&input);
  return got;
}

/// Decodes a single HEVC or AV1 picture with libde265 or dav1d and converts it as libheif
/// does, row by row into Bitmap (allocated here) where Place puts it: libheif would hold
/// the picture as YCbCr, as planar RGB and as interleaved RGB beside the buffer. False,
/// with Bitmap in any state, for a picture this road does not reproduce byte for byte
/// (libheif decodes it then).
bool DecodeSingle(const std::vector<uint8_t>& Data, const ieheif::TSinglePlan& Plan,
                  const TPlacement& Place, heif_image_handle* Handle, int Depth,
                  TIEBitmap& Bitmap) {
  // The file's nclx box decides the conversion; without one, the decoders' own description
  // of the stream. libde265 reports a stream without one as limited range and unspecified,
  // a case whose handling by libheif is not observable, and an AV1 stream without an nclx
  // box is rare: both are left to libheif.
  ieheif::TYCbCrRule rule;
  rule.fNclx = true;
  bool fileNclx = false;
  heif_color_profile_nclx* nclx = nullptr;
  if (heif_image_handle_get_nclx_color_profile(Handle, &nclx).code == heif_error_Ok && nclx) {
    fileNclx = true;
    rule.fMatrix = int(nclx->matrix_coefficients);
    rule.fPrimaries = int(nclx->color_primaries);
    rule.fFullRange = nclx->full_range_flag != 0;
  }
  if (nclx) heif_nclx_color_profile_free(nclx);
  const bool av1 = Plan.fCoded == ieheif::Tag("av01");
  if (av1 && !fileNclx) return false;

  std::unique_ptr<de265_decoder_context, TDecoderFree> hevc;
  Dav1dContext* dav1d = nullptr;
  Dav1dPicture av1Picture{};
  bool av1Held = false;
  // Frees the decoder and its picture; safe to call again.
  auto release = [&] {
    hevc.reset();
    if (av1Held) dav1d_picture_unref(&av1Picture);
    av1Held = false;
    if (dav1d) dav1d_close(&dav1d);
    dav1d = nullptr;
  };
  struct TRelease {
    decltype(release)& fRelease;
    ~TRelease() { fRelease(); }
  } releaseOnReturn{release};

  ieheif::TYCbCrPlanes planes;
  int chromaPlanes = 0;  // 0 monochrome, else 3
  int strides[3] = {};
  const uint8_t* from[3] = {};
  if (!av1) {
    hevc.reset(de265_new_decoder());
    if (!hevc) return false;
    const de265_image* picture = DecodeHevc(Data, Plan, hevc.get());
    if (!picture) return false;
    planes.fWidth = de265_get_image_width(picture, 0);
    planes.fHeight = de265_get_image_height(picture, 0);
    planes.fBits = de265_get_bits_per_pixel(picture, 0);
    const de265_chroma chroma = de265_get_chroma_format(picture);
    chromaPlanes = chroma == de265_chroma_mono ? 0 : 3;
    planes.fShiftX = chroma == de265_chroma_444 ? 0 : 1;
    planes.fShiftY = chroma == de265_chroma_420 ? 1 : 0;
    for (int c = 0; c < (chromaPlanes ? 3 : 1); ++c) {
      from[c] = de265_get_image_plane(picture, c, &strides[c]);
      if (de265_get_bits_per_pixel(picture, c) != planes.fBits) return false;
    }
    if (chromaPlanes) {
      const int cw = (planes.fWidth + planes.fShiftX) >> planes.fShiftX;
      const int ch = (planes.fHeight + planes.fShiftY) >> planes.fShiftY;
      for (int c = 1; c < 3; ++c)
        if (de265_get_image_width(picture, c) != cw || de265_get_image_height(picture, c) != ch)
          return false;
    }
    if (!fileNclx) {
      rule.fMatrix = de265_get_image_matrix_coefficients(picture);
      rule.fPrimaries = de265_get_image_colour_primaries(picture);
      rule.fFullRange = de265_get_image_full_range_flag(picture) != 0;
      if (!rule.fFullRange && rule.fMatrix == 2 && rule.fPrimaries == 2) return false;
    }
  } else {
    if (!DecodeAv1(Data, Plan, dav1d, av1Picture)) return false;
    av1Held = true;
    planes.fWidth = av1Picture.p.w;
    planes.fHeight = av1Picture.p.h;
    planes.fBits = av1Picture.p.bpc;
    const Dav1dPixelLayout layout = av1Picture.p.layout;
    chromaPlanes = layout == DAV1D_PIXEL_LAYOUT_I400 ? 0 : 3;
    planes.fShiftX = layout == DAV1D_PIXEL_LAYOUT_I444 ? 0 : 1;
    planes.fShiftY = layout == DAV1D_PIXEL_LAYOUT_I420 ? 1 : 0;
    for (int c = 0; c < 3; ++c) {
      from[c] = static_cast<const uint8_t*>(av1Picture.data[c]);
      const ptrdiff_t s = av1Picture.stride[c ? 1 : 0];
      if (s <= 0 || s > INT32_MAX) return false;
      strides[c] = int(s);
    }
  }
  // The layout the configuration box states is the one the memory cap weighed.
  if (planes.fWidth != int(Plan.fWidth) || planes.fHeight != int(Plan.fHeight) ||
      planes.fBits != Depth || !chromaPlanes || planes.fShiftX != Plan.fShiftX ||
      planes.fShiftY != Plan.fShiftY)
    return false;
  const int chromaWidth = (planes.fWidth + planes.fShiftX) >> planes.fShiftX;
  const int chromaHeight = (planes.fHeight + planes.fShiftY) >> planes.fShiftY;
  const int sampleBytes = Depth > 8 ? 2 : 1;
  for (int c = 0; c < 3; ++c)
    if (!from[c] || strides[c] < (c ? chromaWidth : planes.fWidth) * sampleBytes) return false;
  planes.fY = from[0];  // for the check below; the copy replaces them
  planes.fCb = from[1];
  planes.fCr = from[2];
  if (!ieheif::YCbCrConvertible(planes, rule)) return false;

  // The planes are copied out and the decoder freed before the buffer is allocated: its
  // picture carries per-block data besides the planes, and its planes are padded.
  const size_t lumaBytes = size_t(planes.fWidth) * size_t(sampleBytes);
  const size_t chromaBytes = size_t(chromaWidth) * size_t(sampleBytes);
  const size_t total = lumaBytes * size_t(planes.fHeight) + 2 * chromaBytes * size_t(chromaHeight);
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[total]);
  if (!copy) return false;
  const uint8_t** plane[3] = {&planes.fY, &planes.fCb, &planes.fCr};
  size_t* stride[3] = {&planes.fYStride, &planes.fCbStride, &planes.fCrStride};
  uint8_t* to = copy.get();
  for (int c = 0; c < 3; ++c) {
    const size_t bytes = c ? chromaBytes : lumaBytes;
    const int h = c ? chromaHeight : planes.fHeight;
    *plane[c] = to;
    for (int y = 0; y < h; ++y, to += bytes)
      std::memcpy(to, from[c] + size_t(y) * size_t(strides[c]), bytes);
    *stride[c] = bytes;
  }
  release();

  const bool deep = Depth > 8;
  ReturnFreedMemory();
  if (!Bitmap.Allocate(int(Place.fWidth), int(Place.fHeight), deep ? ie48RGB : ie24RGB))
    return false;
  // Rows go through libheif's interleaved layout a band at a time, so the copy into the
  // buffer is the one the whole decode uses.
  constexpr int kBand = 16;
  const size_t rowBytes = size_t(planes.fWidth) * (deep ? 6 : 3);
  std::vector<uint8_t> band(rowBytes * kBand);
  for (int y0 = 0; y0 < planes.fHeight; y0 += kBand) {
    const int rows = std::min(kBand, planes.fHeight - y0);
    for (int y = 0; y < rows; ++y)
      ieheif::RowToRGB(planes, rule, y0 + y, band.data() + size_t(y) * rowBytes);
    if (Place.Identity())
      CopyRows(band.data(), int(rowBytes), Depth, deep, Bitmap, nullptr, y0, rows);
    else if (!PlaceRows(band.data(), int(rowBytes), Depth, deep, planes.fWidth, Place, Bitmap, y0,
                        rows))
      return false;
  }
  return true;
}

}  // namespace

bool IETryHEIF(TIEStream& Stream, TIOFileType FileType) {
  const std::vector<std::string> brands = Brands(Stream);
  if (brands.empty()) return false;
  auto has = [&](std::initializer_list<const char*> list) {
    for (const std::string& b : brands)
      for (const char* l : list)
        if (b == l) return true;
    return false;
  };
  const bool avif = has({"avif", "avis"});
  const bool heif =
      has({"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1"});
  // A mif1 file with an AV1 brand among its compatible ones is AVIF.
  if (FileType == ioAVIF) return avif;
  return heif && !avif;
}

void IEReadHEIF(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                bool Preview) {
  const int64_t start = Stream.Position();
  const char* const kFormat = IETryHEIF(Stream, ioAVIF) ? "AVIF" : "HEIF";
  Stream.SetPosition(start);
  Bitmap.RemoveAlphaChannel(false);
  InitOnce();
  std::vector<uint8_t> data;
  std::string why;
  if (!ielib::ReadWholeStream(Stream, data, why))
    return ielib::Fail(Progress, Params, kFormat, why);

  std::unique_ptr<heif_context, TContextFree> ctx(heif_context_alloc());
  if (!ctx) return ielib::Fail(Progress, Params, kFormat, "cannot create the decoder");
  heif_context_set_maximum_image_size_limit(ctx.get(), kMaxDimension);
  heif_error e =
      heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr);
  if (e.code != heif_error_Ok)
    return ielib::Fail(Progress, Params, kFormat, "not a readable HEIF file (" + Why(e) + ")");
  heif_image_handle* raw = nullptr;
  e = heif_context_get_primary_image_handle(ctx.get(), &raw);
  std::unique_ptr<heif_image_handle, THandleFree> handle(raw);
  if (e.code != heif_error_Ok || !handle)
    return ielib::Fail(Progress, Params, kFormat, "no primary image (" + Why(e) + ")");

  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int depth = std::max(heif_image_handle_get_luma_bits_per_pixel(handle.get()), 1);
  Params.SetWidth(width);
  Params.SetHeight(height);
  Params.OriginalWidth = width;
  Params.OriginalHeight = height;
  Params.BitsPerSample = depth;
  Params.SamplesPerPixel = alpha ? 4 : 3;
  Params.ImageCount = heif_context_get_number_of_top_level_images(ctx.get());
  TakeMetadata(handle.get(), Params);
  TakeColor(handle.get(), Params);
  // The pixels come turned and mirrored as the file's transformation properties say; an
  // EXIF orientation beside them only describes the same turn and must not apply again.
  if (Params.EXIF_Orientation() > 1) Params.SetEXIF_Orientation(1);
  // A grid is decoded one row of tiles at a time when the file allows it: libheif would
  // hold the whole picture as YCbCr and again as RGB beside the buffer.
  const ieheif::THEIFItems items = ieheif::ReadItems(data);
  ieheif::TGridPlan plan;
  heif_item_id primary = 0;
  bool banded = !alpha &&
                heif_context_get_primary_image_ID(ctx.get(), &primary).code == heif_error_Ok &&
                items.fPrimary == primary && ieheif::GridPlan(data, items, items.fPrimary, plan);
  TPlacement place(plan.fWidth, plan.fHeight);
  for (const auto& [type, value] : plan.fTransforms) place.Apply(type, value);
  banded = banded && place.fWidth == width && place.fHeight == height;
  // A single HEVC or AV1 picture is decoded with libde265 or dav1d and converted into the
  // buffer row by row, for the same reason.
  ieheif::TSinglePlan single;
  bool direct = !banded && !alpha && items.fPrimary != 0 &&
                heif_context_get_primary_image_ID(ctx.get(), &primary).code == heif_error_Ok &&
                items.fPrimary == primary &&
                ieheif::SinglePlan(data, items, items.fPrimary, single);
  TPlacement singlePlace(single.fWidth, single.fHeight);
  for (const auto& [type, value] : single.fTransforms) singlePlace.Apply(type, value);
  direct = direct && singlePlace.fWidth == width && singlePlace.fHeight == height;
  // Beside the file and the buffer: libheif's decoded planes, its interleaved RGB(A) copy
  // and the decoder's own frames (the AV1 decoder keeps more of them), twice the bytes
  // above 8 bits; for a grid decoded by rows, the same for one row of tiles, and the
  // frames of the tiles libheif decodes at once (4 at the most).
  const bool wide = depth > 8;
  const double frames = kFormat[0] == 'A' ? 12 : 7, sample = wide ? 2.0 : 1.0;
  const int64_t held = int64_t(data.size()) + iereader::BufferBytes(width, height, wide ? 48 : 24) +
                       (alpha ? iereader::BufferBytes(width, height, 8) : 0);
  const int64_t wholePeak =
      held + ielib::PlaneBytes(width, height, sample * ((alpha ? 4 : 3) + frames));
  // Decoded by libde265 or dav1d directly, in the layout the configuration box states: while
  // it decodes, the decoder's picture (padded, with its per-block data: about twice the
  // planes) and its copy of the item's data, then the copy of the planes; after, that copy
  // and the buffer.
  const int64_t planes = ielib::PlaneBytes(
      width, height, sample * (1 + 2.0 / double(1 << (single.fShiftX + single.fShiftY))));
  const int64_t directPeak = int64_t(data.size()) + std::max(held - int64_t(data.size()) + planes,
                                                             3 * planes + int64_t(data.size()));
  const int64_t peak =
      banded ? held + ielib::PlaneBytes(plan.fWidth, plan.fTileHeight, sample * (6 + frames)) +
                   ielib::PlaneBytes(plan.fTileWidth, plan.fTileHeight, sample * frames * 4)
      : direct ? directPeak
               : wholePeak;
  if (!ielib::CheckDeclaredSize(width, height, int64_t(data.size()), 0, peak, why))
    return ielib::Fail(Progress, Params, kFormat, why);
  if (Preview) return;
  why = ieheif::DeclaredSizesFitItems(data);
  if (why.empty()) why = ieheif::DerivedItemsArePictures(items);
  if (!why.empty()) return ielib::Fail(Progress, Params, kFormat, why);

  const bool deep = depth > 8;
  const heif_chroma chroma =
      deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  if (banded) {
    if (!Bitmap.Allocate(width, height, deep ? ie48RGB : ie24RGB))
      return ielib::Fail(Progress, Params, kFormat, "not enough memory for the image");
    if (DecodeGridBands(data, items, plan, place, depth, Bitmap, Params, Progress)) {
      if (!ielib::Aborting(Progress)) ielib::Report(Progress, 100);
      return;
    }
    // A band libheif refuses: the whole grid is decoded instead, and says what is wrong,
    // within the memory cap.
    if (!ielib::CheckDeclaredSize(width, height, int64_t(data.size()), 0, wholePeak, why))
      return ielib::Fail(Progress, Params, kFormat, why);
  }

  if (direct) {
    if (DecodeSingle(data, single, singlePlace, handle.get(), depth, Bitmap)) {
      ielib::Report(Progress, 100);
      return;
    }
    // A picture this road does not reproduce: libheif decodes it, within the memory cap.
    if (!ielib::CheckDeclaredSize(width, height, int64_t(data.size()), 0, wholePeak, why))
      return ielib::Fail(Progress, Params, kFormat, why);
  }

  std::unique_ptr<heif_decoding_options, TOptionsFree> opts(heif_decoding_options_alloc());
  TProgressLink link{&Progress, 0};
  if (opts) {
    opts->start_progress = StartProgress;
    opts->on_progress = OnProgress;
    opts->end_progress = EndProgress;
    opts->progress_user_data = &link;
  }
  heif_image* rawImage = nullptr;
  e = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, opts.get());
  std::unique_ptr<heif_image, TImageFree> image(rawImage);
  ReturnFreedMemory();
  if (e.code != heif_error_Ok || !image)
    return ielib::Fail(Progress, Params, kFormat, "cannot decode the image (" + Why(e) + ")");
  if (heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != height)
    return ielib::Fail(Progress, Params, kFormat, "the decoded image is not of the declared size");
  if (!Params.HEIF_ColorDescription.Present) TakeStreamNclx(image.get(), Params);
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane || stride <= 0) return ielib::Fail(Progress, Params, kFormat, "no decoded pixels");
  const int bits =
      deep ? std::max(heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved), 1)
           : 8;

  if (!Bitmap.Allocate(width, height, deep ? ie48RGB : ie24RGB))
    return ielib::Fail(Progress, Params, kFormat, "not enough memory for the image");
  TIEBitmap* a = nullptr;
  if (alpha) {
    a = Bitmap.AlphaChannel();
    if (!a)
      return ielib::Fail(Progress, Params, kFormat, "not enough memory for the alpha channel");
    a->SetFull(false);
  }
  CopyRows(plane, stride, bits, deep, Bitmap, a, 0, height);
  ielib::Report(Progress, 100);
}
