/*
 * Writes an image in the chosen format by one of two routes. WriteImageFile hands PNG, JPEG, TIFF
 * and WebP to IEWriteImageFile with the options copied into its parameters. For the other formats
 * it builds a TCliRaster, which presents the image as 8-bit gray or RGB rows, and an encoder here
 * pulls those rows with FillRow and sends them to the stream through PutBytes. Failures are
 * exceptions.
 */
#include "cli/ImageWriters.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "imaging/io/TPictureIO.h"
#include "imaging/io/formats/IEFormatWriters.h"

namespace {

std::string ErrnoText() { return std::strerror(errno); }

// A short write counts as a failure. The reason comes from the stream itself when it is a file
// stream, otherwise from errno, which must then still be the one the write left. A count of zero
// never reaches Write, as the data pointer of an empty vector may be null.
void PutBytes(TIEStream& Stream, const void* Data, size_t Count) {
  if (Count != 0 && Stream.Write(Data, int64_t(Count)) != int64_t(Count)) {
    auto* file = dynamic_cast<TIEFileWriteStream*>(&Stream);
    throw std::runtime_error("write error: " + (file ? file->Failure() : ErrnoText()));
  }
}

void PutText(TIEStream& Stream, const std::string& Text) {
  PutBytes(Stream, Text.data(), Text.size());
}

// Low byte first whatever the byte order of the machine: 0x1234 becomes 34 12. Bits above the
// sixteenth are dropped.
void PutLE16(std::vector<uint8_t>& Out, uint32_t v) {
  Out.push_back(uint8_t(v));
  Out.push_back(uint8_t(v >> 8));
}

void PutLE32(std::vector<uint8_t>& Out, uint32_t v) {
  for (int i = 0; i < 4; i++) Out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

// ".JPG" loses its dot, becomes "jpg" and gives cofJPEG. Only one leading dot is removed. Format
// is left as it was when the result is false.
bool OutputFormatFromExtension(const std::string& Ext, TCliOutputFormat& Format) {
  std::string e = Ext;
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char* Ext;
    TCliOutputFormat Format;
  } kFormats[] = {{"ppm", cofPPM},   {"pgm", cofPGM},  {"pam", cofPAM},   {"png", cofPNG},
                  {"bmp", cofBMP},   {"jpg", cofJPEG}, {"jpeg", cofJPEG}, {"tif", cofTIFF},
                  {"tiff", cofTIFF}, {"webp", cofWebP}};
  for (const auto& f : kFormats)
    if (e == f.Ext) {
      Format = f.Format;
      return true;
    }
  return false;
}

const char* OutputFormatExtension(TCliOutputFormat Format) {
  // Indexed by the enum value, so the entries must stay in the order of TCliOutputFormat. Formats
  // with two spellings get the short one, "jpg" or "tif".
  static const char* const kExt[] = {"ppm", "pgm", "pam", "png", "bmp", "jpg", "tif", "webp"};
  return kExt[Format];
}

// Judges the format alone: an RGB image whose pixels all happen to be gray still counts as colour.
bool IsGrayPixelFormat(TIEPixelFormat Format) {
  return Format == ie1g || Format == ie8g || Format == ie16g || Format == ie32f;
}

bool ImageHasAlpha(const TIEBitmap& Bitmap) {
  return Bitmap.AlphaChannelOpt() != nullptr || Bitmap.AlphaLocation() == iaRGBA;
}

// The raster keeps pointers into Source, for the colour when no conversion is needed and for the
// alpha in either case, so Source must outlive it and keep its size and format meanwhile.
TCliRaster::TCliRaster(TIEBitmap& Source, bool Gray, bool KeepAlpha)
    : fWidth(Source.Width()), fHeight(Source.Height()), fGray(Gray) {
  if (Source.IsEmpty() || Source.PixelFormat() == ieNull)
    throw std::runtime_error("the image is empty");
  const TIEPixelFormat wanted = Gray ? ie8g : ie24RGB;
  if (Source.PixelFormat() == wanted) {
    fColor = &Source;
  } else {
    // The writers only know 8-bit gray and 24-bit RGB rows; the buffer's own conversion
    // (the one the filters use) turns every other format into one of them.
    fConverted = std::make_unique<TIEBitmap>(Source);
    fConverted->SetPixelFormat(wanted);
    // FillRow casts the scanlines to the wanted pixel type, so a conversion that did not take
    // effect has to stop here, before rows are read with the wrong layout.
    if (fConverted->PixelFormat() != wanted || fConverted->Width() != fWidth ||
        fConverted->Height() != fHeight)
      throw std::runtime_error(std::string("cannot convert ") +
                               IEPixelFormatNames[Source.PixelFormat()] + " to " +
                               IEPixelFormatNames[wanted]);
    fColor = fConverted.get();
  }
  TIEBitmap* alpha = KeepAlpha ? Source.AlphaChannelOpt() : nullptr;
  // Alpha inside the pixels wins over a separate channel. At most one of the two pointers is set,
  // and FillRow reads alpha from Source even when the colour comes from the converted copy.
  if (KeepAlpha && Source.AlphaLocation() == iaRGBA) {
    fPixelAlpha = &Source;
  } else if (alpha) {
    // FillRow uses the same row and x for colour and alpha, so a smaller channel would be read
    // past its end.
    if (alpha->Width() != fWidth || alpha->Height() != fHeight || alpha->PixelFormat() != ie8g)
      throw std::runtime_error("the alpha channel does not match the image");
    fAlpha = alpha;
  }
}

void TCliRaster::FillRow(int Row, uint8_t* Dest) {
  const uint8_t* a = fAlpha ? static_cast<const uint8_t*>(fAlpha->Scanline(Row)) : nullptr;
  // Declared outside the block below because a points into it until the row is done.
  std::vector<uint8_t> pixelAlpha;
  if (fPixelAlpha) {
    const TRGBA* p = static_cast<const TRGBA*>(fPixelAlpha->Scanline(Row));
    pixelAlpha.resize(size_t(fWidth));
    for (int x = 0; x < fWidth; x++) pixelAlpha[x] = p[x].a;
    a = pixelAlpha.data();
  }
  if (fGray) {
    const uint8_t* g = static_cast<const uint8_t*>(fColor->Scanline(Row));
    for (int x = 0; x < fWidth; x++) {
      *Dest++ = g[x];
      if (a) *Dest++ = a[x];
    }
  } else {
    // The samples are picked by name, so the output is R, G, B whatever the order of the fields in
    // TRGB.
    const TRGB* p = static_cast<const TRGB*>(fColor->Scanline(Row));
    for (int x = 0; x < fWidth; x++) {
      *Dest++ = p[x].r;
      *Dest++ = p[x].g;
      *Dest++ = p[x].b;
      if (a) *Dest++ = a[x];
    }
  }
}

// The header is text and the samples follow it directly: an RGB image of 640 x 480 starts with
// "P6", "640 480" and "255" on three lines. Rows have no padding.
void WriteNetpbm(TCliRaster& Raster, TIEStream& Stream) {
  if (Raster.HasAlpha()) throw std::runtime_error("netpbm P5/P6 carry no alpha");
  PutText(Stream, std::string(Raster.Gray() ? "P5" : "P6") + "\n" + std::to_string(Raster.Width()) +
                      " " + std::to_string(Raster.Height()) + "\n255\n");
  std::vector<uint8_t> row(size_t(Raster.Width()) * Raster.Channels());
  for (int y = 0; y < Raster.Height(); y++) {
    Raster.FillRow(y, row.data());
    PutBytes(Stream, row.data(), row.size());
  }
}

void WritePAM(TCliRaster& Raster, TIEStream& Stream) {
  // The tuple type must agree with DEPTH: Channels() gives 1, 2, 3 or 4 for GRAYSCALE,
  // GRAYSCALE_ALPHA, RGB and RGB_ALPHA.
  const char* tuple = Raster.Gray() ? (Raster.HasAlpha() ? "GRAYSCALE_ALPHA" : "GRAYSCALE")
                                    : (Raster.HasAlpha() ? "RGB_ALPHA" : "RGB");
  PutText(Stream, "P7\nWIDTH " + std::to_string(Raster.Width()) + "\nHEIGHT " +
                      std::to_string(Raster.Height()) + "\nDEPTH " +
                      std::to_string(Raster.Channels()) + "\nMAXVAL 255\nTUPLTYPE " + tuple +
                      "\nENDHDR\n");
  std::vector<uint8_t> row(size_t(Raster.Width()) * Raster.Channels());
  for (int y = 0; y < Raster.Height(); y++) {
    Raster.FillRow(y, row.data());
    PutBytes(Stream, row.data(), row.size());
  }
}

void WriteBMP24(TCliRaster& Raster, TIEStream& Stream) {
  if (Raster.Gray() || Raster.HasAlpha()) throw std::runtime_error("BMP rows must be RGB");
  constexpr uint32_t kHeaderSize = 14 + 40;
  // BMP rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes 16, a
  // width of 4 takes exactly 12. The product is formed in 64 bits so that a wide image cannot
  // overflow before the size check.
  const int64_t rowSize = (int64_t(Raster.Width()) * 3 + 3) & ~int64_t(3);
  const int64_t imageSize = rowSize * Raster.Height();
  // Both sizes are 32-bit fields of the file header.
  if (imageSize + kHeaderSize > int64_t(UINT32_MAX))
    throw std::runtime_error("image of " + std::to_string(Raster.Width()) + " x " +
                             std::to_string(Raster.Height()) + " is too large for a BMP file");
  std::vector<uint8_t> head;
  head.push_back('B');
  head.push_back('M');
  PutLE32(head, uint32_t(imageSize + kHeaderSize));
  PutLE32(head, 0);  // reserved
  // Offset of the pixel data: it follows the two headers directly, at byte 54.
  PutLE32(head, kHeaderSize);
  PutLE32(head, 40);
  PutLE32(head, uint32_t(Raster.Width()));
  PutLE32(head, uint32_t(Raster.Height()));  // positive: rows stored bottom-up
  PutLE16(head, 1);                          // planes
  PutLE16(head, 24);
  PutLE32(head, 0);  // BI_RGB
  PutLE32(head, uint32_t(imageSize));
  PutLE32(head, 0);  // resolution unknown
  PutLE32(head, 0);
  PutLE32(head, 0);  // colours used
  PutLE32(head, 0);  // important colours
  PutBytes(Stream, head.data(), head.size());

  std::vector<uint8_t> rgb(size_t(Raster.Width()) * 3);
  // The loop below writes only the first Width * 3 bytes, so the padding at the end stays zero in
  // every row.
  std::vector<uint8_t> out(size_t(rowSize), 0);
  for (int y = Raster.Height() - 1; y >= 0; y--) {
    Raster.FillRow(y, rgb.data());
    for (int x = 0; x < Raster.Width(); x++) {
      // BMP stores each pixel as B, G, R, so red and blue change places.
      out[3 * x] = rgb[3 * x + 2];
      out[3 * x + 1] = rgb[3 * x + 1];
      out[3 * x + 2] = rgb[3 * x];
    }
    PutBytes(Stream, out.data(), out.size());
  }
}

void WriteImageFile(TIEBitmap& Bitmap, const TIOParams& Params, const std::string& FileName,
                    TCliOutputFormat Format, const TCliWriteOptions& Options) {
  const bool grayImage = IsGrayPixelFormat(Bitmap.PixelFormat());
  TIOFileType library = ioUnknown;
  switch (Format) {
    case cofPNG:
      library = ioPNG;
      break;
    case cofJPEG:
      library = ioJPEG;
      break;
    case cofTIFF:
      library = ioTIFF;
      break;
    case cofWebP:
      library = ioWebP;
      break;
    default:
      break;
  }
  if (library != ioUnknown) {
    // A copy, so that neither stripping nor the options reach the caller's parameters. Stripping
    // comes first and thus cannot undo an option set after it.
    TIOParams params(Params);
    if (Options.Strip) params.ResetInfo(0);
    params.JPEG_Quality = Options.Quality;
    params.JPEG_CromaSubsampling = IEJpegDefaultSubsampling(Options.Quality);
    params.WebP_Quality = Options.Quality;
    params.WebP_Lossless = Options.Lossless;
    params.PNG_Compression = Options.Compression;
    params.PNG_Filter = Options.PngFilter;
    params.PNG_Strategy = Options.PngStrategy;
    params.PNG_ParallelDeflate = Options.PngParallel;
    IEWriteImageFile(Bitmap, params, FileName, library);
    return;
  }
  // Prepared before the temporary file exists, so that a conversion failure leaves nothing.
  std::unique_ptr<TCliRaster> raster;
  switch (Format) {
    case cofPGM:
      raster = std::make_unique<TCliRaster>(Bitmap, true, false);
      break;
    // PAM is the only format on this route that keeps alpha, and it keeps a gray image at one
    // channel. PGM turns colour into gray; PPM and BMP turn gray into RGB. These drop alpha, which
    // their encoders would refuse.
    case cofPAM:
      raster = std::make_unique<TCliRaster>(Bitmap, grayImage, true);
      break;
    default:
      raster = std::make_unique<TCliRaster>(Bitmap, false, false);
      break;
  }
  // An exception from an encoder leaves through this call, which is what keeps an incomplete file
  // from replacing FileName.
  IEWriteFileAtomically(FileName, [&](TIEFileWriteStream& stream) {
    switch (Format) {
      case cofPGM:
      case cofPPM:
        WriteNetpbm(*raster, stream);
        break;
      case cofPAM:
        WritePAM(*raster, stream);
        break;
      default:
        WriteBMP24(*raster, stream);
        break;
    }
  });
}
