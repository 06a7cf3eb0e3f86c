#include <gtest/gtest.h>

#include <QFile>
#include <QTest>
#include <memory>
#include <vector>

#include "Fixtures.h"
#include "WindowFixture.h"
#include "app/Settings.h"
#include "app/Unit1.h"
#include "imaging/io/TPictureIO.h"

namespace {
std::unique_ptr<TIEBitmap> Copy(TIEBitmap* B) { return std::make_unique<TIEBitmap>(*B); }

// The file decoded on its own, apart from the window.
std::unique_ptr<TIEBitmap> Decode(const QString& Path) {
  auto b = std::make_unique<TIEBitmap>();
  TPictureIO io(b.get());
  EXPECT_TRUE(io.LoadFromFile(Path.toStdString(), true));
  return b;
}

// The thumbnail that follows a picture without using the file's own: every eighth pixel
// (the width is a multiple of 8, so the nearest-pixel resample takes exactly those).
void ExpectThumbnailOf(TForm1& F, TIEBitmap& Picture) {
  TIEBitmap& t = *F.PictureView2->IEBitmap();
  ASSERT_EQ(t.Width(), Picture.Width() / 8);
  ASSERT_EQ(t.Height(), Picture.Height() / 8);
  for (int y = 0; y < t.Height(); y += 3)
    for (int x = 0; x < t.Width(); x += 5)
      ASSERT_EQ(t.Pixels(x, y), Picture.Pixels(8 * x, 8 * y)) << x << ", " << y;
}

TEST_F(WindowTest, UndoRedoAndRevertBringBackEachPictureByteForByte) {
  const QString file = WriteJpeg(QStringLiteral("steps.jpg"), 320, 240, 64, 48);
  Open(file);
  AddFilter("Tint Filter");
  TPictureView* view = Form->PictureView1;
  auto p0 = Copy(view->IEBitmap());
  auto exifThumb = Copy(Form->PictureView2->IEBitmap());
  Form->ApplyAction->trigger();
  ASSERT_TRUE(WaitIdle());
  auto p1 = Copy(view->IEBitmap());
  Form->ApplyAction->trigger();
  ASSERT_TRUE(WaitIdle());
  auto p2 = Copy(view->IEBitmap());
  ASSERT_TRUE(SamePixels(*p1, *Through(*p0, {Tint})));
  ASSERT_TRUE(SamePixels(*p2, *Through(*p1, {Tint})));
  TPictureProc* proc = view->Proc();
  ASSERT_EQ(proc->UndoCount(), 2);
  EXPECT_EQ(proc->UndoCaption(1), "Apply");
  EXPECT_EQ(proc->UndoBitmap(0)->Location(), ieFile);  // the frame's rule for its entries
  // The picture as opened waits on disk too, the same bytes, until revert reads it back.
  ASSERT_NE(Form->PictureAsOpened(), nullptr);
  EXPECT_EQ(Form->PictureAsOpened()->Location(), ieFile);
  TIEBitmap opened(*Form->PictureAsOpened());
  EXPECT_TRUE(SamePixels(*p0, opened));

  struct Step {
    const char* Name;
    QAction* Action;
    TIEBitmap* Expected;
    bool OwnThumbnail;  // the file's EXIF thumbnail, as for the picture as opened
  };
  const Step steps[] = {
      {"undo the second Apply", Form->UndoAction, p1.get(), false},
      {"undo the first", Form->UndoAction, p0.get(), true},
      {"redo the first", Form->RedoAction, p1.get(), false},
      {"redo the second", Form->RedoAction, p2.get(), false},
      {"revert", Form->RevertAction, p0.get(), true},
      {"undo the revert", Form->UndoAction, p2.get(), false},
      {"undo again", Form->UndoAction, p1.get(), false},
  };
  // Revert reads nothing from disk.
  ASSERT_TRUE(QFile::remove(file));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Name);
    ASSERT_TRUE(s.Action->isEnabled());
    s.Action->trigger();
    EXPECT_TRUE(SamePixels(*s.Expected, *view->IEBitmap()));
    if (s.OwnThumbnail)
      EXPECT_TRUE(SamePixels(*exifThumb, *Form->PictureView2->IEBitmap()));
    else
      ExpectThumbnailOf(*Form, *s.Expected);
    EXPECT_EQ(Form->StatusBar1->PanelText(3), QStringLiteral("Thumbnail Dimensions: %1 x %2")
                                                  .arg(Form->PictureView2->IEBitmap()->Width())
                                                  .arg(Form->PictureView2->IEBitmap()->Height()));
  }
  // A new Apply drops what could be redone.
  EXPECT_TRUE(Form->RedoAction->isEnabled());
  Form->ApplyAction->trigger();
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(Form->RedoAction->isEnabled());
  EXPECT_TRUE(SamePixels(*Through(*p1, {Tint}), *view->IEBitmap()));
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(WindowTest, UndoKeepsASettingsWorthOfStepsAndRevertStillWorks) {
  OpenSettings()->setValue(QString::fromLatin1(kUndoLimitKey), 2);
  Form.reset();
  Form = std::make_unique<TForm1>();
  Form->show();
  Open(WriteJpeg(QStringLiteral("limit.jpg"), 96, 64));
  auto p0 = Copy(Form->PictureView1->IEBitmap());
  AddFilter("Blur Filter");
  std::vector<std::unique_ptr<TIEBitmap>> after;
  for (int i = 0; i < 4; ++i) {
    Form->ApplyAction->trigger();
    ASSERT_TRUE(WaitIdle());
    after.push_back(Copy(Form->PictureView1->IEBitmap()));
  }
  EXPECT_EQ(Form->PictureView1->Proc()->UndoCount(), 2);
  Form->UndoAction->trigger();
  Form->UndoAction->trigger();
  EXPECT_TRUE(SamePixels(*after[1], *Form->PictureView1->IEBitmap()));
  EXPECT_FALSE(Form->UndoAction->isEnabled());
  // The picture as opened is kept apart from the steps.
  ASSERT_TRUE(Form->RevertAction->isEnabled());
  Form->RevertAction->trigger();
  EXPECT_TRUE(SamePixels(*p0, *Form->PictureView1->IEBitmap()));
  EXPECT_FALSE(Form->RevertAction->isEnabled());
}

