// TIFF reader on libtiff: pages, strips and tiles, 1 to 16 bits per sample (and 32-bit
// float), gray, RGB, palette, CMYK through the colour engine, alpha, and through libtiff's
// RGBA interface every other photometric (YCbCr, CIE Lab, LogLuv, old-style JPEG).
// libtiff reads our stream through client procedures: it never opens a file by name.
// The writer: 8 or 16 bits a sample, gray or RGB, alpha, none/LZW/Deflate, the ICC
// profile, XMP and the camera's EXIF fields as tags.
// Everything that touches libtiff stays in this file.

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/color/TIEICC.h"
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

// A strip above this size is read a row at a time (where its codec allows): one strip of
// a whole large picture would otherwise be held decoded beside the buffer.
constexpr uint64_t kRowReadStripBytes = 16 << 20;
constexpr const char* kFormat = "TIFF";

// Pages counted at most: TIFFNumberOfDirectories walks the whole chain, and a hostile
// chain of tiny directories would otherwise cost a walk as long as the file.
constexpr int kMaxPages = 65536;

// Pixels one byte of TIFF data can plausibly describe. Deflate and LZW stay below about
// 4000:1 on flat images; CCITT and JBIG code a blank bilevel row in a few bits whatever
// its width, so bilevel images get a far wider bound.
constexpr int64_t kPixelsPerByte = 4096;
constexpr int64_t kBilevelPixelsPerByte = int64_t(1) << 20;

// The EXIF and GPS directories can lie anywhere in the file; the metadata pass reads
// at most this much of it (real files keep them in the first kilobytes).
constexpr int64_t kMaxExifScanBytes = 64 * 1024 * 1024;

struct TClient {
  TIEStream* Stream = nullptr;
  int64_t Base = 0;
  std::string FirstError;
  std::string FirstWarning;
  int Warnings = 0;
};

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  auto* c = static_cast<TClient*>(h);
  if (n <= 0) return 0;
  return tmsize_t(std::max<int64_t>(c->Stream->Read(buf, int64_t(n)), 0));
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }
toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* c = static_cast<TClient*>(h);
  int64_t size = c->Stream->Size() - c->Base;
  int64_t cur = c->Stream->Position() - c->Base;
  int64_t target;
  // Offsets come from the file: anything beyond 2^62 is refused before it can wrap.
  if (off > (toff_t(1) << 62)) return toff_t(-1);
  switch (whence) {
    case SEEK_SET:
      target = int64_t(off);
      break;
    case SEEK_CUR:
      target = cur + int64_t(off);
      break;
    case SEEK_END:
      target = size + int64_t(off);
      break;
    default:
      return toff_t(-1);
  }
  if (target < 0) return toff_t(-1);
  c->Stream->SetPosition(c->Base + target);
  return toff_t(target);
}
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) {
  auto* c = static_cast<TClient*>(h);
  return toff_t(std::max<int64_t>(c->Stream->Size() - c->Base, 0));
}
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

std::string Format(const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string s = buf;
  if (module && *module) s = std::string(module) + ": " + s;
  return s;
}
// Handled here (returning 1), so libtiff's process-wide handlers never print.
int ErrorHandler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* c = static_cast<TClient*>(user);
  if (c->FirstError.empty()) c->FirstError = Format(module, fmt, ap);
  return 1;
}
int WarningHandler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* c = static_cast<TClient*>(user);
  if (c->Warnings++ == 0) c->FirstWarning = Format(module, fmt, ap);
  return 1;
}

struct TTiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct TOptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

