#pragma once

#include <QString>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/TPictureView.h"
#include "platform/TThread.h"

/// Every text a run shows in LabelProcedure1, announcements of both runs included.
std::vector<QString> ChainAnnouncements();

/// The body shared by both workers: snapshot of the target view and the settings, the
/// fixed-order filter chain on a private copy, and the copy-backs.
class TProcessingThread : public TThread {
 public:
  explicit TProcessingThread(bool CreateSuspended) : TThread(CreateSuspended) {}

  /// The frame's progress, relayed to the progress bar (called in the worker).
  void PictureProcProgress(void* Sender, int per);
  /// The frame's finish-work event, relayed to the progress bar (called in the worker).
  void PictureProcFinishWork(void* Sender);

 protected:
  void Execute() override;
  /// The view the worker copies from and back into (user-interface thread only).
  virtual TPictureView* TargetView() const = 0;
  /// Whether this is the full-image run (its announcements differ).
  virtual bool FullImage() const = 0;

 private:
  /// Progress values on their way to the bar, in order. Shared with the hand-over that
  /// delivers them, which may run after the thread object is gone.
  struct TProgressMailbox {
    std::mutex Lock;
    std::vector<int> Values;
  };
  std::shared_ptr<TProgressMailbox> fProgress = std::make_shared<TProgressMailbox>();
};

/// "Process": the chain on a copy of the thumbnail view.
class TThumbnailProcessingThread : public TProcessingThread {
 public:
  explicit TThumbnailProcessingThread(bool CreateSuspended) : TProcessingThread(CreateSuspended) {}

 protected:
  TPictureView* TargetView() const override;
  bool FullImage() const override { return false; }
};

/// "Apply": the chain on a copy of the main view.
class TImageProcessingThread : public TProcessingThread {
 public:
  explicit TImageProcessingThread(bool CreateSuspended) : TProcessingThread(CreateSuspended) {}

 protected:
  TPictureView* TargetView() const override;
  bool FullImage() const override { return true; }
};
