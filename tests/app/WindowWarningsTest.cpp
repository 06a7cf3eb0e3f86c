// A damaged picture that still opens says so in the window: a note in the status bar and
// a line under the thumbnail, both gone once a sound picture is opened.

#include "WindowFixture.h"

namespace {

TEST_F(WindowTest, ADamagedPictureOpensWithANoteInTheStatusBarAndUnderTheThumbnail) {
  const QString whole = WriteJpeg(QStringLiteral("whole.jpg"), 400, 300);
  std::vector<uint8_t> jpeg = MakeJpeg(400, 300);
  jpeg.resize(jpeg.size() * 2 / 3);
  const QString cut = Dir.filePath(QStringLiteral("cut.jpg"));
  ASSERT_TRUE(WriteFile(cut, jpeg));

  Open(cut);
  EXPECT_TRUE(Boxes.empty()) << "a damaged file that loads is no failure";
  EXPECT_EQ(Form->PictureView1->IEBitmap()->Width(), 400);
  EXPECT_EQ(Form->StatusBar1->PanelText(1), QStringLiteral("cut.jpg"));
  EXPECT_TRUE(Form->StatusBar1->Note().startsWith(QStringLiteral("Loaded with")))
      << Form->StatusBar1->Note().toStdString();
  EXPECT_TRUE(Form->StatusBar1->toolTip().contains(QStringLiteral("end-of-image marker")))
      << Form->StatusBar1->toolTip().toStdString();
  EXPECT_TRUE(Form->LabelLoadWarnings1->isVisible());
  EXPECT_TRUE(Form->LabelLoadWarnings1->text().contains(QStringLiteral("JPEG:")))
      << Form->LabelLoadWarnings1->text().toStdString();
  // The note sits between the thumbnail and the filter list, covering neither, and its
  // text fits its box (cut at a word with an ellipsis, never a line clipped in half).
  const QRect note = Form->LabelLoadWarnings1->geometry();
  EXPECT_GE(note.top(), Form->PictureView2->geometry().bottom());
  EXPECT_LE(note.bottom(), Form->Label1->geometry().top());
  const QFontMetrics fm(Form->LabelLoadWarnings1->font());
  EXPECT_LE(fm.boundingRect(QRect(0, 0, note.width(), 100000), Qt::TextWordWrap,
                            Form->LabelLoadWarnings1->text())
                .height(),
            note.height())
      << Form->LabelLoadWarnings1->text().toStdString();
  // The status bar shows the note in its warning colour left of the zoom label laid over
  // the bar's right end, not under it.
  {
    const QImage bar = Form->StatusBar1->grab().toImage();
    const QRect zoom = Form->LabelZoom1->geometry();
    int left = zoom.left(), right = 0;
    for (int y = 0; y < bar.height(); ++y)
      for (int x = 0; x < zoom.left(); ++x) {
        const QColor c = bar.pixelColor(x, y);
        if (c.red() > 120 && c.green() < 90 && c.blue() < 90) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    const int whole =
        QFontMetrics(Form->StatusBar1->font()).horizontalAdvance(Form->StatusBar1->Note());
    EXPECT_GE(right - left, whole * 9 / 10) << "the note is hidden or cut";
  }

  // Reset keeps the same picture and its note.
  QTest::mouseClick(Form->Reset1, Qt::LeftButton);
  EXPECT_TRUE(Form->LabelLoadWarnings1->isVisible());

  Open(whole);
  EXPECT_EQ(Form->StatusBar1->Note(), QString());
  EXPECT_EQ(Form->StatusBar1->toolTip(), QString());
  EXPECT_FALSE(Form->LabelLoadWarnings1->isVisible());
}

}  // namespace