TEST_F(WindowTest, AnApplyWithoutFiltersIsNoStep) {
  Open(WriteJpeg(QStringLiteral("none.jpg"), 64, 48));
  QTest::mouseClick(Form->Apply1, Qt::LeftButton);  // the button runs with an empty list
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_FALSE(Form->UndoAction->isEnabled());
  EXPECT_FALSE(Form->RevertAction->isEnabled());
}

TEST_F(WindowTest, OpenDuringARunShowsOnlyTheNewPicture) {
  const QString a = WriteJpeg(QStringLiteral("first.jpg"), 3000, 2000);
  const QString b = WriteJpeg(QStringLiteral("second.jpg"), 640, 400);
  auto expected = Decode(b);
  for (QPushButton* run : {Form->Apply1, Form->Process1}) {
    SCOPED_TRACE(run->text().toStdString());
    Open(a);
    if (Form->ListBoxActiveFilters1->count() == 0) {
      AddFilter("Sharpen Filter");
      AddFilter("Blur Filter");
      AddFilter("Auto Image Enhance Filter");
      Form->Update1->setChecked(true);  // a copy-back after every filter
    }
    run->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Form->LabelProcedure1->text().startsWith(QStringLiteral("Applying")); },
        30000));
    ASSERT_GT(TThread::RunningCount(), 0);
    Open(b);
    ASSERT_TRUE(WaitIdle());
    // The view, the thumbnail and the status all belong to the second file.
    EXPECT_TRUE(SamePixels(*expected, *Form->PictureView1->IEBitmap()));
    ExpectThumbnailOf(*Form, *expected);
    EXPECT_EQ(Form->StatusBar1->PanelText(1), QStringLiteral("second.jpg"));
    EXPECT_EQ(Form->StatusBar1->PanelText(2), QStringLiteral("Dimensions: 640 x 400"));
    EXPECT_EQ(Form->StatusBar1->PanelText(3), QStringLiteral("Thumbnail Dimensions: 80 x 50"));
    // The run was asked to stop after its filter, and left no step behind.
    EXPECT_FALSE(Form->UndoAction->isEnabled());
    EXPECT_TRUE(Form->Apply1->isEnabled());
  }
  EXPECT_TRUE(Boxes.empty());
}
}  // namespace
