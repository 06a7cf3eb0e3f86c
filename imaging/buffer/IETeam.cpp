#include "imaging/buffer/IETeam.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace ieparallel {

namespace {

// Far above any core count the loops can use; keeps a mistyped OMP_NUM_THREADS or
// SetMaxThreads from making thousands of threads.
constexpr int kMostThreads = 256;

// How long a team thread looks for work after its last band before it sleeps, and how long
// a calling thread spins for the bands the team still runs before it sleeps. Between the
// loops of a chain the calling thread often works alone for some hundreds of microseconds
// (a filter's tables, a serial step of automatic enhancement), so the team waits a
// millisecond: a team that sleeps costs every later loop a wake-up of each thread, tens of
// microseconds apiece on the calling thread, which together made up a third of the chain on
// a thumbnail. While it spins, a thread yields the core to any thread that waits for one
// (on a busy machine, perhaps a team thread holding the band everyone waits for).
constexpr auto kTeamSpin = std::chrono::microseconds(1000);
constexpr auto kCallerSpin = std::chrono::microseconds(100);

thread_local int tMaxThreads = 0;
thread_local int tInBand = 0;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

/// Spins until Done() or until the clock passes Until; returns Done().
template <typename Pred>
bool SpinUntil(std::chrono::steady_clock::time_point Until, Pred&& Done) {
  for (unsigned i = 1;; ++i) {
    if (Done()) return true;
    CpuRelax();
    if ((i & 63) == 0) {
      if (std::chrono::steady_clock::now() > Until) return Done();
      std::this_thread::yield();
    }
  }
}

int AvailableCores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

/// A lock for short critical sections: spins, and yields the core while a holder (perhaps
/// preempted on a busy machine) keeps it.
class TSpinLock {
 public:
  void lock() {
    unsigned spins = 0;
    while (fHeld.exchange(true, std::memory_order_acquire))
      while (fHeld.load(std::memory_order_relaxed)) {
        CpuRelax();
        if ((++spins & 63) == 0) std::this_thread::yield();
      }
  }
  void unlock() { fHeld.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> fHeld{false};
};

enum : uint8_t { kPending, kDone, kFailed, kSkipped };

/// One loop. Owned jointly by its caller and the team threads that joined it, so that a
/// team thread arriving after the caller left touches nothing the caller freed; the caller's
/// own data (Context) is touched only while a band runs, and the caller waits for those.
struct TJob {
  TJob(int Bands, TBandFunction Body, void* Context)
      : fBands(Bands),
        fBody(Body),
        fContext(Context),
        fState(new std::atomic<uint8_t>[size_t(Bands)]),
        fErrors(new std::exception_ptr[size_t(Bands)]) {
    for (int b = 0; b < Bands; ++b) fState[b].store(kPending, std::memory_order_relaxed);
  }

  /// Runs band B, or marks it skipped once a failure stopped the loop.
  void Run(int B) {
    uint8_t state = kSkipped;
    if (!fStop.load(std::memory_order_relaxed)) {
      ++tInBand;
      try {
        fBody(fContext, B);
        state = kDone;
      } catch (...) {
        fErrors[B] = std::current_exception();
        state = kFailed;
        fStop.store(true, std::memory_order_relaxed);
      }
      --tInBand;
    }
    fState[B].store(state, std::memory_order_release);
    if (fFinished.fetch_add(1, std::memory_order_acq_rel) + 1 == fBands) fFinished.notify_all();
  }

  /// Takes and runs bands until none is left.
  /// Takes and runs bands until none is left, or until Leave() after a band.
  template <typename LeaveTest>
  void RunClaimed(LeaveTest&& Leave) {
    for (int b = fNext.fetch_add(1, std::memory_order_relaxed); b < fBands;
         b = fNext.fetch_add(1, std::memory_order_relaxed)) {
      Run(b);
      if (Leave()) return;
    }
  }

  bool Exhausted() const { return fNext.load(std::memory_order_relaxed) >= fBands; }

