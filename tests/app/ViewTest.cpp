#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <memory>
#include <vector>

#include "Fixtures.h"
#include "platform/TPictureView.h"

namespace {
// The image point under widget point P.
QPointF ImagePointAt(const TPictureView& View, QPointF P) {
  const QRect r = View.ImageRect();
  const double z = View.DisplayZoom() / 100;
  return QPointF((P.x() - r.x()) / z, (P.y() - r.y()) / z);
}

void Wheel(TPictureView& View, QPoint At, int Delta, Qt::KeyboardModifiers Modifiers) {
  QWheelEvent e(QPointF(At), QPointF(View.mapToGlobal(At)), QPoint(), QPoint(0, Delta),
                Qt::NoButton, Modifiers, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&View, &e);
}

void Mouse(TPictureView& View, QEvent::Type Type, QPoint At, Qt::MouseButtons Buttons) {
  const Qt::MouseButton button = Type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent e(Type, QPointF(At), QPointF(View.mapToGlobal(At)), button, Buttons, Qt::NoModifier);
  QApplication::sendEvent(&View, &e);
}

TEST(PictureView, ZoomStepsThroughItsLevelsBetweenTheLimits) {
  TPictureView view;
  view.resize(200, 150);
  view.SetIEBitmap(MakePattern(400, 300));
  ASSERT_DOUBLE_EQ(view.devicePixelRatioF(), 1);
  // From 100 %: up through halves and thirds to 16x, then no further.
  const double up[] = {150, 200, 300, 400, 600, 800, 1200, 1600, 1600};
  for (double expected : up) {
    view.ZoomIn();
    EXPECT_NEAR(view.DisplayZoom(), expected, 1e-9);
  }
  EXPECT_FALSE(view.CanZoomIn());
  view.SetZoom(100);
  const double down[] = {100 * 2.0 / 3, 50, 100.0 / 3, 25, 100.0 / 6, 12.5, 100.0 / 12, 6.25, 6.25};
  for (double expected : down) {
    view.ZoomOut();
    EXPECT_NEAR(view.DisplayZoom(), expected, 1e-9);
  }
  EXPECT_FALSE(view.CanZoomOut());
  EXPECT_TRUE(view.CanZoomIn());

  // From a fitted zoom between two levels, the steps go to the neighbouring levels, and
  // the explicit zoom ends auto-shrink and auto-stretch.
  view.SetAutoShrink(true);
  view.SetAutoStretch(true);
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 50);  // 200 / 400
  view.resize(300, 225);                     // fits at 75 %
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 75);
  view.ZoomIn();
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 100);
  EXPECT_FALSE(view.AutoShrink());
  EXPECT_FALSE(view.AutoStretch());
  view.SetAutoShrink(true);
  view.ZoomOut();
  EXPECT_NEAR(view.DisplayZoom(), 100 * 2.0 / 3, 1e-9);
  // Zooms outside the limits are clamped.
  view.ZoomAt(100000, QPointF(10, 10));
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 1600);
  view.ZoomAt(0.001, QPointF(10, 10));
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 6.25);
}

