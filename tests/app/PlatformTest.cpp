/*
 * Tests the layer that stands between the program and the toolkit: number formatting, the tick
 * counter, worker threads, error boxes, the open dialog's format list and the picture view. The
 * thread tests start a worker and let the UI thread's event loop run until the worker object is
 * gone, since synchronized calls and termination handlers run there. The view tests convert small
 * bitmaps with known pixels to images and check sizes and colours. Several tests change settings
 * of the whole process, such as the locale, the tick bias, the message hook or the thread limit,
 * and put them back for the tests after them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "Fixtures.h"
#include "app/Unit1.h"
#include "imaging/buffer/IETeam.h"
#include "platform/Dialogs.h"
#include "platform/SysUtils.h"
#include "platform/TPictureFormats.h"
#include "platform/TPictureView.h"
#include "platform/TThread.h"

namespace {
// Keeps the UI thread's events running while it waits. A plain sleep would not do: a worker inside
// Synchronize waits for this thread to run its call.
bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs = 20000) {
  return QTest::qWaitFor(Done, TimeoutMs);
}

TEST(ThousandSeparators, InsertsEveryThreeDigitsFromTheRight) {
  struct Case {
    const char* Text;
    const char* Expected;
  };
  // Groups are counted from the right, so "1000" gets its comma after one digit. A length
  // divisible by three, as in "123456", must not put a comma in front, and an empty text stays
  // empty.
  const Case cases[] = {{"7", "7"},
                        {"999", "999"},
                        {"1000", "1,000"},
                        {"123456", "123,456"},
                        {"1234567", "1,234,567"},
                        {"4294967295", "4,294,967,295"},
                        {"", ""},
                        {"12", "12"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(AddThousandSeparators(QString::fromLatin1(c.Text), QLatin1Char(',')),
              QString::fromLatin1(c.Expected));
  }
}

TEST(ThousandSeparators, IntToStrThousandsUsesTheLocaleSeparator) {
  // The default locale belongs to the whole process; this copy restores it at the end.
  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(ThousandSeparator(), QLatin1Char('.'));
  EXPECT_EQ(IntToStrThousands(12345), QStringLiteral("12.345"));
  EXPECT_EQ(IntToStrThousands(500), QStringLiteral("500"));
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(IntToStrThousands(4000), QStringLiteral("4,000"));
  // This value exceeds a signed 32-bit integer, so the argument has to be taken in a wider type.
  EXPECT_EQ(IntToStrThousands(4294967295LL), QStringLiteral("4,294,967,295"));
  QLocale::setDefault(saved);
}

TEST(TickCount, WrapsAroundAndDifferencesStayRight) {
  const uint32_t now = GetTickCount();
  // Put the wrap 50 ms ahead of now.
  SetTickCountBias(uint32_t(0) - now - 50);
  // The bias puts the counter at about -50, or 0xFFFFFFCE. The sleep of 120 ms carries it through
  // zero to about 70.
  const uint32_t start = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const uint32_t stop = GetTickCount();
  // The bias is shared by everything that reads the counter, so it is removed as soon as both
  // values are taken.
  SetTickCountBias(0);
  EXPECT_GT(start, 0xFFFF0000u);
  EXPECT_LT(stop, 1000u);
  // Unsigned subtraction works modulo 2^32, so 70 - 0xFFFFFFCE gives 120 although stop is smaller
  // than start. The upper bound below leaves room for a slow machine.
  const uint32_t elapsed = stop - start;
  EXPECT_GE(elapsed, 120u);
  EXPECT_LT(elapsed, 5000u);
}

// Runs the given function as the thread's body and counts its own destruction. The counter lies
// outside the object, so a test can still see that a thread has freed itself when its pointer is
// no longer valid.
class TTestThread : public TThread {
 public:
  // Passing true creates the thread without starting it, which leaves time to set FreeOnTerminate
  // and OnTerminate before Start.
  explicit TTestThread(std::function<void(TTestThread&)> Body, std::atomic<int>* Destroyed)
      : TThread(true), fBody(std::move(Body)), fDestroyed(Destroyed) {}
  ~TTestThread() override {
    if (fDestroyed) ++*fDestroyed;
  }
  using TThread::Synchronize;

 protected:
  void Execute() override { fBody(*this); }

 private:
  std::function<void(TTestThread&)> fBody;
  // Not owned and may be null. The counter has to outlive the thread; it is atomic because the
  // destructor need not run in the thread that reads it.
  std::atomic<int>* fDestroyed;
};

TEST(Thread, SynchronizeRunsInTheUIThreadAndTerminationHandlerOnce) {
  std::atomic<int> destroyed{0};
  std::thread::id uiId = std::this_thread::get_id(), workerId, syncId, termId;
  int terminations = 0;
  bool sawThread = false;
  // Held by a plain pointer because the object deletes itself after it ends. A unique_ptr would
  // free it a second time.
  auto* t = new TTestThread(
      [&](TTestThread&) {
        workerId = std::this_thread::get_id();
        TThread::Synchronize([&] { syncId = std::this_thread::get_id(); });
      },
      &destroyed);
  t->SetFreeOnTerminate(true);
  // Set before Start, so the handler is in place however soon the body ends.
  t->OnTerminate = [&](TObject* Sender) {
    sawThread = dynamic_cast<TThread*>(Sender) != nullptr;
    termId = std::this_thread::get_id();
    ++terminations;
  };
  EXPECT_EQ(TThread::RunningCount(), 0);
  t->Start();
  // Still 1 at this point for certain: the body waits in Synchronize until the UI thread runs
  // events, which it first does in the wait below.
  EXPECT_EQ(TThread::RunningCount(), 1);
  // Destruction comes after the termination handler, so once it is seen, the local variables
  // captured by the body and the handler are no longer written.
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
  EXPECT_NE(workerId, uiId);
  EXPECT_EQ(syncId, uiId);
  EXPECT_EQ(termId, uiId);
  EXPECT_TRUE(sawThread);
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(TThread::RunningCount(), 0);
  // Runs events a little longer, so that a second call of the handler would show in the count.
  QTest::qWait(50);
  EXPECT_EQ(terminations, 1);
}

TEST(Thread, SynchronizeOnTheUIThreadRunsDirectly) {
  bool ran = false;
  TThread::Synchronize([&] { ran = true; });  // would deadlock if it were queued
  EXPECT_TRUE(ran);
}

TEST(Thread, ExceptionsBecomeTheFatalExceptionAndCrossSynchronize) {
  std::atomic<int> destroyed{0};
  std::string fatal, seenInWorker;
  auto* t = new TTestThread(
      [&](TTestThread&) {
        // The call runs in the UI thread, but its exception is rethrown here in the worker that
        // asked for it.
        try {
          TThread::Synchronize([] { throw std::runtime_error("from the UI thread"); });
        } catch (const std::runtime_error& e) {
          seenInWorker = e.what();
        }
        // Leaves the body uncaught. The base class keeps it instead of ending the program, and the
        // handler reads it through FatalException.
        throw EIEException("from the worker");
      },
      &destroyed);
  t->SetFreeOnTerminate(true);
  t->OnTerminate = [&](TObject* Sender) {
    try {
      // Rethrowing is the way to reach the type and text of a stored exception. It is done in the
      // handler because the thread object is freed soon after.
      std::rethrow_exception(static_cast<TThread*>(Sender)->FatalException());
    } catch (const EIEException& e) {
      fatal = e.what();
    }
  };
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
  EXPECT_EQ(seenInWorker, "from the UI thread");
  EXPECT_EQ(fatal, "from the worker");
}

TEST(Thread, TerminateSetsTheFlagTheWorkerPolls) {
  std::atomic<int> destroyed{0};
  std::atomic<bool> started{false};
  // Not atomic: the worker alone writes it, and the test reads it only after the thread object is
  // gone.
  int loops = 0;
  auto* t = new TTestThread(
      [&](TTestThread& self) {
        started = true;
        while (!self.Terminated()) {
          ++loops;
          TThread::Sleep(5);
        }
      },
      &destroyed);
  t->SetFreeOnTerminate(true);
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  EXPECT_FALSE(t->Terminated());
  // Only sets the flag. The worker ends because its loop polls Terminated, at the latest after its
  // 5 ms sleep; a body that never looked would go on.
  TThread::TerminateAll();
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
  EXPECT_GE(loops, 1);
}

TEST(Thread, WithoutFreeOnTerminateTheOwnerFreesIt) {
  std::atomic<int> destroyed{0};
  auto t = std::make_unique<TTestThread>([](TTestThread&) {}, &destroyed);
  t->Start();
  // Finished may be read here because the object outlives its run. The counter stays 0 until the
  // owner resets the pointer.
  ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }));
  EXPECT_EQ(destroyed.load(), 0);
  t.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ErrorDisplay, CallHandlerShowsTheMessageInsteadOfUnwinding) {
  QString text, caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // The hook receives the message in place of a real box, which would wait for a click and stop
  // the test.
  SetMessageBoxHook([&](const QString& t, const QString& c, QMessageBox::Icon i) {
    text = t;
    caption = c;
    icon = i;
  });
  CallHandler([] { throw EIEException("Active layer does not contain bitmap"); });
  // The hook refers to local variables, so it has to be cleared before they go out of scope.
  SetMessageBoxHook(nullptr);
  EXPECT_EQ(text, QStringLiteral("Active layer does not contain bitmap"));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_FALSE(caption.isEmpty());
}

TEST(ErrorDisplay, AnExceptionLeavingAToolkitEventIsShownNotFatal) {
  std::vector<QString> texts;
  SetMessageBoxHook(
      [&](const QString& t, const QString&, QMessageBox::Icon) { texts.push_back(t); });
  // The slot runs inside qWait's event loop, where no caller could catch the exception. Qt does
  // not carry exceptions through its event handlers, so the application object has to turn it into
  // a message.
  QTimer::singleShot(0, [] { throw EIEException("raised in a timer slot"); });
  QTest::qWait(50);
  SetMessageBoxHook(nullptr);
  EXPECT_EQ(texts, std::vector<QString>{QStringLiteral("raised in a timer slot")});
}

TEST(ErrorDisplay, AnOwnerlessBoxLeavesTheOtherWindowsUsable) {
  QWidget window;
  auto* button = new QPushButton(QStringLiteral("b"), &window);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  bool seen = false;
  // Scheduled beforehand because the call that shows the box returns only when the box is closed.
  // The lambda runs in the event loop of that call.
  QTimer::singleShot(50, [&] {
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), nullptr);
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Filters Are Not Available"));
    // A modal box would swallow this click and leave the count at 0.
    QTest::mouseClick(button, Qt::LeftButton);  // the other window still takes clicks
    EXPECT_EQ(clicks, 1);
    // Proves that the checks in the lambda ran at all; otherwise a box that returned at once would
    // pass the test.
    seen = true;
    box->button(QMessageBox::Ok)->click();
  });
  // Returns once the box is closed.
  ShowOwnerlessMessageBox(QStringLiteral("Filters Are Not Available"), QStringLiteral("Warning"),
                          QMessageBox::Warning);
  EXPECT_TRUE(seen);
}

// The list holds the formats the loader reads, each extension once; what cannot be opened
// (metafiles, the layered native format) is not offered.
TEST(PictureFormats, DialogFilterListsTheFormatsThatOpen) {
  // Adds to the table of formats shared by the process; the call to UnregisterPictureFormats at
  // the end takes the additions out again.
  RegisterPictureFormats();
  const QString filter = TPictureFormats::DialogFilter();
  const QStringList items = filter.split(QStringLiteral(";;"));
  ASSERT_FALSE(items.isEmpty());
  EXPECT_TRUE(items[0].startsWith(QStringLiteral("All (")));
  for (const char* ext : {"*.jpg", "*.jpeg", "*.jpe", "*.png", "*.gif", "*.bmp", "*.pcx", "*.ico",
                          "*.cur", "*.tga", "*.ppm", "*.pgm", "*.pbm", "*.pam", "*.psd", "*.psb"})
    EXPECT_TRUE(items[0].contains(QString::fromLatin1(ext) + QLatin1Char(' '))) << ext;
  for (const char* ext : {"*.emf", "*.wmf", "*.ien", "*.pdf"})
    EXPECT_FALSE(filter.contains(QString::fromLatin1(ext))) << ext;
  EXPECT_TRUE(items.contains(QStringLiteral("JPEG Image (*.jpg *.JPG)")));
  EXPECT_TRUE(items.contains(QStringLiteral("Windows Cursor (*.cur *.CUR)")));
  EXPECT_TRUE(items.contains(QStringLiteral("Portable Network Graphics (*.png *.PNG)")));
  // The toolkit's own bitmap entry comes first and keeps its description.
  EXPECT_TRUE(items.contains(QStringLiteral("Bitmaps (*.bmp *.BMP)")));
  QStringList seen;
  // Starts at 1 because item 0 is the "All" entry, which repeats the patterns of the others.
  for (int i = 1; i < items.size(); i++) {
    // Cuts the first pattern out of an item: "JPEG Image (*.jpg *.JPG)" gives "*.jpg", and mid(2)
    // below leaves "jpg".
    const QString pattern = items[i].section(QLatin1Char('('), 1).section(QLatin1Char(' '), 0, 0);
    EXPECT_FALSE(seen.contains(pattern)) << pattern.toStdString() << " listed twice";
    seen << pattern;
    EXPECT_TRUE(TPictureFormats::Opens(pattern.mid(2))) << pattern.toStdString();
  }
  UnregisterPictureFormats();
  // Four entries stay: those that were not added by RegisterPictureFormats.
  EXPECT_EQ(TPictureFormats::Entries().size(), 4u);
  UnregisterPictureFormats();  // twice is harmless
  EXPECT_EQ(TPictureFormats::Entries().size(), 4u);
}

// Takes red, green, blue, whereas the TRGB values in the tests are written blue, green, red. The
// same pixel therefore appears with its numbers reversed.
QRgb Expected(uint8_t r, uint8_t g, uint8_t b) { return qRgb(r, g, b); }

TEST(PictureView, DrawsEveryPixelFormatTopRowFirst) {
  const TColor bg = RGBToColor(10, 20, 30);
  // Scanline(0) has to be the top row of the image for both origins, so the same pixels are
  // expected in both passes.
  for (TIEBitmapOrigin origin : {ieboBOTTOMLEFT, ieboTOPLEFT}) {
    SCOPED_TRACE(int(origin));
    {
      TIEBitmap b(2, 2, ie24RGB);
      b.SetOrigin(origin);
      *static_cast<TRGB*>(b.Scanline(0)) = TRGB{1, 2, 3};  // b, g, r
      static_cast<TRGB*>(b.Scanline(1))[1] = TRGB{200, 100, 50};
      const QImage img = TPictureView::ToQImage(b, bg);
      ASSERT_EQ(img.size(), QSize(2, 2));
      EXPECT_EQ(img.pixel(0, 0), Expected(3, 2, 1));
      EXPECT_EQ(img.pixel(1, 1), Expected(50, 100, 200));
    }
    {
      TIEBitmap b(3, 2, ie8g);
      b.SetOrigin(origin);
      static_cast<uint8_t*>(b.Scanline(0))[2] = 77;
      static_cast<uint8_t*>(b.Scanline(1))[0] = 255;
      const QImage img = TPictureView::ToQImage(b, bg);
      EXPECT_EQ(img.pixel(2, 0), Expected(77, 77, 77));
      EXPECT_EQ(img.pixel(0, 1), Expected(255, 255, 255));
    }
    {
      // Ten pixels at one bit each need two bytes, which checks the step from one byte to the
      // next.
      TIEBitmap b(10, 1, ie1g);
      b.SetOrigin(origin);
      auto* row = static_cast<uint8_t*>(b.Scanline(0));
      row[0] = 0x80;  // pixel 0 set
      // The highest bit is the leftmost pixel, so 0x40 in the second byte is its second pixel: 8 +
      // 1 = 9.
      row[1] = 0x40;  // pixel 9 set
      const QImage img = TPictureView::ToQImage(b, bg);
      EXPECT_EQ(img.pixel(0, 0), Expected(255, 255, 255));
      EXPECT_EQ(img.pixel(1, 0), Expected(0, 0, 0));
      EXPECT_EQ(img.pixel(9, 0), Expected(255, 255, 255));
    }
    {
      TIEBitmap b(2, 1, ie8p);
      b.SetOrigin(origin);
      // The pixel holds the index 5 and gets its colour from this palette entry, red 7, green 8,
      // blue 9.
      b.SetPalette(5, TRGB{9, 8, 7});
      static_cast<uint8_t*>(b.Scanline(0))[1] = 5;
      const QImage img = TPictureView::ToQImage(b, bg);
      EXPECT_EQ(img.pixel(1, 0), Expected(7, 8, 9));
    }
    {
      TIEBitmap b(1, 1, ie16g);
      b.SetOrigin(origin);
      // The high byte becomes the gray level: 0xAB12 gives 0xAB, and the low byte is dropped.
      static_cast<uint16_t*>(b.Scanline(0))[0] = 0xAB12;
      EXPECT_EQ(TPictureView::ToQImage(b, bg).pixel(0, 0), Expected(0xAB, 0xAB, 0xAB));
    }
    {
      TIEBitmap b(1, 1, ie48RGB);
      b.SetOrigin(origin);
      // Unlike TRGB, this type lists red first. Each channel keeps its high byte, so 0x3400
      // becomes 0x34.
      static_cast<TRGB48*>(b.Scanline(0))[0] = TRGB48{0x1200, 0x3400, 0xFFFF};
      EXPECT_EQ(TPictureView::ToQImage(b, bg).pixel(0, 0), Expected(0x12, 0x34, 0xFF));
    }
  }
}

TEST(PictureView, AlphaBlendsOverTheBackground) {
  const TColor bg = RGBToColor(0, 0, 255);
  TIEBitmap b(3, 1, ie24RGB);
  auto* row = static_cast<TRGB*>(b.Scanline(0));
  row[0] = row[1] = row[2] = TRGB{0, 0, 255};  // red
  // The bitmap holds only colours in its pixels; asking for the alpha channel creates a separate
  // one, with one byte a pixel.
  TIEBitmap* alpha = b.AlphaChannel();
  auto* a = static_cast<uint8_t*>(alpha->Scanline(0));
  a[0] = 255;
  a[1] = 0;
  a[2] = 51;  // 20 %
  const QImage img = TPictureView::ToQImage(b, bg);
  EXPECT_EQ(img.pixel(0, 0), Expected(255, 0, 0));
  EXPECT_EQ(img.pixel(1, 0), Expected(0, 0, 255));
  // 255 * 51 / 255 = 51 red; 255 * 204 / 255 = 204 blue.
  EXPECT_EQ(img.pixel(2, 0), Expected(51, 0, 204));
}

TEST(PictureView, ReducedDrawingCopyAveragesBlocks) {
  // Gray levels of a 3 x 3 image; blocks of 2 leave a narrower last column and row.
  const uint8_t v[3][3] = {{0, 10, 100}, {20, 31, 200}, {7, 9, 255}};
  TIEBitmap b(3, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      static_cast<TRGB*>(b.Scanline(y))[x] = TRGB{v[y][x], v[y][x], v[y][x]};
  // Blocks at the right and bottom edges are divided by the pixels they really hold. The top right
  // one has two, so 300 / 2 = 150; dividing by the full four would darken it to 75.
  const QImage img = TPictureView::ToQImage(b, 0, 2);
  ASSERT_EQ(img.size(), QSize(2, 2));
  EXPECT_EQ(qRed(img.pixel(0, 0)), 15);   // (0 + 10 + 20 + 31 + 2) / 4, rounded
  EXPECT_EQ(qRed(img.pixel(1, 0)), 150);  // (100 + 200) / 2
  EXPECT_EQ(qRed(img.pixel(0, 1)), 8);    // (7 + 9) / 2
  EXPECT_EQ(qRed(img.pixel(1, 1)), 255);
}

TEST(PictureView, DrawingCopyOfALargePictureIsTheSameOnAnyThreadCount) {
  // Large enough for the team, with odd sizes so that the last band and block are short,
  // and with alpha both ways: a channel of its own, and the fourth byte of ie32RGB.
  const int w = 1001, h = 517;
  TIEBitmap rgb(w, h, ie24RGB);
  TIEBitmap rgba(w, h, ie32RGB);
  // Tells the view to read the fourth byte as alpha, so this bitmap needs no channel of its own.
  rgba.SetAlphaLocation(iaRGBA);
  TIEBitmap* alpha = rgb.AlphaChannel();
  for (int y = 0; y < h; ++y) {
    auto* p = static_cast<uint8_t*>(rgb.Scanline(y));
    auto* q = static_cast<uint8_t*>(rgba.Scanline(y));
    auto* a = static_cast<uint8_t*>(alpha->Scanline(y));
    for (int x = 0; x < w; ++x) {
      // Both bitmaps get the same colours, wrapped to a byte; the different factors keep the
      // channels apart, so mixing them up would show.
      for (int c = 0; c < 3; ++c) p[3 * x + c] = q[4 * x + c] = uint8_t(x * (c + 3) + y * (7 - c));
      a[x] = q[4 * x + 3] = uint8_t((x ^ y) * 5);
    }
  }
  const TColor bg = RGBToColor(10, 200, 30);
  for (TIEBitmap* b : {&rgb, &rgba})
    for (const int reduce : {1, 3}) {
      SCOPED_TRACE(std::to_string(b->BitCount()) + " bits, blocks of " + std::to_string(reduce));
      // One thread gives the reference, and up to four have to produce the same image bit for bit.
      ieparallel::SetMaxThreads(1);
      const QImage one = TPictureView::ToQImage(*b, bg, reduce);
      ieparallel::SetMaxThreads(4);
      const QImage four = TPictureView::ToQImage(*b, bg, reduce);
      // The limit holds for the whole process, so it goes back to 0 before the ASSERT below, which
      // may leave the test.
      ieparallel::SetMaxThreads(0);
      // The size is rounded up: in blocks of 3, 1001 x 517 gives 334 x 173, with the last block 2
      // pixels wide and 1 high.
      ASSERT_EQ(one.size(), QSize((w + reduce - 1) / reduce, (h + reduce - 1) / reduce));
      EXPECT_TRUE(one == four);
    }
}

TEST(PictureView, FitShrinkStretchAndZoom) {
  TPictureView view;
  view.resize(200, 100);
  view.SetIEBitmap(std::make_unique<TIEBitmap>(400, 100, ie24RGB));
  // With neither shrinking nor stretching on, a picture wider than the view stays at 100 %.
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 100);
  view.SetAutoShrink(true);
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 50);  // 200 / 400
  // At 50 % the picture is 200 x 50 in a view 100 high, so (100 - 50) / 2 = 25 is left above it.
  EXPECT_EQ(view.ImageRect(), QRect(0, 25, 200, 50));
  view.SetAutoShrink(false);
  view.SetZoom(100);
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 100);
  view.SetIEBitmap(std::make_unique<TIEBitmap>(20, 10, ie24RGB));
  // The argument allows enlarging. With false the same small picture stops at 100 % although it
  // would fit larger.
  view.Fit(true);
  EXPECT_DOUBLE_EQ(view.Zoom(), 1000);  // enlarged: min(200 / 20, 100 / 10)
  view.Fit(false);
  EXPECT_DOUBLE_EQ(view.Zoom(), 100);
  view.SetZoom(100);
  view.SetAutoStretch(true);
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 1000);
  // A covered strip on the right narrows the area the image is fitted to.
  view.SetCoveredRight(100);
  // The width left is 200 - 100 = 100, and 100 / 20 = 5 is now below the 100 / 10 = 10 of the
  // height.
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 500);
  // A frame narrows it too.
  view.SetCoveredRight(0);
  view.setContentsMargins(10, 0, 0, 0);
  // The left margin takes 10 of the 200 pixels: 190 / 20 = 9.5, still less than the height's 10.
  EXPECT_DOUBLE_EQ(view.DisplayZoom(), 950);
}

TEST(PictureView, ClearAssignAndPaintLock) {
  TPictureView a, b;
  a.SetBackground(RGBToColor(1, 2, 3));
  auto img = MakePattern(5, 4);
  // Creates an alpha channel, so that Clear has one to remove.
  img->AlphaChannel();
  a.SetIEBitmap(std::move(img));
  a.Clear();
  // Clear keeps the size, fills the picture with the background colour and drops the alpha
  // channel. The last pixel is checked, so a fill that stopped early would fail.
  EXPECT_EQ(a.IEBitmap()->Width(), 5);
  EXPECT_EQ(a.IEBitmap()->Height(), 4);
  EXPECT_EQ(a.IEBitmap()->AlphaChannelOpt(), nullptr);
  EXPECT_EQ(a.IEBitmap()->Pixels_ie24RGB(4, 3), (TRGB{3, 2, 1}));
  b.SetIEBitmap(MakePattern(7, 3));
  // Assign takes over the pixels and the background, while b keeps its own bitmap for the
  // comparison.
  a.Assign(b);
  EXPECT_TRUE(SamePixels(*a.IEBitmap(), *b.IEBitmap()));
  EXPECT_EQ(a.Background(), b.Background());
  // Locks nest: painting stays locked until each lock has been matched by an unlock.
  a.LockPaint();
  a.LockPaint();
  a.UnlockPaint();
  EXPECT_EQ(a.PaintLockCount(), 1);
  a.UnlockPaint();
  // One unlock more than there were locks; the count must stay at 0, or the next lock would have
  // no effect.
  a.UnlockPaint();
  EXPECT_EQ(a.PaintLockCount(), 0);
}

TEST(PictureView, ProcIsCreatedOnFirstUseWithUndoAndTheViewsEvents) {
  TPictureView view;
  EXPECT_FALSE(view.HasProc());
  view.SetIEBitmap(MakePattern(80, 16));
  std::vector<int> progress;
  int finished = 0;
  // Both handlers are set on the view, yet the processor created afterwards reports through them.
  view.OnProgress = [&](void*, int per) { progress.push_back(per); };
  view.OnFinishWork = [&](void*) { ++finished; };
  TPictureProc* proc = view.Proc();
  EXPECT_TRUE(view.HasProc());
  EXPECT_TRUE(proc->AutoUndo());
  // A height of -1 is derived from the width to keep the proportions: 16 * 10 / 80 = 2.
  proc->Resample(10, -1, rfNone, false);
  EXPECT_EQ(view.IEBitmap()->Width(), 10);
  EXPECT_EQ(view.IEBitmap()->Height(), 2);
  // AutoUndo is on, so the resize saved exactly one step, although Resample passes through
  // ResampleTo.
  ASSERT_EQ(proc->UndoCount(), 1);
  EXPECT_EQ(proc->UndoCaption(0), "Resize Image");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // Once at the end of ResampleTo and once at the end of Resample.
  EXPECT_EQ(finished, 2);
}
}  // namespace
