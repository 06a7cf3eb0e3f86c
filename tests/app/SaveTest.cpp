// "Save" and "Save As...": the file written loads back to the picture on show, the title
// marks unsaved work, and the window asks before unsaved work or an existing file is lost.

#include <gtest/gtest.h>

#include <QAction>
#include <QFileInfo>
#include <QTest>

#include "Fixtures.h"
#include "WindowFixture.h"
#include "app/SavePicture.h"
#include "app/Unit1.h"
#include "imaging/io/TPictureIO.h"

namespace {

std::vector<uint8_t> PixelBytes(TIEBitmap& B) {
  std::vector<uint8_t> v;
  for (int y = 0; y < B.Height(); y++) {
    const auto* row = static_cast<const uint8_t*>(B.Scanline(y));
    v.insert(v.end(), row, row + size_t(B.Width()) * 3);
  }
  return v;
}

class SaveTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    TSavePictureDialog::SetExecuteHook([this](TSavePictureDialog& d) {
      SaveDialogStart = d.FileName();
      if (SaveChoice.isEmpty()) return false;
      d.SetFileName(SaveChoice);
      return true;
    });
    SetSaveOptionsHook([this](const QString&, TSaveOptions& o) {
      if (Options) o = *Options;
      return true;
    });
  }
  void TearDown() override {
    WindowTest::TearDown();
    TSavePictureDialog::SetExecuteHook(nullptr);
    SetSaveOptionsHook(nullptr);
  }
  // A picture opened and processed by "Apply": unsaved work.
  void OpenAndApply() {
    Open(WriteJpeg(QStringLiteral("a.jpg"), 160, 120));
    AddFilter("Tint Filter");
    Form->ApplyAction->trigger();
    ASSERT_TRUE(WaitIdle());
  }
  QString SaveChoice, SaveDialogStart;
  std::optional<TSaveOptions> Options;
};

TEST_F(SaveTest, SaveAsWritesTheResultShown) {
  Open(WriteJpeg(QStringLiteral("a.jpg"), 160, 120));
  EXPECT_FALSE(Form->SaveAction->isEnabled());  // nothing processed yet
  EXPECT_TRUE(Form->SaveAsAction->isEnabled());
  EXPECT_FALSE(Form->windowTitle().startsWith(QLatin1Char('*')));
  const std::vector<uint8_t> opened = PixelBytes(*Form->PictureView1->IEBitmap());
  AddFilter("Tint Filter");
  Form->ApplyAction->trigger();
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Form->SaveAction->isEnabled());
  EXPECT_TRUE(Form->windowTitle().startsWith(QLatin1Char('*')));
  const std::vector<uint8_t> shown = PixelBytes(*Form->PictureView1->IEBitmap());
  ASSERT_NE(shown, opened);  // the filter changed the picture

  SaveChoice = Dir.filePath(QStringLiteral("result.png"));
  Form->SaveAsAction->trigger();
  EXPECT_TRUE(Boxes.empty()) << Boxes[0].Text.toStdString();
  // The dialog started beside the opened file, under another name.
  EXPECT_EQ(SaveDialogStart, Dir.filePath(QStringLiteral("a-processed.jpg")));
  TPictureIO back;
  ASSERT_TRUE(back.LoadFromFile(SaveChoice.toStdString())) << back.Params().LastErrorMessage;
  EXPECT_EQ(PixelBytes(*back.IEBitmap()), shown);
  EXPECT_FALSE(Form->windowTitle().startsWith(QLatin1Char('*')));
  EXPECT_TRUE(Questions.empty());

  // "Save" writes the same file again without a dialog; options reach the file.
  SaveChoice.clear();
  Form->UndoAction->trigger();
  EXPECT_TRUE(Form->windowTitle().startsWith(QLatin1Char('*')));
  Form->SaveAction->trigger();
  ASSERT_TRUE(back.LoadFromFile(Dir.filePath(QStringLiteral("result.png")).toStdString()));
  EXPECT_EQ(PixelBytes(*back.IEBitmap()), opened);
  EXPECT_FALSE(Form->windowTitle().startsWith(QLatin1Char('*')));

  SaveChoice = Dir.filePath(QStringLiteral("small.jpg"));
  Options = TSaveOptions{80, false, true, 40};
  Form->SaveAsAction->trigger();
  ASSERT_TRUE(back.LoadFromFile(SaveChoice.toStdString()));
  EXPECT_EQ(back.IEBitmap()->Width(), 40);
  EXPECT_EQ(back.IEBitmap()->Height(), 30);
  // The picture on show keeps its size.
  EXPECT_EQ(Form->PictureView1->IEBitmap()->Width(), 160);
}

