#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/IEFileFormats.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/proc/TPictureProc.h"

/// What a loader bound to an image view needs of that view (implemented in platform/).
class TIEIOViewLink {
 public:
  virtual ~TIEIOViewLink() = default;
  /// The view's current image buffer, or none.
  virtual TIEBitmap* IOViewBitmap() = 0;
  /// Asks the view to create a buffer for its current layer (when it has none).
  virtual void IOViewCreateBitmap() {}
  virtual void IOViewWorkStart(int Kind) {}
  /// Code 1 after a reader ran, 8 when no reader was found.
  virtual void IOViewWorkFinish(int Code) {}
  virtual void IOViewProgress(int per) {}
  /// The image changed because of input/output: repaint.
  virtual void IOViewImageChanged() {}
  virtual void IOViewTask(TIETask Task) {}
};

/// NotifyWorkStart kinds.
inline constexpr int ieLoading = 0;
inline constexpr int ieSaving = 1;
inline constexpr int ieOtherIO = 2;
/// NotifyWorkFinish codes.
inline constexpr int ieWorkFinishReader = 1;
inline constexpr int ieWorkFinishNoReader = 8;

/// The input/output component of one view: loads a file into its target buffer and
/// Params. Synchronous; not thread-safe; one thread uses it at a time.
class TPictureIO {
 public:
  /// A free-standing component with a buffer of its own.
  TPictureIO();
  /// A component loading into Bitmap (not owned; none leaves it without a target).
  explicit TPictureIO(TIEBitmap* Bitmap);
  TPictureIO(const TPictureIO&) = delete;
  TPictureIO& operator=(const TPictureIO&) = delete;
  virtual ~TPictureIO();

  TIOParams& Params() { return *fParams; }
  TIEBitmap* IEBitmap() const { return fIEBitmap; }
  /// Attaches Bitmap (not owned); frees the component's own buffer if it made one.
  void SetIEBitmap(TIEBitmap* Bitmap);
  bool IEBitmapCreated() const { return fOwnBitmap != nullptr; }
  TIEIOViewLink* PictureView() const { return fPictureView; }
  void SetPictureView(TIEIOViewLink* Link) { fPictureView = Link; }

