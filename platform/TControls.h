#pragma once

#include <QColor>
#include <QListWidget>
#include <QMimeData>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

/// A panel: a plain rectangle in its colour, optionally with a centred caption.
class TPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TPanel(QWidget* parent = nullptr);
  QColor Color() const { return fColor; }
  void SetColor(const QColor& Value);
  /// The same, repainting all but Kept (a child that repaints itself, and what lies under
  /// it, when its owner chooses).
  void SetColor(const QColor& Value, const QRect& Kept);
  QString Caption() const { return fCaption; }
  void SetCaption(const QString& Value);
  bool ShowCaption() const { return fShowCaption; }
  void SetShowCaption(bool Value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fColor;
  QString fCaption;
  bool fShowCaption = true;
};

/// A splitter bar: a strip with the horizontal resize cursor.
class TSplitter : public QWidget {
  Q_OBJECT

 public:
  explicit TSplitter(QWidget* parent = nullptr);
  bool ResizeStyleLive() const { return fLive; }
  void SetResizeStyleLive(bool Value) { fLive = Value; }

 private:
  bool fLive = true;
};

/// A status bar of panels; every panel but the last has a fixed width, the last one
/// takes the rest of the bar.
class TStatusBar : public QWidget {
  Q_OBJECT

 public:
  explicit TStatusBar(QWidget* parent = nullptr);
  void SetPanelWidths(const std::vector<int>& Widths);
  int PanelCount() const { return int(fTexts.size()); }
  int PanelWidth(int Index) const { return fWidths.at(size_t(Index)); }
  QString PanelText(int Index) const { return fTexts.at(size_t(Index)); }
  void SetPanelText(int Index, const QString& Value);
  /// A note shown at the right end of the last panel, in a warning colour, beside its
  /// text (empty: none).
  QString Note() const { return fNote; }
  void SetNote(const QString& Value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<int> fWidths;
  std::vector<QString> fTexts;
  QString fNote;
};

/// A multi-selection list box that starts drags by itself and hands drag-over and drop to
/// handlers; the items it drags are never moved or removed by the drop.
class TListBox : public QListWidget {
  Q_OBJECT

 public:
  explicit TListBox(QWidget* parent = nullptr);
  /// The item holding the focus rectangle, or -1 when that lies beyond the last item.
  int ItemIndex() const;
  /// Drag over this list: Source is the widget the drag started from (or none); return
  /// whether the drop is accepted.
  std::function<bool(QObject* Source, int X, int Y)> OnDragOver;
  /// Drop on this list.
  std::function<void(QObject* Source, int X, int Y)> OnDragDrop;

  /// What a drag from this list carries: the selected items and which list it came from.
  QMimeData* MakeDragData() const;
  /// The list a drag came from: the toolkit's drag source, else the list named in Data.
  static QObject* DragSource(QObject* ToolkitSource, const QMimeData* Data);
  /// Drags started from this list so far.
  int DragCount() const { return fDragCount; }

 protected:
  void startDrag(Qt::DropActions supportedActions) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  int fDragCount = 0;
};
