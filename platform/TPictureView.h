#pragma once

#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QPointF>
#include <QWidget>
#include <memory>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/TPictureProc.h"

class QScrollBar;
class TPictureIO;

/// The image view: a widget that owns one image buffer, the input/output component that
/// loads into it and the processing frame that edits it (both created on first use with
/// the view as owner, so the frame saves undo). Draws the buffer with auto-shrink,
/// auto-stretch, fit and zoom, with scroll bars when it is larger than the view; the plain
/// wheel and the scroll bars scroll, dragging pans, Ctrl+wheel zooms about the pointer.
/// User-interface thread only.
class TPictureView : public QWidget, public TIEProcViewLink {
  Q_OBJECT

 public:
  explicit TPictureView(QWidget* parent = nullptr);
  ~TPictureView() override;

  /// The view's image (never null; starts as 1 x 1 in the background colour).
  TIEBitmap* IEBitmap() const { return fIEBitmap.get(); }
  /// Replaces the view's image by Bitmap (taken over) and repaints.
  void SetIEBitmap(std::unique_ptr<TIEBitmap> Bitmap);
  /// Puts Bitmap in place of the view's image and hands the old one to the caller.
  std::unique_ptr<TIEBitmap> ReplaceIEBitmap(std::unique_ptr<TIEBitmap> Bitmap);
  /// Takes over a buffer and the component that loaded it (a load into a fresh buffer that
  /// succeeded), so a failed load never touches the image on show.
  void SetLoaded(std::unique_ptr<TIEBitmap> Bitmap, std::unique_ptr<TPictureIO> IO);
  /// The input/output component, created on first use, loading into the view's image.
  TPictureIO* IO();
  /// The processing frame, created on first use: AutoUndo on, its progress and
  /// finish-work events raise the view's OnProgress and OnFinishWork.
  TPictureProc* Proc();
  /// Whether IO() or Proc() were created already (they are not created by asking).
  bool HasIO() const { return fIO != nullptr; }
  bool HasProc() const { return fProc != nullptr; }

  /// Fills the image with the background colour, drops its alpha channel, repaints.
  void Clear();
  /// Copies Source's whole image, its parameters and its background into this view.
  void Assign(const TPictureView& Source);
  /// Repaints after a change of the image.
  void Update();
  /// Paint lock: while the counter is above zero, changes are not shown.
  void LockPaint() { ++fPaintLock; }
  /// Drops the counter by one (never below zero) and repaints when it reaches zero.
  void UnlockPaint();
  int PaintLockCount() const { return fPaintLock; }

  /// Zoom so that the image fits the view without cropping; CanStretch lets a small
  /// image be enlarged.
  void Fit(bool CanStretch = true);
  double Zoom() const { return fZoom; }
  void SetZoom(double Value);
  /// The zoom (percent) the image is drawn with, after auto-shrink and auto-stretch.
  double DisplayZoom() const;
  /// Device pixels per image pixel as drawn: DisplayZoom / 100 times the device pixel ratio.
  double DeviceZoom() const;

  /// The limits of the user's zoom, in device pixels per image pixel.
  static constexpr double MinDeviceZoom = 1.0 / 16;
  static constexpr double MaxDeviceZoom = 16;
  /// Draws the image at Value percent, keeping the image point under Anchor (widget
  /// coordinates) where it is; switches auto-shrink and auto-stretch off, as an explicit
  /// zoom overrides them. Clamped to the limits above.
  void ZoomAt(double Value, QPointF Anchor);
  /// The next zoom level above (below) the one on show, about Anchor, or the view's centre.
  void ZoomIn();
  void ZoomOut();
  void ZoomInAt(QPointF Anchor);
  void ZoomOutAt(QPointF Anchor);
  bool CanZoomIn() const;
  bool CanZoomOut() const;
  /// One image pixel to one device pixel, about the view's centre.
  void ActualPixels();
  /// The zoom levels ZoomIn and ZoomOut step through (device pixels per image pixel).
  static const std::vector<double>& ZoomLevels();
  /// Where the visible part starts inside the drawn image (0, 0 when it fits).
  QPoint ScrollPosition() const { return fScroll; }
  QScrollBar* HorzScrollBar() const { return fHorzBar; }
  QScrollBar* VertScrollBar() const { return fVertBar; }
  /// Whether Ctrl+wheel zooms (on by default); a view that has no way back to its fit
  /// turns it off.
  bool WheelZoom() const { return fWheelZoomEnabled; }
  void SetWheelZoom(bool Value) { fWheelZoomEnabled = Value; }
  /// Raised after the display zoom changed (user-interface thread).
  TNotifyEvent OnZoomChange;
  bool AutoShrink() const { return fAutoShrink; }
  void SetAutoShrink(bool Value);
  bool AutoStretch() const { return fAutoStretch; }
  void SetAutoStretch(bool Value);
  bool LegacyBitmap() const { return fLegacyBitmap; }
  void SetLegacyBitmap(bool Value) { fLegacyBitmap = Value; }
  TColor Background() const { return fBackground; }
  void SetBackground(TColor Value);
  /// Width at the right edge covered by a child panel; the image is laid out beside it.
  int CoveredRight() const { return fCoveredRight; }
  void SetCoveredRight(int Value);
  /// Where the image is drawn, in widget coordinates.
  QRect ImageRect() const;
  /// The area the image is shown in: the contents beside the covered strip and the
  /// scroll bars.
  QRect ViewArea() const;

  /// The buffer as it is drawn: every pixel format, rows from the top, alpha blended
  /// over Background; with Reduce > 1 each pixel is the rounded mean of a Reduce x Reduce
  /// block (the blocks of the last row and column may be smaller).
  static QImage ToQImage(TIEBitmap& Bitmap, TColor Background, int Reduce = 1);

  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;

  // TIEProcViewLink
  TIEBitmap* ProcViewBitmap() override { return fIEBitmap.get(); }
  void ProcViewUpdate() override { Update(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  /// The contents beside the covered strip, scroll bars included.
  QRect FullArea() const;
  void DrawFrame(QPainter& p);
  /// Lays out the scroll bars for the display size, clamps the scroll position to them and
  /// reports a change of the display zoom.
  void ClampScroll();
  void StepZoom(int Steps, QPointF Anchor);
  QPointF Centre() const;
  void Rebuild();
  /// The block size the drawing copy is reduced by at the current zoom.
  int Reduction() const;

  std::unique_ptr<TIEBitmap> fIEBitmap;
  std::unique_ptr<TPictureIO> fIO;
  std::unique_ptr<TPictureProc> fProc;
  TColor fBackground = 0xFFFFFF;
  bool fAutoShrink = false;
  bool fAutoStretch = false;
  bool fLegacyBitmap = true;
  double fZoom = 100;
  int fPaintLock = 0;
  int fCoveredRight = 0;
  QPoint fScroll;
  QPoint fDragStart;
  QPoint fDragScroll;
  bool fDragging = false;
  QScrollBar* fHorzBar = nullptr;
  QScrollBar* fVertBar = nullptr;
  bool fSyncingBars = false;
  double fReportedZoom = -1;
  int fWheelZoom = 0;  // wheel angle not yet turned into a zoom step
  bool fWheelZoomEnabled = true;
  QImage fImage;   // the buffer converted for drawing
  QImage fScaled;  // fImage at the display size, when zoomed out
  bool fDirty = true;
  int fReduce = 1;
};
