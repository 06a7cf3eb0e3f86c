#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/IEDefs.h"
#include "imaging/buffer/TIEBitmap.h"

/// What an engine is doing.
enum TIETask : uint8_t {
  ietUnknown,
  ietLoading,
  ietSaving,
  ietOtherIO,
  ietAcquisition,
  ietPrinting,
  ietFilling,
  ietProcessing,
  ietAnalysis,
  ietResampling,
  ietRotating,
  ietLayers,
  ietSearching
};

enum TIEUndoSource : uint8_t { ieuImage, ieuSelection, ieuObject, ieuLayer };

using TIESaveUndoEvent = std::function<void(void* Sender, TIEUndoSource Source)>;

/// Progress over several passes, and cancellation through the Aborting flag.
struct TProgressRec {
  TIEProgressEvent OnProgress;
  void* Sender = nullptr;
  int32_t val = 0;
  int32_t tot = 0;  // percentage completed by earlier passes
  double per1 = 0;  // share of one pass, as a fraction of 1
  double per2 = 0;
  bool* Aborting = nullptr;
};

/// A selection mask of 1 or 8 bits per pixel with the inclusive bounding box of its
/// set pixels.
class TIEMask {
 public:
  TIEMask() = default;
  TIEMask(int Width, int Height, int BitsPerPixel);

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int BitsPerPixel() const { return fBitsPerPixel; }
  int X1 = 0, Y1 = 0, X2 = -1, Y2 = -1;

  /// True when no pixel is set (or no storage).
  bool IsEmpty() const;
  /// 0..255 (a 1-bit mask gives 0 or 255).
  int GetPixel(int x, int y) const;
  void SetPixel(int x, int y, int Value);
  /// Recomputes the bounding box from the set pixels.
  void SyncRect();
  /// Copies Source (the bounding-box buffer placed at X1, Y1) into Dest through the mask.
  void CopyIEBitmap(TIEBitmap& Dest, TIEBitmap& Source, bool DstHasAlpha, bool UseSrcOrigin,
                    bool CheckAlpha);

 private:
  int fWidth = 0, fHeight = 0, fBitsPerPixel = 1;
  int64_t fRowLen = 0;
  std::vector<uint8_t> fBits;
};

/// What an engine bound to an image view needs of that view (the view lives in
/// platform/ and implements this).
class TIEProcViewLink {
 public:
  virtual ~TIEProcViewLink() = default;
  /// The view's current image buffer, or none.
  virtual TIEBitmap* ProcViewBitmap() = 0;
  /// The view's selection mask, or none.
  virtual TIEMask* ProcViewMask() { return nullptr; }
  /// Refreshes the view after an edit.
  virtual void ProcViewUpdate() = 0;
  /// Tells the view what the engine is doing.
  virtual void ProcViewTask(TIETask) {}
};

/// The image-processing engine bound to one buffer. Runs every filter in the calling
/// thread and raises OnProgress / OnFinishWork synchronously there. No locks.
class TPictureProc {
 public:
  /// An engine with its own empty buffer. AutoUndo is on exactly when HasOwner.
  explicit TPictureProc(bool HasOwner = false);
  /// An engine without owner bound to Bitmap (not owned), AutoUndo off.
  static std::unique_ptr<TPictureProc> CreateFromBitmap(TIEBitmap* Bitmap);
  TPictureProc(const TPictureProc&) = delete;
  TPictureProc& operator=(const TPictureProc&) = delete;
  virtual ~TPictureProc();

  TIEBitmap* AttachedIEBitmap() const { return fIEBitmap; }
  /// Binds Bitmap (not owned); frees the engine's own buffer if it made one.
  void SetAttachedIEBitmap(TIEBitmap* Bitmap);
  /// Binds the engine to a view (platform side); Link is not owned.
  void SetPictureView(TIEProcViewLink* Link);
  TIEProcViewLink* PictureView() const { return fPictureView; }

  bool AutoUndo() const { return fAutoUndo; }
  void SetAutoUndo(bool Value) { fAutoUndo = Value; }
  bool AutoConvertFormat() const { return fAutoConvertFormat; }
  void SetAutoConvertFormat(bool Value) { fAutoConvertFormat = Value; }
  int UndoLimit() const { return fUndoLimit; }
  void SetUndoLimit(int Value) { fUndoLimit = Value; }
  TIELocation UndoLocation() const { return fUndoLocation; }
  void SetUndoLocation(TIELocation Value) { fUndoLocation = Value; }
  TIETask ProgressTask() const { return fProgressTask; }
  bool Selected() const { return fSelected; }
  void SetSelected(bool Value) { fSelected = Value; }
  TRect SelectedRect() const { return fSelectedRect; }
  void SetSelectedRect(TRect Value) { fSelectedRect = Value; }
  TColor Background() const { return fBackground; }
  void SetBackground(TColor Value) { fBackground = Value; }
  bool CanUndo() const { return !fUndoList.empty(); }
  bool CanRedo() const { return !fRedoList.empty(); }
  int UndoCount() const { return int(fUndoList.size()); }
  int RedoCount() const { return int(fRedoList.size()); }
  /// Caption of undo entry i (0 = oldest).
  std::string UndoCaption(int i) const;
  /// The image saved by undo entry i (0 = oldest).
  const TIEBitmap* UndoBitmap(int i) const;
  /// The operation identifier of undo entry i (0 = oldest), -1 outside the store.
  int UndoOperation(int i) const;
  /// Caption, image and operation of redo entry i (0 = oldest).
  std::string RedoCaption(int i) const;
  const TIEBitmap* RedoBitmap(int i) const;
  int RedoOperation(int i) const;

  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TIESaveUndoEvent OnSaveUndo;

