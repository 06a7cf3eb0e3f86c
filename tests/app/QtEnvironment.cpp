#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <memory>

#include "platform/TApplication.h"

namespace {
// The window tests need one application object for the whole run, created before the
// first test and living in the main thread.
class TQtEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    fApp = std::make_unique<TApplication>(argc, argv);
    // The window's settings (recent files) go to a folder of the run's own, never to the
    // user's configuration.
    fSettings = std::make_unique<QTemporaryDir>();
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, fSettings->path());
  }
  void TearDown() override {
    fApp.reset();
    fSettings.reset();
  }

 private:
  std::unique_ptr<TApplication> fApp;
  std::unique_ptr<QTemporaryDir> fSettings;
};

const bool kRegistered = (testing::AddGlobalTestEnvironment(new TQtEnvironment), true);
}  // namespace

#if defined(__SANITIZE_THREAD__)
// Qt is not built for the race detector: the worker threads of its own pool (image
// conversion and scaling while painting) synchronise through code the detector cannot
// see. These suppress reports whose stacks lie in that machinery; the hand-over between
// our workers and the user-interface thread uses standard mutexes and stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Gui.so.6\n"
         "race:QRunnable::create\n"
         "race:QArrayData::reallocateUnaligned\n"
         "race:QWaitCondition::~QWaitCondition\n"
         "race:QThreadPoolPrivate::enqueueTask\n";
}

// Memory accesses that Qt and GLib make through intercepted calls (memmove, free) are
// not checked; their synchronisation still counts.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif
