#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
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
#include "imaging/buffer/IEParallel.h"
#include "imaging/io/TPictureIO.h"
#include "platform/SysUtils.h"

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif
// Records a copy of the view's image at every repaint whose pixels differ from the last.
class TViewRecorder : public QObject {
 public:
  explicit TViewRecorder(TPictureView* View) : fView(View) { View->installEventFilter(this); }
  std::vector<std::unique_ptr<TIEBitmap>> Images;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint &&
        (Images.empty() || !SamePixels(*Images.back(), *fView->IEBitmap())))
      Images.push_back(std::make_unique<TIEBitmap>(*fView->IEBitmap()));
    return false;
  }

 private:
  TPictureView* fView;
};

QString ElapsedText(TForm1& f) { return f.LabelElapsedTime1->text(); }

bool IsElapsedText(const QString& t) {
  static const QRegularExpression re(QStringLiteral("^Elapsed Time: [0-9.]+ ms\\.$"));
  return re.match(t).hasMatch();
}

TEST_F(WindowTest, OpenWithExifThumbnail) {
  const QString path = WriteJpeg(QStringLiteral("camera.jpg"), 1600, 1200, 160, 120);
  Open(path);
  ASSERT_TRUE(Boxes.empty()) << Boxes.front().Text.toStdString();
  EXPECT_EQ(Form->LabelEXIFBitmap1->text(), QStringLiteral("EXIF Bitmap: True"));
  EXPECT_EQ(Form->PictureView1->IEBitmap()->Width(), 1600);
  EXPECT_EQ(Form->PictureView2->IEBitmap()->Width(), 160);
  EXPECT_EQ(Form->PictureView2->IEBitmap()->Height(), 120);
  // The thumbnail is a copy of the EXIF bitmap, and no resample (so no undo) happened.
  EXPECT_TRUE(
      SamePixels(*Form->PictureView2->IEBitmap(), *Form->PictureView1->IO()->Params().EXIF_Bitmap));
  EXPECT_FALSE(Form->PictureView2->HasProc() && Form->PictureView2->Proc()->UndoCount() > 0);
  EXPECT_EQ(Form->StatusBar1->PanelText(0), Dir.path());
  EXPECT_EQ(Form->StatusBar1->PanelText(1), QStringLiteral("camera.jpg"));
  EXPECT_EQ(Form->StatusBar1->PanelText(2), QStringLiteral("Dimensions: 1.600 x 1200"));
  EXPECT_EQ(Form->StatusBar1->PanelText(3), QStringLiteral("Thumbnail Dimensions: 160 x 120"));
  // Fit is on: the main view shows the picture shrunk to its free area.
  EXPECT_LT(Form->PictureView1->DisplayZoom(), 100);
}

TEST_F(WindowTest, OpenWithoutExifThumbnailResamplesToAnEighth) {
  const QString path = WriteJpeg(QStringLiteral("wide.jpg"), 8000, 1000);
  Open(path);
  ASSERT_TRUE(Boxes.empty()) << Boxes.front().Text.toStdString();
  TIEBitmap& main = *Form->PictureView1->IEBitmap();
  TIEBitmap& thumb = *Form->PictureView2->IEBitmap();
  EXPECT_EQ(Form->LabelEXIFBitmap1->text(), QStringLiteral("EXIF Bitmap: False"));
  ASSERT_EQ(thumb.Width(), 1000);
  ASSERT_EQ(thumb.Height(), 125);
  // rfNone takes source pixel (8 i, 8 j): the ratio is exactly 8 both ways.
  for (int j : {0, 1, 64, 124})
    for (int i : {0, 3, 500, 999}) EXPECT_EQ(thumb.Pixels(i, j), main.Pixels(8 * i, 8 * j));
  // Resampled straight from the main image: no full-size undo copy that nothing reads.
  EXPECT_FALSE(Form->PictureView2->HasProc() && Form->PictureView2->Proc()->UndoCount() > 0);
  EXPECT_EQ(Form->StatusBar1->PanelText(2), QStringLiteral("Dimensions: 8.000 x 1000"));
  EXPECT_EQ(Form->StatusBar1->PanelText(3), QStringLiteral("Thumbnail Dimensions: 1.000 x 125"));
  // The resample's progress went through PictureView2Progress: it ended at 0.
  EXPECT_EQ(Form->ProgressBar1->value(), 0);
}

