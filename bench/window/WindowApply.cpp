// thumbchain-bench-window: "Apply" on the 24-megapixel picture through the window's own
// code path (the click, the processing thread, the progress hand-over, the progress bar,
// the copy back and the repaints) with "Show Image Processing Progress" on and off, on
// Qt's offscreen platform unless QT_QPA_PLATFORM names another.
//
// The thread count of the filters is the process's (OMP_NUM_THREADS): the worker thread
// starts with the process's defaults, so run it once per count.
//
// WindowApply/PeakMemory runs a fresh process of this program (--apply-peak-child=JPG,
// internal) that opens the generated 24 MP JPEG in the window as the user does and runs
// "Apply" with all nine filters, and reports its peak resident size (peak_MB), then runs
// "Apply" once more and reports the peak after it (second_apply_peak_MB).
//
// Own flags (besides Google Benchmark's):
//   --inputs=DIR   where the generated input files live (made when missing)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QProgressBar>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "bench/BenchInputs.h"
#include "imaging/buffer/IETeam.h"
#include "imaging/buffer/TIEBitmap.h"
#include "platform/Dialogs.h"
#include "platform/TApplication.h"
#include "platform/TThread.h"

namespace {

std::string gInputDir;

/// The texts of the message boxes the window raised: a box means the run failed.
std::vector<std::string> gBoxes;

/// The 24-megapixel ie24RGB picture, made once.
const TIEBitmap& Picture24() {
  static const TIEBitmap* picture = [] {
    auto* b = new TIEBitmap;
    bench::FillBitmap(bench::MakePicture(bench::kWidth, bench::kHeight), *b);
    return b;
  }();
  return *picture;
}

/// Counts the progress bar's value changes and paints, the most paints that fell between
/// two wake-ups of the event loop (one pass), and the most within one display frame
/// (any 1/60 s).
class TBarCounter : public QObject {
 public:
  explicit TBarCounter(QProgressBar* Bar) {
    Bar->installEventFilter(this);
    connect(Bar, &QProgressBar::valueChanged, this, [this] { ++Values; });
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this,
            [this] { fInPass = 0; });
    fClock.start();
  }
  long Values = 0, Paints = 0, MostPaintsInAPass = 0;

  long MostPaintsInAFrame() const {
    constexpr qint64 kFrameNs = 1000000000 / 60;
    long most = 0;
    size_t first = 0;
    for (size_t i = 0; i < fPaintNs.size(); ++i) {
      while (fPaintNs[i] - fPaintNs[first] >= kFrameNs) ++first;
      most = std::max(most, long(i - first + 1));
    }
    return most;
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      ++Paints;
      fPaintNs.push_back(fClock.nsecsElapsed());
      if (++fInPass > MostPaintsInAPass) MostPaintsInAPass = fInPass;
    }
    return false;
  }

 private:
  long fInPass = 0;
  QElapsedTimer fClock;
  std::vector<qint64> fPaintNs;
};

/// Labels of the chains measured: all nine filters, and two cheap per-pixel ones whose
/// rows cost least, so that what progress costs per row shows most.
const std::vector<const char*> kTwoFilters = {"Brightness Contrast Filter", "Tint Filter"};

/// A fresh window with the picture (if any) in the main view and the chain in the active
/// list, as after opening a photo: the first "Apply" moves the opened picture aside for undo.
std::unique_ptr<TForm1> MakeWindow(const TIEBitmap* Picture, bool AllNine, bool ShowProgress) {
  auto form = std::make_unique<TForm1>();
  form->show();
  if (Picture) form->PictureView1->SetIEBitmap(std::make_unique<TIEBitmap>(*Picture));
  if (AllNine) {
    form->AddAll1->click();
  } else {
    for (const char* label : kTwoFilters) {
      const auto items =
          form->ListBoxAvailableFilters1->findItems(QString::fromLatin1(label), Qt::MatchExactly);
      if (items.size() != 1) return nullptr;
      form->ListBoxAvailableFilters1->setCurrentItem(items[0]);
      form->Add1->click();
    }
  }
  form->ShowImageProcessingProgress1->setChecked(ShowProgress);
  QCoreApplication::processEvents();
  return form;
}

