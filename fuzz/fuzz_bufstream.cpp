// TIEBufferedReadStream against a model of its rules: any sequence of seeks and reads must
// return the bytes, positions and over-position flags the plain source would give.
//
// Input: [buffer size byte][flags byte][source length byte] then ops of 3 bytes each
// (op, two bytes of argument). The source is the tail of the input after the ops.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCommon.h"
#include "imaging/io/TIEBufferedReadStream.h"
#include "imaging/io/TIEStream.h"

namespace {

[[noreturn]] void Fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const int bufSize = Data[0] % 64;  // 0 reads the source directly
  const bool relative = Data[1] & 1;
  const size_t nOps = std::min<size_t>(Data[2], (Size - 3) / 3);
  const uint8_t* ops = Data + 3;
  const uint8_t* src = ops + nOps * 3;
  const int64_t srcSize = int64_t(Size - 3 - nOps * 3);
  // The source starts somewhere inside itself so the relative origin matters.
  const int64_t start = srcSize ? (Data[1] >> 1) % (srcSize + 1) : 0;

  TIEMemoryStream source = TIEMemoryStream::View(src, srcSize);
  source.SetPosition(start);
  int64_t pos = start;  // the model's absolute position
  const int64_t origin = relative ? start : 0;
  {
    TIEBufferedReadStream b(&source, bufSize, relative);
    if (b.Size() != srcSize - origin) Fail();
    std::vector<uint8_t> got;
    for (size_t i = 0; i < nOps; i++) {
      const uint8_t op = ops[i * 3];
      const int16_t arg = int16_t(ops[i * 3 + 1] | (ops[i * 3 + 2] << 8));
      switch (op % 5) {
        case 0:
        case 1: {  // read
          const int64_t n = arg;
          got.assign(size_t(std::max<int64_t>(n, 0)) + 1, 0xEE);
          const int64_t r = b.Read(got.data(), n);
          const int64_t want = n < 1 ? 0 : std::min<int64_t>(n, srcSize - pos);
          if (r != want) Fail();
          if (r > 0 && std::memcmp(got.data(), src + pos, size_t(r)) != 0) Fail();
          if (got[size_t(std::max<int64_t>(r, 0))] != 0xEE) Fail();  // nothing past the count
          if (bufSize > 0 && b.OverPosition() != (n > srcSize - pos)) Fail();
          pos += r;
          break;
        }
        case 2:
        case 3:
        case 4: {  // seek from the beginning, the current position, the end
          const TIESeekOrigin o = op % 5 == 2 ? soBeginning : op % 5 == 3 ? soCurrent : soEnd;
          int64_t target = o == soBeginning ? origin + arg
                           : o == soCurrent ? pos + arg
                                            : srcSize - (arg < 0 ? -int64_t(arg) : int64_t(arg));
          bool over = false;
          if (target < 0) target = 0;
          if (target >= srcSize) {
            target = srcSize;
            over = true;
          }
          if (b.Seek(arg, o) != target - origin) Fail();
          if (b.OverPosition() != over) Fail();
          pos = target;
          break;
        }
      }
      if (b.Position() != pos - origin) Fail();
    }
  }
  // Destruction leaves the source where the view stopped.
  if (source.Position() != pos) Fail();
  return 0;
}
