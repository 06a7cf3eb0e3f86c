#include "app/ProcessingThreads.h"

#include <QProgressBar>
#include <algorithm>
#include <memory>

#include "app/BarFramePacer.h"
#include "app/ChainController.h"
#include "app/LivePreview.h"
#include "app/Unit1.h"
#include "imaging/chain/TFilterChain.h"
#include "imaging/proc/TPictureProc.h"
#include "platform/Dialogs.h"

namespace {
// Pause between steps with "Update Changes"; it ends early when the run is asked to stop.
void Pause(const TThread& Thread, int Milliseconds) {
  for (int waited = 0; waited < Milliseconds && !Thread.Terminated(); waited += 10)
    TThread::Sleep(std::min(10, Milliseconds - waited));
}
}  // namespace

std::vector<QString> ChainAnnouncements() {
  std::vector<QString> texts = {QStringLiteral("Image Processing Procedure:"),
                                QStringLiteral("Image Processing Complete...")};
  for (const TFilterDef& filter : ChainFilters()) {
    texts.push_back(QString::fromLatin1(filter.ProcessAnnouncement));
    texts.push_back(QString::fromLatin1(filter.ApplyAnnouncement));
  }
  return texts;
}

TPictureView* TThumbnailProcessingThread::TargetView() const { return Form1->PictureView2; }

TPictureView* TImageProcessingThread::TargetView() const { return Form1->PictureView1; }

namespace {
// The bar takes every value in turn but is painted at most once a display frame.
void SetBarValue(int Value) { TBarFramePacer::Of(Form1->ProgressBar1)->SetValue(Value); }
}  // namespace

// The worker hands the values over without waiting for the user-interface thread; they
// arrive in order, before whatever the worker hands over after them. A filter may report
// every row (tens of thousands of values for a photo), so the values wait in the mailbox
// and one hand-over, queued with the first of them, takes all that came meanwhile: a
// value added after the user-interface thread emptied the box finds it empty and queues
// the next hand-over, still ahead of anything the worker queues later.
void TProcessingThread::PictureProcProgress(void*, int per) {
  {
    std::lock_guard<std::mutex> hold(fProgress->Lock);
    fProgress->Values.push_back(per);
    if (fProgress->Values.size() > 1) return;
  }
  Queue([box = fProgress] {
    std::vector<int> values;
    {
      std::lock_guard<std::mutex> hold(box->Lock);
      values.swap(box->Values);
    }
    // Each value, then one less: the bar moves even when a value repeats.
    std::vector<int> steps;
    steps.reserve(values.size() * 2);
    for (const int v : values) {
      steps.push_back(v);
      steps.push_back(v - 1);
    }
    TBarFramePacer::Of(Form1->ProgressBar1)->SetValues(steps);
  });
}

void TProcessingThread::PictureProcFinishWork(void*) {
  Queue([] { SetBarValue(0); });
}

void TProcessingThread::Execute() {
  if (!Terminated()) {
    Synchronize([] {
      SetLabelText(Form1->LabelThread1, QStringLiteral("Thread is running..."));
      Form1->LabelThread1->repaint();
    });
  }
  if (Terminated()) return;

  // Run state of this Execute; iIEBitmap outlives the frame bound to it.
  std::unique_ptr<TIEBitmap> iIEBitmap;
  bool iShowProgress = false;
  bool iUpdate = false;
  TFilterChain iChain;
  // The picture the run started from; a result for any other is never handed back.
  uint64_t iGeneration = 0;
  bool iUndoSaved = false;

  Synchronize([&] {
    iGeneration = Form1->PictureGeneration();
    // The thumbnail run starts from the unprocessed thumbnail while a live preview is on
    // show, so that "Process" shows what the preview showed instead of filtering it again.
    const TIEBitmap* source = TargetView()->IEBitmap();
    if (!FullImage() && Form1->LivePreview1->Shown()) source = &Form1->LivePreview1->Source();
    iIEBitmap = std::make_unique<TIEBitmap>(*source);
    if (!FullImage()) Form1->LivePreview1->Cancel();
    iShowProgress = Form1->ShowImageProcessingProgress1->isChecked();
    iUpdate = Form1->Update1->isChecked();
    iChain = WindowChain(*Form1);
    TListBox* active = Form1->ListBoxActiveFilters1;
    if (active->count() == 0)
      ShowMessageBox(QStringLiteral("Filters Are Not Available"), QStringLiteral("Warning"),
                     QMessageBox::Warning);
  });

  std::unique_ptr<TPictureProc> proc = TPictureProc::CreateFromBitmap(iIEBitmap.get());
  proc->SetAutoUndo(false);
  if (iShowProgress) {
    proc->OnProgress = [this](void* Sender, int per) { PictureProcProgress(Sender, per); };
    proc->OnFinishWork = [this](void* Sender) { PictureProcFinishWork(Sender); };
  } else {
    proc->OnProgress = nullptr;
    proc->OnFinishWork = nullptr;
  }

  const bool anyFilter = iChain.AnyActive();
  // The view only ever receives the copy after a filter completed, and only while it
  // still shows the picture the run started from.
  auto copyBack = [&](bool Last) {
    Synchronize([&] {
      if (Form1->PictureGeneration() != iGeneration) return;
      if (FullImage() && anyFilter && !iUndoSaved) {
        Form1->SaveApplyUndo();  // one step for the whole run, "Update Changes" or not
        iUndoSaved = true;
      }
      TPictureView* view = TargetView();
      if (Last && FullImage()) {
        // The finished copy itself goes to the view: a third picture-sized buffer beside
        // the one kept for undo and this one would raise the window's peak by a picture.
        view->ReplaceIEBitmap(std::move(iIEBitmap));
      } else {
        view->IEBitmap()->Assign(iIEBitmap.get());
        view->Update();
      }
      ProcessMessages();
    });
  };

  TChainRunHooks hooks;
  hooks.StepByStep = iUpdate;  // each step is copied to the view
  hooks.StopRequested = [this] { return Terminated(); };
  hooks.OnFilterStart = [this](size_t, const TFilterDef& Filter) {
    const char* announcement = FullImage() ? Filter.ApplyAnnouncement : Filter.ProcessAnnouncement;
    Synchronize([announcement] {
      SetLabelText(Form1->LabelProcedure1, QString::fromLatin1(announcement));
      Form1->LabelProcedure1->repaint();
    });
  };
  // Every step but the last row's is shown, with a pause to look at it.
  hooks.OnFilterDone = [&](size_t Row, const TFilterDef&) {
    if (Row + 1 < iChain.Count() && iUpdate) {
      copyBack(false);
      Pause(*this, 500);
    }
  };
  RunChain(iChain, *proc, hooks);
  // The engine lets go of the copy before the copy may become the view's.
  proc.reset();
  if (!Terminated()) {
    copyBack(true);
    if (!FullImage()) Synchronize([] { Form1->LivePreview1->ResultReplaced(); });
  }
}
