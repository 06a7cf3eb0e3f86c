#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/io/IEReaderUtils.h"
#include "imaging/io/TIEStream.h"

namespace iereader {

/// The bounds-checked byte reader of IEReaderUtils.h over a range of a stream instead of
/// bytes in memory: the range is read in chunks as the position reaches them, so a reader
/// that walks its file front to back never holds the file beside the picture. Positions
/// count from the range's start. A read past the end yields zeros and marks the reader
/// truncated; a stream that gives fewer bytes than its size promised ends the range there.
class TStreamByteReader : public TWordReads<TStreamByteReader> {
 public:
  /// The bytes of Stream from Begin to End (absolute positions).
  TStreamByteReader(TIEStream& Stream, int64_t Begin, int64_t End, size_t Chunk = 256 * 1024)
      : fStream(&Stream),
        fBegin(Begin),
        fSize(std::max<int64_t>(End - Begin, 0)),
        fChunk(std::max<size_t>(Chunk, 16)) {}

  int64_t Size() const { return fSize; }
  int64_t Position() const { return fBufAt + int64_t(fBufPos); }
  int64_t Remaining() const { return fSize - Position(); }
  bool AtEnd() const { return Position() >= fSize; }
  bool Truncated() const { return fTruncated; }

  void Seek(int64_t Pos) {
    if (Pos > fSize || Pos < 0) {
      fTruncated = true;
      Pos = Pos < 0 ? 0 : fSize;
    }
    if (Pos >= fBufAt && Pos <= fBufAt + int64_t(fBufLen)) {
      fBufPos = size_t(Pos - fBufAt);
    } else {
      fBufAt = Pos;
      fBufPos = fBufLen = 0;
    }
  }
  void Skip(int64_t n) { Seek(n > Remaining() ? fSize + 1 : Position() + n); }

  uint8_t U8() {
    if (fBufPos < fBufLen) return fBuf[fBufPos++];
    if (!Fill()) {
      fTruncated = true;
      return 0;
    }
    return fBuf[fBufPos++];
  }
  /// Copies up to n bytes; the rest of Dest (when short) is zeroed. Returns bytes copied.
  size_t Bytes(void* Dest, size_t n) {
    auto* d = static_cast<uint8_t*>(Dest);
    if (n == 0) return 0;  // Dest and the empty buffer may be null
    if (n <= fBufLen - fBufPos) {
      std::memcpy(d, fBuf.data() + fBufPos, n);
      fBufPos += n;
      return n;
    }
    size_t got = 0;
    while (got < n) {
      if (fBufPos == fBufLen && !Fill()) break;
      const size_t k = std::min(n - got, fBufLen - fBufPos);
      std::memcpy(d + got, fBuf.data() + fBufPos, k);
      fBufPos += k;
      got += k;
    }
    if (got < n) {
      std::memset(d + got, 0, n - got);
      fTruncated = true;
    }
    return got;
  }

 private:
  /// Moves the buffer to the position and reads the next chunk; false at the end.
  bool Fill() {
    const int64_t at = Position();
    const int64_t want = std::min<int64_t>(int64_t(fChunk), fSize - at);
    if (want <= 0) return false;
    if (fBuf.size() < size_t(want)) fBuf.resize(size_t(want));
    fStream->SetPosition(fBegin + at);
    const int64_t got = std::max<int64_t>(fStream->Read(fBuf.data(), want), 0);
    fBufAt = at;
    fBufPos = 0;
    fBufLen = size_t(got);
    if (got < want) fSize = at + got;
    return got > 0;
  }

  TIEStream* fStream;
  int64_t fBegin;
  int64_t fSize;
  size_t fChunk;
  std::vector<uint8_t> fBuf;
  int64_t fBufAt = 0;  // range position of fBuf[0]
  size_t fBufPos = 0;
  size_t fBufLen = 0;
  bool fTruncated = false;
};

}  // namespace iereader
