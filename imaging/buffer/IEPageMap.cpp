#include "imaging/buffer/IEPageMap.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace iepagemap {
namespace {

// One huge page: the caller that overtakes the mappers waits for at most this much.
constexpr size_t kChunk = size_t(2) << 20;

void Populate(char* from, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  // Older kernels refuse the advice; the pages then come on first touch.
  (void)madvise(from, bytes, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)bytes;
#endif
}

struct TJob {
  char* Block = nullptr;
  size_t Size = 0;
  size_t Chunks = 0;
  size_t Next = 0;  // chunks handed out, the last chunk first
  int InFlight = 0;
  int Mappers = 0;  // threads working on it at most
  bool Stopped = false;
};

class TMappers {
 public:
  void Start(char* block, size_t size, int mappers) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto job = std::make_unique<TJob>();
    job->Block = block;
    job->Size = size;
    job->Chunks = (size + kChunk - 1) / kChunk;
    job->Mappers = mappers;
    fJobs.push_back(std::move(job));
    while (int(fThreads.size()) < mappers) fThreads.emplace_back([this] { Work(); });
    fWork.notify_all();
  }

  void Forget(char* block) {
    std::unique_lock<std::mutex> lock(fMutex);
    auto it = Find(block);
    if (it == fJobs.end()) return;
    TJob* job = it->get();
    job->Stopped = true;
    fDone.wait(lock, [job] { return job->InFlight == 0; });
    fJobs.erase(Find(block));
  }

  int Threads() {
    std::lock_guard<std::mutex> lock(fMutex);
    return int(fThreads.size());
  }

 private:
  std::vector<std::unique_ptr<TJob>>::iterator Find(char* block) {
    return std::find_if(fJobs.begin(), fJobs.end(),
                        [block](const std::unique_ptr<TJob>& j) { return j->Block == block; });
  }

  // The oldest job with chunks left and room for one more thread, or null.
  TJob* Claimable() {
    for (auto& j : fJobs)
      if (!j->Stopped && j->Next < j->Chunks && j->InFlight < j->Mappers) return j.get();
    return nullptr;
  }

  [[noreturn]] void Work() {
    std::unique_lock<std::mutex> lock(fMutex);
    for (;;) {
      TJob* job = nullptr;
      fWork.wait(lock, [&] { return (job = Claimable()) != nullptr; });
      // Chunks start at whole multiples of kChunk from the block's start (madvise needs
      // a page-aligned start, and two mappers then never share a page table).
      const size_t c = job->Chunks - 1 - job->Next++;
      job->InFlight++;
      const size_t begin = c * kChunk, end = std::min(job->Size, begin + kChunk);
      char* from = job->Block + begin;
      lock.unlock();
      Populate(from, end - begin);
      lock.lock();
      // A job whose chunks are all handed out stays listed until Forget: its block is
      // still in use and Forget must find nothing in flight.
      if (--job->InFlight == 0) fDone.notify_all();
      // This thread's place on the job is free again.
      fWork.notify_one();
    }
  }

  std::mutex fMutex;
  std::condition_variable fWork, fDone;
  std::vector<std::unique_ptr<TJob>> fJobs;
  std::vector<std::thread> fThreads;
};

// Never destroyed: the mapper threads wait for work until the process ends, and a job may
// still be listed while static objects are torn down.
TMappers& Mappers() {
  static TMappers* mappers = new TMappers;
  return *mappers;
}

}  // namespace

void MapAhead(void* Block, size_t Size, int MapperCount) {
  if (!Block || Size == 0) return;
  char* block = static_cast<char*>(Block);
  if (MapperCount <= 0) {
    Populate(block, Size);
    return;
  }
  Mappers().Start(block, Size, std::min(MapperCount, kMaxPageMappers));
}

void Forget(void* Block) {
  if (Block) Mappers().Forget(static_cast<char*>(Block));
}

int MapperThreads() { return Mappers().Threads(); }

}  // namespace iepagemap