TEST_F(WindowTest, FailedOpenKeepsTheImageAndNamesTheFile) {
  const QString good = WriteJpeg(QStringLiteral("good.jpg"), 64, 48);
  Open(good);
  ASSERT_TRUE(Boxes.empty());
  auto before = std::make_unique<TIEBitmap>(*Form->PictureView1->IEBitmap());
  auto thumbBefore = std::make_unique<TIEBitmap>(*Form->PictureView2->IEBitmap());
  const QString status = Form->StatusBar1->PanelText(1);

  std::vector<uint8_t> bytes = MakeJpeg(64, 48);
  bytes.resize(40);  // header only: the decoder runs out of data
  const QString bad = Dir.filePath(QStringLiteral("truncated.jpg"));
  ASSERT_TRUE(WriteFile(bad, bytes));
  Open(bad);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_TRUE(Boxes[0].Text.contains(QStringLiteral("truncated.jpg")));
  EXPECT_TRUE(SamePixels(*before, *Form->PictureView1->IEBitmap()));
  EXPECT_TRUE(SamePixels(*thumbBefore, *Form->PictureView2->IEBitmap()));
  EXPECT_EQ(Form->StatusBar1->PanelText(1), status);

  Open(Dir.filePath(QStringLiteral("missing.jpg")));
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_TRUE(Boxes[1].Text.contains(QStringLiteral("missing.jpg")));
  EXPECT_TRUE(SamePixels(*before, *Form->PictureView1->IEBitmap()));

  // Cancelling the dialog changes nothing.
  ChosenFile.clear();
  QTest::mouseClick(Form->Open1, Qt::LeftButton);
  EXPECT_EQ(Boxes.size(), 2u);
  EXPECT_EQ(Form->StatusBar1->PanelText(1), status);
}

TEST_F(WindowTest, ResetRebuildsTheThumbnail) {
  // Before any file: the 1 x 1 main image is copied, nothing is resampled.
  QTest::mouseClick(Form->Reset1, Qt::LeftButton);
  EXPECT_EQ(Form->LabelEXIFBitmap1->text(), QStringLiteral("EXIF Bitmap: False"));
  EXPECT_EQ(Form->PictureView2->IEBitmap()->Width(), 1);
  EXPECT_EQ(Form->PictureView2->IEBitmap()->Height(), 1);
  EXPECT_EQ(Form->PictureView2->Proc()->UndoCount(), 0);

  Open(WriteJpeg(QStringLiteral("a.jpg"), 400, 300));
  auto original = std::make_unique<TIEBitmap>(*Form->PictureView2->IEBitmap());
  AddFilter("Tint Filter");
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(SamePixels(*original, *Form->PictureView2->IEBitmap()));
  const QString status = Form->StatusBar1->PanelText(3);
  QTest::mouseClick(Form->Reset1, Qt::LeftButton);
  EXPECT_TRUE(SamePixels(*original, *Form->PictureView2->IEBitmap()));
  EXPECT_EQ(Form->StatusBar1->PanelText(3), status);
}

