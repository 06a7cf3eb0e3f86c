#include "bench/LoadMemory.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/io/TIEStream.h"
#include "imaging/io/TPictureIO.h"
#include "imaging/io/formats/IEFormatWriters.h"

// Peak resident memory of one load against the buffer it ends with, on small files that
// declare large pictures (made here, in memory): every reader must stay within 1.3 times
// the final buffer plus 64 MB, and writing the picture within one band of rows beyond it.

namespace benchmem {

namespace {

// A field of /proc/self/status (Linux), in bytes.
int64_t StatusBytes(const char* Field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long long kb = -1;
  const size_t n = std::strlen(Field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, Field, n) == 0 && std::sscanf(line + n, " %lld", &kb) == 1) break;
  std::fclose(f);
  return kb < 0 ? -1 : int64_t(kb) * 1024;
}

}  // namespace

int64_t ResidentBytes() { return StatusBytes("VmRSS:"); }
int64_t PeakResidentBytes() { return StatusBytes("VmHWM:"); }

bool ResetPeak() {
  // Memory freed before the measurement goes back to the system first: the allocator
  // would otherwise hand it out again without a change of the resident size.
  malloc_trim(0);
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

int64_t BufferBytes(TIEBitmap& b) {
  int64_t n = b.RowLen() * b.Height();
  if (TIEBitmap* a = b.AlphaChannelOpt()) n += a->RowLen() * a->Height();
  return n;
}

void ReportLoadPeak(benchmark::State& state, int64_t Peak, int64_t Buffer) {
  state.counters["buffer_MB"] = double(Buffer) / 1e6;
  state.counters["load_peak_MB"] = double(Peak) / 1e6;
  state.counters["bound_MB"] = (1.3 * double(Buffer) + 64e6) / 1e6;
  state.counters["within"] = double(Peak) <= 1.3 * double(Buffer) + 64e6 ? 1 : 0;
}

void ReportWritePeak(benchmark::State& state, int64_t Peak, TIEBitmap& Picture) {
  // Beyond the picture already loaded: one band of rows (64 rows here) and the encoder's
  // own state, never a second copy of the picture.
  const int64_t band = Picture.RowLen() * 64;
  state.counters["beyond_MB"] = double(Peak) / 1e6;
  state.counters["picture_MB"] = double(BufferBytes(Picture)) / 1e6;
  state.counters["within"] = Peak <= band + (64 << 20) ? 1 : 0;
}

int64_t TCountingSink::Read(void* Buffer, int64_t Count) {
  const int64_t n = std::max<int64_t>(0, std::min(Count, fSize - fPos));
  std::memset(Buffer, 0, size_t(n));
  fPos += n;
  return n;
}

int64_t TCountingSink::Write(const void*, int64_t Count) {
  fPos += Count;
  fSize = std::max(fSize, fPos);
  return Count;
}

int64_t TCountingSink::Seek(int64_t Offset, TIESeekOrigin Origin) {
  const int64_t base = Origin == soCurrent ? fPos : Origin == soEnd ? fSize : 0;
  fPos = std::max<int64_t>(0, base + Offset);
  return fPos;
}

}  // namespace benchmem

