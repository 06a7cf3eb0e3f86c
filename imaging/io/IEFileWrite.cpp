#include "imaging/io/IEFileWrite.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

constexpr size_t kWriteBuffer = 256 * 1024;

// Linux follows at most 40 links in one path; a longer chain is a loop.
constexpr int kMaxLinkHops = 40;

std::string ErrnoText() { return std::strerror(errno); }

// The temporary files being written, for the signal handler: an interrupted run leaves
// neither a half-written output nor a stray temporary file, with several inputs written at
// once too. Plain arrays and lock-free atomics, because the handler may only make
// async-signal-safe calls; a slot's name is read only while its state says it is complete.
// Writes beyond the slots still work, without that clean-up.
constexpr int kTempSlots = 64;
enum : int { kSlotFree, kSlotFilling, kSlotNamed };
struct TTempSlot {
  std::atomic<int> State{kSlotFree};
  char Name[PATH_MAX + 1] = {};
};
constinit TTempSlot gTempFiles[kTempSlots];
static_assert(std::atomic<int>::is_always_lock_free);

/// Records Name for the signal handler while it lives.
class TTempRecord {
 public:
  explicit TTempRecord(const std::string& Name) {
    for (TTempSlot& slot : gTempFiles) {
      int expected = kSlotFree;
      if (slot.State.compare_exchange_strong(expected, kSlotFilling)) {
        std::memcpy(slot.Name, Name.c_str(), Name.size() + 1);
        slot.State.store(kSlotNamed, std::memory_order_release);
        fSlot = &slot;
        return;
      }
    }
  }
  ~TTempRecord() {
    if (fSlot) fSlot->State.store(kSlotFree, std::memory_order_release);
  }
  TTempRecord(const TTempRecord&) = delete;
  TTempRecord& operator=(const TTempRecord&) = delete;

 private:
  TTempSlot* fSlot = nullptr;
};

void RemoveTempAndDie(int Signal) {
  for (TTempSlot& slot : gTempFiles)
    if (slot.State.load(std::memory_order_acquire) == kSlotNamed) ::unlink(slot.Name);
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

}  // namespace

TIEFileWriteStream::TIEFileWriteStream(int Handle) : fHandle(Handle) {
  struct stat st {};
  if (::fstat(fHandle, &st) == 0) fSize = st.st_size;
  fBuffer.reserve(kWriteBuffer);
}

bool TIEFileWriteStream::Fail() {
  if (fFailure.empty()) fFailure = ErrnoText();
  return false;
}

bool TIEFileWriteStream::Flush() {
  if (!fFailure.empty()) return false;
  size_t done = 0;
  while (done < fBuffer.size()) {
    const ssize_t n =
        ::pwrite(fHandle, fBuffer.data() + done, fBuffer.size() - done, fBufferStart + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return Fail();
    }
    done += size_t(n);
  }
  fSize = std::max(fSize, fBufferStart + int64_t(fBuffer.size()));
  fBufferStart += int64_t(fBuffer.size());
  fBuffer.clear();
  return true;
}

int64_t TIEFileWriteStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  if (!fFailure.empty()) return 0;
  if (fPosition != fBufferStart + int64_t(fBuffer.size())) {
    if (!Flush()) return 0;
    fBufferStart = fPosition;
  }
  const char* p = static_cast<const char*>(Buffer);
  int64_t left = Count;
  while (left > 0) {
    const size_t room = kWriteBuffer - fBuffer.size();
    const size_t n = size_t(std::min<int64_t>(left, int64_t(room)));
    fBuffer.append(p, n);
    p += n;
    left -= int64_t(n);
    fPosition += int64_t(n);
    if (fBuffer.size() == kWriteBuffer && !Flush()) return Count - left - int64_t(n);
  }
  return Count;
}

int64_t TIEFileWriteStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || !Flush()) return 0;
  int64_t done = 0;
  while (done < Count) {
    const ssize_t n =
        ::pread(fHandle, static_cast<char*>(Buffer) + done, size_t(Count - done), fPosition + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail();
      break;
    }
    if (n == 0) break;
    done += n;
  }
  fPosition += done;
  return done;
}

int64_t TIEFileWriteStream::Seek(int64_t Offset, TIESeekOrigin Origin) {
  int64_t base = 0;
  if (Origin == soCurrent) base = fPosition;
  if (Origin == soEnd) base = Size();
  fPosition = std::max<int64_t>(0, base + Offset);
  return fPosition;
}

int64_t TIEFileWriteStream::Size() {
  return std::max(fSize, fBufferStart + int64_t(fBuffer.size()));
}

std::string IEWriteTargetPath(const std::string& FileName) {
  namespace fs = std::filesystem;
  fs::path p(FileName);
  for (int hop = 0;; hop++) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
    if (hop == kMaxLinkHops) throw std::runtime_error("too many levels of symbolic links");
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) throw std::runtime_error("cannot read the symbolic link: " + ec.message());
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
}

void IEWriteFileAtomically(const std::string& FileName,
                           const std::function<void(TIEFileWriteStream&)>& Produce) {
  namespace fs = std::filesystem;
  const fs::path target(IEWriteTargetPath(FileName));
  // A replaced file keeps its rights; a new one gets the usual rights of a new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  mode_t mode = 0666 & ~mask;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
    // Renaming over a read-only file would succeed where the folder is writable, and root
    // passes every access test: the rights themselves say the file is not to be replaced.
    if ((st.st_mode & 0222) == 0) throw std::runtime_error("the file is read-only");
    if (::access(target.c_str(), W_OK) != 0) throw std::runtime_error(ErrnoText());
    mode = st.st_mode & 07777;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  if (pattern.size() > PATH_MAX) throw std::runtime_error("file name too long");
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    throw std::runtime_error("cannot create a temporary file in " + dir.string() + ": " +
                             ErrnoText());
  const std::string tempName = pattern;
  const TTempRecord record(tempName);
  try {
    TIEFileWriteStream stream(fd);
    Produce(stream);
    if (!stream.Flush()) throw std::runtime_error("write error: " + stream.Failure());
    if (::fsync(fd) != 0) throw std::runtime_error("write error: " + ErrnoText());
    if (::fchmod(fd, mode) != 0)
      throw std::runtime_error("cannot set the rights of " + tempName + ": " + ErrnoText());
  } catch (...) {
    ::close(fd);
    ::unlink(tempName.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const std::string reason = ErrnoText();
    ::unlink(tempName.c_str());
    throw std::runtime_error("write error: " + reason);
  }
  if (std::rename(tempName.c_str(), target.c_str()) != 0) {
    const std::string reason = ErrnoText();
    ::unlink(tempName.c_str());
    throw std::runtime_error("cannot rename " + tempName + " to " + target.string() + ": " +
                             reason);
  }
  // The rename is durable only once the folder's entry is on disk too.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
}

void IERemoveTempFilesOnSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction sa {};
    sa.sa_handler = RemoveTempAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}
