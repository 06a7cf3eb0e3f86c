#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

/// The root of objects handed to event handlers as Sender, so that a handler can
/// check what it was attached to.
class TObject {
 public:
  virtual ~TObject() = default;
};

using TThreadNotifyEvent = std::function<void(TObject* Sender)>;

/// A worker thread. Create it in the user-interface thread, optionally suspended; Start()
/// runs Execute() in a new thread. When Execute returns (or raises, which becomes
/// FatalException), OnTerminate runs in the user-interface thread and then, with
/// FreeOnTerminate, the object deletes itself there. Not copyable.
class TThread : public TObject {
 public:
  explicit TThread(bool CreateSuspended);
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  /// Joins the thread when it runs; call only after it ended (or was never started).
  ~TThread() override;

  /// Starts a thread created suspended; a second call does nothing.
  void Start();
  /// Asks Execute to stop at its next check of Terminated().
  void Terminate() { fTerminated.store(true); }
  bool Terminated() const { return fTerminated.load(); }
  /// Execute has returned and OnTerminate has run.
  bool Finished() const { return fFinished.load(); }
  bool FreeOnTerminate() const { return fFreeOnTerminate; }
  void SetFreeOnTerminate(bool Value) { fFreeOnTerminate = Value; }
  /// The exception that ended Execute, if any (read it in OnTerminate).
  std::exception_ptr FatalException() const { return fFatalException; }

  /// Runs in the user-interface thread after Execute, with this thread as Sender.
  TThreadNotifyEvent OnTerminate;

  /// Sleeps the calling thread.
  static void Sleep(int Milliseconds);
  /// Runs Method in the user-interface thread and waits for it; runs it directly when
  /// called there. An exception raised by Method is raised again in the caller.
  static void Synchronize(const std::function<void()>& Method);
  /// Runs Method in the user-interface thread without waiting for it, after every call
  /// handed over before it (by Queue or Synchronize); runs it directly when called there.
  /// Method must not throw.
  static void Queue(std::function<void()> Method);
  /// True in the thread that runs the application's event loop.
  static bool IsUIThread();

  /// Threads started and whose OnTerminate has not run yet (user-interface thread only).
  static int RunningCount();
  /// Asks every running thread to terminate (user-interface thread only).
  static void TerminateAll();

 protected:
  virtual void Execute() = 0;

 private:
  void Run();
  void DoTerminate();

  std::thread fThread;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  bool fStarted = false;
  bool fFreeOnTerminate = false;
  std::exception_ptr fFatalException;
};

/// Processes the pending events of the user-interface thread (call it there).
void ProcessMessages();
