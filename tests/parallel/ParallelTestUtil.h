// Shared by the parallel tests: forcing a thread count and band rule, random images, and
// one run of an operation with the bytes and events it leaves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "imaging/buffer/IEParallel.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/proc/TPictureProc.h"
#include "support/TestImages.h"

namespace paralleltest {

using testimages::MakeRandom;

constexpr int kFinish = -1;

/// Forces the thread count and the band rule for one run, and restores both.
class TThreadsScope {
 public:
  TThreadsScope(int Threads, int64_t SerialPixels, int64_t BandPixels)
      : fSaved(ieparallel::ParallelSettings()), fSavedThreads(ieparallel::MaxThreads()) {
    ieparallel::SetMaxThreads(Threads);
    ieparallel::ParallelSettings().SerialPixels = SerialPixels;
    ieparallel::ParallelSettings().BandPixels = BandPixels;
  }
  ~TThreadsScope() {
    ieparallel::ParallelSettings() = fSaved;
    ieparallel::SetMaxThreads(fSavedThreads);
  }

 private:
  ieparallel::TParallelSettings fSaved;
  int fSavedThreads;
};

/// One thread with the library's own band rule.
inline TThreadsScope OneThread() {
  return TThreadsScope(1, ieparallel::TParallelSettings().SerialPixels,
                       ieparallel::TParallelSettings().BandPixels);
}

/// What a run leaves: the size, every pixel byte row by row, and the events in order.
struct TRunResult {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;
  std::vector<int> Events;
  bool operator==(const TRunResult&) const = default;
};

using TOperation = std::function<void(TPictureProc&)>;

inline TRunResult RunOp(const TIEBitmap& Input, const TOperation& Op) {
  TIEBitmap bmp(Input);
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  TRunResult r;
  const std::thread::id caller = std::this_thread::get_id();
  proc->OnProgress = [&](void*, int per) {
    EXPECT_EQ(std::this_thread::get_id(), caller) << "progress raised on another thread";
    r.Events.push_back(per);
  };
  proc->OnFinishWork = [&](void*) {
    EXPECT_EQ(std::this_thread::get_id(), caller) << "finish raised on another thread";
    r.Events.push_back(kFinish);
  };
  Op(*proc);
  r.Width = bmp.Width();
  r.Height = bmp.Height();
  const size_t rowBytes = size_t((int64_t(bmp.Width()) * bmp.BitCount() + 7) / 8);
  for (int y = 0; y < bmp.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(bmp.Scanline(y));
    r.Pixels.insert(r.Pixels.end(), row, row + rowBytes);
  }
  return r;
}

}  // namespace paralleltest
