#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"

/// Registers the peak-memory benchmarks of loading crafted files and of writing.
void RegisterLoadMemoryBenchmarks();

// What the peak-memory benchmarks share.
namespace benchmem {

/// The process's resident memory now and its peak since the last ResetPeak (Linux), in
/// bytes; -1 when unknown.
int64_t ResidentBytes();
int64_t PeakResidentBytes();
/// Returns freed memory to the system and starts a new peak; false where the kernel does
/// not allow it. The resident size is read after it.
bool ResetPeak();
/// The bytes a buffer holds: its rows and its alpha channel.
int64_t BufferBytes(TIEBitmap& b);
/// Counters of a load: the buffer, the peak and the bound of 1.3 times the buffer + 64 MB.
void ReportLoadPeak(benchmark::State& state, int64_t Peak, int64_t Buffer);
/// Counters of a write: the peak beyond the picture against one band of rows + 64 MB.
void ReportWritePeak(benchmark::State& state, int64_t Peak, TIEBitmap& Picture);

/// A stream that keeps none of what is written, only its size; it seeks (a writer that
/// patches an offset it wrote earlier) and reads back zeros.
class TCountingSink : public TIEStream {
 public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void*, int64_t Count) override;
  int64_t Seek(int64_t Offset, TIESeekOrigin Origin) override;
  int64_t Size() override { return fSize; }

 private:
  int64_t fSize = 0, fPos = 0;
};

}  // namespace benchmem
