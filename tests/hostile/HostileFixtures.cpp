/*
 * Runs hostile byte buffers through TPictureIO, from memory or by way of a temporary file, and
 * gathers the outcome in a TLoadResult. Both loads use the caller's component when one is given,
 * so a test can inspect its Params afterwards, and a local one otherwise. The remaining helpers
 * read and reset the kernel's peak-memory figure, and save and restore three process-wide limits.
 */
#include "hostile/HostileFixtures.h"

#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// libjpeg's header needs size_t and FILE first.
#include <jpeglib.h>

#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/TIEStream.h"

namespace hostile {

// --- Loads -------------------------------------------------------------------------------

TLoadResult LoadStream(TFormat Format, const Bytes& File, TPictureIO* IO) {
  TPictureIO own;
  TPictureIO& io = IO ? *IO : own;
  TIEMemoryStream s = TIEMemoryStream::View(File.data(), int64_t(File.size()));
  TLoadResult r;
  switch (Format) {
    case TFormat::Bmp:
      r.Ok = io.LoadFromStreamBMP(s, "hostile.bmp");
      break;
    case TFormat::Png:
      r.Ok = io.LoadFromStreamPNG(s, "hostile.png");
      break;
    case TFormat::Gif:
      // The GIF load yields a number, not a flag: zero or less counts as failure.
      r.Ok = io.LoadFromStreamGIF(s, "hostile.gif") > 0;
      break;
    case TFormat::Jpeg:
      r.Ok = io.LoadFromStreamJpeg(s, "hostile.jpg");
      break;
  }
  // Read after a failed load too: tests expect width 0 from a refused picture.
  r.Width = io.IEBitmap()->Width();
  r.Height = io.IEBitmap()->Height();
  r.Message = io.Params().LastErrorMessage;
  r.Warnings = io.Params().LoadWarnings;
  return r;
}

TLoadResult LoadFile(const Bytes& File, const std::string& Extension, TPictureIO* IO) {
  static int counter = 0;
  // Process id plus counter keep names apart: the third call in process 812 with ".gif" ends in
  // "812-2.gif".
  const std::filesystem::path name =
      std::filesystem::temp_directory_path() / ("thumbchain-hostile-" + std::to_string(getpid()) +
                                                "-" + std::to_string(counter++) + Extension);
  {
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + name.string());
    const bool ok = std::fwrite(File.data(), 1, File.size(), f) == File.size();
    // Closing flushes the buffered bytes before the load reopens the file by name.
    std::fclose(f);
    if (!ok) throw std::runtime_error("cannot write " + name.string());
  }
  TPictureIO own;
  TPictureIO& io = IO ? *IO : own;
  TLoadResult r;
  try {
    r.Ok = io.LoadFromFile(name.string());
  } catch (...) {
    std::filesystem::remove(name);
    throw;
  }
  std::filesystem::remove(name);
  r.Width = io.IEBitmap()->Width();
  r.Height = io.IEBitmap()->Height();
  r.Message = io.Params().LastErrorMessage;
  r.Warnings = io.Params().LoadWarnings;
  return r;
}

bool ResetPeakMemory() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  // The buffered "5" may reach the kernel only here, so fclose's result counts; calling it first
  // closes the stream even when fputs failed.
  return std::fclose(f) == 0 && ok;
}

int64_t PeakMemoryBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long long kb = -1;
  // kb stays -1 until a line matches; 2048 kB then returns 2097152.
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
  std::fclose(f);
  return kb < 0 ? -1 : int64_t(kb) * 1024;
}

// Construct before changing a limit, since the values current now are the ones restored.
TLimitsGuard::TLimitsGuard()
    : fPixels(IEGlobalSettings().MaxImagePixels),
      fMetadata(IEGlobalSettings().MaxMetadataBytes),
      fLoadBytes(IEGlobalSettings().MaxLoadBytes) {}

TLimitsGuard::~TLimitsGuard() {
  IEGlobalSettings().MaxImagePixels = fPixels;
  IEGlobalSettings().MaxMetadataBytes = fMetadata;
  IEGlobalSettings().MaxLoadBytes = fLoadBytes;
}

}  // namespace hostile