  /// The success flag of the current or last load; readers clear and set it.
  bool Aborting() const { return fAborting; }
  void SetAborting(bool Value) { fAborting = Value; }
  bool* AbortingPtr() { return &fAborting; }
  bool AsyncMode() const { return fAsyncMode; }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool Value) { fAutoAdjustDPI = Value; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool Value) { fFilteredAdjustDPI = Value; }
  bool WicFastLoading() const { return fWicFastLoading; }
  void SetWicFastLoading(bool Value) { fWicFastLoading = Value; }
  bool StreamHeaders() const { return fStreamHeaders; }
  void SetStreamHeaders(bool Value) { fStreamHeaders = Value; }
  TIETask ProgressTask() const { return fProgressTask; }
  /// The component's background colour (PNG and GIF readers read and set it).
  TColor Background() const { return fBackground; }
  void SetBackground(TColor Value) { fBackground = Value; }

  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;

  /// The application's entry: format by extension, then by content when that fails.
  [[nodiscard]] bool LoadFromFile(const std::string& FileName, bool bCheckUnknown = true);
  /// Loads as FileFormat; 0 lets the content decide.
  [[nodiscard]] bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat);
  [[nodiscard]] bool LoadFromFileJpeg(const std::string& FileName);
  [[nodiscard]] bool LoadFromFileBMP(const std::string& FileName);
  [[nodiscard]] bool LoadFromFilePNG(const std::string& FileName);
  /// The number of images in the file (more than 0 is success).
  int LoadFromFileGIF(const std::string& FileName);
  /// Loads the stream from its position with the reader of FileFormat's registry entry.
  /// FileName names the source in messages and parameters.
  [[nodiscard]] bool LoadFromStream(TIEStream& Stream, TIOFileType FileFormat,
                                    const std::string& FileName = {});
  /// The JPEG stream load from the stream's current position.
  [[nodiscard]] bool LoadFromStreamJpeg(TIEStream& Stream, const std::string& FileName = {});
  [[nodiscard]] bool LoadFromStreamBMP(TIEStream& Stream, const std::string& FileName = {});
  [[nodiscard]] bool LoadFromStreamPNG(TIEStream& Stream, const std::string& FileName = {});
  /// The number of images in the stream (more than 0 is success).
  int LoadFromStreamGIF(TIEStream& Stream, const std::string& FileName = {});

  /// Writes the target buffer as FileName in the format of its extension, with the write
  /// options and metadata of TargetParams. The file is replaced only once it is complete;
  /// the loaded file (TargetParams().Filename) is never replaced. False on failure, with
  /// TargetParams().LastErrorMessage naming the file and the reason; the buffer, the
  /// parameters' other fields and any existing file stay as they were.
  [[nodiscard]] bool SaveToFile(const std::string& FileName);
  /// Writes as FileFormat, whatever the extension.
  [[nodiscard]] bool SaveToFile(const std::string& FileName, TIOFileType FileFormat);

  /// Sets up a progress record: internal handler, this component, address of Aborting.
  void SetupProgress(TProgressRec& Progress);
  /// The internal progress handler: OnProgress and the view.
  void DoProgress(int per);
  /// Raises when there is nothing to load into.
  void CheckTargetBitmap();
  [[nodiscard]] bool PrepareTargetBitmap();
  virtual void NotifyWorkStart(int Kind);
  virtual void NotifyWorkFinish(int Code);
  /// Tells the attached view that the buffer changed.
  void Update();
  /// Resampling to equal resolutions (only with AutoAdjustDPI).
  void AdjustDPI();
  /// The parameters a reader fills: the buffer's own ones when it carries a TIOParams.
  TIOParams& TargetParams();

 private:
  /// The envelope of every read: opens the file (with the entry's read-ahead) and runs
  /// the stream load.
  [[nodiscard]] bool LoadFromFileFormat(const std::string& FileName, const TIEFileFormatInfo& Info);
  /// Progress, notices, Aborting, the parameters' reset, the resolution rules and the
  /// message's file name around the entry's reader.
  [[nodiscard]] bool LoadFromStreamFormat(TIEStream& Stream, const TIEFileFormatInfo& Info,
                                          const std::string& FileName);

  std::unique_ptr<TIOParams> fParams;
  std::unique_ptr<TIEBitmap> fOwnBitmap;
  TIEBitmap* fIEBitmap = nullptr;
  TIEIOViewLink* fPictureView = nullptr;
  bool fAborting = false;
  bool fAsyncMode = false;
  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  bool fWicFastLoading = false;
  bool fStreamHeaders = false;
  TIETask fProgressTask = ietUnknown;
  TColor fBackground = 0xFFFFFF;
  /// Each format's reader state between loads (the GIF reader's last composed frame).
  std::map<TIOFileType, std::unique_ptr<TIEReaderState>> fReaderStates;
};

/// Writes Bitmap as FileName in FileFormat with the options and metadata of Params,
/// through a temporary file beside it (IEWriteFileAtomically); OnProgress receives the
/// percentage. Throws std::runtime_error with the reason alone (the caller names the file):
/// no writer for the format, the writer's failure, or the file system's.
void IEWriteImageFile(TIEBitmap& Bitmap, TIOParams& Params, const std::string& FileName,
                      TIOFileType FileFormat, const TIEProgressEvent& OnProgress = {});

/// Splits "name::index": the name before the first "::" and the index after it (0 when
/// not a number). False when the name has no "::" or exists as a file as a whole.
bool IESplitImageIndex(const std::string& FileName, std::string& Name, int& Index);