class TTiffDecoder {
 public:
  TTiffDecoder(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
      : fStream(Stream), fBitmap(Bitmap), fParams(Params), fProgress(Progress) {}

  void Run(bool ParamsOnly);

 private:
  bool Fail(const std::string& why) {
    std::string w = why;
    if (!fClient.FirstError.empty()) w += " (" + fClient.FirstError + ")";
    ielib::Fail(fProgress, fParams, kFormat, w);
    return false;
  }
  bool Open();
  bool SelectPage();
  void ReadMetadata();
  bool ReadHeader();
  bool DecodeSamples();
  bool DecodeRGBA();
  /// False (the reason recorded) when the load's peak exceeds the memory cap: the buffer of
  /// Format with its alpha channel and Working bytes beside it.
  bool PeakAllowed(TIEPixelFormat Format, bool Alpha, int64_t Working);
  /// One band of strips or tiles as read (a tile beside it), and libtiff's coded strip or
  /// tile: what the sample road holds beside the buffer.
  int64_t BandBytes();
  /// True when the strips are read a row at a time (TIFFReadScanline): contiguous samples
  /// in strips above kRowReadStripBytes of a codec that decodes row by row, so a strip is
  /// never held decoded whole.
  bool ReadsByRow();
  bool LoadBand(uint32_t y);
  void UnpackRow(uint32_t y, std::vector<uint16_t>& out);
  bool StoreRow(uint32_t y, const std::vector<uint16_t>& s);

  TIEStream& fStream;
  TIEBitmap& fBitmap;
  TIOParams& fParams;
  TProgressRec& fProgress;
  TClient fClient;
  std::unique_ptr<TIFF, TTiffCloser> fTif;

  uint32_t fWidth = 0, fHeight = 0;
  uint16_t fBps = 1, fSpp = 1, fPhotometric = PHOTOMETRIC_MINISBLACK, fPlanar = PLANARCONFIG_CONTIG;
  uint16_t fSampleFormat = SAMPLEFORMAT_UINT, fCompression = COMPRESSION_NONE;
  uint16_t fInkSet = INKSET_CMYK;
  int fColorSamples = 1;
  int fAlphaSample = -1;  // index of the alpha sample, -1 without
  bool fAssociatedAlpha = false;
  bool fTiled = false;
  bool fByRow = false;
  uint32_t fBandRows = 0, fTileWidth = 0;
  uint64_t fRowBytes = 0;  // one row of one plane (contiguous: of all samples)
  int fPlanes = 1;
  std::vector<uint8_t> fBand, fTile;
  int64_t fBandStart = -1;
  uint32_t fBandHeight = 0;
  TIEPixelFormat fFormat = ie24RGB;
  bool fCmykToRGB = false;  // fFormat is ieCMYK, the buffer ie24RGB
  std::vector<uint8_t> fCmykRow;
  std::vector<TRGB48> fColormap;
};

bool TTiffDecoder::Open() {
  fClient.Stream = &fStream;
  fClient.Base = fStream.Position();
  std::unique_ptr<TIFFOpenOptions, TOptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return Fail("cannot create the decoder");
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), ErrorHandler, &fClient);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), WarningHandler, &fClient);
  // No single allocation of libtiff above what the largest allowed image needs at 16-bit
  // RGBA: a directory that claims a gigantic tag array or strip fails inside libtiff.
  const int64_t maxAlloc = std::max<int64_t>(
      int64_t(64) << 20, std::min<int64_t>(IEGlobalSettings().MaxImagePixels, INT64_MAX / 16) * 8);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(maxAlloc));
  // "m": no memory mapping (there is no file to map); "h": only the header is read
  // here, the first directory by SelectPage.
  fTif.reset(TIFFClientOpenExt("stream", "rm", &fClient, ReadProc, WriteProc, SeekProc, CloseProc,
                               SizeProc, MapProc, UnmapProc, opts.get()));
  if (!fTif) return Fail("not a readable TIFF file");
  return true;
}

bool TTiffDecoder::SelectPage() {
  int count = 0;
  {
    // Counting moves libtiff's current directory: the wanted page is set afterwards.
    tdir_t n = TIFFNumberOfDirectories(fTif.get());
    count = int(std::min<tdir_t>(n, kMaxPages));
  }
  fParams.ImageCount = count;
  const int index = fParams.ImageIndex;
  if (index < 0 || index >= count)
    return Fail("page " + std::to_string(index) + " is not in the file of " +
                std::to_string(count) + " pages");
  fClient.FirstError.clear();
  if (!TIFFSetDirectory(fTif.get(), tdir_t(index)))
    return Fail("cannot read the directory of page " + std::to_string(index));
  fParams.TIFF_ImageIndex = index;
  return true;
}

void TTiffDecoder::ReadMetadata() {
  TIFF* t = fTif.get();
  fParams.EXIF_HasEXIFData = false;
  // EXIF and GPS fields through the program's own EXIF reader, over the first part of
  // the file (the TIFF structure is the EXIF block).
  uint64_t exifOffset = 0;
  if (TIFFGetField(t, TIFFTAG_EXIFIFD, &exifOffset) ||
      TIFFGetField(t, TIFFTAG_GPSIFD, &exifOffset)) {
    const int64_t here = fStream.Position();
    fStream.SetPosition(fClient.Base);
    std::vector<uint8_t> head = iereader::ReadUpTo(fStream, kMaxExifScanBytes);
    fStream.SetPosition(here);
    if (!head.empty()) (void)LoadExifBlock(head.data(), int64_t(head.size()), fParams, false);
  }
  auto text = [&](ttag_t tag, std::string& dest) {
    char* s = nullptr;
    if (TIFFGetField(t, tag, &s) && s) dest = s;
  };
  text(TIFFTAG_DOCUMENTNAME, fParams.TIFF_DocumentName);
  text(TIFFTAG_IMAGEDESCRIPTION, fParams.TIFF_ImageDescription);
  text(TIFFTAG_PAGENAME, fParams.TIFF_PageName);
  text(TIFFTAG_IMAGEDESCRIPTION, fParams.EXIF_ImageDescription);
  text(TIFFTAG_MAKE, fParams.EXIF_Make);
  text(TIFFTAG_MODEL, fParams.EXIF_Model);
  text(TIFFTAG_SOFTWARE, fParams.EXIF_Software);
  text(TIFFTAG_DATETIME, fParams.EXIF_DateTime);
  text(TIFFTAG_ARTIST, fParams.EXIF_Artist);
  text(TIFFTAG_COPYRIGHT, fParams.EXIF_Copyright);

  uint16_t orientation = 0;
  if (TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
    fParams.SetTIFF_Orientation(orientation);

  float xres = 0, yres = 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
  bool hasX = TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres) && std::isfinite(xres) && xres > 0;
  bool hasY = TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres) && std::isfinite(yres) && yres > 0;
  if (hasX || hasY) {
    const double f = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
    // Resolutions beyond any device are clamped to the 32-bit field.
    auto dpi = [&](float v) { return std::min(double(v) * f, 2147483647.0); };
    fParams.UpdateDpi(hasX ? dpi(xres) : -1, hasY ? dpi(yres) : -1);
    fParams.EXIF_ResolutionUnit = unit;
  }

  uint32_t len = 0;
  void* data = nullptr;
  if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &len, &data)) ielib::TakeICCProfile(fParams, data, len);
  len = 0;
  data = nullptr;
  if (TIFFGetField(t, TIFFTAG_XMLPACKET, &len, &data)) ielib::TakeXMP(fParams, data, len);
  len = 0;
  data = nullptr;
  if (TIFFGetField(t, TIFFTAG_PHOTOSHOP, &len, &data) && data && len <= ielib::MetadataLimit()) {
    auto* p = static_cast<const uint8_t*>(data);
    fParams.IPTC_Photoshop.assign(p, p + len);
    (void)fParams.IPTC_Info.LoadFromStandardBuffer(p, len);
  }
  len = 0;
  data = nullptr;
  // RichTIFFIPTC is declared LONG by old writers and UNDEFINED by others; libtiff hands
  // over the count of its own type, so the byte length is taken from the tag's type.
  if (fParams.IPTC_Info.Count() == 0 && TIFFGetField(t, TIFFTAG_RICHTIFFIPTC, &len, &data) &&
      data) {
    const TIFFField* f = TIFFFieldWithTag(t, TIFFTAG_RICHTIFFIPTC);
    uint64_t bytes = uint64_t(len) * (f && TIFFFieldDataType(f) == TIFF_LONG ? 4 : 1);
    if (bytes <= ielib::MetadataLimit())
      (void)fParams.IPTC_Info.LoadFromIIM(static_cast<const uint8_t*>(data), int64_t(bytes));
  }
}