TEST(PictureView, ScrollBarsWheelAndDragMoveTheLargerPicture) {
  TPictureView view;
  view.resize(200, 150);
  view.SetIEBitmap(MakePattern(400, 300));
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  QScrollBar* h = view.HorzScrollBar();
  QScrollBar* v = view.VertScrollBar();
  // Larger than the view: both bars, each taking room from the other direction.
  ASSERT_TRUE(h->isVisible());
  ASSERT_TRUE(v->isVisible());
  const QRect area = view.ViewArea();
  EXPECT_EQ(area.width(), 200 - v->width());
  EXPECT_EQ(area.height(), 150 - h->height());
  EXPECT_EQ(h->maximum(), 400 - area.width());
  EXPECT_EQ(v->maximum(), 300 - area.height());
  EXPECT_EQ(h->pageStep(), area.width());
  EXPECT_FALSE(h->geometry().intersects(area));
  EXPECT_FALSE(v->geometry().intersects(area));

  // A bar moves the picture.
  h->setValue(50);
  EXPECT_EQ(view.ImageRect().x(), area.x() - 50);
  // The plain wheel scrolls down by half its angle, and never past the end.
  Wheel(view, QPoint(50, 50), -120, Qt::NoModifier);
  EXPECT_EQ(v->value(), 60);
  EXPECT_EQ(view.ImageRect().y(), area.y() - 60);
  for (int i = 0; i < 20; ++i) Wheel(view, QPoint(50, 50), -120, Qt::NoModifier);
  EXPECT_EQ(v->value(), v->maximum());
  // Dragging pans with the picture under the pointer.
  Mouse(view, QEvent::MouseButtonPress, QPoint(100, 80), Qt::LeftButton);
  Mouse(view, QEvent::MouseMove, QPoint(130, 100), Qt::LeftButton);
  Mouse(view, QEvent::MouseButtonRelease, QPoint(130, 100), Qt::NoButton);
  EXPECT_EQ(h->value(), 20);
  EXPECT_EQ(v->value(), v->maximum() - 20);

  // Ctrl+wheel zooms one level a notch about the pointer: the image point under it stays.
  const QPoint at(70, 40);
  const QPointF before = ImagePointAt(view, at);
  Wheel(view, at, 120, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 150);
  const QPointF after = ImagePointAt(view, at);
  EXPECT_NEAR(after.x(), before.x(), 1 / 1.5);
  EXPECT_NEAR(after.y(), before.y(), 1 / 1.5);
  // A fine wheel adds up to a notch.
  Wheel(view, at, -60, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 150);
  Wheel(view, at, -60, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 100);

  // A view asked not to zoom by the wheel keeps its zoom.
  view.SetWheelZoom(false);
  Wheel(view, at, 120, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 100);
  view.SetWheelZoom(true);

  // Smaller than the view: centred, no bars, nothing to scroll.
  view.ZoomAt(25, QPointF(at));
  EXPECT_FALSE(h->isVisible());
  EXPECT_FALSE(v->isVisible());
  EXPECT_EQ(view.ImageRect(), QRect(50, 37, 100, 75));
  EXPECT_EQ(view.ScrollPosition(), QPoint(0, 0));
}

// Each pixel a colour of its own, so that a pixel drawn anywhere else shows.
std::unique_ptr<TIEBitmap> Distinct(int W, int H) {
  auto b = std::make_unique<TIEBitmap>(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      static_cast<TRGB*>(b->Scanline(y))[x] = TRGB{uint8_t(x * 4), uint8_t(y * 5), uint8_t(x ^ y)};
  return b;
}

// Runs in a child with QT_SCALE_FACTOR=2: the ratio is fixed when the application starts.
TEST(PictureViewHiDpi, ActualPixelsDrawOneImagePixelPerDevicePixel) {
  if (qApp->devicePixelRatio() != 2) {
    ASSERT_FALSE(qEnvironmentVariableIsSet("THUMBCHAIN_HIDPI_CHILD"))
        << "QT_SCALE_FACTOR=2 gave a device pixel ratio of " << qApp->devicePixelRatio();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("THUMBCHAIN_HIDPI_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=PictureViewHiDpi.*")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
    return;
  }
  TPictureView view;
  view.resize(100, 80);
  auto image = Distinct(61, 47);  // odd sizes: half of them is no whole logical pixel
  auto expected = std::make_unique<TIEBitmap>(*image);
  view.SetIEBitmap(std::move(image));
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ASSERT_DOUBLE_EQ(view.devicePixelRatioF(), 2);

  view.ActualPixels();
  EXPECT_DOUBLE_EQ(view.DeviceZoom(), 1);
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 50);
  const QImage shot = view.grab().toImage();
  ASSERT_EQ(shot.size(), QSize(200, 160));
  const QPoint origin = view.ImageRect().topLeft() * 2;
  int wrong = 0;
  for (int y = 0; y < 47; ++y)
    for (int x = 0; x < 61; ++x) {
      const TRGB c = expected->Pixels_ie24RGB(x, y);
      if (shot.pixel(origin.x() + x, origin.y() + y) != qRgb(c.r, c.g, c.b)) ++wrong;
    }
  EXPECT_EQ(wrong, 0);
  // The steps count device pixels too: one level up from one device pixel is 1.5.
  view.ZoomIn();
  EXPECT_DOUBLE_EQ(view.DeviceZoom(), 1.5);
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 75);
  view.ZoomAt(1e6, QPointF(0, 0));
  EXPECT_DOUBLE_EQ(view.DeviceZoom(), TPictureView::MaxDeviceZoom);
}
}  // namespace