  // The frame.
  [[nodiscard]] bool BeginImageProcessing(TIEPixelFormats allowedFormats, int& x1, int& y1, int& x2,
                                          int& y2, const std::string& OpName,
                                          TIEBitmap*& ProcBitmap, TIEMask*& mask, int OpID,
                                          bool ExtractROI);
  void EndImageProcessing(TIEBitmap* ProcBitmap, TIEMask* mask);
  virtual void SignalFinishWork();
  /// Raises OnProgress(Sender, per) when assigned and per differs from last; stores per.
  static void ReportProgress(void* Sender, int per, int& last, const TIEProgressEvent& OnProgress);
  /// Raises the record's OnProgress(Sender, per) when assigned, discarding its exceptions;
  /// false only when the record's Aborting flag is set.
  static bool ReportStageProgress(TProgressRec& Rec, int per);
  void SaveUndo(TIEUndoSource Source = ieuImage, bool ClearRedo = true);
  void SaveUndo(const std::string& Caption, TIEUndoSource Source, bool ClearRedo, int Operation,
                const TIEBitmap* UndoBmp);
  void ClearUndo();
  void ClearAllUndo();
  /// Copies the newest undo entry back into the image; the entry stays until ClearUndo.
  /// Save the image with SaveRedo first to be able to come back.
  void Undo();
  /// Saves the image as a redo entry, under the rules and the limit of the undo store.
  void SaveRedo(const std::string& Caption = std::string(), int Operation = 0);
  /// Copies the newest redo entry back into the image; the entry stays until ClearRedo.
  /// Save the image with SaveUndo(..., ClearRedo = false) first to keep the redo store.
  void Redo();
  /// Drops the newest redo entry.
  void ClearRedo();
  void ClearAllRedo();
  void Update();

  // The filters (one source file each).
  void AutoImageEnhance3(double Gamma, int Saturation);
  void AdjustBrightnessContrastSaturation(int Brightness, int Contrast, int Saturation);
  void AdjustLumSatHistogram(double Saturation, double Luminance);
  void GammaCorrect(double Gamma, TIEChannels Channel = {iecRed, iecGreen, iecBlue});
  void IntensityRGBAll(int R, int G, int B);
  void Sharpen(int Intensity = 10, int Neighbourhood = 4);
  void Blur(double radius);
  void AdjustTemperature(int temperature);
  void AdjustTint(int Amount);
  void AdjustTint(int Amount, TRGB FixedColorStart, TRGB FixedColorEnd);
  void AdjustTint(int Amount, const TPoint& FixedColorPos);

  // Resampling.
  void Resample(int NewWidth, int NewHeight, TResampleFilter FilterType = rfNone,
                bool MaintainAspectRatio = false);
  void Resample(double ScaleBy, TResampleFilter FilterType = rfNone);
  void ResampleTo(TIEBitmap* Target, int TargetWidth, int TargetHeight,
                  TResampleFilter FilterType = rfNone, bool MaintainAspectRatio = false);

 protected:
  /// The selection rectangle and mask to process.
  virtual void GetReSel(int& x1, int& y1, int& x2, int& y2, TIEMask*& mask);
  /// The buffer to work on: the view's, or the attached one. Raises when there is none.
  TIEBitmap* CheckBitmap();

 private:
  bool fAutoUndo = false;
  TIEProcViewLink* fPictureView = nullptr;
  TColor fBackground = 0;
  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEBitmap> fOwnBitmap;  // set when the engine created fIEBitmap
  bool fAutoConvertFormat = true;
  bool fSelected = false;
  TRect fSelectedRect;
  struct TUndoEntry {
    std::unique_ptr<TIEBitmap> Bitmap;
    int Operation = 0;
    std::string Caption;
  };
  /// A copy of Source in the undo location, appended to Store (oldest dropped at the limit);
  /// false when the rules keep nothing.
  bool SaveEntry(std::vector<TUndoEntry>& Store, const TIEBitmap* Source,
                 const std::string& Caption, int Operation);
  void Restore(const std::vector<TUndoEntry>& Store);
  std::vector<TUndoEntry> fUndoList;
  std::vector<TUndoEntry> fRedoList;
  TIELocation fUndoLocation = ieFile;
  int fUndoLimit = 1;
  TIETask fProgressTask = ietUnknown;
  std::unique_ptr<TIEBitmap> fROIBitmap;  // the extracted selection between Begin and End
};

/// The operation captions (English message table).
namespace IEMsg {
inline constexpr const char* AutoEnhance = "Auto-Enhance";
inline constexpr const char* AdjustBCS = "Adjust Brightness/Contrast/Saturation";
inline constexpr const char* AdjustLumSat = "Adjust Luminance/Saturation";
inline constexpr const char* GammaCorrection = "Gamma Correction";
inline constexpr const char* AdjustRGB = "Adjust RGB";
inline constexpr const char* Sharpen = "Sharpen";
inline constexpr const char* Blur = "Blur";
inline constexpr const char* AdjustTemperature = "Adjust Temperature";
inline constexpr const char* AdjustTint = "Adjust Tint";
inline constexpr const char* ResizeImage = "Resize Image";
}  // namespace IEMsg
