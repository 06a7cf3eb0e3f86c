#include "imaging/io/TIEStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int64_t TIEStream::Write(const void*, int64_t) { throw EIEException("Stream is read-only"); }

TIEMemoryStream::TIEMemoryStream(const void* Data, int64_t Length) {
  if (Length > 0 && Data) {
    auto p = static_cast<const uint8_t*>(Data);
    fOwned.assign(p, p + Length);
  }
  fData = fOwned.data();
  fSize = int64_t(fOwned.size());
}

TIEMemoryStream::TIEMemoryStream(std::vector<uint8_t> Data) : fOwned(std::move(Data)) {
  fData = fOwned.data();
  fSize = int64_t(fOwned.size());
}

TIEMemoryStream TIEMemoryStream::View(const void* Data, int64_t Length) {
  TIEMemoryStream s;
  s.fData = static_cast<const uint8_t*>(Data);
  s.fSize = Data ? std::max<int64_t>(Length, 0) : 0;
  s.fIsView = true;
  return s;
}

TIEMemoryStream::TIEMemoryStream(TIEMemoryStream&& o) noexcept
    : fOwned(std::move(o.fOwned)), fSize(o.fSize), fPosition(o.fPosition), fIsView(o.fIsView) {
  fData = fIsView ? o.fData : fOwned.data();
  o.fData = nullptr;
  o.fSize = 0;
  o.fPosition = 0;
}

int64_t TIEMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || fPosition >= fSize) return 0;
  int64_t n = std::min(Count, fSize - fPosition);
  std::memcpy(Buffer, fData + fPosition, size_t(n));
  fPosition += n;
  return n;
}

int64_t TIEMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (fIsView) throw EIEException("Stream is read-only");
  if (Count <= 0) return 0;
  if (fPosition + Count > int64_t(fOwned.size())) fOwned.resize(size_t(fPosition + Count));
  std::memcpy(fOwned.data() + fPosition, Buffer, size_t(Count));
  fPosition += Count;
  fData = fOwned.data();
  fSize = std::max(fSize, fPosition);
  return Count;
}

int64_t TIEMemoryStream::Seek(int64_t Offset, TIESeekOrigin Origin) {
  int64_t target = Origin == soBeginning ? Offset
                   : Origin == soCurrent ? fPosition + Offset
                                         : fSize + Offset;
  fPosition = std::max<int64_t>(target, 0);
  return fPosition;
}

TIEFileStream::TIEFileStream(const std::string& FileName) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer: forever, for a picture.
  fHandle = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  std::string reason;
  if (fHandle < 0) {
    reason = std::strerror(errno);
  } else if (::fstat(fHandle, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Pictures are read at offsets and sized up front: only regular files allow both.
    reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
    ::close(fHandle);
    fHandle = -1;
  }
  if (fHandle < 0) throw EFOpenError("Cannot open file \"" + FileName + "\". " + reason);
}

TIEFileStream::~TIEFileStream() {
  if (fHandle >= 0) ::close(fHandle);
}

int64_t TIEFileStream::Read(void* Buffer, int64_t Count) {
  int64_t done = 0;
  auto p = static_cast<uint8_t*>(Buffer);
  while (done < Count) {
    ssize_t r = ::pread(fHandle, p + done, size_t(Count - done), off_t(fPosition + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += r;
  }
  fPosition += done;
  return done;
}

int64_t TIEFileStream::Seek(int64_t Offset, TIESeekOrigin Origin) {
  int64_t target = Origin == soBeginning ? Offset
                   : Origin == soCurrent ? fPosition + Offset
                                         : Size() + Offset;
  fPosition = std::max<int64_t>(target, 0);
  return fPosition;
}

int64_t TIEFileStream::Size() {
  struct stat st {};
  if (::fstat(fHandle, &st) != 0) return 0;
  return int64_t(st.st_size);
}
