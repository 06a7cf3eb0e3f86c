/*
 * Loads image files and streams into a target bitmap and writes that bitmap back to disk, with the
 * format-specific work handed to reader and writer functions looked up by file type. File loads
 * settle on a type from the extension, the content or the caller, open the file and end in
 * LoadFromStreamFormat, which stream loads enter directly. That method surrounds the reader with
 * start and finish notices, progress and resolution rules. fAborting is the shared result: a
 * reader reaches it through the progress record, and it is read again once the finish handlers
 * have run. Saving keeps its own abort flag and turns exceptions into a message in the target
 * parameters.
 */
#include "imaging/io/TPictureIO.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/color/TIEICC.h"
#include "imaging/io/IEAfterLoad.h"
#include "imaging/io/IEFileWrite.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/TIEBufferedReadStream.h"

namespace {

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
  // A drive path such as "\\?\C:\a.png" has its colon at index 5 and passes; other names with this
  // prefix are refused. The size test comes first so that index 5 exists when it is read.
  if (name.starts_with("\\\\?\\") && (name.size() < 6 || name[5] != ':')) return true;
  return false;
}

// A resolution taken from an EXIF rational, truncated as the fallback asks; rationals far
// beyond any device are clamped to the 32-bit field instead of overflowing it.
int TruncDpi(long double v) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(v > 0)) return 0;
  if (v > 2147483647.0L) return INT32_MAX;
  return int(Trunc(v));
}

// Sends a load's finish notice on every path out of its scope. While an exception from the
// reader unwinds, the notice's own exception is dropped: two at once end the program, and
// the reader's is the one that says what went wrong.
class TLoadFinishGuard {
 public:
  // The count of exceptions in flight is kept rather than a yes or no, so a guard created while
  // another exception is already unwinding still recognises a normal exit.
  explicit TLoadFinishGuard(TPictureIO& IO) : fIO(IO), fUncaught(std::uncaught_exceptions()) {}
  TLoadFinishGuard(const TLoadFinishGuard&) = delete;
  TLoadFinishGuard& operator=(const TLoadFinishGuard&) = delete;
  // Destructors are noexcept by default, so without noexcept(false) an exception from a finish
  // handler would end the program even on the normal path.
  ~TLoadFinishGuard() noexcept(false) {
    if (std::uncaught_exceptions() == fUncaught) {
      fIO.NotifyWorkFinish(ieWorkFinishReader);
      return;
    }
    try {
      fIO.NotifyWorkFinish(ieWorkFinishReader);
    } catch (...) {
    }
  }

 private:
  TPictureIO& fIO;
  int fUncaught;
};

// The resolution rules every read ends with. A density of 1 x 1 is a header that gives
// only the aspect ratio (JFIF units 0): the EXIF resolution counts then.
void ApplyDpiRule(TIOParams& p) {
  if (p.DpiX() == 1 && p.DpiY() == 1) {
    // Unit 3 means pixels per centimetre, hence the factor to inches: 118 becomes 299.72 and is
    // stored as 299.
    long double f = p.EXIF_ResolutionUnit == 3 ? 2.54L : 1.0L;
    int vx = TruncDpi(p.EXIF_XResolution * f), vy = TruncDpi(p.EXIF_YResolution * f);
    p.SetDpiX(vx);
    p.SetDpiY(vy);
  }
  p.UpdateDpi(dpiCheckValidity);
}

// The entry of a built-in format, or an empty one (no reader) when it was taken out.
const TIEFileFormatInfo& FormatEntry(TIOFileType FileType) {
  // Static, because callers receive a reference that must outlive this call. Its empty
  // ReadFunction is what LoadFromStreamFormat tests to report that there is no reader.
  static const TIEFileFormatInfo kNone;
  const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
  return info ? *info : kNone;
}

}  // namespace