  const int fBands;
  const TBandFunction fBody;
  void* const fContext;
  std::unique_ptr<std::atomic<uint8_t>[]> fState;
  // Written by the band's thread before its state; read by the caller after all finished.
  std::unique_ptr<std::exception_ptr[]> fErrors;
  std::atomic<int> fNext{0};
  std::atomic<int> fFinished{0};
  std::atomic<bool> fStop{false};
  // Under the team's lock: team threads that may still join, and whether none has yet.
  int fSeats = 0;
  bool fAlone = false;
};

// A loop whose team threads come late (preempted on a busy machine while they hold a band
// the caller must wait for) can take longer than its caller alone would have. A loop whose
// wait for the team's last bands was longer than the work the team did for it (the caller's
// time a band times the bands the team ran) counts as late: the loops of its size (by band
// count) then offer half the seats, down to none. Each loop whose team came in time offers
// one seat more, and while loops of a size run alone every eighth one offers a seat, so the
// team comes back once the machine has room. Bands and their results do not depend on it.
class TSeatGovernor {
 public:
  TSeatGovernor() {
    for (auto& l : fLimit) l.store(kMostThreads, std::memory_order_relaxed);
  }

  int Seats(int Bands, int Wanted) {
    if (!fOn.load(std::memory_order_relaxed)) return Wanted;
    const int c = ClassOf(Bands);
    const int limit = fLimit[c].load(std::memory_order_relaxed);
    if (limit > 0) return std::min(Wanted, limit);
    return (fProbe[c].fetch_add(1, std::memory_order_relaxed) & 7) == 7 ? std::min(Wanted, 1) : 0;
  }

  /// The caller ran CallerBands of Bands in Work, then waited Wait for the team's last ones.
  void Observe(int Bands, int Seats, int CallerBands, std::chrono::nanoseconds Work,
               std::chrono::nanoseconds Wait) {
    // A loop the caller ran alone (the team came after its last band) says nothing.
    if (Seats <= 0 || CallerBands <= 0 || CallerBands >= Bands ||
        !fOn.load(std::memory_order_relaxed))
      return;
    const auto band = Work / CallerBands;
    const auto teamWork = band * (Bands - CallerBands);
    std::atomic<int>& limit = fLimit[ClassOf(Bands)];
    if (Wait > kLateFloor && Wait > teamWork) {
      limit.store(std::min(limit.load(std::memory_order_relaxed), Seats) / 2,
                  std::memory_order_relaxed);
    } else if (Wait <= 2 * band || Wait < teamWork / 4 || Wait < kInTimeFloor) {
      // In time: the last team band ended within about a band of the caller's last.
      const int now = limit.load(std::memory_order_relaxed);
      if (now < kMostThreads) limit.store(now + 1, std::memory_order_relaxed);
    }
  }

  void SetOn(bool On) {
    fOn.store(On, std::memory_order_relaxed);
    for (auto& l : fLimit) l.store(kMostThreads, std::memory_order_relaxed);
  }

 private:
  static constexpr int kClasses = 24;
  // Waits shorter than a thread's wake-up say nothing about the machine.
  static constexpr auto kLateFloor = std::chrono::microseconds(200);
  static constexpr auto kInTimeFloor = std::chrono::microseconds(50);

  static int ClassOf(int Bands) {
    return std::min(kClasses - 1, 31 - __builtin_clz(unsigned(std::max(Bands, 1))));
  }

  std::atomic<int> fLimit[kClasses];
  std::atomic<unsigned> fProbe[kClasses] = {};
  std::atomic<bool> fOn{true};
};

TSeatGovernor& Governor() {
  static TSeatGovernor governor;
  return governor;
}

/// The process's team. Made on first use and never destroyed: its threads sleep on its lock
/// when the process ends, and a loop run from a static destructor still finds it. A child
/// of fork() leaves its parent's team behind (it holds none of its threads).
class TTeam {
 public:
  static TTeam& Get() {
    static const bool made = [] {
      sTeam = new TTeam;
      // A child of fork() has none of the team's threads and perhaps a lock one of them
      // held: the lock is taken across the fork, and the child starts a team of its own.
      pthread_atfork([] { sTeam->fLock.lock(); }, [] { sTeam->fLock.unlock(); },
                     [] { sTeam = new TTeam; });
      return true;
    }();
    (void)made;
    return *sTeam;
  }

