#include "imaging/io/TIEBufferedReadStream.h"

#include <algorithm>
#include <cstring>

TIEBufferedReadStream::TIEBufferedReadStream(TIEStream* Source, int BufferSize, bool Relative)
    : fStream(Source), fBufferSize(std::max(BufferSize, 0)) {
  fPosition = fStream->Position();
  fRelativePosition = Relative ? fPosition : 0;
  fSize = fStream->Size();
  fMemory.resize(size_t(fBufferSize));
  if (fBufferSize > 0) FillBuffer();
}

TIEBufferedReadStream::~TIEBufferedReadStream() { fStream->SetPosition(fPosition); }

void TIEBufferedReadStream::FillBuffer() {
  fStream->SetPosition(fPosition);
  int64_t want = std::max<int64_t>(std::min<int64_t>(fSize - fPosition, fBufferSize), 0);
  fBufferFill = want > 0 ? std::max<int64_t>(fStream->Read(fMemory.data(), want), 0) : 0;
  fBufferStart = fPosition;
  fPositionBuf = 0;
}

int64_t TIEBufferedReadStream::Read(void* Buffer, int64_t Count) {
  if (fBufferSize == 0) {
    fStream->SetPosition(fPosition);
    int64_t r = fStream->Read(Buffer, Count);
    fPosition += std::max<int64_t>(r, 0);
    fOverPosition = r < Count;
    return r;
  }
  fOverPosition = false;
  if (Count > fSize - fPosition) {
    fOverPosition = true;
    Count = std::max<int64_t>(fSize - fPosition, 0);
  }
  if (Count < 1) return 0;
  auto out = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    if (fPositionBuf >= fBufferFill) {
      FillBuffer();
      if (fBufferFill == 0) {  // the source gave less than its size said
        fOverPosition = true;
        break;
      }
    }
    int64_t n = std::min(Count - done, fBufferFill - fPositionBuf);
    std::memcpy(out + done, fMemory.data() + fPositionBuf, size_t(n));
    fPositionBuf += n;
    fPosition += n;
    done += n;
  }
  return done;
}

int64_t TIEBufferedReadStream::Seek(int64_t Offset, TIESeekOrigin Origin) {
  int64_t target = Origin == soBeginning ? fRelativePosition + Offset
                   : Origin == soCurrent ? fPosition + Offset
                                         : fSize - (Offset < 0 ? -Offset : Offset);
  fOverPosition = false;
  if (target < 0) target = 0;
  if (target >= fSize) {
    target = fSize;
    fOverPosition = true;
  }
  if (target == fPosition) return target - fRelativePosition;
  fPosition = target;
  if (fBufferSize > 0) {
    if (target >= fBufferStart && target < fBufferStart + fBufferFill)
      fPositionBuf = target - fBufferStart;
    else
      FillBuffer();
  }
  return target - fRelativePosition;
}