TEST_F(WindowTest, ProcessWithTintOnly) {
  Form->PictureView2->SetIEBitmap(MakePattern(90, 60));
  auto expected = Through(*Form->PictureView2->IEBitmap(), {Tint});
  AddFilter("Tint Filter");
  TLabelRecorder announcements(Form->LabelProcedure1);
  TLabelRecorder thread(Form->LabelThread1);
  TViewRecorder views(Form->PictureView2);
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  EXPECT_EQ(Form->Panel1->Color(), QColor(255, 215, 0));
  EXPECT_TRUE(Form->LabelElapsedTime1->text().isEmpty());
  EXPECT_NE(Form->AThumbnailThread, nullptr);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(announcements.Shown(),
            (std::vector<QString>{"Applying Tint Filter...", "Image Processing Complete..."}));
  EXPECT_EQ(thread.Texts.front(), QStringLiteral("Thread is running..."));
  EXPECT_EQ(Form->LabelThread1->text(), QStringLiteral("Thread is not running..."));
  EXPECT_TRUE(SamePixels(*expected, *Form->PictureView2->IEBitmap()));
  EXPECT_EQ(views.Images.size(), 1u);  // copied back once, at the end
  EXPECT_EQ(Form->Panel1->Color(), QColor(192, 220, 192));
  EXPECT_TRUE(IsElapsedText(ElapsedText(*Form))) << ElapsedText(*Form).toStdString();
  EXPECT_EQ(Form->AElapsed, Form->AStop - Form->AStart);
  EXPECT_EQ(Form->AThumbnailThread, nullptr);
  EXPECT_TRUE(Boxes.empty());

  // A second run starts from the first run's result.
  auto twice = Through(*expected, {Tint});
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(SamePixels(*twice, *Form->PictureView2->IEBitmap()));
}

TEST_F(WindowTest, ChainRunsInFixedOrderAndRepeatedLabelsOnce) {
  auto source = MakePattern(64, 40);
  auto blurThenTint = Through(*source, {Blur, Tint});
  auto tintThenBlur = Through(*source, {Tint, Blur});
  ASSERT_FALSE(SamePixels(*blurThenTint, *tintThenBlur));  // the order is observable
  for (const std::vector<const char*>& list :
       {std::vector<const char*>{"Tint Filter", "Blur Filter"},
        std::vector<const char*>{"Blur Filter", "Tint Filter", "Tint Filter", "Blur Filter"}}) {
    SCOPED_TRACE(list.size());
    Form->PictureView2->SetIEBitmap(std::make_unique<TIEBitmap>(*source));
    QTest::mouseClick(Form->ClearActiveFilters1, Qt::LeftButton);
    for (const char* l : list) AddFilter(l);
    TLabelRecorder announcements(Form->LabelProcedure1);
    QTest::mouseClick(Form->Process1, Qt::LeftButton);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(announcements.Shown(),
              (std::vector<QString>{"Applying Blur Filter...", "Applying Tint Filter...",
                                    "Image Processing Complete..."}));
    EXPECT_TRUE(SamePixels(*blurThenTint, *Form->PictureView2->IEBitmap()));
  }
  // Labels match whatever their letter case.
  Form->PictureView2->SetIEBitmap(std::make_unique<TIEBitmap>(*source));
  QTest::mouseClick(Form->ClearActiveFilters1, Qt::LeftButton);
  Form->ListBoxActiveFilters1->addItem(QStringLiteral("tint filter"));
  Form->Process1Click();
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(SamePixels(*Through(*source, {Tint}), *Form->PictureView2->IEBitmap()));
}

