/*
 * Paints the panel and the status bar from state their setters store, each setter ending in a
 * repaint request, and gives the list box a copy-only drag whose outcome rests with two handlers.
 * A drag packs the selected rows together with the number of its list, and a file-wide map turns
 * that number back into the list when the toolkit reports no source. Drag-enter, drag-move and
 * drop put the same question to OnDragOver, and a drop reaches OnDragDrop only after a yes. The
 * status bar needs its widths before its texts.
 */
#include "platform/TControls.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QPainter>
#include <QRegion>
#include <QStyleOptionFrame>
#include <map>

TPanel::TPanel(QWidget* parent) : QWidget(parent) { fColor = palette().color(QPalette::Button); }

void TPanel::SetColor(const QColor& Value) {
  fColor = Value;
  update();
}

void TPanel::SetColor(const QColor& Value, const QRect& Kept) {
  fColor = Value;
  // Only the difference of the two areas is marked for repaint, so whoever passes Kept must
  // repaint it, or it goes on showing the old colour there.
  update(QRegion(rect()).subtracted(Kept));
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
  // New widths drop all panel texts, even when the number of panels stays the same, so texts have
  // to be set again afterwards.
  fTexts.assign(Widths.size(), QString());
  update();
}

void TStatusBar::SetPanelText(int Index, const QString& Value) {
  // An index outside the panels, a negative one included, makes at() throw std::out_of_range.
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
    // With widths 100, 80 and 50 in a bar of 400, the last panel starts at 180 and gets 220; its
    // own 50 is not used for painting.
    const int w = last ? std::max(0, width() - x) : fWidths[i];
    const QRect r(x, 1, w - 2, height() - 2);
    p.setPen(dark);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(light);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    p.setPen(palette().color(QPalette::WindowText));
    const QRect inner = r.adjusted(4, 0, -2, 0);
    const QFontMetrics fm = p.fontMetrics();
    if (!last || fNote.isEmpty()) {
      p.drawText(inner, Qt::AlignVCenter | Qt::AlignLeft,
                 fm.elidedText(fTexts[i], Qt::ElideRight, r.width() - 6));
      x += w;
      continue;
    }
    // The note ends left of the widgets laid over the bar's right end (the zoom label),
    // which would hide it, and it goes before the panel's own text: a warning about the
    // picture says more than what the panel shows, so that text gives way when both do
    // not fit.
    int right = inner.right();
    // A child that starts at or before the panel's left edge is passed over, as it would leave the
    // note no room.
    for (const QWidget* c : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (c->isVisible() && c->geometry().intersects(inner) && c->geometry().left() > inner.left())
        right = std::min(right, c->geometry().left() - 8);
    // Example: inner runs from 204 to 495 and a child starts at 440, so right becomes 432 and room
    // 228. A note 100 wide takes 102, which leaves 228 - 102 - 12 = 114 for the text.
    const int room = std::max(0, right - inner.left());
    const int noteWidth = std::min(fm.horizontalAdvance(fNote) + 2, room);
    const QString text =
        fm.elidedText(fTexts[i], Qt::ElideRight, std::max(0, room - noteWidth - 12));
    p.drawText(inner, Qt::AlignVCenter | Qt::AlignLeft, text);
    p.setPen(QColor(176, 0, 0));
    p.drawText(QRect(right - noteWidth, inner.top(), noteWidth, inner.height()),
               Qt::AlignVCenter | Qt::AlignRight, fm.elidedText(fNote, Qt::ElideRight, noteWidth));
    x += w;
  }
}

void TStatusBar::SetNote(const QString& Value) {
  fNote = Value;
  update();
}

namespace {
const QString kSourceFormat = QStringLiteral("application/x-thumbchain-list-source");

// Lists alive, by the number a drag names them with; a drag never carries an address.
std::map<quint64, TListBox*>& ListBoxes() {
  static std::map<quint64, TListBox*> lists;
  return lists;
}
quint64 gNextListId = 1;
}  // namespace

TListBox::TListBox(QWidget* parent) : QListWidget(parent) {
  const quint64 id = gNextListId++;
  setProperty("ListId", id);
  ListBoxes()[id] = this;
  // The handler captures the number instead of the list: destroyed is emitted by the QObject
  // destructor, when the TListBox part is already gone.
  connect(this, &QObject::destroyed, [id] { ListBoxes().erase(id); });
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setDragEnabled(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  // Copy, never move: a moved drag would make Qt remove the dragged rows from the source.
  setDefaultDropAction(Qt::CopyAction);
  setAcceptDrops(true);
  setUniformItemSizes(true);
}

QMimeData* TListBox::MakeDragData() const {
  QMimeData* data = mimeData(selectedItems());
  // QListWidget gives no data object for an empty selection; the source mark still needs one to
  // sit in.
  if (data == nullptr) data = new QMimeData;
  data->setData(kSourceFormat, QByteArray::number(property("ListId").toULongLong()));
  return data;
}

QObject* TListBox::DragSource(QObject* ToolkitSource, const QMimeData* Data) {
  if (ToolkitSource != nullptr || Data == nullptr || !Data->hasFormat(kSourceFormat))
    return ToolkitSource;
  // A number whose list has been destroyed is no longer in the map and yields no source, not a
  // dangling pointer.
  const auto it = ListBoxes().find(Data->data(kSourceFormat).toULongLong());
  return it == ListBoxes().end() ? nullptr : it->second;
}

void TListBox::startDrag(Qt::DropActions) {
  ++fDragCount;
  auto* drag = new QDrag(this);
  drag->setMimeData(MakeDragData());
  // exec returns only when the drag has ended; the QDrag object owns the data set above.
  drag->exec(Qt::CopyAction, Qt::CopyAction);
}

int TListBox::ItemIndex() const {
  const int row = currentRow();
  return row >= 0 && row < count() ? row : -1;
}

void TListBox::dragEnterEvent(QDragEnterEvent* event) {
  const QPoint pos = event->position().toPoint();
  // Without a handler the drag is refused. The base class is not called here, nor in the move and
  // drop events, so QListWidget never inserts the rows itself.
  if (OnDragOver && OnDragOver(DragSource(event->source(), event->mimeData()), pos.x(), pos.y())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void TListBox::dragMoveEvent(QDragMoveEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (OnDragOver && OnDragOver(DragSource(event->source(), event->mimeData()), pos.x(), pos.y())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void TListBox::dropEvent(QDropEvent* event) {
  const QPoint pos = event->position().toPoint();
  // The question is asked once more at the drop position, so OnDragDrop runs only for a place that
  // OnDragOver accepts.
  if (!OnDragDrop || !(OnDragOver && OnDragOver(DragSource(event->source(), event->mimeData()),
                                                pos.x(), pos.y()))) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  OnDragDrop(DragSource(event->source(), event->mimeData()), pos.x(), pos.y());
}
