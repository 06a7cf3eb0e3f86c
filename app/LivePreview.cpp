#include "app/LivePreview.h"

#include <utility>

#include "app/Unit1.h"
#include "imaging/proc/TPictureProc.h"
#include "platform/Dialogs.h"
#include "platform/TThread.h"

/// One preview run: the chain on its own copy of the thumbnail, stopping before the next
/// filter once a newer request (or a close) made it stale.
class TLivePreviewThread : public TThread {
 public:
  TLivePreviewThread(TLivePreview* Owner, const TFilterChain& Chain,
                     std::unique_ptr<TIEBitmap> Work,
                     std::shared_ptr<std::atomic<uint64_t>> Current, uint64_t Generation)
      : TThread(true),
        fOwner(Owner),
        fChain(Chain),
        fWork(std::move(Work)),
        fCurrent(std::move(Current)),
        fGeneration(Generation) {}

 protected:
  void Execute() override {
    auto stale = [this] { return Terminated() || fCurrent->load() != fGeneration; };
    std::unique_ptr<TPictureProc> proc = TPictureProc::CreateFromBitmap(fWork.get());
    proc->SetAutoUndo(false);
    TChainRunHooks hooks;
    hooks.StopRequested = stale;
    if (!RunChain(fChain, *proc, hooks) || stale()) return;
    proc.reset();
    // The check is repeated on the user-interface thread, where requests are made: a
    // request between here and the hand-over still wins.
    Synchronize([this] { fOwner->Deliver(std::move(fWork), fChain, fGeneration); });
  }

 private:
  TLivePreview* fOwner;
  TFilterChain fChain;
  std::unique_ptr<TIEBitmap> fWork;
  std::shared_ptr<std::atomic<uint64_t>> fCurrent;
  uint64_t fGeneration;
};

TLivePreview::TLivePreview(TPictureView* View, QObject* parent)
    : QObject(parent), fView(View), fGeneration(std::make_shared<std::atomic<uint64_t>>(0)) {}

TLivePreview::~TLivePreview() {
  // The window closes only once every worker ended; a worker still here would deliver into
  // a destroyed object, so it is told to stop and forgotten by its termination handler.
  Cancel();
  if (fThread) fThread->OnTerminate = nullptr;
}

void TLivePreview::SetSource(const TIEBitmap& Thumbnail) {
  Cancel();
  fSource = std::make_unique<TIEBitmap>(Thumbnail);
  fShown = false;
  fHeldResult.reset();
  fSpare.reset();
}

void TLivePreview::Request(const TFilterChain& Chain) {
  if (!HasSource()) return;
  fPending = Chain;
  fGeneration->fetch_add(1);
  if (!fThread) StartNext();
}

void TLivePreview::Cancel() {
  fPending.reset();
  fGeneration->fetch_add(1);
}

void TLivePreview::StartNext() {
  if (!fPending || !HasSource() || (Form1 && Form1->ClosePending())) {
    fPending.reset();
    return;
  }
  auto* thread =
      new TLivePreviewThread(this, *fPending, TakeWork(), fGeneration, fGeneration->load());
  fPending.reset();
  thread->SetFreeOnTerminate(true);
  thread->OnTerminate = [this](TObject* Sender) {
    ThreadEnded(static_cast<TLivePreviewThread*>(Sender));
  };
  fThread = thread;
  thread->Start();
}

std::unique_ptr<TIEBitmap> TLivePreview::TakeWork() {
  std::unique_ptr<TIEBitmap> work = std::move(fSpare);
  TIEBitmap& source = *fSource;
  // A fresh copy of a 24-bit picture in memory without alpha is its rows, its parameters
  // (the spare's are a copy of the same source's: the filters keep them) and Modified false.
  if (work && work->Width() == source.Width() && work->Height() == source.Height() &&
      work->PixelFormat() == ie24RGB && source.PixelFormat() == ie24RGB &&
      work->RowLen() == source.RowLen() && work->Origin() == source.Origin() &&
      work->Location() == ieMemory && source.Location() == ieMemory &&
      work->Full() == source.Full() && !work->HasAlphaChannel() && !source.HasAlphaChannel()) {
    work->AssignImage(&source);
    work->SetModified(false);
    return work;
  }
  return std::make_unique<TIEBitmap>(source);
}

void TLivePreview::Deliver(std::unique_ptr<TIEBitmap> Result, const TFilterChain& Chain,
                           uint64_t Generation) {
  if (Generation != fGeneration->load()) return;
  if (fHeld) {
    fHeldResult = std::move(Result);
    return;
  }
  fView->IEBitmap()->Assign(Result.get());
  fView->Update();
  fShown = true;
  fSpare = std::move(Result);
  if (OnResultShown) OnResultShown(Chain);
}

void TLivePreview::ThreadEnded(TLivePreviewThread* Thread) {
  if (Thread != fThread) return;
  fThread = nullptr;
  if (Thread->FatalException()) {
    fPending.reset();
    ShowException(Thread->FatalException());
  }
  if (fPending) {
    StartNext();
  } else if (Form1) {
    Form1->CloseIfPending();
  }
}

void TLivePreview::SetHeld(bool Held) {
  fHeld = Held;
  if (!Held && fHeldResult) {
    fView->IEBitmap()->Assign(fHeldResult.get());
    fView->Update();
    fSpare = std::move(fHeldResult);
    fShown = true;
  }
}