TEST_F(WindowTest, AllNineAnnouncementsOfBothRuns) {
  Form->PictureView1->SetIEBitmap(MakePattern(48, 32));
  Form->PictureView2->SetIEBitmap(MakePattern(48, 32));
  // The list in reverse order: the chain order does not follow it.
  for (int i = 8; i >= 0; --i) AddFilter(FilterLabels[i]);
  const std::vector<QString> process = {"Applying Auto Image Enhance Filter...",
                                        "Applying BrightnessContrast Filter...",
                                        "Applying GammaCorrect Filter...",
                                        "Applying Intensity RGB All Filter...",
                                        "Applying Sharpen Filter...",
                                        "Applying Blur Filter...",
                                        "Applying LumSatHistogram Filter...",
                                        "Applying Temperature Filter...",
                                        "Applying Tint Filter...",
                                        "Image Processing Complete..."};
  const std::vector<QString> apply = {"Applying Auto Image Enhance Filter...",
                                      "Applying Brightness Contrast Filter...",
                                      "Applying GammaCorrect Filter...",
                                      "Applying Intensity RGB All Filter...",
                                      "Applying Sharpen Filter...",
                                      "Applying Blur Filter...",
                                      "Applying AdjustLumSatHistogram Filter...",
                                      "Applying AdjustTemperature Filter...",
                                      "Applying Tint Filter...",
                                      "Image Processing Complete..."};
  {
    TLabelRecorder rec(Form->LabelProcedure1);
    QTest::mouseClick(Form->Process1, Qt::LeftButton);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(rec.Shown(), process);
  }
  {
    TLabelRecorder rec(Form->LabelProcedure1);
    QTest::mouseClick(Form->Apply1, Qt::LeftButton);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(rec.Shown(), apply);
  }
  // Both runs did the same to the same image.
  EXPECT_TRUE(SamePixels(*Form->PictureView1->IEBitmap(), *Form->PictureView2->IEBitmap()));
}

TEST_F(WindowTest, ApplyRunsGammaAndIntensityToo) {
  auto source = MakePattern(50, 30);
  Form->PictureView1->SetIEBitmap(std::make_unique<TIEBitmap>(*source));
  AddFilter("Gamma Filter");
  AddFilter("Intensity RGB All Filter");
  QTest::mouseClick(Form->Apply1, Qt::LeftButton);
  EXPECT_FALSE(Form->Apply1->isEnabled());
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Form->Apply1->isEnabled());
  EXPECT_TRUE(SamePixels(*Through(*source, {Gamma, Intensity}), *Form->PictureView1->IEBitmap()));
}

TEST_F(WindowTest, UpdateChangesCopiesEveryStepBackWithPauses) {
  auto source = MakePattern(40, 30);
  Form->PictureView2->SetIEBitmap(std::make_unique<TIEBitmap>(*source));
  AddFilter("Tint Filter");
  AddFilter("Sharpen Filter");
  AddFilter("Blur Filter");
  Form->Update1->setChecked(true);
  TViewRecorder views(Form->PictureView2);
  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle());
  const qint64 ms = clock.elapsed();
  ASSERT_EQ(views.Images.size(), 3u);
  EXPECT_TRUE(SamePixels(*views.Images[0], *Through(*source, {Sharpen})));
  EXPECT_TRUE(SamePixels(*views.Images[1], *Through(*source, {Sharpen, Blur})));
  EXPECT_TRUE(SamePixels(*views.Images[2], *Through(*source, {Sharpen, Blur, Tint})));
  EXPECT_GE(ms, 1000);  // two pauses: after sharpen and after blur, none after the tint
  EXPECT_GE(Form->AElapsed, 1000u);
}

TEST_F(WindowTest, EmptyListWarnsAndApplyGoesOnUnchanged) {
  auto source = MakePattern(30, 20);
  Form->PictureView1->SetIEBitmap(std::make_unique<TIEBitmap>(*source));
  QTest::mouseClick(Form->Apply1, Qt::LeftButton);
  EXPECT_FALSE(Form->Apply1->isEnabled());
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, QStringLiteral("Filters Are Not Available"));
  EXPECT_EQ(Boxes[0].Caption, QStringLiteral("Warning"));
  EXPECT_EQ(Boxes[0].Icon, QMessageBox::Warning);
  EXPECT_TRUE(SamePixels(*source, *Form->PictureView1->IEBitmap()));
  EXPECT_TRUE(Form->Apply1->isEnabled());
  EXPECT_TRUE(IsElapsedText(ElapsedText(*Form)));
}

