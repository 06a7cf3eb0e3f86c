#pragma once

#include <QObject>
#include <QTimer>
#include <span>

class QEvent;
class QProgressBar;

/// Lets a progress bar take every value at once (one valueChanged each) while painting it
/// at most once a display frame: a frame starts with each paint of the bar, values within
/// it keep the bar's updates off, and the frame's end paints the latest. User-interface
/// thread only.
class TBarFramePacer : public QObject {
  Q_OBJECT

 public:
  /// The pacer of Bar, made on first use as Bar's child (it dies with the bar).
  static TBarFramePacer* Of(QProgressBar* Bar);
  /// Sets the bar's value; the paint follows within one frame.
  void SetValue(int Value);
  /// Gives the bar each of Values in turn (each raises valueChanged); one paint of the last
  /// follows within one frame.
  void SetValues(std::span<const int> Values);
  /// Repaints the bar (with what lies under it) within one frame, as a new value would.
  void Repaint();

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  explicit TBarFramePacer(QProgressBar* Bar);
  void FrameEnded();

  QProgressBar* fBar;
  QTimer fFrame;
  bool fDirty = false;
};
