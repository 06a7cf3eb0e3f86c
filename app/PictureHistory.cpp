// Undo, Redo and "Revert to Original" of the main picture: each "Apply" is one step, kept
// as an entry of the main view's frame.

#include <memory>

#include "app/Unit1.h"
#include "imaging/buffer/IEDefs.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/TPictureProc.h"

namespace {
const char* const kApplyCaption = "Apply";
const char* const kRevertCaption = "Revert to Original";
}  // namespace

void TForm1::SaveApplyUndo() {
  TPictureProc* proc = PictureView1->Proc();
  if (fStateId == 0 && !fOriginal) {
    // The picture as opened moves aside whole, for "Revert to Original", and the view
    // gets an empty buffer that the result fills next: no copy beyond the step's entry.
    fOriginal = PictureView1->ReplaceIEBitmap(std::make_unique<TIEBitmap>());
    proc->SaveUndo(kApplyCaption, ieuImage, true, fStateId, fOriginal.get());
    // Only "Revert to Original" and the before view read it again: meanwhile it waits in
    // a temporary file, as the undo steps do, rather than hold a picture's worth of memory
    // through every later "Apply". Where no file can be had it stays in memory as before.
    try {
      fOriginal->SetMinFileSize(0);
      fOriginal->SetLocation(ieFile);
      fOriginal->ReleaseFilePages();
    } catch (const EIEException&) {
      // The move failed and kept the picture where it was, whole.
    }
  } else {
    proc->SaveUndo(kApplyCaption, ieuImage, true, fStateId, nullptr);
  }
  fStateId = ++fNextStateId;
  UpdateActions();
}

void TForm1::UndoActionExecute() {
  TPictureProc* proc = PictureView1->Proc();
  if (!fPictureOpen || fImageRuns > 0 || !proc->CanUndo()) return;
  const int restored = proc->UndoOperation(proc->UndoCount() - 1);
  proc->SaveRedo(proc->UndoCaption(proc->UndoCount() - 1), fStateId);
  proc->Undo();
  proc->ClearUndo();
  fStateId = restored;
  FollowThumbnail();
}

void TForm1::RedoActionExecute() {
  TPictureProc* proc = PictureView1->Proc();
  if (!fPictureOpen || fImageRuns > 0 || !proc->CanRedo()) return;
  const int restored = proc->RedoOperation(proc->RedoCount() - 1);
  proc->SaveUndo(proc->RedoCaption(proc->RedoCount() - 1), ieuImage, false, fStateId, nullptr);
  proc->Redo();
  proc->ClearRedo();
  fStateId = restored;
  FollowThumbnail();
}

void TForm1::RevertActionExecute() {
  if (!fPictureOpen || fImageRuns > 0 || AtOriginal() || !fOriginal) return;
  // Itself a step: Undo brings back what was on show.
  PictureView1->Proc()->SaveUndo(kRevertCaption, ieuImage, true, fStateId, nullptr);
  PictureView1->IEBitmap()->AssignEx(fOriginal.get(), false);
  PictureView1->Update();
  fStateId = 0;
  FollowThumbnail();
}

void TForm1::FollowThumbnail() {
  ++fPictureGeneration;  // a "Process" under way started from the thumbnail replaced here
  if (AtOriginal()) {
    BuildThumbnail();
  } else {
    // The file's own thumbnail shows the picture as opened, no longer the one on show.
    auto proc = TPictureProc::CreateFromBitmap(PictureView1->IEBitmap());
    proc->OnProgress = PictureView2->OnProgress;
    proc->OnFinishWork = PictureView2->OnFinishWork;
    auto thumb = std::make_unique<TIEBitmap>();
    proc->ResampleTo(thumb.get(), PictureView1->IEBitmap()->Width() / 8, -1, rfNone, false);
    PictureView2->SetIEBitmap(std::move(thumb));
  }
  StatusBar1->SetPanelText(3, QStringLiteral("Thumbnail Dimensions: ") +
                                  IntToStrThousands(PictureView2->IEBitmap()->Width()) +
                                  QStringLiteral(" x ") +
                                  IntToStrThousands(PictureView2->IEBitmap()->Height()));
  UpdateActions();
}