// What QProgressBar shows for the handler's calls: values out of range and repeats
// change nothing.
std::vector<int> BarChanges(const std::vector<int>& Reports, int Start) {
  std::vector<int> out;
  int v = Start;
  auto set = [&](int x) {
    if (x < 0 || x > 100 || x == v) return;
    v = x;
    out.push_back(x);
  };
  for (int per : Reports) {
    if (per == -1000) {
      set(0);
    } else {
      set(per);
      set(per - 1);
    }
  }
  return out;
}

TEST_F(WindowTest, ProgressBarFollowsTheFilterWhenAsked) {
  auto source = MakePattern(64, 48);
  // What the filter reports, taken directly from an engine of our own.
  std::vector<int> reports;
  {
    auto copy = std::make_unique<TIEBitmap>(*source);
    auto proc = TPictureProc::CreateFromBitmap(copy.get());
    proc->OnProgress = [&](void*, int per) { reports.push_back(per); };
    proc->OnFinishWork = [&](void*) { reports.push_back(-1000); };  // marks the 0
    proc->AdjustTint(45);
  }
  ASSERT_GE(reports.size(), 3u);
  ASSERT_EQ(reports[reports.size() - 2], 100);

  Form->PictureView2->SetIEBitmap(std::make_unique<TIEBitmap>(*source));
  AddFilter("Tint Filter");
  Form->ShowImageProcessingProgress1->setChecked(true);
  std::vector<int> seen;
  QObject::connect(Form->ProgressBar1, &QProgressBar::valueChanged,
                   [&](int v) { seen.push_back(v); });
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(seen, BarChanges(reports, 0));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ((std::vector<int>(seen.end() - 3, seen.end())), (std::vector<int>{100, 99, 0}));

  // Without the check box the bar stays still.
  seen.clear();
  Form->ShowImageProcessingProgress1->setChecked(false);
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(seen.empty());
}

// Counts a widget's paints, and the most of them in one pass of the event loop (from one
// wake-up of its dispatcher to the next).
class TPaintsPerPass : public QObject {
 public:
  explicit TPaintsPerPass(QWidget* Widget) {
    Widget->installEventFilter(this);
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this,
            [this] { fInPass = 0; });
  }
  int Paints = 0, Most = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      ++Paints;
      Most = std::max(Most, ++fInPass);
    }
    return false;
  }

 private:
  int fInPass = 0;
};

TEST_F(WindowTest, ApplyProgressShowsEveryValueAndPaintsTheBarOnceAPass) {
  auto source = MakePattern(400, 300);
  // The two filters run in the chain's order on an engine of our own.
  std::vector<int> reports;
  {
    auto copy = std::make_unique<TIEBitmap>(*source);
    auto proc = TPictureProc::CreateFromBitmap(copy.get());
    proc->OnProgress = [&](void*, int per) { reports.push_back(per); };
    proc->OnFinishWork = [&](void*) { reports.push_back(-1000); };
    Gamma(*proc);
    Tint(*proc);
  }
  ASSERT_EQ(std::count(reports.begin(), reports.end(), -1000), 2);

  Form->PictureView1->SetIEBitmap(std::make_unique<TIEBitmap>(*source));
  AddFilter("Tint Filter");
  AddFilter("Gamma Filter");
  Form->ShowImageProcessingProgress1->setChecked(true);
  std::vector<int> seen;
  QObject::connect(Form->ProgressBar1, &QProgressBar::valueChanged,
                   [&](int v) { seen.push_back(v); });
  TPaintsPerPass paints(Form->ProgressBar1);
  QTest::mouseClick(Form->Apply1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle());
  QTest::qWait(100);  // the last frame's paint
  EXPECT_EQ(seen, BarChanges(reports, 0));
  EXPECT_EQ(Form->ProgressBar1->value(), 0);
  EXPECT_GE(paints.Paints, 1);
  EXPECT_EQ(paints.Most, 1);
  // Once the run is over the bar paints as any widget does.
  EXPECT_TRUE(Form->ProgressBar1->updatesEnabled());
}

