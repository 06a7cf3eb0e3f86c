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

namespace {

std::string ErrnoText() { return std::strerror(errno); }

void PutBytes(std::FILE* Stream, const void* Data, size_t Count) {
  if (Count != 0 && std::fwrite(Data, 1, Count, Stream) != Count)
    throw std::runtime_error("write error: " + ErrnoText());
}

void PutText(std::FILE* Stream, const std::string& Text) {
  PutBytes(Stream, Text.data(), Text.size());
}

void PutLE16(std::vector<uint8_t>& Out, uint32_t v) {
  Out.push_back(uint8_t(v));
  Out.push_back(uint8_t(v >> 8));
}

void PutLE32(std::vector<uint8_t>& Out, uint32_t v) {
  for (int i = 0; i < 4; i++) Out.push_back(uint8_t(v >> (8 * i)));
}

// The temporary file being written, for the signal handler: an interrupted run leaves
// neither a half-written output nor a stray temporary file. A plain array, because the
// handler may only make async-signal-safe calls.
char gTempName[PATH_MAX + 1];

void RemoveTempAndDie(int Signal) {
  if (gTempName[0]) ::unlink(gTempName);
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

void CatchInterruptions() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction sa {};
    sa.sa_handler = RemoveTempAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

bool OutputFormatFromExtension(const std::string& Ext, TCliOutputFormat& Format) {
  std::string e = Ext;
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char* Ext;
    TCliOutputFormat Format;
  } kFormats[] = {
      {"ppm", cofPPM}, {"pgm", cofPGM}, {"pam", cofPAM}, {"png", cofPNG}, {"bmp", cofBMP}};
  for (const auto& f : kFormats)
    if (e == f.Ext) {
      Format = f.Format;
      return true;
    }
  return false;
}

const char* OutputFormatExtension(TCliOutputFormat Format) {
  static const char* const kExt[] = {"ppm", "pgm", "pam", "png", "bmp"};
  return kExt[Format];
}

bool IsGrayPixelFormat(TIEPixelFormat Format) {
  return Format == ie1g || Format == ie8g || Format == ie16g || Format == ie32f;
}

bool ImageHasAlpha(const TIEBitmap& Bitmap) {
  return Bitmap.AlphaChannelOpt() != nullptr || Bitmap.AlphaLocation() == iaRGBA;
}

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
    if (fConverted->PixelFormat() != wanted || fConverted->Width() != fWidth ||
        fConverted->Height() != fHeight)
      throw std::runtime_error(std::string("cannot convert ") +
                               IEPixelFormatNames[Source.PixelFormat()] + " to " +
                               IEPixelFormatNames[wanted]);
    fColor = fConverted.get();
  }
  TIEBitmap* alpha = KeepAlpha ? Source.AlphaChannelOpt() : nullptr;
  if (KeepAlpha && Source.AlphaLocation() == iaRGBA) {
    fPixelAlpha = &Source;
  } else if (alpha) {
    if (alpha->Width() != fWidth || alpha->Height() != fHeight || alpha->PixelFormat() != ie8g)
      throw std::runtime_error("the alpha channel does not match the image");
    fAlpha = alpha;
  }
}

void TCliRaster::FillRow(int Row, uint8_t* Dest) {
  const uint8_t* a = fAlpha ? static_cast<const uint8_t*>(fAlpha->Scanline(Row)) : nullptr;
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
    const TRGB* p = static_cast<const TRGB*>(fColor->Scanline(Row));
    for (int x = 0; x < fWidth; x++) {
      *Dest++ = p[x].r;
      *Dest++ = p[x].g;
      *Dest++ = p[x].b;
      if (a) *Dest++ = a[x];
    }
  }
}

void WriteNetpbm(TCliRaster& Raster, std::FILE* Stream) {
  if (Raster.HasAlpha()) throw std::runtime_error("netpbm P5/P6 carry no alpha");
  PutText(Stream, std::string(Raster.Gray() ? "P5" : "P6") + "\n" + std::to_string(Raster.Width()) +
                      " " + std::to_string(Raster.Height()) + "\n255\n");
  std::vector<uint8_t> row(size_t(Raster.Width()) * Raster.Channels());
  for (int y = 0; y < Raster.Height(); y++) {
    Raster.FillRow(y, row.data());
    PutBytes(Stream, row.data(), row.size());
  }
}

