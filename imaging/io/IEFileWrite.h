#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "imaging/io/TIEStream.h"

/// A stream writing to an open file descriptor through a 256 KB buffer; it can also read
/// back and seek (libtiff rewrites its directory). It never throws: a failed write
/// returns fewer bytes than asked and keeps the reason, so a library callback can turn it
/// into that library's own error.
class TIEFileWriteStream : public TIEStream {
 public:
  /// Writes to Handle, which stays owned by the caller.
  explicit TIEFileWriteStream(int Handle);
  ~TIEFileWriteStream() override = default;
  TIEFileWriteStream(const TIEFileWriteStream&) = delete;
  TIEFileWriteStream& operator=(const TIEFileWriteStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TIESeekOrigin Origin) override;
  int64_t Size() override;
  /// Writes out what is buffered; false on failure (see Failure).
  [[nodiscard]] bool Flush();
  /// Why the first failed operation failed ("No space left on device"); empty while none did.
  const std::string& Failure() const { return fFailure; }

 private:
  bool Fail();
  int fHandle;
  int64_t fPosition = 0;  // logical position, buffered bytes included
  int64_t fSize = 0;
  int64_t fBufferStart = 0;  // file position of fBuffer[0]
  std::string fBuffer;
  std::string fFailure;
};

/// Replaces FileName by what Produce writes, or leaves it as it was. Produce writes to a
/// temporary file beside the target, which is flushed to disk (fsync) and renamed over it
/// only when Produce returned and every write succeeded. A symbolic link is written
/// through: the file it points to is replaced and the link stays. A replaced file keeps
/// its permission bits; a new one gets 0666 less the umask. An existing target that is
/// not a regular file or is read-only is refused. Throws std::runtime_error with the
/// reason (the caller names the file); whatever Produce throws passes through after the
/// temporary file is removed.
void IEWriteFileAtomically(const std::string& FileName,
                           const std::function<void(TIEFileWriteStream&)>& Produce);

/// The file a write to FileName replaces: FileName with its symbolic links followed (the
/// last one may point to a file that does not exist yet). Throws std::runtime_error for a
/// loop of links.
std::string IEWriteTargetPath(const std::string& FileName);

/// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary file of a write under
/// way before the process ends. For programs that own their signals (the command line);
/// idempotent.
void IERemoveTempFilesOnSignals();