// A run turns the panel under the bar gold and back: the bar's share of that repaint waits
// for its frame, so the bar is never painted twice within 1/60 s.
TEST_F(WindowTest, ARunsStartAndEndPaintTheBarAtMostOnceAFrame) {
  Form->PictureView2->SetIEBitmap(MakePattern(90, 60));
  AddFilter("Tint Filter");
  Form->ShowImageProcessingProgress1->setChecked(true);
  QTest::qWait(50);  // the window's first paints are over
  struct TPaintTimes : QObject {
    QElapsedTimer Clock;
    std::vector<qint64> Ns;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) Ns.push_back(Clock.nsecsElapsed());
      return false;
    }
  } paints;
  paints.Clock.start();
  Form->ProgressBar1->installEventFilter(&paints);
  Form->ProgressBar1->repaint();  // the bar's frame starts with this paint
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  EXPECT_EQ(Form->Panel1->Color(), QColor(255, 215, 0));
  ASSERT_TRUE(WaitIdle());
  QTest::qWait(100);  // the last frame's paint
  EXPECT_EQ(Form->Panel1->Color(), QColor(192, 220, 192));
  ASSERT_GE(paints.Ns.size(), 2u);  // the repaint, then the bar on the new colour
  for (size_t i = 1; i < paints.Ns.size(); ++i)
    EXPECT_GE(paints.Ns[i] - paints.Ns[i - 1], 1000000000 / 60) << "paint " << i;
  Form->ProgressBar1->removeEventFilter(&paints);
}

TEST_F(WindowTest, OverlappingRuns) {
  // A long "Apply" on a large image, a short "Process" on the thumbnail during it.
  Form->PictureView1->SetIEBitmap(MakePattern(3000, 2000));
  Form->PictureView2->SetIEBitmap(MakePattern(60, 40));
  AddFilter("Sharpen Filter");
  AddFilter("Blur Filter");
  AddFilter("Auto Image Enhance Filter");
  QTest::mouseClick(Form->Apply1, Qt::LeftButton);
  ASSERT_FALSE(Form->Apply1->isEnabled());
  const uint32_t applyStart = Form->AStart;
  QTest::qWait(20);
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  EXPECT_GE(Form->AStart, applyStart);
  EXPECT_EQ(TThread::RunningCount(), 2);
  ASSERT_TRUE(QTest::qWaitFor([] { return TThread::RunningCount() == 1; }, 60000));
  // The thumbnail run ended first: Apply is enabled again, the full-image worker runs on,
  // and both worker fields were cleared.
  EXPECT_TRUE(Form->Apply1->isEnabled());
  EXPECT_EQ(Form->AImageProcessingThread, nullptr);
  EXPECT_EQ(Form->AThumbnailThread, nullptr);
  const uint32_t processStart = Form->AStart;
  ASSERT_TRUE(WaitIdle());
  // The elapsed time of the later end is measured from the "Process" click too.
  EXPECT_EQ(Form->AElapsed, Form->AStop - processStart);
  EXPECT_TRUE(IsElapsedText(ElapsedText(*Form)));
}

