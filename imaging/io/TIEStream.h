#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/buffer/IEDefs.h"

enum TIESeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

/// The platform stream's file-open error: "Cannot open file "%s". %s".
class EFOpenError : public std::runtime_error {
 public:
  explicit EFOpenError(const std::string& msg) : std::runtime_error(msg) {}
};

/// A seekable byte stream with 64-bit positions. Reads return the number of bytes
/// copied (fewer at the end); seeks return the new position.
class TIEStream {
 public:
  virtual ~TIEStream() = default;
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  /// Streams are read-only unless a subclass says otherwise; raises EIEException.
  virtual int64_t Write(const void* Buffer, int64_t Count);
  virtual int64_t Seek(int64_t Offset, TIESeekOrigin Origin) = 0;
  virtual int64_t Size() = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, soBeginning); }
  /// Reads exactly Count bytes; false (with the stream moved) when fewer were there.
  [[nodiscard]] bool ReadExact(void* Buffer, int64_t Count) { return Read(Buffer, Count) == Count; }
};

/// A stream over bytes in memory: an owned copy, or a view of bytes that outlive it.
class TIEMemoryStream : public TIEStream {
 public:
  TIEMemoryStream() = default;
  /// Owns a copy of the bytes.
  TIEMemoryStream(const void* Data, int64_t Length);
  /// Owns Data.
  explicit TIEMemoryStream(std::vector<uint8_t> Data);
  /// A view: Data is not copied and must outlive the stream.
  static TIEMemoryStream View(const void* Data, int64_t Length);

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TIESeekOrigin Origin) override;
  int64_t Size() override { return fSize; }
  const uint8_t* Memory() const { return fData; }

  TIEMemoryStream(TIEMemoryStream&& o) noexcept;
  TIEMemoryStream& operator=(TIEMemoryStream&&) = delete;
  TIEMemoryStream(const TIEMemoryStream&) = delete;

 private:
  std::vector<uint8_t> fOwned;
  const uint8_t* fData = nullptr;
  int64_t fSize = 0;
  int64_t fPosition = 0;
  bool fIsView = false;
};

/// A file opened read-only, others may read it too. The constructor raises EFOpenError.
class TIEFileStream : public TIEStream {
 public:
  explicit TIEFileStream(const std::string& FileName);
  ~TIEFileStream() override;
  TIEFileStream(const TIEFileStream&) = delete;
  TIEFileStream& operator=(const TIEFileStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TIESeekOrigin Origin) override;
  int64_t Size() override;

 private:
  int fHandle = -1;
  int64_t fPosition = 0;
};
