#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/chain/TFilterChain.h"
#include "platform/TPictureView.h"

class TLivePreviewThread;

/// The live preview of the thumbnail: every request reruns the chain on a fresh copy of the
/// unprocessed thumbnail in a worker thread. At most one worker runs; a request made while
/// it runs makes it stale (it stops before its next filter and its result is never shown)
/// and runs next with the newest values. User-interface thread only; nothing here waits for
/// a worker.
class TLivePreview : public QObject {
  Q_OBJECT

 public:
  explicit TLivePreview(TPictureView* View, QObject* parent = nullptr);
  ~TLivePreview() override;

  /// The unprocessed thumbnail the previews start from (copied); drops what is pending.
  void SetSource(const TIEBitmap& Thumbnail);
  const TIEBitmap& Source() const { return *fSource; }
  bool HasSource() const { return fSource != nullptr && !fSource->IsEmpty(); }

  /// Runs Chain on a copy of the source, replacing any pending or running request.
  void Request(const TFilterChain& Chain);
  /// Makes the running request stale and drops the pending one.
  void Cancel();
  /// A worker runs (perhaps a stale one finishing its filter).
  bool Running() const { return fThread != nullptr; }
  /// The view shows a preview result (not the thumbnail as built, nor a "Process" result).
  bool Shown() const { return fShown; }
  /// The view's image was replaced by something else ("Process", a new thumbnail).
  void ResultReplaced() { fShown = false; }

  /// While Held, results go aside instead of into the view (the before/after toggle shows
  /// the unprocessed thumbnail); the newest is shown when Held ends.
  void SetHeld(bool Held);

  /// Runs after each result shown, with the chain it came from (tests).
  std::function<void(const TFilterChain&)> OnResultShown;

 private:
  friend class TLivePreviewThread;
  void StartNext();
  /// The next worker's copy of the source: the buffer of the last result shown, refilled,
  /// while it keeps the source's layout (its pages are mapped already), else a new copy.
  std::unique_ptr<TIEBitmap> TakeWork();
  void Deliver(std::unique_ptr<TIEBitmap> Result, const TFilterChain& Chain, uint64_t Generation);
  void ThreadEnded(TLivePreviewThread* Thread);

  TPictureView* fView;
  std::unique_ptr<TIEBitmap> fSource;
  std::optional<TFilterChain> fPending;
  TLivePreviewThread* fThread = nullptr;
  // Shared with the workers: the newest request's number; a worker whose number differs is
  // stale.
  std::shared_ptr<std::atomic<uint64_t>> fGeneration;
  bool fShown = false;
  bool fHeld = false;
  std::unique_ptr<TIEBitmap> fHeldResult;
  // The buffer of the last result shown, once the view took its copy.
  std::unique_ptr<TIEBitmap> fSpare;
};