bool TTiffDecoder::ReadHeader() {
  TIFF* t = fTif.get();
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &fWidth) ||
      !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &fHeight))
    return Fail("the directory has no image size");
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &fBps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &fSpp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &fPlanar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &fSampleFormat);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &fCompression);
  TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &fInkSet);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &fPhotometric))
    fPhotometric = fSpp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  fParams.SetWidth(int(std::min<uint32_t>(fWidth, INT32_MAX)));
  fParams.SetHeight(int(std::min<uint32_t>(fHeight, INT32_MAX)));
  fParams.OriginalWidth = fParams.Width();
  fParams.OriginalHeight = fParams.Height();
  fParams.BitsPerSample = fBps;
  fParams.SamplesPerPixel = fSpp;
  if (fSpp == 0) return Fail("no samples per pixel");

  std::string why;
  const bool bilevel = fBps == 1 && fSpp == 1;
  // The memory cap is weighed once the road and the buffer format are known.
  if (!ielib::CheckDeclaredSize(fWidth, fHeight, fStream.Size() - fClient.Base,
                                bilevel ? kBilevelPixelsPerByte : kPixelsPerByte, 0, why))
    return Fail(why);

  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  fColorSamples = int(fSpp) - int(extraCount);
  if (fPhotometric == PHOTOMETRIC_SEPARATED && fInkSet == INKSET_CMYK && extraCount == 0 &&
      fSpp > 4)
    fColorSamples = 4;
  if (extraCount > 0 && extra && fColorSamples >= 1) {
    // The first extra sample is the alpha when it says so; an unspecified one counts as
    // alpha too when it follows a complete set of colours (as Pillow and libvips read it).
    if (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA ||
        extra[0] == EXTRASAMPLE_UNSPECIFIED) {
      fAlphaSample = fColorSamples;
      fAssociatedAlpha = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
  }
  return true;
}

bool TTiffDecoder::ReadsByRow() {
  TIFF* t = fTif.get();
  if (TIFFIsTiled(t) || (fPlanar == PLANARCONFIG_SEPARATE && fSpp > 1) ||
      fPhotometric == PHOTOMETRIC_YCBCR)
    return false;
  if (fCompression != COMPRESSION_NONE && fCompression != COMPRESSION_LZW &&
      fCompression != COMPRESSION_ADOBE_DEFLATE && fCompression != COMPRESSION_DEFLATE &&
      fCompression != COMPRESSION_PACKBITS)
    return false;
  uint32_t rows = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
  rows = rows == 0 ? fHeight : std::min(rows, fHeight);
  return rows > 1 && TIFFScanlineSize64(t) * rows > kRowReadStripBytes;
}