  /// Offers Job to up to Seats team threads, making threads as needed.
  void Post(const std::shared_ptr<TJob>& Job, int Seats) {
    int wake = 0;
    {
      std::lock_guard<TSpinLock> hold(fLock);
      while (fThreads < Seats) {
        // Where the process may start no more threads, the loop makes do with fewer.
        try {
          std::thread(&TTeam::Work, this).detach();
        } catch (const std::system_error&) {
          break;
        }
        ++fThreads;
      }
      Seats = std::min(Seats, fThreads);
      if (Seats == 0) return;
      Job->fSeats = Seats;
      Job->fAlone = true;
      fOpen.push_back(Job);
      fAlone.fetch_add(1, std::memory_order_relaxed);
      fPosted.fetch_add(1, std::memory_order_release);
      // Threads still spinning take their seats without a wake-up.
      wake = std::min(Seats - fSpinning.load(std::memory_order_relaxed), fSleepers);
    }
    for (int i = 0; i < wake; ++i) fWake.notify_one();
  }

  /// No more team threads join Job.
  void Withdraw(const TJob* Job) {
    std::lock_guard<TSpinLock> hold(fLock);
    for (auto it = fOpen.begin(); it != fOpen.end(); ++it)
      if (it->get() == Job) {
        Drop(it);
        return;
      }
  }

 private:
  TTeam() = default;

  static inline TTeam* sTeam = nullptr;

