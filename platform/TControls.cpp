#include "platform/TControls.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QPainter>
#include <QStyleOptionFrame>

TPanel::TPanel(QWidget* parent) : QWidget(parent) { fColor = palette().color(QPalette::Button); }

void TPanel::SetColor(const QColor& Value) {
  fColor = Value;
  update();
}

void TPanel::SetCaption(const QString& Value) {
  fCaption = Value;
  update();
}

void TPanel::SetShowCaption(bool Value) {
  fShowCaption = Value;
  update();
}

void TPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), fColor);
  if (fShowCaption && !fCaption.isEmpty()) {
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect(), Qt::AlignCenter, fCaption);
  }
}

TSplitter::TSplitter(QWidget* parent) : QWidget(parent) { setCursor(Qt::SplitHCursor); }

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {}

void TStatusBar::SetPanelWidths(const std::vector<int>& Widths) {
  fWidths = Widths;
  fTexts.assign(Widths.size(), QString());
  update();
}

void TStatusBar::SetPanelText(int Index, const QString& Value) {
  fTexts.at(size_t(Index)) = Value;
  update();
}

void TStatusBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Button));
  const QColor dark = palette().color(QPalette::Mid);
  const QColor light = palette().color(QPalette::Light);
  int x = 0;
  for (size_t i = 0; i < fWidths.size(); ++i) {
    const bool last = i + 1 == fWidths.size();
    const int w = last ? std::max(0, width() - x) : fWidths[i];
    const QRect r(x, 1, w - 2, height() - 2);
    p.setPen(dark);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(light);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(r.adjusted(4, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft,
               p.fontMetrics().elidedText(fTexts[i], Qt::ElideRight, r.width() - 6));
    x += w;
  }
}

TListBox::TListBox(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setDragEnabled(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  // Copy, never move: a moved drag would make Qt remove the dragged rows from the source.
  setDefaultDropAction(Qt::CopyAction);
  setAcceptDrops(true);
  setUniformItemSizes(true);
}

int TListBox::ItemIndex() const {
  const int row = currentRow();
  return row >= 0 && row < count() ? row : -1;
}

void TListBox::dragEnterEvent(QDragEnterEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (OnDragOver && OnDragOver(event->source(), pos.x(), pos.y())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void TListBox::dragMoveEvent(QDragMoveEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (OnDragOver && OnDragOver(event->source(), pos.x(), pos.y())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void TListBox::dropEvent(QDropEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (!OnDragDrop || !(OnDragOver && OnDragOver(event->source(), pos.x(), pos.y()))) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  OnDragDrop(event->source(), pos.x(), pos.y());
}
