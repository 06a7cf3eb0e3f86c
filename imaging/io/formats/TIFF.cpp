// TIFF writer on libtiff: 8 or 16 bits a sample, gray or RGB, alpha, none/LZW/Deflate, the
// ICC profile, XMP and the camera's EXIF fields as tags. Everything that touches libtiff
// stays in this file.

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/IEWriteMetadata.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "imaging/io/formats/IEWriterUtils.h"
#include "imaging/proc/TPictureProc.h"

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
