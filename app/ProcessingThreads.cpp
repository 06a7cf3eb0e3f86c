#include "app/ProcessingThreads.h"

#include <algorithm>
#include <memory>

#include "app/Unit1.h"
#include "imaging/proc/TPictureProc.h"
#include "platform/Dialogs.h"

namespace {
struct TChainRow {
  const char* ProcessAnnouncement;
  const char* ApplyAnnouncement;
  void (*Run)(TPictureProc& Proc);
};

// The fixed order of the chain; the list order of the active filters never changes it.
// Rows 3 and 4 also run on "Apply", with the announcements of "Process", so that "Apply"
// does to the picture what "Process" previewed on the thumbnail.
const TChainRow kChain[9] = {
    {"Applying Auto Image Enhance Filter...", "Applying Auto Image Enhance Filter...",
     [](TPictureProc& p) { p.AutoImageEnhance3(0.35, 80); }},
    {"Applying BrightnessContrast Filter...", "Applying Brightness Contrast Filter...",
     [](TPictureProc& p) { p.AdjustBrightnessContrastSaturation(20, 20, 0); }},
    {"Applying GammaCorrect Filter...", "Applying GammaCorrect Filter...",
     [](TPictureProc& p) {
       p.GammaCorrect(2.0, {iecRed, iecGreen, iecBlue});
     }},
    {"Applying Intensity RGB All Filter...", "Applying Intensity RGB All Filter...",
     [](TPictureProc& p) { p.IntensityRGBAll(20, 20, 20); }},
    {"Applying Sharpen Filter...", "Applying Sharpen Filter...",
     [](TPictureProc& p) { p.Sharpen(12, 4); }},
    {"Applying Blur Filter...", "Applying Blur Filter...", [](TPictureProc& p) { p.Blur(1.0); }},
    {"Applying LumSatHistogram Filter...", "Applying AdjustLumSatHistogram Filter...",
     [](TPictureProc& p) { p.AdjustLumSatHistogram(0.8, 0.5); }},
    {"Applying Temperature Filter...", "Applying AdjustTemperature Filter...",
     [](TPictureProc& p) { p.AdjustTemperature(3200); }},
    {"Applying Tint Filter...", "Applying Tint Filter...",
     [](TPictureProc& p) { p.AdjustTint(45); }},
};

// Pause between steps with "Update Changes"; it ends early when the run is asked to stop.
void Pause(const TThread& Thread, int Milliseconds) {
  for (int waited = 0; waited < Milliseconds && !Thread.Terminated(); waited += 10)
    TThread::Sleep(std::min(10, Milliseconds - waited));
}
}  // namespace

std::vector<QString> ChainAnnouncements() {
  std::vector<QString> texts = {QStringLiteral("Image Processing Procedure:"),
                                QStringLiteral("Image Processing Complete...")};
  for (const TChainRow& row : kChain) {
    texts.push_back(QString::fromLatin1(row.ProcessAnnouncement));
    texts.push_back(QString::fromLatin1(row.ApplyAnnouncement));
  }
  return texts;
}

TPictureView* TThumbnailProcessingThread::TargetView() const { return Form1->PictureView2; }

TPictureView* TImageProcessingThread::TargetView() const { return Form1->PictureView1; }

void TProcessingThread::PictureProcProgress(void*, int per) {
  Synchronize([per] {
    Form1->ProgressBar1->setValue(per);
    Form1->ProgressBar1->setValue(per - 1);
  });
}

void TProcessingThread::PictureProcFinishWork(void*) {
  Synchronize([] { Form1->ProgressBar1->setValue(0); });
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
  bool iFilter[9] = {};
  // The picture the run started from; a result for any other is never handed back.
  uint64_t iGeneration = 0;
  bool iUndoSaved = false;

  Synchronize([&] {
    iGeneration = Form1->PictureGeneration();
    iIEBitmap = std::make_unique<TIEBitmap>(*TargetView()->IEBitmap());
    iShowProgress = Form1->ShowImageProcessingProgress1->isChecked();
    iUpdate = Form1->Update1->isChecked();
    TListBox* active = Form1->ListBoxActiveFilters1;
    for (int row = 0; row < 9; ++row) {
      const QString label = QString::fromLatin1(FilterLabels[row]);
      for (int i = 0; i < active->count() && !iFilter[row]; ++i)
        iFilter[row] = active->item(i)->text().compare(label, Qt::CaseInsensitive) == 0;
    }
    if (active->count() == 0)
      ShowOwnerlessMessageBox(QStringLiteral("Filters Are Not Available"),
                              QStringLiteral("Warning"), QMessageBox::Warning);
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

  const bool anyFilter =
      std::find(std::begin(iFilter), std::end(iFilter), true) != std::end(iFilter);
  // The view only ever receives the copy after a filter completed, and only while it
  // still shows the picture the run started from.
  auto copyBack = [&] {
    Synchronize([&] {
      if (Form1->PictureGeneration() != iGeneration) return;
      if (FullImage() && anyFilter && !iUndoSaved) {
        Form1->SaveApplyUndo();  // one step for the whole run, "Update Changes" or not
        iUndoSaved = true;
      }
      TPictureView* view = TargetView();
      view->IEBitmap()->Assign(iIEBitmap.get());
      view->Update();
      ProcessMessages();
    });
  };

  for (int row = 0; row < 9; ++row) {
    if (Terminated() || !iFilter[row]) continue;
    const char* announcement =
        FullImage() ? kChain[row].ApplyAnnouncement : kChain[row].ProcessAnnouncement;
    Synchronize([announcement] {
      SetLabelText(Form1->LabelProcedure1, QString::fromLatin1(announcement));
      Form1->LabelProcedure1->repaint();
    });
    kChain[row].Run(*proc);
    if (row < 8 && iUpdate) {
      copyBack();
      Pause(*this, 500);
    }
  }
  if (!Terminated()) copyBack();
}
