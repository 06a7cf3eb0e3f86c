#include "platform/TThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

namespace {
// Touched only in the user-interface thread: threads are created, started and
// finished there.
std::set<TThread*>& RunningThreads() {
  static std::set<TThread*> threads;
  return threads;
}
// Held while a hand-over is queued and posted; taken by the user-interface thread before
// it reads the queued call.
std::mutex& PostLock() {
  static std::mutex lock;
  return lock;
}
// Calls waiting for the user-interface thread, under PostLock. The posted event carries
// no data of its own: Qt copies a posted functor before any code of ours runs, so a
// functor with captures would be read before the lock is taken, and the race detector
// cannot see Qt's own hand-over of the event.
std::deque<std::function<void()>>& Pending() {
  static std::deque<std::function<void()>> calls;
  return calls;
}

void RunFirstPending() {
  std::function<void()> call;
  {
    std::lock_guard<std::mutex> acquire(PostLock());
    if (Pending().empty()) return;
    call = std::move(Pending().front());
    Pending().pop_front();
  }
  call();
}

// Queues Call and posts its run to the application's thread. The post happens under the
// lock too, so the event Qt allocates is ordered before the lock the runner takes.
void PostToUIThread(QCoreApplication* App, std::function<void()> Call) {
  std::lock_guard<std::mutex> hold(PostLock());
  Pending().push_back(std::move(Call));
  QMetaObject::invokeMethod(
      App, [] { RunFirstPending(); }, Qt::QueuedConnection);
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
  // the thread's last act is this post, so the handler may join it at once (the join
  // also orders everything the thread wrote before the handler reads it).
  PostToUIThread(QCoreApplication::instance(), [this] { DoTerminate(); });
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
  // A blocking call to one's own thread would deadlock; that case ran above. The wait is
  // on a standard mutex and condition rather than Qt's blocking connection, so that the
  // hand-over orders the two threads' accesses in a way the race detector can see: the
  // request is posted under PostLock, which the user-interface thread takes before it
  // touches the request, and it reports completion under the request's own lock. The
  // exception is carried back rather than thrown through the event loop.
  struct TRequest {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    std::exception_ptr Error;
  } request;
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application there is no user-interface thread to wait for.
  if (app == nullptr) throw std::logic_error("Synchronize: no application object");
  PostToUIThread(app, [&request, &Method] {
    try {
      Method();
    } catch (...) {
      request.Error = std::current_exception();
    }
    std::lock_guard<std::mutex> release(request.Lock);
    request.Finished = true;
    request.Done.notify_one();
  });
  std::unique_lock<std::mutex> wait(request.Lock);
  request.Done.wait(wait, [&] { return request.Finished; });
  if (request.Error) std::rethrow_exception(request.Error);
}

void TThread::Queue(std::function<void()> Method) {
  if (IsUIThread()) {
    Method();
    return;
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) throw std::logic_error("Queue: no application object");
  PostToUIThread(app, std::move(Method));
}

int TThread::RunningCount() { return int(RunningThreads().size()); }

void TThread::TerminateAll() {
  for (TThread* t : RunningThreads()) t->Terminate();
}

void ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
