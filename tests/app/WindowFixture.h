/*
 * Drives a real main window without modal dialogs: hooks stand in for message boxes, questions and
 * the open dialog, recording what would have been asked and returning answers the test chose. A
 * test sets the answer fields first, then acts through the window's own buttons and lists, and
 * reads the recorded boxes afterwards. A label recorder collects passing status texts, and a set
 * of filter steps can be run straight on a bitmap copy to compare with what the window shows.
 */
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

#include "Fixtures.h"
#include "app/SavePicture.h"
#include "app/Settings.h"
#include "app/Unit1.h"
#include "platform/Dialogs.h"
#include "platform/TThread.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

struct TBox {
  QString Text, Caption;
  QMessageBox::Icon Icon;
};

// Records the texts a label shows: the workers repaint the label at once after each
// change, so every announcement passes through a paint event.
class TLabelRecorder : public QObject {
 public:
  // The text present at construction counts as already seen, so only later changes are recorded.
  explicit TLabelRecorder(QLabel* Label) : fLabel(Label), fLast(Label->text()) {
    Label->installEventFilter(this);
  }
  std::vector<QString> Texts;
  /// The texts shown, with the current one (set last, perhaps not painted yet).
  std::vector<QString> Shown() const {
    std::vector<QString> all = Texts;
    if (fLabel->text() != fLast) all.push_back(fLabel->text());
    return all;
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    // Repaints of an unchanged text are skipped. With "A" shown at the start, paints of "A", "B",
    // "B", "A" record "B", "A".
    if (e->type() == QEvent::Paint && fLabel->text() != fLast) {
      fLast = fLabel->text();
      Texts.push_back(fLast);
    }
    // False lets the event go on to the label, which still paints itself.
    return false;
  }

 private:
  QLabel* fLabel;
  QString fLast;
};

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    fSavedLocale = QLocale();
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));  // separator '.'
    SetMessageBoxHook([this](const QString& t, const QString& c, QMessageBox::Icon i) {
      Boxes.push_back({t, c, i});
    });
    // Unsaved work is dropped without a box unless a test answers otherwise.
    SetQuestionHook([this](const QString& t, const QString& c, QMessageBox::StandardButtons) {
      Questions.push_back({t, c, QMessageBox::Question});
      // Returned whatever buttons the question offered, so a test must choose one that makes sense
      // there.
      return QuestionAnswer;
    });
    TOpenPictureDialog::SetExecuteHook([this](TOpenPictureDialog& d) {
      // An empty path plays the user cancelling the dialog.
      if (ChosenFile.isEmpty()) return false;
      d.SetFileName(ChosenFile);
      return true;
    });
    ASSERT_TRUE(Dir.isValid());
    OpenSettings()->clear();  // each test starts without recent files
    Form = std::make_unique<TForm1>();
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
  }

  void TearDown() override {
    // Workers must finish before the window goes. The hooks capture this fixture, so they stay set
    // until the window is destroyed and are cleared before the fixture is.
    EXPECT_TRUE(WaitIdle());
    Form.reset();
    SetMessageBoxHook(nullptr);
    TOpenPictureDialog::SetExecuteHook(nullptr);
    SetQuestionHook(nullptr);
    QLocale::setDefault(fSavedLocale);
  }

  static bool WaitIdle(int TimeoutMs = 60000) {
    // qWaitFor keeps processing events, so work the threads post to the main thread still runs;
    // false means the timeout passed first.
    return QTest::qWaitFor([] { return TThread::RunningCount() == 0; }, TimeoutMs);
  }

  QString WriteJpeg(const QString& Name, int W, int H, int TW = 0, int TH = 0) {
    const QString path = Dir.filePath(Name);
    EXPECT_TRUE(WriteFile(path, MakeJpeg(W, H, TW, TH)));
    return path;
  }

  void Open(const QString& Path) {
    ChosenFile = Path;
    QTest::mouseClick(Form->Open1, Qt::LeftButton);
  }

  void AddFilter(const char* Label) {
    const auto items =
        Form->ListBoxAvailableFilters1->findItems(QString::fromLatin1(Label), Qt::MatchExactly);
    // A failed assertion here leaves only this helper; the calling test carries on without the
    // filter.
    ASSERT_EQ(items.size(), 1);
    Form->ListBoxAvailableFilters1->setCurrentItem(items[0]);
    QTest::mouseClick(Form->Add1, Qt::LeftButton);
  }

  // The thumbnail view's image through the given filters, run directly on a copy.
  std::unique_ptr<TIEBitmap> Through(TIEBitmap& Source,
                                     const std::vector<void (*)(TPictureProc&)>& Steps) {
    auto copy = std::make_unique<TIEBitmap>(Source);
    auto proc = TPictureProc::CreateFromBitmap(copy.get());
    // Steps run in list order on the copy's own pixels, so Source stays unchanged for further
    // comparisons.
    for (auto step : Steps) step(*proc);
    return copy;
  }

  std::unique_ptr<TForm1> Form;
  std::vector<TBox> Boxes;
  std::vector<TBox> Questions;
  QMessageBox::StandardButton QuestionAnswer = QMessageBox::Discard;
  QString ChosenFile;
  QTemporaryDir Dir;

 private:
  QLocale fSavedLocale;
};

// Plain functions matching the Steps type of Through, so a chain reads as {Tint, Blur}.
inline void Tint(TPictureProc& p) { p.AdjustTint(45); }
inline void AutoEnhance(TPictureProc& p) { p.AutoImageEnhance3(0.35, 80); }
inline void Blur(TPictureProc& p) { p.Blur(1.0); }
inline void Sharpen(TPictureProc& p) { p.Sharpen(12, 4); }
inline void Gamma(TPictureProc& p) { p.GammaCorrect(2.0, {iecRed, iecGreen, iecBlue}); }
inline void Intensity(TPictureProc& p) { p.IntensityRGBAll(20, 20, 20); }