bool IESplitImageIndex(const std::string& FileName, std::string& Name, int& Index) {
  size_t at = FileName.find("::");
  // A file may have "::" in its own name ("a::b.png", "scan::2"): a name that exists as a
  // whole is that file, and only otherwise is the part after "::" an index.
  std::error_code ec;
  // The error_code overload does not throw on a file system error; such a name counts as not
  // existing and is split. On this return Index keeps the caller's value.
  if (at == std::string::npos || std::filesystem::exists(FileName, ec)) {
    Name = FileName;
    return false;
  }
  // "anim.gif::3" gives the name "anim.gif" and the index 3. The split is at the first "::", so
  // "a::b::3" gives "a" and, as "b::3" is no number, the index 0.
  Name = FileName.substr(0, at);
  std::string num = FileName.substr(at + 2);
  Index = 0;
  // The whole text must be a number; anything else counts as 0.
  if (!num.empty()) {
    // Skips one sign. A sign on its own leaves i equal to the size, which the next test rejects
    // before stoi could throw on it.
    size_t i = (num[0] == '-' || num[0] == '+') ? 1 : 0;
    bool digits = i < num.size() && std::all_of(num.begin() + long(i), num.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
    // Nine digits reach at most 999999999, which fits an int, so stoi cannot overflow; a longer
    // number leaves the index at 0. "-2" is accepted and gives -2.
    if (digits && num.size() - i <= 9) Index = std::stoi(num);
  }
  return true;
}

TPictureIO::TPictureIO()
    : fParams(std::make_unique<TIOParams>()), fOwnBitmap(std::make_unique<TIEBitmap>()) {
  fIEBitmap = fOwnBitmap.get();
}

TPictureIO::TPictureIO(TIEBitmap* Bitmap)
    : fParams(std::make_unique<TIOParams>()), fIEBitmap(Bitmap) {}

TPictureIO::~TPictureIO() = default;

void TPictureIO::SetIEBitmap(TIEBitmap* Bitmap) {
  // A buffer the component made is destroyed here, so pointers taken earlier from IEBitmap() are
  // no longer valid.
  fIEBitmap = Bitmap;
  fOwnBitmap.reset();
}

TIOParams& TPictureIO::TargetParams() {
  // The cast gives null both when the bitmap has no parameters and when they are of another type;
  // either way the component's own fParams are used. The answer depends on the current bitmap, so
  // ask again after the target may have changed.
  if (fIEBitmap)
    if (auto* p = dynamic_cast<TIOParams*>(fIEBitmap->ParamsOpt())) return *p;
  return *fParams;
}

// The record holds this component's address and that of fAborting, so it must not outlive the
// component. A reader that sets *Aborting is setting the result of the load.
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

// With a view attached, the view's bitmap takes precedence over the one set here, and the switch
// frees a buffer the component owned. The view is asked to create one at most once; its default
// implementation does nothing, hence the second null test.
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

// The task is set before the view is told, so ProgressTask() already answers correctly inside the
// view's handlers. An unknown kind throws before anything has changed.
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

// Also called without a preceding start notice when no reader was found. The task is reset last,
// so the progress and finish handlers can still see which task is ending.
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
  // Images with equal resolutions, and those without a usable vertical one, stay as they are. A
  // horizontal resolution of 0 gets past this line but gives a height of 0, which is refused
  // below.
  if (!fIEBitmap || fIEBitmap->IsEmpty() || p.DpiX() == p.DpiY() || p.DpiY() <= 0) return;
  int w = fIEBitmap->Width(), h = fIEBitmap->Height();
  // For example, 100 rows at 300 x 150 become 100 * 300 / 150 = 200 rows. The 64-bit result is
  // checked against the int range and the pixel limit before it is narrowed.
  int64_t nh64 = Round((long double)h * p.DpiX() / p.DpiY());
  if (nh64 < 1 || nh64 > INT32_MAX || int64_t(w) * nh64 > IEGlobalSettings().MaxImagePixels) return;
  int nh = int(nh64);
  // The rows are read from this copy, because Allocate gives the target its new size before they
  // are written back.
  TIEBitmap src(*fIEBitmap);
  if (!fIEBitmap->Allocate(w, nh, src.PixelFormat())) return;
  src.CopyPaletteTo(*fIEBitmap);
  int64_t bytes = std::min(src.RowLen(), fIEBitmap->RowLen());
  for (int y = 0; y < nh; ++y) {
    // Maps a new row to its source row: going from 100 to 200 rows, rows 6 and 7 both take row 3.
    // The product is formed in 64 bits because two large heights would overflow an int.
    int sy = int(std::min<int64_t>(int64_t(y) * h / nh, h - 1));
    std::memcpy(fIEBitmap->Scanline(y), src.Scanline(sy), size_t(bytes));
  }
  // Done only after the rows are in place, so a refused size or a failed allocation leaves the
  // resolution matching the image.
  p.SetDpiY(p.DpiX());
}