  /// A job with a free seat and bands left, its seat taken; drops jobs that need nobody.
  /// A job with a free seat and bands left, its seat taken (one that no team thread has
  /// joined yet first); drops jobs that need nobody.
  std::shared_ptr<TJob> TakeLocked() {
    auto pick = fOpen.end();
    for (auto it = fOpen.begin(); it != fOpen.end(); ++it)
      if ((*it)->fSeats > 0 && !(*it)->Exhausted() &&
          (pick == fOpen.end() || ((*it)->fAlone && !(*pick)->fAlone)))
        pick = it;
    std::shared_ptr<TJob> found;
    if (pick != fOpen.end()) {
      found = *pick;
      --found->fSeats;
      if (found->fAlone) {
        found->fAlone = false;
        fAlone.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    auto it = fOpen.begin();
    while (it != fOpen.end())
      if ((*it)->fSeats <= 0 || (*it)->Exhausted())
        it = Drop(it);
      else
        ++it;
    return found;
  }

  /// Removes a job from the open ones.
  std::vector<std::shared_ptr<TJob>>::iterator Drop(
      std::vector<std::shared_ptr<TJob>>::iterator It) {
    if ((*It)->fAlone) {
      (*It)->fAlone = false;
      fAlone.fetch_sub(1, std::memory_order_relaxed);
    }
    return fOpen.erase(It);
  }

  void Work() {
    tInBand = 1;  // a loop started inside a band runs serially on this thread
    std::unique_lock<TSpinLock> hold(fLock);
    for (;;) {
      // Awake for kTeamSpin after the last band, whatever was posted meanwhile: a thread
      // that finds every seat taken does not spin on.
      const auto awakeUntil = std::chrono::steady_clock::now() + kTeamSpin;
      std::shared_ptr<TJob> job;
      while (!(job = TakeLocked()) && std::chrono::steady_clock::now() < awakeUntil) {
        const uint64_t seen = fPosted.load(std::memory_order_relaxed);
        fSpinning.fetch_add(1, std::memory_order_relaxed);
        hold.unlock();
        SpinUntil(awakeUntil, [&] { return fPosted.load(std::memory_order_acquire) != seen; });
        fSpinning.fetch_sub(1, std::memory_order_relaxed);
        hold.lock();
      }
      while (!job) {
        ++fSleepers;
        fWake.wait(hold);
        --fSleepers;
        job = TakeLocked();
      }
      hold.unlock();
      // A loop posted while every team thread works elsewhere (a preview beside "Apply",
      // several inputs at once) draws them over after their current bands; the one that
      // joins it first ends the call, the others take their seats back here.
      job->RunClaimed([this] { return fAlone.load(std::memory_order_relaxed) > 0; });
      hold.lock();
      if (!job->Exhausted()) {
        ++job->fSeats;
        if (std::find(fOpen.begin(), fOpen.end(), job) == fOpen.end()) fOpen.push_back(job);
      }
      job.reset();
    }
  }

  // The lock is held for a few hundred instructions at a time, by every team thread at once
  // when a loop is posted: a sleeping mutex would put them in a queue of wake-ups.
  TSpinLock fLock;
  std::condition_variable_any fWake;
  std::vector<std::shared_ptr<TJob>> fOpen;  // jobs that may take more team threads
  std::atomic<uint64_t> fPosted{0};          // jobs posted so far: what spinning threads watch
  std::atomic<int> fSpinning{0};             // team threads spinning for the next post
  std::atomic<int> fAlone{0};                // open jobs that no team thread has joined
  int fThreads = 0;
  int fSleepers = 0;
};

}  // namespace

int DefaultThreads() {
  static const int threads = [] {
    // As the OpenMP runtimes read it: the first number of a comma-separated list.
    if (const char* env = std::getenv("OMP_NUM_THREADS")) {
      char* end = nullptr;
      const long n = std::strtol(env, &end, 10);
      if (end != env && n > 0) return int(std::min<long>(n, kMostThreads));
    }
    return std::min(AvailableCores(), kMostThreads);
  }();
  return threads;
}

int MaxThreads() { return tMaxThreads > 0 ? tMaxThreads : DefaultThreads(); }

void SetMaxThreads(int Count) { tMaxThreads = std::min(std::max(Count, 0), kMostThreads); }

bool InBand() { return tInBand > 0; }

void SetSeatShedding(bool On) { Governor().SetOn(On); }

void RunBands(int Bands, int Threads, TBandFunction Body, TBandFunction Report, void* Context) {
  auto job = std::make_shared<TJob>(Bands, Body, Context);
  const int seats =
      Governor().Seats(Bands, std::clamp(std::min(Threads, Bands) - 1, 0, kMostThreads));
  TTeam& team = TTeam::Get();
  if (seats > 0) team.Post(job, seats);
  const auto started = std::chrono::steady_clock::now();
  int callerBands = 0;

  int reported = 0;  // bands whose lines have been reported
  std::exception_ptr reportError;
  auto reportDone = [&] {
    if (reportError) return;
    try {
      while (reported < Bands && job->fState[reported].load(std::memory_order_acquire) == kDone)
        Report(Context, reported++);
    } catch (...) {
      reportError = std::current_exception();
      job->fStop.store(true, std::memory_order_relaxed);
    }
  };
  // The calling thread takes bands like any team thread and reports after each of its own.
  for (int b = job->fNext.fetch_add(1, std::memory_order_relaxed); b < Bands;
       b = job->fNext.fetch_add(1, std::memory_order_relaxed)) {
    job->Run(b);
    ++callerBands;
    reportDone();
  }
  if (seats > 0) team.Withdraw(job.get());
  // Then it waits for the bands team threads still run, reporting as they finish.
  const auto ownDone = std::chrono::steady_clock::now();
  const auto spinUntil = ownDone + kCallerSpin;
  for (;;) {
    int finished = job->fFinished.load(std::memory_order_acquire);
    if (finished == Bands) break;
    SpinUntil(spinUntil, [&] {
      const int now = job->fFinished.load(std::memory_order_acquire);
      if (now != finished) {
        finished = now;
        reportDone();
      }
      return now == Bands;
    });
    if (finished == Bands) break;
    job->fFinished.wait(finished, std::memory_order_acquire);
    reportDone();
  }
  reportDone();
  if (seats > 0)
    Governor().Observe(Bands, seats, callerBands, ownDone - started,
                       std::chrono::steady_clock::now() - ownDone);
  // The failures leave the job here: a team thread may hold the job last and free it, and
  // the exception rethrown must belong to this thread alone. Bands are taken in order and
  // only a failure skips one, so every band before the first failed one ran and was
  // reported.
  std::exception_ptr failure;
  for (int b = 0; b < Bands; ++b) {
    if (!failure) failure = std::move(job->fErrors[b]);
    job->fErrors[b] = nullptr;
  }
  if (reportError) std::rethrow_exception(reportError);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ieparallel
