#include "imaging/io/TPictureIO.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/color/TIEICC.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/IEJpeg.h"
#include "imaging/io/TIEBufferedReadStream.h"
#include "imaging/io/formats/IEFormatReaders.h"

namespace {

// The stream loads of the readers in imaging/io/formats. Naming them here keeps their
// units in every program that loads through this component (a static registrar alone is
// dropped by the linker when nothing else references its object file).
TIEBoolStreamLoad gBMPReader = &LoadFromStreamBMP;
TIEBoolStreamLoad gPNGReader = &LoadFromStreamPNG;
TIEIntStreamLoad gGIFReader = &LoadFromStreamGIF;

// Opens the file and hands it to a registered stream load; without one the load fails
// as a format without a reader does.
template <typename TLoad>
auto LoadThroughReader(TPictureIO& IO, TLoad Load, const std::string& FileName) {
  TIEFileStream fs(FileName);
  if (!Load) {
    IO.SetAborting(true);
    IO.NotifyWorkFinish(ieWorkFinishNoReader);
    return decltype(Load(IO, fs, FileName)){};
  }
  return Load(IO, fs, FileName);
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names that would need a network, a portable device or a video decoder: those roads are
// not part of this program, and such names fail without touching anything.
bool IsUnsupportedRoad(const std::string& name) {
  std::string l = Lower(name);
  if (l.starts_with("http://") || l.starts_with("https://") || l.starts_with("ftp://")) return true;
  if (name.starts_with("WPD:")) return true;
  if (name.starts_with("\\\\?\\") && (name.size() < 6 || name[5] != ':')) return true;
  return false;
}

// A resolution taken from an EXIF rational, truncated as the fallback asks; rationals far
// beyond any device are clamped to the 32-bit field instead of overflowing it.
int TruncDpi(long double v) {
  if (!(v > 0)) return 0;
  if (v > 2147483647.0L) return INT32_MAX;
  return int(Trunc(v));
}

}  // namespace

bool IERegisterBMPReader(TIEBoolStreamLoad Load) {
  gBMPReader = Load;
  return true;
}
bool IERegisterPNGReader(TIEBoolStreamLoad Load) {
  gPNGReader = Load;
  return true;
}
bool IERegisterGIFReader(TIEIntStreamLoad Load) {
  gGIFReader = Load;
  return true;
}

bool IESplitImageIndex(const std::string& FileName, std::string& Name, int& Index) {
  size_t at = FileName.find("::");
  if (at == std::string::npos) {
    Name = FileName;
    return false;
  }
  Name = FileName.substr(0, at);
  std::string num = FileName.substr(at + 2);
  Index = 0;
  // The whole text must be a number; anything else counts as 0.
  if (!num.empty()) {
    size_t i = (num[0] == '-' || num[0] == '+') ? 1 : 0;
    bool digits = i < num.size() && std::all_of(num.begin() + long(i), num.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
    if (digits && num.size() - i <= 9) Index = std::stoi(num);
  }
  return true;
}

TPictureIO::TPictureIO()
    : fParams(std::make_unique<TIOParams>()), fOwnBitmap(std::make_unique<TIEBitmap>()) {
  fIEBitmap = fOwnBitmap.get();
  IEInstallColorEngine();
}

TPictureIO::TPictureIO(TIEBitmap* Bitmap)
    : fParams(std::make_unique<TIOParams>()), fIEBitmap(Bitmap) {
  IEInstallColorEngine();
}

TPictureIO::~TPictureIO() = default;

void TPictureIO::SetIEBitmap(TIEBitmap* Bitmap) {
  fIEBitmap = Bitmap;
  fOwnBitmap.reset();
}

TIOParams& TPictureIO::TargetParams() {
  if (fIEBitmap)
    if (auto* p = dynamic_cast<TIOParams*>(fIEBitmap->ParamsOpt())) return *p;
  return *fParams;
}

void TPictureIO::SetupProgress(TProgressRec& Progress) {
  Progress = TProgressRec{};
  Progress.OnProgress = [this](void*, int per) { DoProgress(per); };
  Progress.Sender = this;
  Progress.Aborting = &fAborting;
}

void TPictureIO::DoProgress(int per) {
  if (OnProgress) OnProgress(this, per);
  if (fPictureView) fPictureView->IOViewProgress(per);
}

void TPictureIO::CheckTargetBitmap() {
  if (fPictureView) {
    TIEBitmap* b = fPictureView->IOViewBitmap();
    if (!b) {
      fPictureView->IOViewCreateBitmap();
      b = fPictureView->IOViewBitmap();
    }
    if (!b) throw EIEException("Active layer does not contain a bitmap");
    if (b != fIEBitmap) {
      fOwnBitmap.reset();
      fIEBitmap = b;
    }
    return;
  }
  if (!fIEBitmap) throw EIEException("Bitmap is not valid");
}

bool TPictureIO::PrepareTargetBitmap() {
  CheckTargetBitmap();
  if (!fIEBitmap) return false;
  return fIEBitmap->CheckFormat(TIEPixelFormats{}, false);
}

void TPictureIO::NotifyWorkStart(int Kind) {
  switch (Kind) {
    case ieLoading:
      fProgressTask = ietLoading;
      break;
    case ieSaving:
      fProgressTask = ietSaving;
      break;
    case ieOtherIO:
      fProgressTask = ietOtherIO;
      break;
    default:
      throw EIEException("Unexpected Error (#11021)");
  }
  if (fPictureView) {
    fPictureView->IOViewTask(fProgressTask);
    fPictureView->IOViewWorkStart(Kind);
  }
}

void TPictureIO::NotifyWorkFinish(int Code) {
  if (fPictureView) fPictureView->IOViewWorkFinish(Code);
  DoProgress(100);
  if (OnFinishWork) OnFinishWork(this);
  fProgressTask = ietUnknown;
  if (fPictureView) fPictureView->IOViewTask(fProgressTask);
}

void TPictureIO::Update() {
  if (fPictureView) fPictureView->IOViewImageChanged();
}

void TPictureIO::AdjustDPI() {
  // Equal resolutions by stretching the rows to the horizontal resolution; whole rows are
  // repeated or dropped (nearest row), which works for every pixel format.
  TIOParams& p = Params();
  if (!fIEBitmap || fIEBitmap->IsEmpty() || p.DpiX() == p.DpiY() || p.DpiY() <= 0) return;
  int w = fIEBitmap->Width(), h = fIEBitmap->Height();
  int64_t nh64 = Round((long double)h * p.DpiX() / p.DpiY());
  if (nh64 < 1 || nh64 > INT32_MAX || int64_t(w) * nh64 > IEGlobalSettings().MaxImagePixels) return;
  int nh = int(nh64);
  TIEBitmap src(*fIEBitmap);
  if (!fIEBitmap->Allocate(w, nh, src.PixelFormat())) return;
  src.CopyPaletteTo(*fIEBitmap);
  int64_t bytes = std::min(src.RowLen(), fIEBitmap->RowLen());
  for (int y = 0; y < nh; ++y) {
    int sy = int(std::min<int64_t>(int64_t(y) * h / nh, h - 1));
    std::memcpy(fIEBitmap->Scanline(y), src.Scanline(sy), size_t(bytes));
  }
  p.SetDpiY(p.DpiX());
}

bool TPictureIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  fAborting = true;
  bool result = false;
  std::string name;
  int index = 0;
  if (IESplitImageIndex(FileName, name, index)) Params().ImageIndex = index;
  if (IsUnsupportedRoad(name)) {
    NotifyWorkFinish(ieWorkFinishNoReader);
    return false;
  }
  TIOFileType a;
  if (Lower(IEExtractFileExt(name)) == ".avi")
    a = ioAVI;
  else
    a = FileTypeFromExtension(IEExtractFileExt(IEGetArchiveAwareName(name)));
  if (a != 0) result = LoadFromFile(FileName, a);
  TIOFileType b = 0;
  if (!result && bCheckUnknown) {
    b = IdentifyFileFormat(name, 0);
    if (b != a) result = LoadFromFile(FileName, b);
  }
  if (a == 0 && (!bCheckUnknown || b == 0)) NotifyWorkFinish(ieWorkFinishNoReader);
  return result;
}

bool TPictureIO::LoadFromFile(const std::string& FileName, TIOFileType FileFormat) {
  if (!fIEBitmap && !fPictureView) return false;
  std::string name;
  int index = 0;
  if (IESplitImageIndex(FileName, name, index)) {
    Params().ImageIndex = index;
    // The GIF reader picks its frame by GIF_ImageIndex: without this, "anim.gif::2"
    // would silently give frame 0.
    if (FileFormat == ioGIF) Params().GIF_ImageIndex = index;
  }
  auto noReader = [&]() {
    fAborting = true;
    NotifyWorkFinish(ieWorkFinishNoReader);
    return false;
  };
  if (name.empty() || IsUnsupportedRoad(name)) return noReader();
  if (FileFormat == 0) FileFormat = IdentifyFileFormat(IEGetArchiveAwareName(name), 0);
  if (FileFormat == 0) return noReader();
  if (FileFormat != ioLYR) CheckTargetBitmap();
  // Video frames and the operating system's codecs are not part of this program.
  if (FileFormat == ioAVI) return noReader();
  if (FileFormat == ioSVG) {
    if (IEFileFormatGetInfo(8214))
      FileFormat = 8214;
    else if (IEFileFormatGetInfo(4118))
      FileFormat = 4118;
  }
  const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileFormat);
  if (!info) return noReader();
  if (info->InternalFormat) {
    switch (FileFormat) {
      case ioGIF:
        return LoadFromFileGIF(name) > 0;
      case ioJPEG:
        return LoadFromFileJpeg(name);
      case ioBMP:
        return LoadFromFileBMP(name);
      case ioPNG:
        return LoadFromFilePNG(name);
      case ioIEV:
      case ioALL:
        throw EIEException("Vector objects are unavailable");
      default:
        break;  // a format whose reader is not part of this program
    }
  }
  fAborting = true;
  Params().ResetInfo(0);
  Params().Filename.clear();
  Params().FileType = 0;
  if (!info->ReadFunction) {
    NotifyWorkFinish(ieWorkFinishNoReader);
    return false;
  }
  TProgressRec progress;
  SetupProgress(progress);
  if (!PrepareTargetBitmap()) {
    NotifyWorkFinish(ieWorkFinishReader);
    return false;
  }
  NotifyWorkStart(ieLoading);
  bool result = false;
  try {
    TIEFileStream fs(name);
    fAborting = false;
    TIOParams& params = TargetParams();
    if (&params != &Params()) params.ResetInfo(0);
    params.LastErrorMessage.clear();
    params.Filename = name;
    params.FileType = FileFormat;
    info->ReadFunction(fs, *fIEBitmap, params, progress, false);
    if (fAborting && !params.LastErrorMessage.empty())
      params.LastErrorMessage += " in '" + name + "'";
    if (fAutoAdjustDPI) AdjustDPI();
    Update();
    fIEBitmap->SetModified(false);
    result = !fAborting;
  } catch (...) {
    NotifyWorkFinish(ieWorkFinishReader);
    throw;
  }
  NotifyWorkFinish(ieWorkFinishReader);
  return result;
}

