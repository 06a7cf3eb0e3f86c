// Resampling: the processing frame's entry points (the buffer holds the target-size rule and
// the nearest-sample kernel).

#include <memory>

#include "imaging/buffer/IEResampleNearest.h"
#include "imaging/proc/ProcPrivate.h"
#include "imaging/proc/TPictureProc.h"

void TPictureProc::Resample(int NewWidth, int NewHeight, TResampleFilter FilterType,
                            bool MaintainAspectRatio) {
  TIEBitmap* bmp = CheckBitmap();
  if (bmp->Width() == 0 || bmp->Height() == 0) return;
  int w = NewWidth, h = NewHeight;
  IETargetSize(w, h, MaintainAspectRatio, bmp->Width(), bmp->Height());
  if (w == bmp->Width() && h == bmp->Height()) return;

  if (fAutoUndo) SaveUndo(IEMsg::ResizeImage, ieuImage, true, 82, nullptr);

  // The image is replaced only once the new pixels exist: ResampleTo raises when the new
  // buffer cannot be allocated, and the frame's image is then left as it was.
  // The size is final here: fitting it to the aspect ratio a second time could move it.
  auto resampled = std::make_unique<TIEBitmap>();
  ResampleTo(resampled.get(), w, h, FilterType, false);
  bmp->AssignEx(resampled.get(), false);
  resampled.reset();

  Update();
  SignalFinishWork();
}

void TPictureProc::Resample(double ScaleBy, TResampleFilter FilterType) {
  TIEBitmap* bmp = CheckBitmap();
  if (bmp->Width() == 0 || bmp->Height() == 0 || ScaleBy == 0) return;
  const int newHeight = IERoundToInt(static_cast<long double>(bmp->Height()) * ScaleBy);
  const int newWidth = IERoundToInt(static_cast<long double>(bmp->Width()) * ScaleBy);
  Resample(newWidth, newHeight, FilterType, false);
}

void TPictureProc::ResampleTo(TIEBitmap* Target, int TargetWidth, int TargetHeight,
                              TResampleFilter FilterType, bool MaintainAspectRatio) {
  TIEBitmap* bmp = CheckBitmap();
  if (bmp->Width() == 0 || bmp->Height() == 0) return;
  if (Target == nullptr) throw EIEException("ResampleTo: no target bitmap");

  fProgressTask = ietResampling;
  if (fPictureView != nullptr) fPictureView->ProcViewTask(ietResampling);

  int w = TargetWidth, h = TargetHeight;
  IETargetSize(w, h, MaintainAspectRatio, bmp->Width(), bmp->Height());

  if (Target == bmp) {
    // Resampling onto itself: build the result apart, then copy it back.
    TIEBitmap resampled;
    ResampleTo(&resampled, w, h, FilterType, false);
    bmp->AssignEx(&resampled, false);
    return;
  }

  if (w < 1 || h < 1 || !Target->Allocate(w, h, bmp->PixelFormat(), -1, 255)) {
    fProgressTask = ietUnknown;
    throw EIEException(ieproc::NoMemoryMessage("Resample", w, h, bmp->PixelFormat()));
  }
  IEResampleDispatch(bmp, Target, FilterType, this, OnProgress);
  SignalFinishWork();
}
