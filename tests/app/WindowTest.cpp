#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLocale>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "Fixtures.h"
#include "WindowFixture.h"
#include "app/ProcessingThreads.h"
#include "app/Unit1.h"
#include "imaging/io/TPictureIO.h"
#include "platform/Dialogs.h"
#include "platform/TThread.h"

namespace {
TEST_F(WindowTest, StartState) {
  EXPECT_EQ(Form->windowTitle(),
            QStringLiteral("Image Processing In A Secondary Thread Using A Thumbnail To "
                           "Minimize Processing Time"));
  EXPECT_EQ(Form1, Form.get());
  EXPECT_FALSE(Form->ClearActiveFilters1->isEnabled());
  EXPECT_FALSE(Form->DeleteSelectedFilters1->isEnabled());
  EXPECT_FALSE(Form->Process1->isEnabled());
  EXPECT_TRUE(Form->Apply1->isEnabled());
  EXPECT_TRUE(Form->Open1->isEnabled());
  EXPECT_TRUE(Form->Reset1->isEnabled());
  EXPECT_TRUE(Form->Fit1->isChecked());
  EXPECT_FALSE(Form->Update1->isChecked());
  EXPECT_FALSE(Form->ShowImageProcessingProgress1->isChecked());
  EXPECT_EQ(Form->LabelThread1->text(), QStringLiteral("Thread is not running..."));
  EXPECT_EQ(Form->LabelProcedure1->text(), QStringLiteral("Image Processing Procedure:"));
  EXPECT_EQ(Form->LabelElapsedTime1->text(), QStringLiteral("Elaspsed Time:"));
  EXPECT_EQ(Form->Panel1->Color(), QColor(192, 220, 192));
  EXPECT_EQ(Form->Panel2->Color(), QColor(0, 128, 0));
  EXPECT_EQ(Form->Panel3->Color(), QColor(0, 128, 0));
  EXPECT_EQ(Form->Panel6->Caption(), QStringLiteral("Thumbnail"));
  EXPECT_EQ(Form->ListBoxActiveFilters1->count(), 0);
  ASSERT_EQ(Form->ListBoxAvailableFilters1->count(), 9);
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(Form->ListBoxAvailableFilters1->item(i)->text(),
              QString::fromLatin1(FilterLabels[i]));
  EXPECT_EQ(Form->ProgressBar1->minimum(), 0);
  EXPECT_EQ(Form->ProgressBar1->maximum(), 100);
  EXPECT_EQ(Form->Apply1->toolTip(), QStringLiteral("Apply the filters to the original image"));
  EXPECT_EQ(Form->Update1->toolTip(), QStringLiteral("Processing time is increased"));
  EXPECT_TRUE(Form->ShowImageProcessingProgress1->toolTip().isEmpty());  // hint not shown
  EXPECT_EQ(Form->StatusBar1->PanelCount(), 4);
  EXPECT_EQ(Form->PictureView2->PaintLockCount(), 0);
  EXPECT_TRUE(Form->OpenPictureDialog1.Filter().contains(QStringLiteral("JPEG Image")));
}

TEST_F(WindowTest, GeometryAtDesignSizeAndAfterResizing) {
  ASSERT_EQ(Form->centralWidget()->size(), QSize(1103, 721));
  struct Case {
    QWidget* Control;
    QRect Rect;
  };
  const Case cases[] = {
      {Form->Splitter1, {1098, 36, 5, 621}},
      {Form->Panel1, {0, 0, 1103, 32}},
      {Form->Close1, {1023, 5, 75, 25}},
      {Form->ProgressBar1, {649, 7, 150, 17}},
      {Form->PictureView1, {0, 36, 1098, 621}},
      {Form->ListBoxAvailableFilters1, {10, 232, 260, 143}},
      {Form->ListBoxActiveFilters1, {10, 432, 260, 135}},
      {Form->PictureView2, {10, 42, 260, 135}},
      {Form->ClearActiveFilters1, {13, 573, 75, 25}},
      {Form->DeleteSelectedFilters1, {94, 573, 75, 25}},
      {Form->AddAll1, {89, 380, 75, 25}},
      {Form->Add1, {8, 380, 75, 25}},
      {Form->StatusBar1, {0, 702, 1103, 19}},
      {Form->Panel2, {0, 657, 1103, 4}},
      {Form->Panel3, {0, 32, 1103, 4}},
      {Form->Panel4, {0, 661, 1103, 41}},
      {Form->Open1, {4, 6, 75, 25}},
      {Form->Process1, {862, 6, 75, 25}},
      {Form->Close2, {1024, 6, 75, 25}},
      {Form->Apply1, {943, 6, 75, 25}},
      {Form->Reset1, {85, 6, 75, 25}},
      {Form->Panel6, {0, 0, 286, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Control->metaObject()->className());
    EXPECT_EQ(c.Control->geometry(), c.Rect);
  }
  // Panel5 relative to the main view's client area (inside its 1-pixel frame).
  const QRect inner = Form->PictureView1->contentsRect();
  EXPECT_EQ(Form->Panel5->geometry().translated(-inner.topLeft()), QRect(810, 0, 286, 619));
  // Labels sit where laid out; they may grow to fit the system font, never shrink.
  for (auto [label, x, y, w] : {std::tuple{Form->LabelThread1, 15, 9, 123},
                                {Form->LabelProcedure1, 162, 8, 153},
                                {Form->LabelElapsedTime1, 810, 9, 78},
                                {Form->Label1, 8, 211, 82},
                                {Form->Label2, 10, 411, 67},
                                {Form->LabelEXIFBitmap1, 8, 24, 62}}) {
    EXPECT_EQ(label->pos(), QPoint(x, y)) << label->text().toStdString();
    EXPECT_GE(label->width(), w);
  }

  // The check boxes start where laid out (or right after a wider neighbour), never
  // narrower than laid out, never overlapping, all before the right-anchored buttons.
  int right = 0;
  for (auto [box, x, w] : {std::tuple{Form->ShowImageProcessingProgress1, 180, 196},
                           {Form->Update1, 382, 108},
                           {Form->Fit1, 496, 44}}) {
    EXPECT_EQ(box->y(), 11);
    EXPECT_EQ(box->height(), 17);
    EXPECT_GE(box->x(), x);
    EXPECT_GT(box->x(), right);
    EXPECT_GE(box->width(), std::max(w, box->sizeHint().width()));
    right = box->geometry().right();
  }
  EXPECT_LT(right, Form->Process1->x());
  EXPECT_EQ(Form->ShowImageProcessingProgress1->x(), 180);

  Form->resize(Form->size() + QSize(200, 100));  // 200 wider, 100 higher (menu bar above)
  QTest::qWait(20);
  ASSERT_EQ(Form->centralWidget()->size(), QSize(1303, 821));
  EXPECT_EQ(Form->Panel1->geometry(), QRect(0, 0, 1303, 32));
  EXPECT_EQ(Form->PictureView1->geometry(), QRect(0, 36, 1298, 721));
  EXPECT_EQ(Form->Splitter1->geometry(), QRect(1298, 36, 5, 721));
  EXPECT_EQ(Form->Panel2->geometry(), QRect(0, 757, 1303, 4));
  EXPECT_EQ(Form->Panel4->geometry(), QRect(0, 761, 1303, 41));
  EXPECT_EQ(Form->StatusBar1->geometry(), QRect(0, 802, 1303, 19));
  EXPECT_EQ(Form->Close1->geometry(), QRect(1223, 5, 75, 25));
  EXPECT_EQ(Form->ProgressBar1->geometry(), QRect(849, 7, 150, 17));
  EXPECT_EQ(Form->LabelElapsedTime1->pos(), QPoint(1010, 9));
  EXPECT_EQ(Form->Process1->geometry(), QRect(1062, 6, 75, 25));
  EXPECT_EQ(Form->Apply1->geometry(), QRect(1143, 6, 75, 25));
  EXPECT_EQ(Form->Close2->geometry(), QRect(1224, 6, 75, 25));
  EXPECT_EQ(Form->Open1->geometry(), QRect(4, 6, 75, 25));
  EXPECT_EQ(Form->Panel5->geometry().translated(-Form->PictureView1->contentsRect().topLeft()),
            QRect(1010, 0, 286, 719));
  EXPECT_EQ(Form->PictureView2->geometry(), QRect(10, 42, 260, 135));
}

QStringList Active(TForm1& f) {
  QStringList out;
  for (int i = 0; i < f.ListBoxActiveFilters1->count(); ++i)
    out << f.ListBoxActiveFilters1->item(i)->text();
  return out;
}

QList<int> SelectedRows(QListWidget* l) {
  QList<int> rows;
  for (int i = 0; i < l->count(); ++i)
    if (l->item(i)->isSelected()) rows << i;
  return rows;
}

TEST_F(WindowTest, ListOperations) {
  auto* avail = Form->ListBoxAvailableFilters1;
  auto* active = Form->ListBoxActiveFilters1;
  auto buttons = [&] {
    return std::tuple{Form->ClearActiveFilters1->isEnabled(),
                      Form->DeleteSelectedFilters1->isEnabled(), Form->Process1->isEnabled()};
  };
  // Add with no current item appends nothing and raises nothing.
  avail->setCurrentRow(-1);
  QTest::mouseClick(Form->Add1, Qt::LeftButton);
  EXPECT_EQ(active->count(), 0);
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(buttons(), std::tuple(false, false, false));

  // Add with three selected: only the current one is appended and deselected.
  avail->setCurrentRow(5, QItemSelectionModel::ClearAndSelect);
  avail->item(1)->setSelected(true);
  avail->item(8)->setSelected(true);
  ASSERT_EQ(avail->currentRow(), 5);
  QTest::mouseClick(Form->Add1, Qt::LeftButton);
  EXPECT_EQ(Active(*Form), QStringList{"Blur Filter"});
  EXPECT_EQ(SelectedRows(avail), (QList<int>{1, 8}));
  EXPECT_EQ(buttons(), std::tuple(true, true, true));
  // Add again without changing anything: the same label twice.
  QTest::mouseClick(Form->Add1, Qt::LeftButton);
  EXPECT_EQ(Active(*Form), (QStringList{"Blur Filter", "Blur Filter"}));

  // Add All twice: eighteen more, all deselected.
  QTest::mouseClick(Form->AddAll1, Qt::LeftButton);
  QTest::mouseClick(Form->AddAll1, Qt::LeftButton);
  EXPECT_EQ(active->count(), 20);
  EXPECT_EQ(active->item(2)->text(), QStringLiteral("Auto Image Enhance Filter"));
  EXPECT_EQ(active->item(19)->text(), QStringLiteral("Tint Filter"));
  EXPECT_TRUE(SelectedRows(avail).isEmpty());

  // Delete: selected items go, focus moves to the list, its current item is selected.
  active->clearSelection();
  active->item(0)->setSelected(true);
  active->item(19)->setSelected(true);
  active->setCurrentRow(4, QItemSelectionModel::Select);
  QTest::mouseClick(Form->DeleteSelectedFilters1, Qt::LeftButton);
  EXPECT_EQ(active->count(), 17);
  EXPECT_TRUE(active->hasFocus());
  const int cur = active->currentRow();
  ASSERT_GE(cur, 0);
  EXPECT_TRUE(active->item(cur)->isSelected());
  EXPECT_EQ(buttons(), std::tuple(true, true, true));

  // Delete with nothing selected removes nothing but selects the current item.
  active->clearSelection();
  QTest::mouseClick(Form->DeleteSelectedFilters1, Qt::LeftButton);
  EXPECT_EQ(active->count(), 17);
  EXPECT_EQ(SelectedRows(active).size(), 1);

  // Clear: Process disabled, Clear and Delete stay enabled; Delete then disables all.
  QTest::mouseClick(Form->ClearActiveFilters1, Qt::LeftButton);
  EXPECT_EQ(active->count(), 0);
  EXPECT_EQ(buttons(), std::tuple(true, true, false));
  QTest::mouseClick(Form->ClearActiveFilters1, Qt::LeftButton);
  EXPECT_EQ(buttons(), std::tuple(true, true, false));
  QTest::mouseClick(Form->DeleteSelectedFilters1, Qt::LeftButton);
  EXPECT_EQ(buttons(), std::tuple(false, false, false));
  EXPECT_TRUE(active->hasFocus());
  EXPECT_TRUE(Form->Apply1->isEnabled());  // never touched by list editing
}

// Starts a drag with the mouse the way a user does: press on an item and move past the
// drag distance. The offscreen platform ends every drag at once, without a drop.
void StartDragWithMouse(TListBox* Source, int Row) {
  QWidget* vp = Source->viewport();
  const QPoint from = Source->visualItemRect(Source->item(Row)).center();
  QTest::mousePress(vp, Qt::LeftButton, Qt::ControlModifier, from);
  for (int i = 1; i <= 4; ++i)
    QTest::mouseMove(vp, from + QPoint(i * QApplication::startDragDistance(), 0));
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, from);
}

// Delivers what a drag from Source carries to Target: enter, move, drop.
bool DropOn(TListBox* Source, TListBox* Target) {
  std::unique_ptr<QMimeData> data(Source->MakeDragData());
  const QPointF at = Target->viewport()->rect().center();
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(Target->viewport(), &enter);
  if (!enter.isAccepted()) return false;
  QDragMoveEvent move(at.toPoint(), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(Target->viewport(), &move);
  QDropEvent drop(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(Target->viewport(), &drop);
  return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
}

TEST_F(WindowTest, DragAndDropAppendsTheSelectedAvailableItems) {
  auto* avail = Form->ListBoxAvailableFilters1;
  auto* active = Form->ListBoxActiveFilters1;
  StartDragWithMouse(avail, 3);
  EXPECT_EQ(avail->DragCount(), 1);
  StartDragWithMouse(active, 0);  // empty list: nothing under the mouse, no drag
  EXPECT_EQ(active->DragCount(), 0);

  avail->clearSelection();
  avail->item(8)->setSelected(true);
  avail->item(2)->setSelected(true);
  avail->setCurrentRow(5, QItemSelectionModel::Select);
  ASSERT_TRUE(DropOn(avail, active));
  // In the available list's order, whatever the order they were selected in.
  EXPECT_EQ(Active(*Form), (QStringList{"Gamma Filter", "Blur Filter", "Tint Filter"}));
  EXPECT_TRUE(SelectedRows(avail).isEmpty());
  EXPECT_EQ(avail->count(), 9);  // the source keeps its items
  EXPECT_TRUE(Form->Process1->isEnabled());

  // Dragging inside the active list appends what the available list has selected:
  // nothing here.
  active->clearSelection();
  active->setCurrentRow(0, QItemSelectionModel::Select);
  StartDragWithMouse(active, 0);
  EXPECT_EQ(active->DragCount(), 1);
  ASSERT_TRUE(DropOn(active, active));
  EXPECT_EQ(active->count(), 3);
  avail->item(0)->setSelected(true);
  ASSERT_TRUE(DropOn(active, active));
  EXPECT_EQ(Active(*Form).last(), QStringLiteral("Auto Image Enhance Filter"));

  // The available list accepts no drop.
  avail->item(1)->setSelected(true);
  EXPECT_FALSE(DropOn(active, avail));
  EXPECT_EQ(avail->count(), 9);
  EXPECT_EQ(active->count(), 4);

  // A drag that does not come from a list box changes nothing.
  avail->item(1)->setSelected(true);
  Form->ListBoxActiveFilters1DragDrop(Form->Open1, 0, 0);
  Form->ListBoxActiveFilters1DragDrop(nullptr, 0, 0);
  EXPECT_EQ(active->count(), 4);
  EXPECT_TRUE(Form->ListBoxActiveFilters1DragOver(Form->Open1, 0, 0));
}
}  // namespace