bool TPictureIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  // Failure is assumed until a reader is about to run, so leaving early does not keep the success
  // flag of a previous load.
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
  // The full name is passed on, index included, because the overload splits it again and also
  // hands the index to the GIF settings.
  if (a != 0) result = LoadFromFile(FileName, a);
  TIOFileType b = 0;
  if (!result && bCheckUnknown) {
    b = IdentifyFileFormat(name, 0);
    // A JPEG named "photo.png" is tried as PNG first and, when that returns false, as the JPEG its
    // content shows. The comparison avoids a second attempt with the type that just failed.
    if (b != a) result = LoadFromFile(FileName, b);
  }
  // True exactly when neither attempt above was made: no type from the extension, and the content
  // either not checked or not recognised. The attempts send their own notices.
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
  // Sets fAborting itself, since this overload can be called directly while the flag still shows
  // an earlier success.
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
  // Entry 8214 is preferred, then 4118; with neither registered, the lookup below uses the ioSVG
  // entry itself.
  if (FileFormat == ioSVG) {
    if (IEFileFormatGetInfo(8214))
      FileFormat = 8214;
    else if (IEFileFormatGetInfo(4118))
      FileFormat = 4118;
  }
  const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileFormat);
  if (!info) return noReader();
  if (info->InternalFormat && (FileFormat == ioIEV || FileFormat == ioALL))
    throw EIEException("Vector objects are unavailable");
  if (info->ReadFunction) return LoadFromFileFormat(name, *info);
  // The format is registered but has no reader: the parameters are cleared so that they do not go
  // on describing the file loaded before.
  fAborting = true;
  Params().ResetInfo(0);
  Params().Filename.clear();
  Params().FileType = 0;
  NotifyWorkFinish(ieWorkFinishNoReader);
  return false;
}

bool TPictureIO::LoadFromFileFormat(const std::string& FileName, const TIEFileFormatInfo& Info) {
  // Checked before the file is opened, so a missing target raises without touching the disk.
  CheckTargetBitmap();
  fAborting = true;
  TIEFileStream fs(FileName);
  if (Info.ReadAhead > 0) {
    // The buffered stream works on fs by address, so fs is declared outside this block and is
    // destroyed after it.
    TIEBufferedReadStream bs(&fs, Info.ReadAhead, true);
    return LoadFromStreamFormat(bs, Info, FileName);
  }
  return LoadFromStreamFormat(fs, Info, FileName);
}

bool TPictureIO::LoadFromStreamFormat(TIEStream& Stream, const TIEFileFormatInfo& Info,
                                      const std::string& FileName) {
  if (!Info.ReadFunction) {
    fAborting = true;
    NotifyWorkFinish(ieWorkFinishNoReader);
    return false;
  }
  fAborting = false;
  TProgressRec progress;
  SetupProgress(progress);
  if (!PrepareTargetBitmap()) {
    NotifyWorkFinish(ieWorkFinishReader);
    return false;
  }
  {
    // Created before the start notice, so the finish notice is sent even if a start handler
    // throws.
    TLoadFinishGuard finish(*this);
    NotifyWorkStart(ieLoading);
    // Fetched only after PrepareTargetBitmap, which may have switched to the view's bitmap and so
    // to other parameters.
    TIOParams& p = TargetParams();
    p.ResetInfo(0);
    p.LastErrorMessage.clear();
    p.LoadWarnings.clear();
    fIEBitmap->RemoveAlphaChannel(false);
    TIEReadContext context;
    context.FileName = FileName;
    context.Background = fBackground;
    context.StreamHeaders = fStreamHeaders;
    // Indexing creates an empty slot on the first load of a format. Map elements keep their
    // address, so the reader can leave state here for the next load of the same format.
    context.State = &fReaderStates[Info.FileType];
    Info.ReadFunction(Stream, *fIEBitmap, p, progress, context);
    // Skipped for an aborted load, whose image may be incomplete, and for a preview.
    if (!fAborting && !context.Preview) IEApplyLoadSettings(*fIEBitmap, p);
    // Must come before AdjustDPI, which compares the two resolutions and would otherwise see the 1
    // x 1 placeholder as equal.
    ApplyDpiRule(p);
    if (fAutoAdjustDPI) AdjustDPI();
    p.Filename = FileName;
    p.FileType = Info.FileType;
    // Takes back the background colour, which the reader may have changed through the context.
    fBackground = context.Background;
    Update();
    fIEBitmap->SetModified(false);
    // Added while the guard is still in scope, so finish handlers already see the message with the
    // file name.
    if (fAborting && Info.NameInMessage && !FileName.empty() && !p.LastErrorMessage.empty())
      p.LastErrorMessage += " in '" + FileName + "'";
  }
  // After the finish notice: its progress handler may still abort the load.
  return !fAborting;
}

bool TPictureIO::LoadFromStream(TIEStream& Stream, TIOFileType FileFormat,
                                const std::string& FileName) {
  return LoadFromStreamFormat(Stream, FormatEntry(FileFormat), FileName);
}