namespace {

using Bytes = std::vector<uint8_t>;
using benchmem::BufferBytes;
using benchmem::ResetPeak;

void Put32BE(Bytes& b, uint32_t v) {
  for (int s : {24, 16, 8, 0}) b.push_back(uint8_t(v >> s));
}
void Put16LE(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32LE(Bytes& b, uint32_t v) {
  Put16LE(b, v & 0xFFFF);
  Put16LE(b, v >> 16);
}
Bytes Deflate(const Bytes& d) {
  uLongf n = compressBound(uLong(d.size()));
  Bytes out(n);
  compress2(out.data(), &n, d.data(), uLong(d.size()), 9);
  out.resize(n);
  return out;
}
Bytes PngChunk(const char* Type, const Bytes& Data) {
  Bytes c;
  Put32BE(c, uint32_t(Data.size()));
  c.insert(c.end(), Type, Type + 4);
  c.insert(c.end(), Data.begin(), Data.end());
  Put32BE(c, uint32_t(crc32(crc32(0, nullptr, 0), c.data() + 4, uInt(c.size() - 4))));
  return c;
}
Bytes PngFile(uint32_t W, uint32_t H, uint8_t Depth, uint8_t Type, const Bytes& Raw,
              const Bytes& Extra) {
  Bytes f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  Put32BE(ihdr, W);
  Put32BE(ihdr, H);
  ihdr.insert(ihdr.end(), {Depth, Type, 0, 0, 0});
  for (const Bytes& c :
       {PngChunk("IHDR", ihdr), Extra, PngChunk("IDAT", Deflate(Raw)), PngChunk("IEND", {})})
    f.insert(f.end(), c.begin(), c.end());
  return f;
}

// A 20000 x 20000 run-length BMP of Rle.
Bytes RleBmp(const Bytes& rle) {
  const int w = 20000, h = 20000;
  Bytes f = {'B', 'M'};
  const uint32_t off = 14 + 40 + 8;
  Put32LE(f, off + uint32_t(rle.size()));
  Put32LE(f, 0);
  Put32LE(f, off);
  for (uint32_t v : {40u, uint32_t(w), uint32_t(h)}) Put32LE(f, v);
  Put16LE(f, 1);
  Put16LE(f, 8);
  for (uint32_t v : {1u, uint32_t(rle.size()), 2835u, 2835u, 2u, 0u}) Put32LE(f, v);
  Put32LE(f, 0x000000);
  Put32LE(f, 0xFF0000);
  f.insert(f.end(), rle.begin(), rle.end());
  return f;
}

// 120 KB: two short runs and an end of line a row, the rest of the canvas the background.
Bytes SparseRleBmp() {
  Bytes rle;
  for (int y = 0; y < 20000; y++) rle.insert(rle.end(), {200, 1, 200, 1, 0, 0});
  rle.insert(rle.end(), {0, 1});
  return RleBmp(rle);
}

// A run on each of three rows and the end of bitmap: 400 megapixels of background.
Bytes EndOfBitmapRleBmp() { return RleBmp({200, 1, 0, 0, 200, 1, 0, 0, 200, 1, 0, 1}); }

// 10000 x 10000 two-colour palette PNG of 12 KB: packed rows of 1 bit, a 24-bit buffer.
Bytes OneBitPalettePng() {
  const uint32_t w = 10000, h = 10000;
  Bytes raw;
  raw.reserve(size_t(w / 8 + 1) * h);
  for (uint32_t y = 0; y < h; y++) {
    raw.push_back(0);
    raw.insert(raw.end(), w / 8, y % 64 < 32 ? 0x0F : 0xF0);
  }
  return PngFile(w, h, 1, 3, raw, PngChunk("PLTE", {255, 0, 0, 0, 0, 255}));
}

// A tiny RGB picture behind 1.6 MB of zTXt chunks, each inflating to 16 MB.
Bytes TextBombPng() {
  Bytes extra;
  const Bytes bomb = Deflate(Bytes(16 << 20, 0));
  for (int i = 0; extra.size() < 1'600'000; i++) {
    std::string key = "Comment" + std::to_string(i);
    Bytes d(key.begin(), key.end());
    d.insert(d.end(), {0, 0});
    d.insert(d.end(), bomb.begin(), bomb.end());
    const Bytes c = PngChunk("zTXt", d);
    extra.insert(extra.end(), c.begin(), c.end());
  }
  Bytes raw;
  for (int y = 0; y < 4; y++) {
    raw.push_back(0);
    raw.insert(raw.end(), 12, 7);
  }
  return PngFile(4, 4, 8, 2, raw, extra);
}

// The densest LZW stream for Pixels pixels at minimum code size 2.
Bytes DensestLzw(int64_t Pixels) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  auto code = [&](uint32_t v, int w) {
    acc |= v << bits;
    bits += w;
    while (bits >= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  };
  int width = 3, next = 6, length = 1;
  int64_t done = 1;
  code(4, 3);
  code(0, 3);
  while (done < Pixels) {
    if (next < 4096) {
      code(uint32_t(next), width);
      done += ++length;
      if (++next == (1 << width) && width < 12) width++;
    } else {
      code(4095, 12);
      done += length;
    }
  }
  code(5, width);
  if (bits > 0) out.push_back(uint8_t(acc));
  return out;
}

// Frames of FrameW x FrameH in the densest LZW, one below the other from the top of a
// screen of W x H; with Transparent, index 0 (every pixel of that stream) is transparent.
Bytes AnimationGif(int W, int H, int FrameW, int FrameH, int Frames, bool Transparent = false) {
  Bytes f = {'G', 'I', 'F', '8', '9', 'a'};
  Put16LE(f, uint32_t(W));
  Put16LE(f, uint32_t(H));
  f.insert(f.end(), {0x81, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0});
  const Bytes lzw = DensestLzw(int64_t(FrameW) * FrameH);
  for (int i = 0; i < Frames; i++) {
    f.insert(f.end(),
             {0x21, 0xF9, 4, uint8_t(1 << 2 | (Transparent ? 1 : 0)), 0, 0, 0, 0, 0x2C, 0, 0});
    Put16LE(f, uint32_t(i * FrameH % std::max(1, H - FrameH + 1)));
    Put16LE(f, uint32_t(FrameW));
    Put16LE(f, uint32_t(FrameH));
    f.insert(f.end(), {0, 2});
    for (size_t p = 0; p < lzw.size(); p += 255) {
      const size_t n = std::min<size_t>(255, lzw.size() - p);
      f.push_back(uint8_t(n));
      f.insert(f.end(), lzw.begin() + long(p), lzw.begin() + long(p + n));
    }
    f.push_back(0);
  }
  f.push_back(0x3B);
  return f;
}

// Three frames of 4000 x 3000 on their screen, the last one asked for.
Bytes DenseAnimationGif() { return AnimationGif(4000, 3000, 4000, 3000, 3); }
// Two frames of 8000 x 6000 covering their screen: the first is drawn onto the canvas.
Bytes LargeAnimationGif() { return AnimationGif(8000, 6000, 8000, 6000, 2); }
// A 12000 x 7500 screen of which two frames of 12000 x 2000 cover a half: the rest of
// the canvas is the background, filled at memory speed.
Bytes SparseAnimationGif() { return AnimationGif(12000, 7500, 12000, 2000, 2); }

// Two black and white frames of 8000 x 6000: the composed canvas becomes one bit a pixel
// (and its alpha) at the end.
Bytes BlackWhiteAnimationGif() {
  Bytes f = AnimationGif(8000, 6000, 8000, 6000, 2);
  f[10] = 0x80;  // a global table of two entries: black, white
  f.erase(f.begin() + 13, f.begin() + 25);
  f.insert(f.begin() + 13, {0, 0, 0, 255, 255, 255});
  return f;
}

// Two 1 x 1 frames at the opposite corners of a 20000 x 20000 screen: 400 megapixels of
// background (and transparency) around them.
Bytes CornerFramesGif() {
  Bytes f = {'G', 'I', 'F', '8', '9', 'a'};
  Put16LE(f, 20000);
  Put16LE(f, 20000);
  f.insert(f.end(), {0x80, 0, 0, 255, 255, 255, 255, 0, 0});
  for (int at : {0, 19999}) {
    f.insert(f.end(), {0x21, 0xF9, 4, 1 << 2, 0, 0, 0, 0, 0x2C});
    for (int v : {at, at, 1, 1}) Put16LE(f, uint32_t(v));
    // No local table; code size 2 and one sub-block: clear (4), index 1, end (5) in 3-bit
    // codes.
    f.insert(f.end(), {0, 2, 2, 0x4C, 0x01, 0});
  }
  f.push_back(0x3B);
  return f;
}

// One transparent frame of 6000 x 4000: its alpha goes straight into the alpha channel.
Bytes TransparentGif() { return AnimationGif(6000, 4000, 6000, 4000, 1, true); }

struct TCase {
  const char* Name;
  TIOFileType Type;
  Bytes (*Make)();
  int Index;
};

void BM_LoadPeak(benchmark::State& state, TCase Case) {
  const Bytes file = Case.Make();
  int64_t peak = 0, buffer = 0;
  for (auto _ : state) {
    TIEBitmap bitmap;
    TPictureIO io(&bitmap);
    io.Params().GIF_ImageIndex = Case.Index;
    TIEMemoryStream s = TIEMemoryStream::View(file.data(), int64_t(file.size()));
    if (!ResetPeak()) {
      state.SkipWithError("the peak of resident memory cannot be reset here");
      return;
    }
    const int64_t before = benchmem::ResidentBytes();
    if (!io.LoadFromStream(s, Case.Type, "crafted")) {
      state.SkipWithError(io.Params().LastErrorMessage.c_str());
      return;
    }
    peak = benchmem::PeakResidentBytes() - before;
    buffer = BufferBytes(bitmap);
  }
  benchmem::ReportLoadPeak(state, peak, buffer);
  state.counters["file_KB"] = double(file.size()) / 1e3;
}

void BM_WritePeak(benchmark::State& state, TIEWriteFunction Write) {
  const Bytes file = SparseRleBmp();
  TIEBitmap bitmap;
  TPictureIO io(&bitmap);
  TIEMemoryStream s = TIEMemoryStream::View(file.data(), int64_t(file.size()));
  if (!io.LoadFromStream(s, ioBMP, "crafted")) {
    state.SkipWithError("the sparse BMP did not load");
    return;
  }
  int64_t peak = 0;
  for (auto _ : state) {
    benchmem::TCountingSink out;
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    if (!ResetPeak()) {
      state.SkipWithError("the peak of resident memory cannot be reset here");
      return;
    }
    const int64_t before = benchmem::ResidentBytes();
    Write(out, bitmap, params, progress);
    peak = benchmem::PeakResidentBytes() - before;
  }
  benchmem::ReportWritePeak(state, peak, bitmap);
}

}  // namespace

void RegisterLoadMemoryBenchmarks() {
  const TCase cases[] = {
      {"LoadPeak/SparseRleBmp20000", ioBMP, &SparseRleBmp, 0},
      {"LoadPeak/EndOfBitmapRleBmp20000", ioBMP, &EndOfBitmapRleBmp, 0},
      {"LoadPeak/CornerFramesGif20000Frame1", ioGIF, &CornerFramesGif, 1},
      {"LoadPeak/OneBitPalettePng10000", ioPNG, &OneBitPalettePng, 0},
      {"LoadPeak/TextBombPng", ioPNG, &TextBombPng, 0},
      {"LoadPeak/DenseGifFrame2", ioGIF, &DenseAnimationGif, 2},
      {"LoadPeak/DenseGif8000x6000Frame0", ioGIF, &LargeAnimationGif, 0},
      {"LoadPeak/TransparentGif6000x4000", ioGIF, &TransparentGif, 0},
      {"LoadPeak/SparseGif12000x7500Frame1", ioGIF, &SparseAnimationGif, 1},
      {"LoadPeak/BlackWhiteGif8000x6000Frame0", ioGIF, &BlackWhiteAnimationGif, 0},
  };
  for (const TCase& c : cases)
    benchmark::RegisterBenchmark(c.Name, BM_LoadPeak, c)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WritePeak/Png", BM_WritePeak, &WritePngStream)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WritePeak/Jpeg", BM_WritePeak, &WriteJpegStream)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}