bool TPictureIO::LoadFromFileJpeg(const std::string& FileName) {
  CheckTargetBitmap();
  fAborting = true;
  TIEFileStream fs(FileName);
  TIEBufferedReadStream bs(&fs, 65536, true);
  return LoadFromStreamJpeg(bs, FileName);
}

bool TPictureIO::LoadFromFileBMP(const std::string& FileName) {
  return LoadThroughReader(*this, gBMPReader, FileName);
}

bool TPictureIO::LoadFromFilePNG(const std::string& FileName) {
  return LoadThroughReader(*this, gPNGReader, FileName);
}

int TPictureIO::LoadFromFileGIF(const std::string& FileName) {
  return LoadThroughReader(*this, gGIFReader, FileName);
}

bool TPictureIO::LoadFromStreamJpeg(TIEStream& Stream, const std::string& FileName) {
  fAborting = false;
  TProgressRec progress;
  SetupProgress(progress);
  if (!PrepareTargetBitmap()) {
    NotifyWorkFinish(ieWorkFinishReader);
    return !fAborting;
  }
  bool result = false;
  try {
    NotifyWorkStart(ieLoading);
    TIOParams& p = Params();
    p.ResetInfo(0);
    int64_t headerStart = Stream.Position();
    bool hasHeader = false;
    uint8_t header[12] = {};
    if (fStreamHeaders) {
      hasHeader = Stream.Read(header, 12) == 12 && std::memcmp(header, "JFIF", 5) == 0;
      if (!hasHeader) Stream.SetPosition(headerStart);
    }
    fIEBitmap->RemoveAlphaChannel(false, 0xFFFFFF);
    p.LastErrorMessage.clear();
    DecodeJpegStream(Stream, nullptr, *fIEBitmap, p, progress, false, false, true, false, true,
                     true, -1, p.NativePixelFormat);
    if (p.DpiX() == 1 && p.DpiY() == 1) {
      long double f = p.EXIF_ResolutionUnit == 3 ? 2.54L : 1.0L;
      int vx = TruncDpi(p.EXIF_XResolution * f), vy = TruncDpi(p.EXIF_YResolution * f);
      p.SetDpiX(vx);
      p.SetDpiY(vy);
    }
    p.UpdateDpi(dpiCheckValidity);
    if (hasHeader) {
      uint32_t size = uint32_t(header[8]) | uint32_t(header[9]) << 8 | uint32_t(header[10]) << 16 |
                      uint32_t(header[11]) << 24;
      Stream.SetPosition(headerStart + 12 + int64_t(size));
    }
    if (fAutoAdjustDPI) AdjustDPI();
    p.Filename = FileName;
    p.FileType = ioJPEG;
    Update();
    fIEBitmap->SetModified(false);
    result = !fAborting;
  } catch (...) {
    NotifyWorkFinish(ieWorkFinishReader);
    throw;
  }
  NotifyWorkFinish(ieWorkFinishReader);
  return result;
}
