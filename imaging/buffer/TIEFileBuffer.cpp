#include "imaging/buffer/TIEFileBuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "imaging/buffer/TIEGlobalSettings.h"

std::string TIEFileBuffer::TempDirectory() {
  std::string dir = IEGlobalSettings().TempDirectory;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    if (env && *env) dir = env;
  }
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool TIEFileBuffer::Create(int64_t Size) {
  Close();
  if (Size <= 0 || uint64_t(Size) > uint64_t(SIZE_MAX)) return false;
  std::string path = TempDirectory() + "/IMGXXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  // mkstemp opens with O_EXCL and mode 0600: nobody else can read or pre-create it.
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  // Unlinked at once: the space is returned when the mapping goes, even after a crash.
  unlink(name.data());
  // Reserve the blocks now: writing into a sparse mapping on a full disk raises SIGBUS.
  bool ok = posix_fallocate(fd, 0, off_t(Size)) == 0;
  void* p = MAP_FAILED;
  if (ok) p = mmap(nullptr, size_t(Size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  fData = static_cast<uint8_t*>(p);
  fSize = Size;
  return true;
}

void TIEFileBuffer::ReleasePages() {
  // On a shared file mapping MADV_DONTNEED only unmaps: dirty pages go to the page cache
  // and on to the file, never lost. A failure keeps the pages, which is harmless.
  if (fData) (void)madvise(fData, size_t(fSize), MADV_DONTNEED);
}

void TIEFileBuffer::Close() {
  if (fData) munmap(fData, size_t(fSize));
  fData = nullptr;
  fSize = 0;
}
