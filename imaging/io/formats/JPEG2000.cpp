// JPEG 2000 reader on OpenJPEG: JP2 files and bare J2K code streams, gray, RGB, sYCC and
// CMYK with or without alpha, 1 to 16 bits per component (deeper images to ie48RGB), the
// JP2 colour profile into the parameters. OpenJPEG reads our stream through a stream
// adapter and reports through our message handlers. Everything that touches OpenJPEG
// stays in this file.

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/color/TIEICC.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IELibReaderUtils.h"
#include "imaging/io/formats/IELibraryReaders.h"

namespace {

constexpr const char* kFormat = "JPEG 2000";

// OpenJPEG keeps every component as 32-bit integers of its own size: the components
// together may not hold more than this many times the largest-image setting of pixels
// (four components of full size: RGB and alpha, or CMYK).
constexpr int64_t kMaxComponentPlanes = 4;

// Component planes up to this size are decoded in one pass. A larger single-tile picture
// is decoded a band of rows at a time on one decoder, which keeps the code-stream and
// re-decodes only the code blocks a band needs: the bytes are those of the whole decode,
// for about half the speed.
constexpr int64_t kWholeDecodePlaneBytes = 32 << 20;
// The 32-bit planes of one band; OpenJPEG's own buffers for the band (the wavelet's
// windows at every level, the code blocks' samples) come to about seven times as much.
constexpr int64_t kBandPlaneBytes = 8 << 20;
constexpr int64_t kBandWorkFactor = 7;
// A band of whole tiles needs little beyond its planes: the tile's code blocks and one
// wavelet window.
constexpr int64_t kTileBandWorkFactor = 2;
// Band edges fall on multiples of this many rows (the code blocks' largest height), and of
// every component's vertical subsampling, so a band holds whole sample rows of each.
constexpr int64_t kBandAlign = 64;

struct TSource {
  TIEStream* Stream = nullptr;
  int64_t Base = 0;
  int64_t Size = 0;
  std::string FirstError;
};

OPJ_SIZE_T ReadFn(void* buf, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<TSource*>(user);
  const int64_t got = s->Stream->Read(buf, int64_t(std::min<OPJ_SIZE_T>(n, INT64_MAX)));
  return got > 0 ? OPJ_SIZE_T(got) : OPJ_SIZE_T(-1);
}
OPJ_OFF_T SkipFn(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<TSource*>(user);
  const int64_t pos = s->Stream->Position() - s->Base;
  const int64_t target = std::clamp<int64_t>(pos + n, 0, s->Size);
  s->Stream->SetPosition(s->Base + target);
  return target - pos;
}
OPJ_BOOL SeekFn(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<TSource*>(user);
  if (n < 0 || n > s->Size) return OPJ_FALSE;
  s->Stream->SetPosition(s->Base + n);
  return OPJ_TRUE;
}
void ErrorFn(const char* msg, void* user) {
  auto* s = static_cast<TSource*>(user);
  if (!s->FirstError.empty() || !msg) return;
  s->FirstError = msg;
  while (!s->FirstError.empty() && (s->FirstError.back() == '\n' || s->FirstError.back() == ' '))
    s->FirstError.pop_back();
}
void QuietFn(const char*, void*) {}

// True when the JP2 header box of the file's first bytes names a palette or a channel
// definition: OpenJPEG applies those to the image after each decode, so such a file is
// decoded in one pass.
bool HasPaletteOrChannelBoxes(TIEStream& Stream, int64_t Base, int64_t Size) {
  // The decoder reads on from where the stream stands.
  const int64_t at = Stream.Position();
  uint8_t head[4096];
  Stream.SetPosition(Base);
  const int64_t n = std::max<int64_t>(Stream.Read(head, std::min<int64_t>(Size, sizeof head)), 0);
  Stream.SetPosition(at);
  for (int64_t i = 0; i + 4 <= n; i++)
    if (std::memcmp(head + i, "pclr", 4) == 0 || std::memcmp(head + i, "cdef", 4) == 0 ||
        std::memcmp(head + i, "cmap", 4) == 0)
      return true;
  // A header box that does not fit the bytes read may hold them further on.
  for (int64_t i = 0; i + 4 <= n; i++)
    if (std::memcmp(head + i, "jp2c", 4) == 0) return false;
  return true;
}

struct TCodecFree {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TStreamFree {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct TImageFree {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

// The value of component c at image pixel (x, y), scaled to 16 bits; subsampled
// components repeat their nearest sample.
struct TComponent {
  const opj_image_comp_t* C = nullptr;
  int64_t X0 = 0, Y0 = 0;  // the component's origin in its own grid
  uint32_t Max = 1;
  int32_t Offset = 0;
  uint16_t At(int64_t x, int64_t y) const {
    int64_t cx = std::clamp<int64_t>(x / C->dx - X0, 0, int64_t(C->w) - 1);
    int64_t cy = std::clamp<int64_t>(y / C->dy - Y0, 0, int64_t(C->h) - 1);
    int64_t v = int64_t(C->data[cy * int64_t(C->w) + cx]) + Offset;
    v = std::clamp<int64_t>(v, 0, Max);
    return uint16_t((uint64_t(v) * 65535 + Max / 2) / Max);
  }
};

// A decoder on the source from its start, the header read into Image; false with the
// reason when it cannot be made or the header is unreadable.
bool OpenDecoder(TSource& Source, bool JP2, std::unique_ptr<opj_codec_t, TCodecFree>& Codec,
                 std::unique_ptr<opj_stream_t, TStreamFree>& Stream,
                 std::unique_ptr<opj_image_t, TImageFree>& Image, std::string& Why) {
  Image.reset();
  Stream.reset();
  Source.Stream->SetPosition(Source.Base);
  Codec.reset(opj_create_decompress(JP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!Codec) return Why = "cannot create the decoder", false;
  opj_set_error_handler(Codec.get(), ErrorFn, &Source);
  opj_set_warning_handler(Codec.get(), QuietFn, &Source);
  opj_set_info_handler(Codec.get(), QuietFn, &Source);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  if (!opj_setup_decoder(Codec.get(), &dp)) return Why = "cannot set up the decoder", false;
  (void)opj_codec_set_threads(Codec.get(), 1);

  Stream.reset(opj_stream_create(1 << 16, OPJ_TRUE));
  if (!Stream) return Why = "cannot create the decoder", false;
  opj_stream_set_user_data(Stream.get(), &Source, nullptr);
  opj_stream_set_user_data_length(Stream.get(), OPJ_UINT64(Source.Size));
  opj_stream_set_read_function(Stream.get(), ReadFn);
  opj_stream_set_skip_function(Stream.get(), SkipFn);
  opj_stream_set_seek_function(Stream.get(), SeekFn);

  opj_image_t* rawImage = nullptr;
  const bool header = opj_read_header(Stream.get(), Codec.get(), &rawImage) != 0;
  Image.reset(rawImage);
  if (!header || !Image) return Why = "not a readable JPEG 2000 file", false;
  return true;
}

}  // namespace

void IEReadJPEG2000(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool Preview) {
  Bitmap.RemoveAlphaChannel(false);
  TSource src;
  src.Stream = &Stream;
  src.Base = Stream.Position();
  src.Size = iereader::StreamRemaining(Stream);
  auto fail = [&](const std::string& why) {
    ielib::Fail(Progress, Params, kFormat,
                src.FirstError.empty() ? why : why + " (" + src.FirstError + ")");
  };
  uint8_t magic[12] = {};
  const bool jp2 = Stream.Read(magic, 12) == 12 && std::memcmp(magic + 4, "jP  ", 4) == 0;
  Stream.SetPosition(src.Base);

  std::unique_ptr<opj_codec_t, TCodecFree> codec;
  std::unique_ptr<opj_stream_t, TStreamFree> stream;
  std::unique_ptr<opj_image_t, TImageFree> image;
  {
    std::string why;
    if (!OpenDecoder(src, jp2, codec, stream, image, why)) return fail(why);
  }

  const int64_t width = int64_t(image->x1) - int64_t(image->x0);
  const int64_t height = int64_t(image->y1) - int64_t(image->y0);
  const int n = int(image->numcomps);
  if (n < 1) return fail("no components");
  const opj_image_comp_t& c0 = image->comps[0];
  Params.SetWidth(int(std::clamp<int64_t>(width, 0, INT32_MAX)));
  Params.SetHeight(int(std::clamp<int64_t>(height, 0, INT32_MAX)));
  Params.OriginalWidth = Params.Width();
  Params.OriginalHeight = Params.Height();
  Params.BitsPerSample = int(c0.prec);
  Params.SamplesPerPixel = n;
  Params.ImageCount = 1;
  std::string why;
  if (!ielib::CheckDeclaredSize(width, height, src.Size, 0, 0, why)) return fail(why);
  int64_t planes = 0;
  for (int i = 0; i < n; ++i) {
    const opj_image_comp_t& c = image->comps[i];
    if (c.dx == 0 || c.dy == 0 || c.prec < 1 || c.prec > 31)
      return fail("a component is malformed");
    planes += (width / c.dx + 1) * (height / c.dy + 1);
  }
  if (planes > kMaxComponentPlanes * IEGlobalSettings().MaxImagePixels)
    return fail(std::to_string(n) + " components of " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels exceed the limit. Possible corrupt input?");
  // A band's rows: a multiple of the alignment (of the tile height when there are several
  // tiles) and of every subsampling, its planes near kBandPlaneBytes; 0 for one pass. Band
  // edges lie at bandOrigin plus multiples of bandRows.
  int64_t bandRows = 0, bandOrigin = 0;
  bool bandsOfTiles = false;
  {
    bool aligned = true;
    for (int i = 0; i < n; ++i) aligned = aligned && kBandAlign % int64_t(image->comps[i].dy) == 0;
    opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get());
    const bool oneTile = info && info->tw == 1 && info->th == 1;
    // Tiles are decoded whole: the bands of a tiled picture are rows of tiles, each by a
    // decoder of its own (OpenJPEG decodes one area per decoder when there are several
    // tiles), so a band's first row lies on a tile edge.
    const int64_t tileRows = info && !oneTile ? int64_t(info->tdy) : 0;
    if (tileRows > 0)
      for (int i = 0; i < n; ++i)
        aligned = aligned && tileRows % int64_t(image->comps[i].dy) == 0 &&
                  int64_t(info->ty0) % int64_t(image->comps[i].dy) == 0;
    if (tileRows > 0) bandOrigin = int64_t(info->ty0);
    if (info) opj_destroy_cstr_info(&info);
    const int64_t rowPlaneBytes = ielib::PlaneBytes(planes, 1, 4) / std::max<int64_t>(height, 1);
    if ((oneTile || tileRows > 0) && aligned &&
        ielib::PlaneBytes(planes, 1, 4) > kWholeDecodePlaneBytes &&
        !(jp2 && HasPaletteOrChannelBoxes(Stream, src.Base, src.Size))) {
      const int64_t step = oneTile ? kBandAlign : tileRows;
      bandRows = std::max<int64_t>(kBandPlaneBytes / std::max<int64_t>(rowPlaneBytes, 1), 1);
      bandRows = std::max(step, bandRows / step * step);
      if (bandRows >= height) bandRows = 0;
    }
    bandsOfTiles = tileRows > 0 && bandRows > 0;
    if (!bandsOfTiles) bandOrigin = 0;
  }
  {
    // OpenJPEG decodes every component whole into 32-bit samples (or a band of them with
    // its working buffers), beside the buffer and its code-block data.
    const int64_t planeBytes = ielib::PlaneBytes(planes, 1, 4);
    const int64_t decoding = bandRows == 0
                                 ? planeBytes
                                 : (bandsOfTiles ? kTileBandWorkFactor : kBandWorkFactor) *
                                       (planeBytes / std::max<int64_t>(height, 1)) * bandRows;
    const int64_t peak = decoding + ielib::PlaneBytes(width, height, 1) +
                         iereader::BufferBytes(width, height, c0.prec > 8 ? 48 : 24) +
                         (n == 2 || n > 3 ? iereader::BufferBytes(width, height, 8) : 0) + src.Size;
    const std::string refusal = iereader::DeclaredSizeRefusal(width, height, peak);
    if (!refusal.empty()) return fail(refusal);
  }
  if (Preview) return;

  ielib::Report(Progress, 0);
  const int64_t imageX0 = image->x0, imageY0 = image->y0;
  const int64_t imageX1 = image->x1, imageY1 = image->y1;
  // Rows [From, To) of the picture from the components as last decoded.
  bool firstBand = true, deep = false, cmyk = false, color = false, ycc = false;
  int alphaComp = -1;
  TIEBitmap* alpha = nullptr;
  std::vector<uint8_t> cmykRow;
  const int w = int(width), h = int(height);
  auto convert = [&](int From, int To) -> bool {
    std::vector<TComponent> comps(static_cast<size_t>(n));
    int maxPrec = 0;
    for (int i = 0; i < n; ++i) {
      const opj_image_comp_t& c = image->comps[i];
      if (!c.data || c.w == 0 || c.h == 0) {
        fail("a component was not decoded");
        return false;
      }
      TComponent& t = comps[size_t(i)];
      t.C = &c;
      t.X0 = int64_t(c.x0);
      t.Y0 = int64_t(c.y0);
      const int prec = int(std::min<OPJ_UINT32>(c.prec, 16));
      // Deeper components keep their top 16 bits.
      t.Max = (1u << prec) - 1;
      t.Offset = c.sgnd ? int32_t(1u << (c.prec - 1)) : 0;
      if (c.prec > 16) {
        t.Max = (1u << 16) - 1;
        t.Offset = 0;
      }
      maxPrec = std::max(maxPrec, prec);
    }
    if (firstBand) {
      firstBand = false;
      if (image->icc_profile_buf && image->icc_profile_len > 0)
        ielib::TakeICCProfile(Params, image->icc_profile_buf, image->icc_profile_len);
      const OPJ_COLOR_SPACE cs = image->color_space;
      cmyk = cs == OPJ_CLRSPC_CMYK && n >= 4;
      color = !cmyk && n >= 3 && cs != OPJ_CLRSPC_GRAY;
      ycc = color && (cs == OPJ_CLRSPC_SYCC || cs == OPJ_CLRSPC_EYCC);
      const int colorComps = cmyk ? 4 : color ? 3 : 1;
      // An alpha component follows the colours (JP2's channel definition, as OpenJPEG
      // marks it, or simply one component more).
      for (int i = 0; i < n; ++i)
        if (image->comps[i].alpha) alphaComp = i;
      if (alphaComp < 0 && n == colorComps + 1) alphaComp = colorComps;
      if (alphaComp >= 0 && alphaComp < colorComps) alphaComp = -1;
      deep = maxPrec > 8 && !cmyk;
      if (!Bitmap.Allocate(w, h, deep ? ie48RGB : ie24RGB)) {
        fail("not enough memory for the image");
        return false;
      }
      if (alphaComp >= 0) {
        alpha = Bitmap.AlphaChannel();
        if (!alpha) {
          fail("not enough memory for the alpha channel");
          return false;
        }
        alpha->SetFull(false);
      }
      cmykRow.assign(cmyk ? size_t(w) * 4 : 0, 0);
    }
    for (int y = From; y < To; ++y) {
      const int64_t iy = y + imageY0;
      void* row = Bitmap.Scanline(y);
      uint8_t* arow = alpha ? static_cast<uint8_t*>(alpha->Scanline(y)) : nullptr;
      for (int x = 0; x < w; ++x) {
        const int64_t ix = x + imageX0;
        uint16_t r, g, b;
        if (cmyk) {
          // The buffer's CMYK bytes say 255 for no ink.
          for (int k = 0; k < 4; ++k)
            cmykRow[size_t(x) * 4 + size_t(k)] = uint8_t(255 - (comps[size_t(k)].At(ix, iy) >> 8));
          r = g = b = 0;
        } else if (ycc) {
          // ITU-R BT.601 full range, as sYCC defines it.
          const double yy = comps[0].At(ix, iy), cb = comps[1].At(ix, iy) - 32768.0,
                       cr = comps[2].At(ix, iy) - 32768.0;
          auto clamp16 = [](double v) { return uint16_t(std::clamp(std::lround(v), 0L, 65535L)); };
          r = clamp16(yy + 1.402 * cr);
          g = clamp16(yy - 0.344136 * cb - 0.714136 * cr);
          b = clamp16(yy + 1.772 * cb);
        } else if (color) {
          r = comps[0].At(ix, iy);
          g = comps[1].At(ix, iy);
          b = comps[2].At(ix, iy);
        } else {
          r = g = b = comps[0].At(ix, iy);
        }
        if (deep) {
          static_cast<TRGB48*>(row)[x] = {r, g, b};
        } else if (!cmyk) {
          // Down to 8 bits by rounding, as the 8-bit components came up.
          auto to8 = [](uint16_t v) { return uint8_t((uint32_t(v) * 255 + 32767) / 65535); };
          static_cast<TRGB*>(row)[x] = {to8(b), to8(g), to8(r)};
        }
        if (arow)
          arow[x] = uint8_t((uint32_t(comps[size_t(alphaComp)].At(ix, iy)) * 255 + 32767) / 65535);
      }
      if (cmyk)
        IECMYKToBGR(cmykRow.data(), static_cast<uint8_t*>(row), w,
                    IEGlobalSettings().UseCMYKProfile);
    }
    return true;
  };
  if (bandRows == 0) {
    if (!opj_decode(codec.get(), stream.get(), image.get()) ||
        !opj_end_decompress(codec.get(), stream.get()))
      return fail("cannot decode the image");
    if (!convert(0, h)) return;
  } else {
    // Bands from the picture's top. One decoder decodes the bands of a single tile in turn
    // (it keeps the code-stream); each band of tile rows gets a decoder of its own.
    for (int64_t top = imageY0; top < imageY1;) {
      const int64_t bottom =
          std::min(imageY1, bandOrigin + ((top - bandOrigin) / bandRows + 1) * bandRows);
      if (bandsOfTiles && top != imageY0) {
        std::string why;
        if (!OpenDecoder(src, jp2, codec, stream, image, why)) return fail(why);
      }
      if (!opj_set_decode_area(codec.get(), image.get(), OPJ_INT32(imageX0), OPJ_INT32(top),
                               OPJ_INT32(imageX1), OPJ_INT32(bottom)) ||
          !opj_decode(codec.get(), stream.get(), image.get()))
        return fail("cannot decode the image");
      if (bandsOfTiles && !opj_end_decompress(codec.get(), stream.get()))
        return fail("cannot decode the image");
      if (!convert(int(top - imageY0), int(bottom - imageY0))) return;
      top = bottom;
    }
    if (!bandsOfTiles && !opj_end_decompress(codec.get(), stream.get()))
      return fail("cannot decode the image");
  }
  ielib::Report(Progress, 100);
}