/// Waits in the event loop, as the window does, until every worker has ended, then lets
/// the last repaints through.
void WaitIdle() {
  while (TThread::RunningCount() > 0)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

void BM_WindowApply(benchmark::State& state, bool AllNine) {
  const bool showProgress = state.range(0) != 0;
  long values = 0, paints = 0, mostInAPass = 0, mostInAFrame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<TForm1> form = MakeWindow(&Picture24(), AllNine, showProgress);
    if (!form || form->ListBoxActiveFilters1->count() == 0) {
      state.ResumeTiming();
      state.SkipWithError("the chain could not be set up");
      break;
    }
    TBarCounter counter(form->ProgressBar1);
    state.ResumeTiming();
    form->Apply1->click();
    WaitIdle();
    state.PauseTiming();
    values += counter.Values;
    paints += counter.Paints;
    mostInAPass = std::max(mostInAPass, counter.MostPaintsInAPass);
    mostInAFrame = std::max(mostInAFrame, counter.MostPaintsInAFrame());
    form.reset();
    state.ResumeTiming();
    if (!gBoxes.empty()) {
      state.SkipWithError(("the window showed \"" + gBoxes.front() + "\"").c_str());
      break;
    }
  }
  const double runs = double(state.iterations());
  state.counters["bar_values"] = double(values) / runs;
  state.counters["bar_paints"] = double(paints) / runs;
  state.counters["most_paints_per_pass"] = double(mostInAPass);
  state.counters["most_paints_per_frame"] = double(mostInAFrame);
}

/// Peak resident size in kB so far (the kernel's high-water mark of this process).
long PeakKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

/// The child: prints the peak resident size with the window shown, after the open, and
/// after "Apply", in kB.
int ApplyPeakChild(const QString& Jpeg) {
  std::unique_ptr<TForm1> form = MakeWindow(nullptr, true, false);
  const long shown = PeakKb();
  if (!form->OpenFile(Jpeg)) return 1;
  WaitIdle();
  const long opened = PeakKb();
  form->Apply1->click();
  WaitIdle();
  const long applied = PeakKb();
  // A second "Apply" starts from the first one's result, with an undo step and the picture
  // as opened kept for "Revert to Original".
  form->Apply1->click();
  WaitIdle();
  if (!gBoxes.empty()) return 1;
  std::printf("%ld %ld %ld %ld\n", shown, opened, applied, PeakKb());
  return 0;
}

void BM_WindowApplyPeakMemory(benchmark::State& state, const std::string& Exe) {
  const std::string cmd =
      "'" + Exe + "' --apply-peak-child='" + bench::PrepareInputs(gInputDir).BaselineJpeg + "'";
  long shownKb = 0, openedKb = 0, peakKb = 0, secondKb = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    const bool read =
        p && std::fscanf(p, "%ld %ld %ld %ld", &shownKb, &openedKb, &peakKb, &secondKb) == 4;
    if (!p || pclose(p) != 0 || !read) {
      state.SkipWithError("the measuring process failed");
      return;
    }
  }
  const double image = double(bench::kWidth) * bench::kHeight * 3;
  state.counters["window_MB"] = double(shownKb) * 1024 / 1e6;
  state.counters["opened_MB"] = double(openedKb) * 1024 / 1e6;
  state.counters["peak_MB"] = double(peakKb) * 1024 / 1e6;
  state.counters["peak_x_image"] = double(peakKb) * 1024 / image;
  state.counters["apply_x_image"] = double(peakKb - shownKb) * 1024 / image;
  state.counters["second_apply_peak_MB"] = double(secondKb) * 1024 / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  benchmark::Initialize(&argc, argv);
  gInputDir = bench::DefaultInputDir();
  std::string peakChild;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--inputs=", 0) == 0) {
      gInputDir = a.substr(9);
    } else if (a.rfind("--apply-peak-child=", 0) == 0) {
      peakChild = a.substr(19);
    } else {
      std::fprintf(stderr, "thumbchain-bench-window: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  int appArgc = 1;
  TApplication app(appArgc, argv);
  // The window's settings (recent files, undo limit) go to a folder of the run's own.
  QTemporaryDir settings;
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
  SetMessageBoxHook([](const QString& Text, const QString&, QMessageBox::Icon) {
    gBoxes.push_back(Text.toStdString());
  });
  if (!peakChild.empty()) return ApplyPeakChild(QString::fromStdString(peakChild));
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) {
    std::fprintf(stderr, "thumbchain-bench-window: cannot find its own executable\n");
    return 1;
  }
  exe[len] = 0;
  benchmark::AddCustomContext("omp_threads", std::to_string(ieparallel::MaxThreads()));
  for (bool nine : {true, false}) {
    benchmark::RegisterBenchmark(nine ? "WindowApply/Nine" : "WindowApply/Two", BM_WindowApply,
                                 nine)
        ->ArgName("progress")
        ->Arg(0)
        ->Arg(1)
        ->Iterations(1)
        ->ComputeStatistics(
            "max",
            [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("WindowApply/PeakMemory", BM_WindowApplyPeakMemory, std::string(exe))
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
