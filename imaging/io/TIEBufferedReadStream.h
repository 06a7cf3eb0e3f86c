#pragma once

#include <cstdint>
#include <vector>

#include "imaging/io/TIEStream.h"

/// A read-only buffered view of another stream (not owned). The source's size is taken
/// once at creation; on destruction the source is left at the view's position.
class TIEBufferedReadStream : public TIEStream {
 public:
  /// With Relative, position 0 of the view is the source's position at creation.
  TIEBufferedReadStream(TIEStream* Source, int BufferSize, bool Relative = false);
  ~TIEBufferedReadStream() override;
  TIEBufferedReadStream(const TIEBufferedReadStream&) = delete;
  TIEBufferedReadStream& operator=(const TIEBufferedReadStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TIESeekOrigin Origin) override;
  int64_t Size() override { return fSize - fRelativePosition; }
  /// The last read or seek ran past the end.
  bool OverPosition() const { return fOverPosition; }

 private:
  void FillBuffer();

  TIEStream* fStream;
  int fBufferSize;
  std::vector<uint8_t> fMemory;
  int64_t fBufferFill = 0;   // valid bytes in fMemory
  int64_t fBufferStart = 0;  // source position of fMemory[0]
  int64_t fPositionBuf = 0;  // read position inside the buffer
  int64_t fPosition = 0;     // logical position in the source
  int64_t fSize = 0;
  int64_t fRelativePosition = 0;
  bool fOverPosition = false;
};
