// "Turn by EXIF orientation" in the window (on by default): every orientation opens
// upright, and the thumbnail, EXIF or built, shows the same upright picture.

#include "WindowFixture.h"
#include "support/OrientationFixtures.h"

using namespace orientation_fixtures;

namespace {

std::vector<uint8_t> RGBOf(TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); y++)
    for (int x = 0; x < b.Width(); x++) {
      const TRGB p = b.Pixels_ie24RGB(x, y);
      v.insert(v.end(), {p.r, p.g, p.b});
    }
  return v;
}

bool Near(TRGB p, int r, int g) { return std::abs(p.r - r) <= 40 && std::abs(p.g - g) <= 40; }

}  // namespace

TEST_F(WindowTest, EveryOrientationOpensUprightWithItsThumbnail) {
  ASSERT_TRUE(Form->AutoOrientationAction->isChecked());
  const TUpright up(40, 24);
  for (int v = 1; v <= 8; v++) {
    SCOPED_TRACE(v);
    const QString path = Dir.filePath(QStringLiteral("o%1.png").arg(v));
    ASSERT_TRUE(WriteFile(path, OrientedPng(up, v)));
    Open(path);
    ASSERT_TRUE(Boxes.empty());
    TIEBitmap* main = Form->PictureView1->IEBitmap();
    EXPECT_EQ(RGBOf(*main), up.RGB);
    // The thumbnail is the upright picture at an eighth of its width.
    EXPECT_EQ(Form->PictureView2->IEBitmap()->Width(), 5);
    EXPECT_EQ(Form->PictureView2->IEBitmap()->Height(), 3);
  }
}

// A photograph turned a quarter (orientation 6) whose EXIF thumbnail the file stores
// turned as well: picture and thumbnail both stand upright, so "Process" previews the
// picture "Apply" changes. Red runs along the stored rows and green down them, so the
// upright top-left is the stored bottom-left: no red, full green.
TEST_F(WindowTest, TurnedPhotoAndItsExifThumbnailMatch) {
  const QString path = Dir.filePath(QStringLiteral("turned6.jpg"));
  ASSERT_TRUE(WriteFile(path, MakeJpeg(64, 32, 16, 8, 6)));
  Open(path);
  ASSERT_TRUE(Boxes.empty());
  TIEBitmap* main = Form->PictureView1->IEBitmap();
  TIEBitmap* thumb = Form->PictureView2->IEBitmap();
  EXPECT_EQ(Form->LabelEXIFBitmap1->text(), QStringLiteral("EXIF Bitmap: True"));
  ASSERT_EQ(main->Width(), 32);
  ASSERT_EQ(main->Height(), 64);
  ASSERT_EQ(thumb->Width(), 8);
  ASSERT_EQ(thumb->Height(), 16);
  EXPECT_TRUE(Near(main->Pixels_ie24RGB(0, 0), 0, 255));
  EXPECT_TRUE(Near(thumb->Pixels_ie24RGB(0, 0), 0, 255));
  EXPECT_TRUE(Near(main->Pixels_ie24RGB(31, 0), 0, 0));
  EXPECT_TRUE(Near(thumb->Pixels_ie24RGB(7, 0), 0, 0));
}