void WritePAM(TCliRaster& Raster, std::FILE* Stream) {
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

void WriteBMP24(TCliRaster& Raster, std::FILE* Stream) {
  if (Raster.Gray() || Raster.HasAlpha()) throw std::runtime_error("BMP rows must be RGB");
  constexpr uint32_t kHeaderSize = 14 + 40;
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
  std::vector<uint8_t> out(size_t(rowSize), 0);
  for (int y = Raster.Height() - 1; y >= 0; y--) {
    Raster.FillRow(y, rgb.data());
    for (int x = 0; x < Raster.Width(); x++) {
      out[3 * x] = rgb[3 * x + 2];
      out[3 * x + 1] = rgb[3 * x + 1];
      out[3 * x + 2] = rgb[3 * x];
    }
    PutBytes(Stream, out.data(), out.size());
  }
}

void WriteFileAtomically(const std::string& FileName,
                         const std::function<void(std::FILE*)>& Produce) {
  namespace fs = std::filesystem;
  const fs::path target(FileName);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  if (pattern.size() > PATH_MAX) throw std::runtime_error("file name too long");
  CatchInterruptions();
  const int fd = mkstemp(pattern.data());
  if (fd < 0)
    throw std::runtime_error("cannot create a temporary file in " + dir.string() + ": " +
                             ErrnoText());
  const std::string tempName = pattern;
  std::memcpy(gTempName, tempName.c_str(), tempName.size() + 1);
  struct TForget {
    ~TForget() { gTempName[0] = 0; }
  } forget;
  std::FILE* stream = fdopen(fd, "wb");
  if (!stream) {
    const std::string reason = ErrnoText();
    ::close(fd);
    ::unlink(tempName.c_str());
    throw std::runtime_error("cannot write " + tempName + ": " + reason);
  }
  try {
    Produce(stream);
    if (std::fflush(stream) != 0 || std::ferror(stream))
      throw std::runtime_error("write error: " + ErrnoText());
    if (::fsync(fd) != 0) throw std::runtime_error("write error: " + ErrnoText());
    // mkstemp creates the file readable by its owner only; an output gets the usual rights.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0)
      throw std::runtime_error("cannot set the rights of " + tempName + ": " + ErrnoText());
  } catch (...) {
    std::fclose(stream);
    ::unlink(tempName.c_str());
    throw;
  }
  if (std::fclose(stream) != 0) {
    const std::string reason = ErrnoText();
    ::unlink(tempName.c_str());
    throw std::runtime_error("write error: " + reason);
  }
  if (std::rename(tempName.c_str(), FileName.c_str()) != 0) {
    const std::string reason = ErrnoText();
    ::unlink(tempName.c_str());
    throw std::runtime_error("cannot rename " + tempName + " to " + FileName + ": " + reason);
  }
}

void WriteImageFile(TIEBitmap& Bitmap, const std::string& FileName, TCliOutputFormat Format) {
  const bool grayImage = IsGrayPixelFormat(Bitmap.PixelFormat());
  // Prepared before the temporary file exists, so that a conversion failure leaves nothing.
  std::unique_ptr<TCliRaster> raster;
  switch (Format) {
    case cofPPM:
    case cofBMP:
      raster = std::make_unique<TCliRaster>(Bitmap, false, false);
      break;
    case cofPGM:
      raster = std::make_unique<TCliRaster>(Bitmap, true, false);
      break;
    case cofPAM:
    case cofPNG:
      raster = std::make_unique<TCliRaster>(Bitmap, grayImage, true);
      break;
  }
  WriteFileAtomically(FileName, [&](std::FILE* stream) {
    switch (Format) {
      case cofPPM:
      case cofPGM:
        WriteNetpbm(*raster, stream);
        break;
      case cofPAM:
        WritePAM(*raster, stream);
        break;
      case cofBMP:
        WriteBMP24(*raster, stream);
        break;
      case cofPNG:
        WritePNG(*raster, stream);
        break;
    }
  });
}
