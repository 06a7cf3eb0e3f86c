#include "platform/TThread.h"

#include <chrono>
#include <set>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace {
// Touched only in the user-interface thread: threads are created, started and
// finished there.
std::set<TThread*>& RunningThreads() {
  static std::set<TThread*> threads;
  return threads;
}
}  // namespace

TThread::TThread(bool CreateSuspended) {
  if (!CreateSuspended) Start();
}

TThread::~TThread() {
  RunningThreads().erase(this);
  if (fThread.joinable()) fThread.join();
}

void TThread::Start() {
  if (fStarted) return;
  fStarted = true;
  RunningThreads().insert(this);
  fThread = std::thread([this] { Run(); });
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    fFatalException = std::current_exception();
  }
  // The termination handler belongs to the user-interface thread. Queued, not blocking:
  // the thread's last act is this post, so the handler may join it at once.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [this] { DoTerminate(); }, Qt::QueuedConnection);
}

void TThread::DoTerminate() {
  if (fThread.joinable()) fThread.join();
  RunningThreads().erase(this);
  fFinished.store(true);
  struct TFreeGuard {
    TThread* Thread;
    ~TFreeGuard() {
      if (Thread->fFreeOnTerminate) delete Thread;
    }
  } guard{this};
  if (OnTerminate) OnTerminate(this);
}

void TThread::Sleep(int Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

bool TThread::IsUIThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void TThread::Synchronize(const std::function<void()>& Method) {
  if (IsUIThread()) {
    Method();
    return;
  }
  // A blocking queued call to one's own thread would deadlock; that case ran above.
  // The exception is carried back rather than thrown through the event loop.
  std::exception_ptr error;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&] {
        try {
          Method();
        } catch (...) {
          error = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (error) std::rethrow_exception(error);
}

int TThread::RunningCount() { return int(RunningThreads().size()); }

void TThread::TerminateAll() {
  for (TThread* t : RunningThreads()) t->Terminate();
}

void ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