bool TTiffDecoder::LoadBand(uint32_t y) {
  TIFF* t = fTif.get();
  if (fByRow) {
    fBandStart = -1;
    if (TIFFReadScanline(t, fBand.data(), y, 0) < 0)
      return Fail("cannot read strip " + std::to_string(TIFFComputeStrip(t, y, 0)));
    fBandStart = y;
    fBandHeight = 1;
    return true;
  }
  const uint32_t start = y / fBandRows * fBandRows;
  if (int64_t(start) == fBandStart) return true;
  fBandStart = -1;
  fBandHeight = std::min(fBandRows, fHeight - start);
  const size_t planeBytes = size_t(fRowBytes) * fBandRows;
  for (int s = 0; s < fPlanes; ++s) {
    uint8_t* plane = fBand.data() + size_t(s) * planeBytes;
    if (!fTiled) {
      const uint32_t strip = TIFFComputeStrip(t, start, uint16_t(s));
      const tmsize_t want = tmsize_t(size_t(fRowBytes) * fBandHeight);
      if (TIFFReadEncodedStrip(t, strip, plane, want) < 0)
        return Fail("cannot read strip " + std::to_string(strip));
      continue;
    }
    const uint64_t tileRowBytes = TIFFTileRowSize64(t);
    for (uint32_t x = 0; x < fWidth; x += fTileWidth) {
      if (TIFFReadTile(t, fTile.data(), x, start, 0, uint16_t(s)) < 0)
        return Fail("cannot read the tile at " + std::to_string(x) + ", " + std::to_string(start));
      // Tile widths are multiples of 16, so a tile starts on a byte in every depth.
      const uint64_t bitsPerPixel = uint64_t(fBps) * (fPlanes == 1 ? fSpp : 1);
      const uint64_t off = uint64_t(x) * bitsPerPixel / 8;
      const uint64_t n = std::min<uint64_t>(tileRowBytes, fRowBytes - off);
      for (uint32_t r = 0; r < fBandHeight; ++r)
        std::memcpy(plane + size_t(r) * size_t(fRowBytes) + off, fTile.data() + r * tileRowBytes,
                    size_t(n));
    }
  }
  fBandStart = start;
  return true;
}

// The samples of row y, each scaled to 16 bits (palette indices stay as they are).
void TTiffDecoder::UnpackRow(uint32_t y, std::vector<uint16_t>& out) {
  const size_t planeBytes = size_t(fRowBytes) * fBandRows;
  const uint32_t r = y - uint32_t(fBandStart);
  const bool palette = fPhotometric == PHOTOMETRIC_PALETTE;
  const uint32_t maxv = fBps >= 16 ? 65535u : (1u << fBps) - 1;
  for (int s = 0; s < fSpp; ++s) {
    const int plane = fPlanes == 1 ? 0 : s;
    const uint8_t* row = fBand.data() + size_t(plane) * planeBytes + size_t(r) * size_t(fRowBytes);
    const int stride = fPlanes == 1 ? fSpp : 1;
    const int first = fPlanes == 1 ? s : 0;
    for (uint32_t x = 0; x < fWidth; ++x) {
      const uint64_t i = uint64_t(x) * uint64_t(stride) + uint64_t(first);
      uint32_t v;
      if (fBps == 8) {
        v = row[i];
      } else if (fBps == 16) {
        uint16_t u;
        std::memcpy(&u, row + i * 2, 2);
        v = u;
      } else if (fBps == 32) {
        if (fSampleFormat == SAMPLEFORMAT_IEEEFP) {
          float f;
          std::memcpy(&f, row + i * 4, 4);
          v = std::isfinite(f) ? uint32_t(std::lround(std::clamp(f, 0.0f, 1.0f) * 65535.0f)) : 0;
        } else {
          uint32_t u;
          std::memcpy(&u, row + i * 4, 4);
          v = u >> 16;
        }
      } else {
        // Any depth below 16: bits most significant first (libtiff applies FillOrder).
        const uint64_t bit = i * fBps;
        v = 0;
        for (int b = 0; b < fBps; ++b) {
          const uint64_t at = bit + uint64_t(b);
          v = (v << 1) | ((row[at >> 3] >> (7 - (at & 7))) & 1u);
        }
      }
      if (!(palette && s == 0) && fBps != 16 && fBps != 32) v = v * 65535u / maxv;
      out[size_t(x) * fSpp + size_t(s)] = uint16_t(v);
    }
  }
}

bool TTiffDecoder::StoreRow(uint32_t y, const std::vector<uint16_t>& s) {
  const int spp = fSpp;
  const bool whiteIsZero = fPhotometric == PHOTOMETRIC_MINISWHITE;
  auto* row = static_cast<uint8_t*>(fBitmap.Scanline(int(y)));
  uint8_t* alpha =
      fAlphaSample >= 0 ? static_cast<uint8_t*>(fBitmap.AlphaChannel()->Scanline(int(y))) : nullptr;
  std::vector<uint16_t> c(4);
  for (uint32_t x = 0; x < fWidth; ++x) {
    const uint16_t* p = s.data() + size_t(x) * spp;
    const uint16_t a = fAlphaSample >= 0 ? p[fAlphaSample] : 65535;
    if (alpha) alpha[x] = uint8_t(a >> 8);
    for (int k = 0; k < std::min(fColorSamples, 4); ++k) {
      uint32_t v = p[k];
      if (fPhotometric == PHOTOMETRIC_PALETTE) {
        c[size_t(k)] = uint16_t(v);
        continue;
      }
      if (whiteIsZero) v = 65535 - v;
      // Associated alpha: colours were multiplied by it; undone for display.
      if (fAssociatedAlpha) v = a == 0 ? 0 : std::min<uint32_t>(65535, (v * 65535 + a / 2) / a);
      c[size_t(k)] = uint16_t(v);
    }
    switch (fFormat) {
      case ie1g:
        if (c[0] >= 32768)
          row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        else
          row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
        break;
      case ie8g:
        row[x] = uint8_t(c[0] >> 8);
        break;
      case ie16g:
        reinterpret_cast<uint16_t*>(row)[x] = c[0];
        break;
      case ie8p:
        row[x] = uint8_t(c[0]);
        break;
      case ieCMYK: {
        // The buffer's CMYK says 255 for no ink; TIFF says 0.
        uint8_t* o = fCmykToRGB ? fCmykRow.data() : row;
        for (int k = 0; k < 4; ++k)
          o[size_t(x) * 4 + size_t(k)] = uint8_t(255 - (c[size_t(k)] >> 8));
        break;
      }
      case ie48RGB: {
        TRGB48& o = reinterpret_cast<TRGB48*>(row)[x];
        if (fColorSamples >= 3) {
          o = {c[0], c[1], c[2]};
        } else if (fPhotometric == PHOTOMETRIC_PALETTE) {
          o = c[0] < fColormap.size() ? fColormap[c[0]] : TRGB48{0, 0, 0};
        } else {
          o = {c[0], c[0], c[0]};
        }
        break;
      }
      default: {
        TRGB& o = reinterpret_cast<TRGB*>(row)[x];
        if (fPhotometric == PHOTOMETRIC_PALETTE) {
          TRGB48 e = c[0] < fColormap.size() ? fColormap[c[0]] : TRGB48{0, 0, 0};
          o = {uint8_t(e.b >> 8), uint8_t(e.g >> 8), uint8_t(e.r >> 8)};
        } else if (fColorSamples >= 3) {
          o = {uint8_t(c[2] >> 8), uint8_t(c[1] >> 8), uint8_t(c[0] >> 8)};
        } else {
          const uint8_t g = uint8_t(c[0] >> 8);
          o = {g, g, g};
        }
        break;
      }
    }
  }
  // CMYK to RGB through the colour engine, as the JPEG reader does.
  if (fCmykToRGB) IECMYKToBGR(fCmykRow.data(), row, int(fWidth), IEGlobalSettings().UseCMYKProfile);
  return true;
}

bool TTiffDecoder::PeakAllowed(TIEPixelFormat Format, bool Alpha, int64_t Working) {
  const int64_t peak = iereader::BufferBytes(fWidth, fHeight, IEBitsPerPixel[Format]) +
                       (Alpha ? iereader::BufferBytes(fWidth, fHeight, 8) : 0) + Working;
  const std::string refusal = iereader::DeclaredSizeRefusal(fWidth, fHeight, peak);
  if (refusal.empty()) return true;
  Fail(refusal);
  return false;
}

int64_t TTiffDecoder::BandBytes() {
  TIFF* t = fTif.get();
  if (ReadsByRow()) {
    // libtiff still reads the coded strip whole before it decodes its first row.
    uint64_t coded = 0;
    for (uint32_t i = 0, n = TIFFNumberOfStrips(t); i < n; ++i)
      coded = std::max(coded, TIFFGetStrileByteCount(t, i));
    return int64_t(TIFFScanlineSize64(t)) + int64_t(std::min<uint64_t>(coded, INT64_MAX / 4));
  }
  const double rowBytes = double(TIFFScanlineSize64(t));
  const double planes = fPlanar == PLANARCONFIG_SEPARATE ? fSpp : 1;
  uint32_t rows = 0;
  double tile = 0;
  if (TIFFIsTiled(t)) {
    TIFFGetField(t, TIFFTAG_TILELENGTH, &rows);
    tile = double(TIFFTileSize64(t));
  } else {
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
  }
  rows = rows == 0 ? fHeight : std::min(rows, fHeight);
  const double band = rowBytes * rows * planes;
  const double bytes = band + 2 * tile + (TIFFIsTiled(t) ? 0 : band / planes);
  return bytes >= double(INT64_MAX / 4) ? INT64_MAX / 4 : int64_t(bytes);
}

bool TTiffDecoder::DecodeSamples() {
  TIFF* t = fTif.get();
  fTiled = TIFFIsTiled(t) != 0;
  fPlanes = fPlanar == PLANARCONFIG_SEPARATE ? fSpp : 1;
  fRowBytes = TIFFScanlineSize64(t);
  if (fRowBytes == 0) return Fail("cannot compute the row size");
  uint64_t bufferRows;
  if (fTiled) {
    uint32_t th = 0;
    if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &fTileWidth) ||
        !TIFFGetField(t, TIFFTAG_TILELENGTH, &th) || fTileWidth == 0 || th == 0)
      return Fail("the tile size is missing");
    const uint64_t tileBytes = TIFFTileSize64(t);
    if (tileBytes == 0 || tileBytes > uint64_t(1) << 31)
      return Fail("the tile size is out of range");
    fBandRows = th;
    fTile.assign(size_t(tileBytes), 0);
  } else if (ReadsByRow()) {
    fByRow = true;
    fBandRows = 1;
  } else {
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
    fBandRows = rps == 0 ? fHeight : std::min(rps, fHeight);
  }
  bufferRows = fBandRows;
  // One band of strips or tiles: at most the image plus one tile height, checked.
  const uint64_t bandBytes = fRowBytes * bufferRows * uint64_t(fPlanes);
  if (bufferRows == 0 || bandBytes / bufferRows / uint64_t(fPlanes) != fRowBytes ||
      bandBytes > uint64_t(IEGlobalSettings().MaxImagePixels) * 16 + (uint64_t(64) << 20))
    return Fail("a strip or tile band of " + std::to_string(bandBytes) + " bytes is out of range");
  fBand.assign(size_t(bandBytes), 0);

  std::vector<uint16_t> samples(size_t(fWidth) * fSpp);
  const long double per1 = 100.0L / fHeight;
  int lastPercent = -1;
  for (uint32_t y = 0; y < fHeight; ++y) {
    if (!LoadBand(y)) return false;
    UnpackRow(y, samples);
    StoreRow(y, samples);
    const int percent = int(y * per1);
    if (percent != lastPercent) {
      lastPercent = percent;
      if (!ielib::Report(fProgress, percent)) return false;
    }
  }
  return true;
}