TEST_F(WindowTest, ClosingDuringARunWaitsForTheWorkers) {
  Form->PictureView1->SetIEBitmap(MakePattern(3000, 2000));
  auto before = std::make_unique<TIEBitmap>(*Form->PictureView1->IEBitmap());
  QTest::mouseClick(Form->AddAll1, Qt::LeftButton);
  Form->Update1->setChecked(true);
  QTest::mouseClick(Form->Apply1, Qt::LeftButton);
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  ASSERT_EQ(TThread::RunningCount(), 2);
  QTest::mouseClick(Form->Close2, Qt::LeftButton);
  // Still open while the workers end; they are asked to stop between filters.
  EXPECT_TRUE(Form->isVisible());
  EXPECT_TRUE(Form->ClosePending());
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Form->isVisible(); }, 5000));
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(WindowTest, AnErrorInTheRunIsShownAndTheWindowRecovers) {
  // The warning box of the snapshot raises: the error crosses the hand-over into the
  // worker, ends Execute and must come back as the fatal exception in the handler.
  auto source = MakePattern(30, 20);
  Form->PictureView1->SetIEBitmap(std::make_unique<TIEBitmap>(*source));
  SetMessageBoxHook([this](const QString& t, const QString& c, QMessageBox::Icon i) {
    Boxes.push_back({t, c, i});
    if (i == QMessageBox::Warning) throw EIEException("box failed");
  });
  QTest::mouseClick(Form->Apply1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_EQ(Boxes[0].Text, QStringLiteral("Filters Are Not Available"));
  EXPECT_EQ(Boxes[1].Text, QStringLiteral("box failed"));
  EXPECT_EQ(Boxes[1].Icon, QMessageBox::Critical);
  EXPECT_TRUE(SamePixels(*source, *Form->PictureView1->IEBitmap()));
  EXPECT_EQ(Form->Panel1->Color(), QColor(192, 220, 192));
  EXPECT_EQ(Form->LabelThread1->text(), QStringLiteral("Thread is not running..."));
  EXPECT_EQ(Form->LabelProcedure1->text(), QStringLiteral("Image Processing Complete..."));
  EXPECT_TRUE(IsElapsedText(ElapsedText(*Form)));
  EXPECT_TRUE(Form->Apply1->isEnabled());
}

TEST_F(WindowTest, LongApplyNeverBlocksTheUserInterfaceThread) {
  // 24 megapixels, and the slowest filter, whose duration on it is measured directly first.
  // It runs on one thread here, so that it lasts long enough to show a stall on any number
  // of cores; the bytes are the same on every road.
  const ieparallel::TParallelSettings saved = ieparallel::ParallelSettings();
  ieparallel::ParallelSettings().SerialPixels = INT64_MAX;
  struct TRestore {
    ieparallel::TParallelSettings Settings;
    ~TRestore() { ieparallel::ParallelSettings() = Settings; }
  } restore{saved};
  auto source = MakePattern(6000, 4000);
  QElapsedTimer clock;
  clock.start();
  Through(*source, {AutoEnhance});
  const qint64 filterMs = clock.elapsed();
  ASSERT_GT(filterMs, 200) << "the filter is too quick to show anything";

  Form->PictureView1->SetIEBitmap(std::move(source));
  QTest::qWait(50);
  AddFilter("Auto Image Enhance Filter");
  std::vector<qint64> ticks;
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] { ticks.push_back(clock.elapsed()); });
  clock.restart();
  timer.start();
  QTest::mouseClick(Form->Apply1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle(120000));
  timer.stop();
  ASSERT_GE(ticks.size(), 2u);
  qint64 longest = 0;
  for (size_t i = 1; i < ticks.size(); ++i) longest = std::max(longest, ticks[i] - ticks[i - 1]);
  RecordProperty("LongestEventLoopGapMs", int(longest));
  RecordProperty("FilterMs", int(filterMs));
  // Blocked by the filter, the event loop would stall for the filter's whole duration.
  // Under a sanitizer the copies to and from the view, which run in the user-interface
  // thread by design, slow down as much as the filter and take up to about three quarters
  // of its time, so there the bound is the filter's whole duration.
  EXPECT_LT(longest, kSanitizerBuild ? filterMs : filterMs / 2)
      << "longest gap " << longest << " ms, filter " << filterMs << " ms";
}
}  // namespace