bool TPictureIO::LoadFromFileJpeg(const std::string& FileName) {
  return LoadFromFileFormat(FileName, FormatEntry(ioJPEG));
}

bool TPictureIO::LoadFromFileBMP(const std::string& FileName) {
  return LoadFromFileFormat(FileName, FormatEntry(ioBMP));
}

bool TPictureIO::LoadFromFilePNG(const std::string& FileName) {
  return LoadFromFileFormat(FileName, FormatEntry(ioPNG));
}

int TPictureIO::LoadFromFileGIF(const std::string& FileName) {
  // The count is read after the load, from whichever parameters the reader filled; a failed load
  // gives 0 whatever they hold.
  return LoadFromFileFormat(FileName, FormatEntry(ioGIF)) ? TargetParams().ImageCount : 0;
}

bool TPictureIO::LoadFromStreamJpeg(TIEStream& Stream, const std::string& FileName) {
  return LoadFromStream(Stream, ioJPEG, FileName);
}

bool TPictureIO::LoadFromStreamBMP(TIEStream& Stream, const std::string& FileName) {
  return LoadFromStream(Stream, ioBMP, FileName);
}

bool TPictureIO::LoadFromStreamPNG(TIEStream& Stream, const std::string& FileName) {
  return LoadFromStream(Stream, ioPNG, FileName);
}

int TPictureIO::LoadFromStreamGIF(TIEStream& Stream, const std::string& FileName) {
  return LoadFromStream(Stream, ioGIF, FileName) ? TargetParams().ImageCount : 0;
}

void IEWriteImageFile(TIEBitmap& Bitmap, TIOParams& Params, const std::string& FileName,
                      TIOFileType FileFormat, const TIEProgressEvent& OnProgress) {
  const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileFormat);
  if (!info || !info->WriteFunction)
    throw std::runtime_error(info ? info->FullName + " files cannot be written"
                                  : "no writer for file type " + std::to_string(FileFormat));
  IEWriteFileAtomically(FileName, [&](TIEFileWriteStream& stream) {
    // A local flag, so a failed save does not disturb what Aborting() says about the last load.
    bool aborting = false;
    TProgressRec progress;
    progress.OnProgress = OnProgress;
    progress.Aborting = &aborting;
    // The message is emptied for the writer so that any text found afterwards is its own, then the
    // caller's message is put back. The reason leaves by exception instead.
    const std::string previous = Params.LastErrorMessage;
    Params.LastErrorMessage.clear();
    info->WriteFunction(stream, Bitmap, Params, progress);
    const std::string why = Params.LastErrorMessage;
    Params.LastErrorMessage = previous;
    // The system's reason (a full disk) says more than the library's "write error".
    if (!stream.Failure().empty()) throw std::runtime_error("write error: " + stream.Failure());
    if (aborting) throw std::runtime_error(why.empty() ? "the writer failed" : why);
  });
}

bool TPictureIO::SaveToFile(const std::string& FileName) {
  const TIOFileType type = FileTypeFromExtension(IEExtractFileExt(FileName));
  const TIEFileFormatInfo* info = type ? IEFileFormatGetInfo(type) : nullptr;
  if (!info || !info->WriteFunction) {
    TargetParams().LastErrorMessage = "cannot write " + FileName +
                                      ": no writer for the extension '" +
                                      IEExtractFileExt(FileName) + "'";
    return false;
  }
  return SaveToFile(FileName, type);
}

bool TPictureIO::SaveToFile(const std::string& FileName, TIOFileType FileFormat) {
  TIOParams& params = TargetParams();
  try {
    if (!fIEBitmap) throw std::runtime_error("there is no image");
    if (!params.Filename.empty()) {
      std::string input;
      int index = 0;
      // Filename can be any text given to a stream load, so an index is stripped to compare the
      // file itself.
      if (!IESplitImageIndex(params.Filename, input, index)) input = params.Filename;
      std::error_code ec;
      // Compares file identity rather than spelling, so a link or a relative path to the loaded
      // file is caught too. If the target does not exist yet the result is false and the save goes
      // on.
      if (std::filesystem::equivalent(input, IEWriteTargetPath(FileName), ec))
        throw std::runtime_error("it is the loaded file, which is never replaced");
    }
    IEWriteImageFile(*fIEBitmap, params, FileName, FileFormat,
                     [this](void*, int per) { DoProgress(per); });
  } catch (const std::exception& e) {
    params.LastErrorMessage = "cannot write " + FileName + ": " + e.what();
    return false;
  }
  // Cleared only on success, so an empty message after a save means the file was written.
  params.LastErrorMessage.clear();
  return true;
}