// Photometrics without a sample road of their own: libtiff converts to 8-bit RGBA.
bool TTiffDecoder::DecodeRGBA() {
  TIFF* t = fTif.get();
  char emsg[1024] = {};
  if (!TIFFRGBAImageOK(t, emsg)) return Fail(emsg);
  TIFFRGBAImage img{};
  if (!TIFFRGBAImageBegin(&img, t, 0, emsg)) return Fail(emsg);
  // The rows in stored order: the orientation is left to the caller.
  img.req_orientation = img.orientation;
  const bool alpha = img.alpha != 0;
  // libtiff's RGBA raster of the whole image beside the buffer.
  if (!PeakAllowed(ie24RGB, alpha, ielib::PlaneBytes(fWidth, fHeight, 4))) {
    TIFFRGBAImageEnd(&img);
    return false;
  }
  std::vector<uint32_t> raster;
  bool ok = true;
  try {
    raster.assign(size_t(fWidth) * fHeight, 0);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (ok) ok = TIFFRGBAImageGet(&img, raster.data(), fWidth, fHeight) != 0;
  TIFFRGBAImageEnd(&img);
  if (!ok) return Fail("cannot decode the image");
  if (!fBitmap.Allocate(int(fWidth), int(fHeight), ie24RGB))
    return Fail("not enough memory for the image");
  if (alpha) {
    fBitmap.AlphaChannel()->SetFull(false);
  }
  for (uint32_t y = 0; y < fHeight; ++y) {
    auto* o = static_cast<TRGB*>(fBitmap.Scanline(int(y)));
    uint8_t* a = alpha ? static_cast<uint8_t*>(fBitmap.AlphaChannel()->Scanline(int(y))) : nullptr;
    const uint32_t* p = raster.data() + size_t(y) * fWidth;
    for (uint32_t x = 0; x < fWidth; ++x) {
      uint32_t v = p[x];
      uint8_t r = uint8_t(TIFFGetR(v)), g = uint8_t(TIFFGetG(v)), b = uint8_t(TIFFGetB(v));
      const uint8_t av = uint8_t(TIFFGetA(v));
      if (a) {
        a[x] = av;
        // libtiff hands over premultiplied colours: undone for display.
        if (av != 0 && av != 255) {
          r = uint8_t(std::min(255, (r * 255 + av / 2) / av));
          g = uint8_t(std::min(255, (g * 255 + av / 2) / av));
          b = uint8_t(std::min(255, (b * 255 + av / 2) / av));
        }
      }
      o[x] = {b, g, r};
    }
  }
  return ielib::Report(fProgress, 100);
}

void TTiffDecoder::Run(bool ParamsOnly) {
  if (!Open() || !SelectPage()) return;
  ReadMetadata();
  if (!ReadHeader() || ParamsOnly) return;
  TIFF* t = fTif.get();

  const bool native = fParams.NativePixelFormat;
  if (fCompression == COMPRESSION_JPEG && fPhotometric == PHOTOMETRIC_YCBCR) {
    // libjpeg converts the colours; the rows then hold RGB.
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    fPhotometric = PHOTOMETRIC_RGB;
  }
  const bool intSamples = fSampleFormat == SAMPLEFORMAT_UINT || fSampleFormat == SAMPLEFORMAT_VOID;
  const bool floatSamples = fSampleFormat == SAMPLEFORMAT_IEEEFP && fBps == 32;
  const bool depthOk = (intSamples && ((fBps >= 1 && fBps <= 16) || fBps == 32)) || floatSamples;
  const bool gray =
      (fPhotometric == PHOTOMETRIC_MINISBLACK || fPhotometric == PHOTOMETRIC_MINISWHITE) &&
      fColorSamples >= 1;
  const bool rgb = fPhotometric == PHOTOMETRIC_RGB && fColorSamples >= 3;
  const bool palette =
      fPhotometric == PHOTOMETRIC_PALETTE && fColorSamples >= 1 && fBps <= 16 && intSamples;
  const bool cmyk =
      fPhotometric == PHOTOMETRIC_SEPARATED && fInkSet == INKSET_CMYK && fColorSamples == 4;
  if (gray) fColorSamples = 1;
  if (rgb) fColorSamples = 3;

  if (!depthOk || !(gray || rgb || palette || cmyk)) {
    if (!DecodeRGBA()) return;
    return;
  }
  const bool deep = fBps > 8;
  if (gray)
    fFormat = fBps == 1 && fAlphaSample < 0 ? ie1g
              : native                      ? (deep ? ie16g : ie8g)
                                            : (deep ? ie48RGB : ie24RGB);
  else if (rgb)
    fFormat = deep ? ie48RGB : ie24RGB;
  else if (palette)
    fFormat = native && fBps <= 8 ? ie8p : (deep ? ie48RGB : ie24RGB);
  else
    fFormat = ieCMYK;  // converted to RGB below unless native

  if (palette) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b)
      return (void)Fail("the palette is missing");
    const size_t n = size_t(1) << fBps;
    // Old writers stored 8-bit entries: when none exceeds 255 they are scaled up.
    bool eight = true;
    for (size_t i = 0; i < n; ++i)
      if (r[i] > 255 || g[i] > 255 || b[i] > 255) eight = false;
    fColormap.resize(n);
    for (size_t i = 0; i < n; ++i)
      fColormap[i] = eight
                         ? TRGB48{uint16_t(r[i] * 257), uint16_t(g[i] * 257), uint16_t(b[i] * 257)}
                         : TRGB48{r[i], g[i], b[i]};
  }

  fCmykToRGB = cmyk && !native;
  if (!PeakAllowed(fCmykToRGB ? ie24RGB : fFormat, fAlphaSample >= 0, BandBytes())) return;
  if (fCmykToRGB) fCmykRow.assign(size_t(fWidth) * 4, 0);
  if (!fBitmap.Allocate(int(fWidth), int(fHeight), fCmykToRGB ? ie24RGB : fFormat, 0, 255))
    return (void)Fail("not enough memory for the image");
  if (fFormat == ie8p) {
    fBitmap.SetPaletteUsed(int(std::min<size_t>(fColormap.size(), 256)));
    for (size_t i = 0; i < fColormap.size() && i < 256; ++i)
      fBitmap.SetPalette(int(i), {uint8_t(fColormap[i].b >> 8), uint8_t(fColormap[i].g >> 8),
                                  uint8_t(fColormap[i].r >> 8)});
  }
  if (fAlphaSample >= 0) {
    TIEBitmap* a = fBitmap.AlphaChannel();
    if (!a) return (void)Fail("not enough memory for the alpha channel");
    a->SetFull(false);
  }
  (void)DecodeSamples();
}

}  // namespace