TEST_F(SaveTest, ReplacingAFileAsksFirst) {
  OpenAndApply();
  SaveChoice = Dir.filePath(QStringLiteral("there.png"));
  ASSERT_TRUE(WriteFile(SaveChoice, {'o', 'l', 'd'}));
  QuestionAnswer = QMessageBox::No;
  Form->SaveAsAction->trigger();
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_TRUE(Questions[0].Text.contains(SaveChoice));
  EXPECT_EQ(QFileInfo(SaveChoice).size(), 3);
  EXPECT_TRUE(Form->windowTitle().startsWith(QLatin1Char('*')));
  QuestionAnswer = QMessageBox::Yes;
  Form->SaveAsAction->trigger();
  EXPECT_GT(QFileInfo(SaveChoice).size(), 3);
  EXPECT_FALSE(Form->windowTitle().startsWith(QLatin1Char('*')));
}

TEST_F(SaveTest, FailedSaveNamesTheFileAndKeepsTheWorkUnsaved) {
  OpenAndApply();
  SaveChoice = Dir.filePath(QStringLiteral("no-such-folder/out.png"));
  Form->SaveAsAction->trigger();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_TRUE(Boxes[0].Text.contains(SaveChoice)) << Boxes[0].Text.toStdString();
  EXPECT_TRUE(Boxes[0].Text.contains(QStringLiteral("No such file or directory")))
      << Boxes[0].Text.toStdString();
  EXPECT_TRUE(Form->windowTitle().startsWith(QLatin1Char('*')));
  // An extension no writer takes is refused before anything is written.
  SaveChoice = Dir.filePath(QStringLiteral("out.gif"));
  Form->SaveAsAction->trigger();
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_FALSE(QFileInfo::exists(SaveChoice));
}

TEST_F(SaveTest, UnsavedWorkQuestionOnCloseAndOpen) {
  OpenAndApply();
  // Cancel: the window stays, with its picture.
  QuestionAnswer = QMessageBox::Cancel;
  EXPECT_FALSE(Form->close());
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_EQ(Questions[0].Caption, QStringLiteral("Unsaved Changes"));
  EXPECT_TRUE(Form->isVisible());
  // Opening another picture over it asks the same; Cancel keeps the picture on show.
  const std::vector<uint8_t> shown = PixelBytes(*Form->PictureView1->IEBitmap());
  Open(WriteJpeg(QStringLiteral("b.jpg"), 50, 40));
  ASSERT_EQ(Questions.size(), 2u);
  EXPECT_EQ(PixelBytes(*Form->PictureView1->IEBitmap()), shown);
  // Save: "Save As..." runs first, then the window closes.
  QuestionAnswer = QMessageBox::Save;
  SaveChoice = Dir.filePath(QStringLiteral("kept.tif"));
  EXPECT_TRUE(Form->close());
  EXPECT_EQ(Questions.size(), 3u);
  TPictureIO back;
  ASSERT_TRUE(back.LoadFromFile(SaveChoice.toStdString())) << back.Params().LastErrorMessage;
  EXPECT_EQ(PixelBytes(*back.IEBitmap()), shown);
}

TEST_F(SaveTest, NothingToAskWithoutUnsavedWork) {
  Open(WriteJpeg(QStringLiteral("a.jpg"), 64, 48));
  Open(WriteJpeg(QStringLiteral("b.jpg"), 64, 48));
  EXPECT_TRUE(Form->close());
  EXPECT_TRUE(Questions.empty());
}

}  // namespace