namespace {
TEST_F(WindowTest, FitToggleWithAndWithoutAPicture) {
  // No picture yet: no error either way; unchecked means 100 %.
  QTest::mouseClick(Form->Fit1, Qt::LeftButton);
  EXPECT_FALSE(Form->Fit1->isChecked());
  EXPECT_FALSE(Form->PictureView1->AutoShrink());
  EXPECT_DOUBLE_EQ(Form->PictureView1->Zoom(), 100);
  QTest::mouseClick(Form->Fit1, Qt::LeftButton);
  EXPECT_TRUE(Form->PictureView1->AutoShrink());
  EXPECT_TRUE(Boxes.empty());

  Form->PictureView1->SetIEBitmap(MakePattern(4000, 3000));
  const QRect area = Form->PictureView1->ImageRect();
  EXPECT_LE(area.width(), Form->Panel5->x());  // fitted beside the side panel
  QTest::mouseClick(Form->Fit1, Qt::LeftButton);
  EXPECT_DOUBLE_EQ(Form->PictureView1->DisplayZoom(), 100);
  EXPECT_EQ(Form->PictureView1->ImageRect().size(), QSize(4000, 3000));
  // The thumbnail view is not touched by Fit.
  EXPECT_TRUE(Form->PictureView2->AutoShrink());
}

TEST_F(WindowTest, ElapsedTimeAcrossAWrapOfTheTickCounter) {
  const uint32_t now = GetTickCount();
  SetTickCountBias(uint32_t(0) - now - 100);  // the counter wraps 100 ms into the run
  Form->PictureView2->SetIEBitmap(MakePattern(20, 10));
  AddFilter("Sharpen Filter");
  AddFilter("Tint Filter");
  Form->Update1->setChecked(true);  // one 500 ms pause
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  const bool idle = WaitIdle();
  SetTickCountBias(0);
  ASSERT_TRUE(idle);
  EXPECT_GT(Form->AStart, Form->AStop);
  EXPECT_GE(Form->AElapsed, 500u);
  EXPECT_LT(Form->AElapsed, 60000u);
  EXPECT_EQ(ElapsedText(*Form), QStringLiteral("Elapsed Time: ") +
                                    IntToStrThousands(Form->AElapsed) + QStringLiteral(" ms."));
}

TEST_F(WindowTest, OpensTheOtherFormatsOfTheCorpus) {
  const QString corpus = QStringLiteral(THUMBCHAIN_CORPUS_DIR);
  const QString png = corpus + QStringLiteral("/png/pngsuite/basn2c08.png");
  if (!QFileInfo::exists(png)) GTEST_SKIP() << "corpus not found at " << corpus.toStdString();
  Open(png);
  ASSERT_TRUE(Boxes.empty()) << Boxes.front().Text.toStdString();
  EXPECT_EQ(Form->StatusBar1->PanelText(1), QStringLiteral("basn2c08.png"));
  EXPECT_EQ(Form->StatusBar1->PanelText(2), QStringLiteral("Dimensions: 32 x 32"));
  EXPECT_EQ(Form->StatusBar1->PanelText(3), QStringLiteral("Thumbnail Dimensions: 4 x 4"));
  EXPECT_EQ(Form->LabelEXIFBitmap1->text(), QStringLiteral("EXIF Bitmap: False"));
  // The same file cut after its header is refused with its name, and the picture stays.
  QFile whole(png);
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  const QByteArray head = whole.read(60);
  const QString cut = Dir.filePath(QStringLiteral("cut.png"));
  ASSERT_TRUE(WriteFile(cut, std::vector<uint8_t>(head.begin(), head.end())));
  Open(cut);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_TRUE(Boxes[0].Text.contains(QStringLiteral("cut.png"))) << Boxes[0].Text.toStdString();
  EXPECT_EQ(Form->StatusBar1->PanelText(1), QStringLiteral("basn2c08.png"));
  EXPECT_EQ(Form->PictureView1->IEBitmap()->Width(), 32);
}
}  // namespace