void IEReadTIFF(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                bool Preview) {
  Bitmap.RemoveAlphaChannel(false);
  TTiffDecoder d(Stream, Bitmap, Params, Progress);
  d.Run(Preview);
  Params.UpdateDpi(dpiCheckValidity);
}

// ---- Writer

namespace {

// Classic TIFF addresses 4 GB; a larger result is written as BigTIFF. The estimate is the
// uncompressed size, and the margin leaves room for the directories and metadata.
constexpr int64_t kClassicTiffLimit = (int64_t(1) << 32) - (int64_t(64) << 20);

// The stream behind libtiff's client procedures; offsets count from where the file starts.
struct TTiffClient {
  TIEStream* Stream = nullptr;
  int64_t Base = 0;
  char Message[512] = {};
};

tmsize_t TiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* c = static_cast<TTiffClient*>(h);
  return tmsize_t(c->Stream->Read(buf, int64_t(n)));
}
tmsize_t TiffWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* c = static_cast<TTiffClient*>(h);
  return tmsize_t(c->Stream->Write(buf, int64_t(n)));
}
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* c = static_cast<TTiffClient*>(h);
  const int64_t o = int64_t(off);
  if (whence == SEEK_SET) return toff_t(c->Stream->Seek(c->Base + o, soBeginning) - c->Base);
  if (whence == SEEK_CUR) return toff_t(c->Stream->Seek(o, soCurrent) - c->Base);
  return toff_t(c->Stream->Seek(o, soEnd) - c->Base);
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) {
  auto* c = static_cast<TTiffClient*>(h);
  return toff_t(c->Stream->Size() - c->Base);
}
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

int TiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* c = static_cast<TTiffClient*>(user);
  if (!c->Message[0]) std::vsnprintf(c->Message, sizeof(c->Message), fmt, ap);
  return 1;
}
int TiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

void SetText(TIFF* tif, uint32_t tag, const std::string& value) {
  if (!value.empty()) TIFFSetField(tif, tag, value.c_str());
}

uint16_t Compression(TIOTIFFCompression c) {
  switch (c) {
    case ioTIFF_LZW:
      return COMPRESSION_LZW;
    case ioTIFF_DEFLATE:
      return COMPRESSION_ADOBE_DEFLATE;
    default:
      return COMPRESSION_NONE;
  }
}

// The camera fields of the EXIF directory that the parameters hold.
bool WriteExifDirectory(TIFF* tif, const TIOParams& p, int Width, int Height, uint64_t& Offset) {
  // Returns 0 on success, unlike most of libtiff.
  if (TIFFCreateEXIFDirectory(tif) != 0) return false;
  TIFFSetField(tif, EXIFTAG_EXIFVERSION, "0231");
  SetText(tif, EXIFTAG_DATETIMEORIGINAL, p.EXIF_DateTimeOriginal);
  SetText(tif, EXIFTAG_DATETIMEDIGITIZED, p.EXIF_DateTimeDigitized);
  SetText(tif, EXIFTAG_LENSMODEL, p.EXIF_LensModel);
  SetText(tif, EXIFTAG_LENSMAKE, p.EXIF_LensMake);
  SetText(tif, EXIFTAG_BODYSERIALNUMBER, p.EXIF_BodySerialNumber);
  if (p.EXIF_ExposureTime > 0) TIFFSetField(tif, EXIFTAG_EXPOSURETIME, p.EXIF_ExposureTime);
  if (p.EXIF_FNumber > 0) TIFFSetField(tif, EXIFTAG_FNUMBER, p.EXIF_FNumber);
  if (p.EXIF_FocalLength > 0) TIFFSetField(tif, EXIFTAG_FOCALLENGTH, p.EXIF_FocalLength);
  if (p.EXIF_ExposureProgram >= 0)
    TIFFSetField(tif, EXIFTAG_EXPOSUREPROGRAM, uint16_t(p.EXIF_ExposureProgram));
  if (p.EXIF_MeteringMode >= 0)
    TIFFSetField(tif, EXIFTAG_METERINGMODE, uint16_t(p.EXIF_MeteringMode));
  if (p.EXIF_Flash >= 0) TIFFSetField(tif, EXIFTAG_FLASH, uint16_t(p.EXIF_Flash));
  if (p.EXIF_ISOSpeedRatings[0] > 0) {
    uint16_t iso[1] = {uint16_t(std::min(p.EXIF_ISOSpeedRatings[0], 65535))};
    TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, iso);
  }
  TIFFSetField(tif, EXIFTAG_PIXELXDIMENSION, uint32_t(Width));
  TIFFSetField(tif, EXIFTAG_PIXELYDIMENSION, uint32_t(Height));
  return TIFFWriteCustomDirectory(tif, &Offset) != 0;
}

