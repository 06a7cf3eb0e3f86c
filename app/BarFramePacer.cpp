#include "app/BarFramePacer.h"

#include <QEvent>
#include <QProgressBar>

namespace {
// A 60 Hz frame, rounded up: a timer that fires a little early still leaves a whole frame
// between two paints.
constexpr int kFrameMs = 17;
}  // namespace

TBarFramePacer* TBarFramePacer::Of(QProgressBar* Bar) {
  if (auto* pacer = Bar->findChild<TBarFramePacer*>(QString(), Qt::FindDirectChildrenOnly))
    return pacer;
  return new TBarFramePacer(Bar);
}

TBarFramePacer::TBarFramePacer(QProgressBar* Bar) : QObject(Bar), fBar(Bar) {
  fFrame.setSingleShot(true);
  fFrame.setTimerType(Qt::PreciseTimer);
  fFrame.setInterval(kFrameMs);
  connect(&fFrame, &QTimer::timeout, this, &TBarFramePacer::FrameEnded);
  Bar->installEventFilter(this);
}

void TBarFramePacer::SetValue(int Value) { SetValues(std::span<const int>(&Value, 1)); }

void TBarFramePacer::SetValues(std::span<const int> Values) {
  if (Values.empty()) return;
  // QProgressBar repaints itself at once on a new value unless its updates are off; they
  // go off once for the whole run of values, as turning them back on schedules a paint.
  fBar->setUpdatesEnabled(false);
  for (const int v : Values) fBar->setValue(v);
  if (fFrame.isActive()) {
    fDirty = true;
    return;
  }
  // No paint for a frame: this value is painted in the next pass of the event loop (the
  // update is scheduled once, however many values come before it).
  fBar->setUpdatesEnabled(true);
}

void TBarFramePacer::Repaint() {
  if (fFrame.isActive()) {
    fBar->setUpdatesEnabled(false);
    fDirty = true;
    return;
  }
  fBar->update();
}

bool TBarFramePacer::eventFilter(QObject* Watched, QEvent* Event) {
  // The frame runs from the paint itself, not from the value: a paint that comes late
  // still keeps a whole frame from the next.
  if (Watched == fBar && Event->type() == QEvent::Paint) fFrame.start();
  return false;
}

void TBarFramePacer::FrameEnded() {
  if (!fDirty) return;
  fDirty = false;
  fBar->setUpdatesEnabled(true);
}
