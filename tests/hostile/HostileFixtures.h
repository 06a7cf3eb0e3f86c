#pragma once

// The loads the hostile tests run on their files and the limits they lower; the files
// come from the shared writers of tests/support.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "imaging/io/TPictureIO.h"
#include "support/FileFixtures.h"

namespace hostile {

// The file writers live in the shared test-support library.
using namespace fixtures;

// --- Loads -------------------------------------------------------------------------------
struct TLoadResult {
  bool Ok = false;
  int Width = 0, Height = 0;
  std::string Message;
  std::vector<std::string> Warnings;
};
enum class TFormat { Bmp, Png, Gif, Jpeg };
/// Runs the format's stream load on a fresh component.
TLoadResult LoadStream(TFormat Format, const Bytes& File, TPictureIO* IO = nullptr);
/// Writes File under a fresh temporary name with Extension and runs LoadFromFile.
TLoadResult LoadFile(const Bytes& File, const std::string& Extension, TPictureIO* IO = nullptr);

/// Starts a new peak of the process's resident memory (Linux: clear_refs 5); false when
/// the system does not allow it.
bool ResetPeakMemory();
/// The process's peak resident memory since the last reset, in bytes (VmHWM).
int64_t PeakMemoryBytes();

/// Restores the global limits a test lowers.
class TLimitsGuard {
 public:
  TLimitsGuard();
  ~TLimitsGuard();

 private:
  int64_t fPixels, fMetadata, fLoadBytes;
};

}  // namespace hostile