bool WriteTiff(TIFF* tif, iewriter::TWriteRows& rows, const TIOParams& p,
               const TIEWriteMetadata& meta, TProgressRec& progress, std::string& rowFailure) {
  const int w = rows.Width(), h = rows.Height();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(rows.Bits()));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(rows.Channels()));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, rows.Gray() ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (rows.HasAlpha()) {
    uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  const uint16_t compression = Compression(p.TIFF_Compression);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  // Horizontal differencing makes photographs compress far better under LZW and Deflate.
  if (compression != COMPRESSION_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  const int orientation = p.EXIF_Orientation();
  TIFFSetField(tif, TIFFTAG_ORIENTATION,
               uint16_t(orientation >= 1 && orientation <= 8 ? orientation : ORIENTATION_TOPLEFT));
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, double(std::max(p.DpiX(), 1)));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, double(std::max(p.DpiY(), 1)));
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  SetText(tif, TIFFTAG_MAKE, p.EXIF_Make);
  SetText(tif, TIFFTAG_MODEL, p.EXIF_Model);
  SetText(tif, TIFFTAG_DATETIME, p.EXIF_DateTime);
  SetText(tif, TIFFTAG_ARTIST, p.EXIF_Artist);
  SetText(tif, TIFFTAG_COPYRIGHT, p.EXIF_Copyright);
  SetText(tif, TIFFTAG_IMAGEDESCRIPTION, p.EXIF_ImageDescription);
  if (!meta.ICC.empty())
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(meta.ICC.size()), meta.ICC.data());
  if (!meta.XMP.empty())
    TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(meta.XMP.size()), meta.XMP.data());
  // libtiff's predictor works in place on the row it is given: never hand it the buffer's.
  std::vector<uint8_t> row(rows.RowBytes());
  int last = -1;
  for (int y = 0; y < h; y++) {
    const uint8_t* r = rows.Row(y);
    if (!r) {
      rowFailure = rows.Failure();
      return false;
    }
    std::memcpy(row.data(), r, row.size());
    if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) < 0) return false;
    iewriter::RowProgress(progress, y, h, last);
    if (progress.Aborting && *progress.Aborting) return false;
  }
  if (!TIFFWriteDirectory(tif)) return false;
  if (p.EXIF_HasEXIFData) {
    uint64_t exifOffset = 0;
    if (!WriteExifDirectory(tif, p, w, h, exifOffset)) return false;
    // The first directory gets the pointer to the EXIF directory and is written anew.
    if (!TIFFSetDirectory(tif, 0)) return false;
    TIFFSetField(tif, TIFFTAG_EXIFIFD, exifOffset);
    if (!TIFFRewriteDirectory(tif)) return false;
  }
  return true;
}

}  // namespace

void WriteTiffStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                     TProgressRec& Progress) {
  std::unique_ptr<iewriter::TWriteRows> rows;
  try {
    rows = std::make_unique<iewriter::TWriteRows>(Bitmap, iewriter::TRowWants{true, true, false});
  } catch (const std::exception& e) {
    return iewriter::Fail(Progress, Params, std::string("TIFF: ") + e.what());
  }
  const TIEWriteMetadata meta = IEMetadataForWrite(Params, rows->Width(), rows->Height());
  TTiffClient client;
  client.Stream = &Stream;
  client.Base = Stream.Position();
  const bool big = int64_t(rows->RowBytes()) * rows->Height() > kClassicTiffLimit;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return iewriter::Fail(Progress, Params, "TIFF: out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffError, &client);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffWarning, &client);
  TIFF* tif = TIFFClientOpenExt("output", big ? "w8" : "w", &client, TiffRead, TiffWrite, TiffSeek,
                                TiffClose, TiffSize, TiffMap, TiffUnmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return iewriter::Fail(Progress, Params, std::string("TIFF: ") + client.Message);
  std::string rowFailure;
  bool ok = WriteTiff(tif, *rows, Params, meta, Progress, rowFailure);
  TIFFFlush(tif);
  TIFFClose(tif);
  if (ok && client.Message[0]) ok = false;
  if (!ok) {
    const std::string why = !rowFailure.empty() ? rowFailure
                            : client.Message[0] ? client.Message
                                                : "the write was cancelled";
    iewriter::Fail(Progress, Params, "TIFF: " + why);
  }
}
