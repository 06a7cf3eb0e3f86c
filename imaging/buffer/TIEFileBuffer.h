#pragma once

#include <cstdint>
#include <string>

/// The temporary-file store of the ieFile location: an anonymous file (created with
/// private permissions and unlinked at once, so it vanishes with the process) whose
/// whole content is mapped into memory. Not thread-safe.
class TIEFileBuffer {
 public:
  TIEFileBuffer() = default;
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;
  ~TIEFileBuffer() { Close(); }

  /// Creates a file of Size bytes (disk space reserved) and maps it; false on failure.
  [[nodiscard]] bool Create(int64_t Size);
  void Close();
  /// Lets go of the mapping's resident pages: the content stays in the file and is read
  /// back on the next access, so a store that is rarely read takes no memory meanwhile.
  void ReleasePages();
  uint8_t* Data() const { return fData; }
  int64_t Size() const { return fSize; }
  bool Active() const { return fData != nullptr; }

  /// The directory used for the files: the TempDirectory setting, else TMPDIR, else /tmp.
  static std::string TempDirectory();

 private:
  uint8_t* fData = nullptr;
  int64_t fSize = 0;
};
