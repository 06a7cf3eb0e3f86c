/*
 * Turns rows of pixels into one zlib stream of filtered PNG rows, with the work split into bands
 * that can be packed side by side. DeflateBands fetches a round of rows, has FilterRow filter them
 * band by band, then has Pack deflate each band as a raw piece primed with the filtered bytes
 * before it. The pieces leave in band order between a two-byte header and a checksum, so they read
 * as a single stream. The last raw row and the tail of the filtered bytes carry over from one
 * round to the next.
 */
#include "imaging/io/formats/PNGDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "imaging/buffer/IEParallel.h"

namespace iepng {

namespace {

// Raw bytes a band takes: enough for deflate to find its matches (it sees the 32 KB
// before the band as well), small enough for many bands on a photograph.
constexpr size_t kBandBytes = 128 * 1024;
// Bands held at once: the memory beyond the image stays a few megabytes.
constexpr int kBandsPerRound = 32;
constexpr size_t kWindow = 32 * 1024;

// Ties go to a, then b, then c; a decoder repeats this choice, so the order of the tests is part
// of the format. With a=10, b=20, c=12, p is 18 and the distances are 8, 2 and 6, so b is taken.
inline uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// Row filtered by Type into Out (N bytes, without the type byte); Prev null reads zeros.
void Filter(int Type, const uint8_t* x, const uint8_t* prev, size_t N, size_t Bpp, uint8_t* out) {
  switch (Type) {
    case 0:
      std::memcpy(out, x, N);
      return;
    case 1:
      for (size_t i = 0; i < N; ++i) out[i] = uint8_t(x[i] - (i >= Bpp ? x[i - Bpp] : 0));
      return;
    case 2:
      for (size_t i = 0; i < N; ++i) out[i] = uint8_t(x[i] - (prev ? prev[i] : 0));
      return;
    case 3:
      // The sum is formed in int, so it keeps its ninth bit before the halving: 200 and 101 give
      // 150.
      for (size_t i = 0; i < N; ++i) {
        const int a = i >= Bpp ? x[i - Bpp] : 0, b = prev ? prev[i] : 0;
        out[i] = uint8_t(x[i] - ((a + b) >> 1));
      }
      return;
    default:
      for (size_t i = 0; i < N; ++i) {
        const int a = i >= Bpp ? x[i - Bpp] : 0, b = prev ? prev[i] : 0;
        const int c = prev && i >= Bpp ? prev[i - Bpp] : 0;
        out[i] = uint8_t(x[i] - Paeth(a, b, c));
      }
      return;
  }
}

// Reads each byte as a signed difference and adds its size: 3 counts 3, and 253 (that is, -3) also
// counts 3. A low sum hints at a row that deflates well.
uint64_t SignedSum(const uint8_t* p, size_t N) {
  uint64_t s = 0;
  for (size_t i = 0; i < N; ++i) s += p[i] < 128 ? p[i] : 256 - p[i];
  return s;
}

// Rows First up to but not including End. An empty Failure means success; it carries the error out
// of the parallel loop, where Pack's result is not read.
struct TBand {
  int First = 0, End = 0;
  std::vector<uint8_t> Filtered, Packed;
  uLong Adler = 0;
  std::string Failure;
};

int FlevelOf(int Level) { return Level < 2 ? 0 : Level < 6 ? 1 : Level == 6 ? 2 : 3; }

// The band's filtered bytes deflated as raw data after Dictionary; Last ends the stream.
bool Pack(TBand& b, const TDeflateSettings& s, const uint8_t* Dictionary, size_t DictBytes,
          bool Last) {
  // Negative window bits ask for raw deflate without header or checksum, since DeflateBands writes
  // those once for the whole stream.
  z_stream z{};
  if (deflateInit2(&z, s.Level, Z_DEFLATED, -15, 8, s.Strategy) != Z_OK) {
    b.Failure = "zlib cannot start a deflate stream";
    return false;
  }
  if (DictBytes > 0 && deflateSetDictionary(&z, Dictionary, uInt(DictBytes)) != Z_OK) {
    deflateEnd(&z);
    b.Failure = "zlib refused the dictionary";
    return false;
  }
  b.Packed.resize(deflateBound(&z, uLong(b.Filtered.size())) + 16);
  z.next_in = b.Filtered.data();
  z.avail_in = uInt(b.Filtered.size());
  // A sync flush ends the piece on a byte boundary without marking a final block, so the next
  // band's bytes can follow directly.
  const int flush = Last ? Z_FINISH : Z_SYNC_FLUSH;
  int rc = Z_OK;
  for (;;) {
    // The output position is recomputed on each pass because resize may have moved the buffer.
    z.next_out = b.Packed.data() + z.total_out;
    z.avail_out = uInt(b.Packed.size() - z.total_out);
    rc = deflate(&z, flush);
    // Spare output space shows that the flush is complete; a full buffer may leave bytes pending,
    // so it is doubled and deflate is called again.
    if (rc == Z_STREAM_END || (rc == Z_OK && !Last && z.avail_in == 0 && z.avail_out > 0)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    b.Packed.resize(b.Packed.size() * 2);
  }
  const bool ok = Last ? rc == Z_STREAM_END : rc == Z_OK;
  b.Packed.resize(z.total_out);
  deflateEnd(&z);
  if (!ok) b.Failure = "zlib failed to deflate the image data";
  return ok;
}

}  // namespace

// Out needs N + 1 bytes, the first for the type. A negative Type tries all five filters and keeps
// the lowest sum, the lower type winning a tie; the type used is returned.
int FilterRow(int Type, const uint8_t* Row, const uint8_t* Prev, size_t N, int Bpp, uint8_t* Out) {
  const size_t bpp = size_t(std::max(1, Bpp));
  if (Type < 0) {
    // One buffer per thread, because bands are filtered concurrently and reuse saves an allocation
    // per row.
    thread_local std::vector<uint8_t> trial;
    trial.resize(N);
    uint64_t best = UINT64_MAX;
    for (int t = 0; t < 5; ++t) {
      Filter(t, Row, Prev, N, bpp, trial.data());
      const uint64_t sum = SignedSum(trial.data(), N);
      if (sum < best) {
        best = sum;
        Type = t;
        std::memcpy(Out + 1, trial.data(), N);
      }
    }
  } else {
    Filter(Type, Row, Prev, N, bpp, Out + 1);
  }
  Out[0] = uint8_t(Type);
  return Type;
}

bool DeflateBands(int Rows, size_t RowBytes, int Bpp, const TDeflateSettings& Settings,
                  const std::function<bool(int, uint8_t*)>& Fetch,
                  const std::function<bool(const uint8_t*, size_t)>& Emit, std::string& Why) {
  try {
    // Rows of 4000 bytes give 32 rows per band; a row longer than the band size still gets a band
    // of its own.
    const int perBand = int(std::clamp<size_t>(kBandBytes / std::max<size_t>(RowBytes, 1), 1,
                                               size_t(std::max(Rows, 1))));
    if (Rows <= 0 || RowBytes == 0) {
      Why = "the image is empty";
      return false;
    }
    // 32 KB window, no dictionary, the level class, and the check bits.
    const int flags = FlevelOf(Settings.Level) << 6;
    // The second byte makes the header a multiple of 31. At level 6 flags is 128, 30848 leaves 3,
    // so 28 is added and the byte is 0x9C.
    const uint8_t head[2] = {0x78, uint8_t(flags + (31 - (0x78 * 256 + flags) % 31) % 31)};
    if (!Emit(head, 2)) {
      Why = "write error";
      return false;
    }
    uLong adler = adler32(0, nullptr, 0);
    std::vector<uint8_t> raw, lastRow(RowBytes), window;
    bool havePrev = false;
    for (int roundFirst = 0; roundFirst < Rows;) {
      const int bandCount =
          std::min(kBandsPerRound, ieparallel::BandCount(Rows - roundFirst, perBand));
      const int roundEnd = std::min(Rows, roundFirst + bandCount * perBand);
      // The rows come in order on this thread: their source need not be thread-safe.
      raw.resize(size_t(roundEnd - roundFirst) * RowBytes);
      for (int y = roundFirst; y < roundEnd; ++y)
        if (!Fetch(y, raw.data() + size_t(y - roundFirst) * RowBytes)) {
          Why = "the rows could not be read";
          return false;
        }
      std::vector<TBand> bands(static_cast<size_t>(bandCount));
      // The only row asked for before the round is the one just above it, which lastRow holds.
      auto rowAt = [&](int y) -> const uint8_t* {
        if (y < roundFirst) return havePrev ? lastRow.data() : nullptr;
        return raw.data() + size_t(y - roundFirst) * RowBytes;
      };
      // Filtering first, so that every band's dictionary (the bytes before it) is there
      // before any deflate starts.
      ieparallel::ForBands(bandCount, 1, bandCount > 1, [&](int, int b, int) {
        // Filters read raw rows, not filtered ones, so bands do not depend on each other here, and
        // each task writes only its own band.
        TBand& band = bands[size_t(b)];
        band.First = roundFirst + b * perBand;
        band.End = std::min(roundEnd, band.First + perBand);
        band.Filtered.resize(size_t(band.End - band.First) * (RowBytes + 1));
        for (int y = band.First; y < band.End; ++y)
          FilterRow(Settings.Filter, rowAt(y), y > 0 ? rowAt(y - 1) : nullptr, RowBytes, Bpp,
                    band.Filtered.data() + size_t(y - band.First) * (RowBytes + 1));
      });
      ieparallel::ForBands(bandCount, 1, bandCount > 1, [&](int, int b, int) {
        TBand& band = bands[size_t(b)];
        const std::vector<uint8_t>& before = b > 0 ? bands[size_t(b) - 1].Filtered : window;
        const size_t dict = std::min(before.size(), kWindow);
        Pack(band, Settings, before.data() + before.size() - dict, dict, band.End == Rows);
        // Each band's checksum starts from 1, as adler32_combine expects, and covers the type
        // bytes too.
        band.Adler = adler32(1, band.Filtered.data(), uInt(band.Filtered.size()));
      });
      for (const TBand& band : bands) {
        if (!band.Failure.empty()) {
          Why = band.Failure;
          return false;
        }
        adler = adler32_combine(adler, band.Adler, z_off_t(band.Filtered.size()));
        if (!Emit(band.Packed.data(), band.Packed.size())) {
          Why = "write error";
          return false;
        }
      }
      // Both carry-overs must be taken before the next round overwrites raw and drops the bands.
      const std::vector<uint8_t>& tail = bands.back().Filtered;
      window.assign(tail.end() - long(std::min(tail.size(), kWindow)), tail.end());
      std::memcpy(lastRow.data(), raw.data() + raw.size() - RowBytes, RowBytes);
      havePrev = true;
      roundFirst = roundEnd;
    }
    // The zlib trailer stores the checksum with its high byte first.
    const uint8_t sum[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8),
                            uint8_t(adler)};
    if (!Emit(sum, 4)) {
      Why = "write error";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    Why = e.what();
  }
  return false;
}

}  // namespace iepng
