// LoadFromFile on a file written from the input: the whole road, by extension first and
// by content when that fails. The first byte picks the name's extension (and whether an
// image index follows "::"); the rest is the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzCommon.h"
#include "imaging/buffer/IEDefs.h"
#include "imaging/io/TPictureIO.h"

namespace {

std::string gDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  gDir = base + "/thumbchain-fuzz-loadfile." + std::to_string(getpid());
  if (mkdir(gDir.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
  std::atexit([] { rmdir(gDir.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const char* const kExt[] = {".jpg", ".png", ".bmp", ".gif", ".jpeg", ".tif", ".xyz", ""};
  if (Size < 1) return 0;
  const std::string file = gDir + "/input" + kExt[Data[0] & 7];
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) std::abort();
  if (Size > 1 && std::fwrite(Data + 1, 1, Size - 1, f) != Size - 1) std::abort();
  std::fclose(f);

  TPictureIO io;
  const std::string name = (Data[0] & 8) ? file + "::1" : file;
  try {
    (void)io.LoadFromFile(name);
  } catch (const EIEException&) {
    // The loader's documented failures (e.g. a format whose module is absent).
  }
  std::remove(file.c_str());
  return 0;
}
