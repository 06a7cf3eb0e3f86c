#include "bench/ReaderMemory.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchInputs.h"
#include "bench/LoadMemory.h"
#include "cli/ImageWriters.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TPictureIO.h"
#include "imaging/io/formats/IEFormatWriters.h"

// Peak resident memory of every reader on a large valid picture, against the buffer it
// ends with (the bound is 1.3 times the buffer plus 64 MB), and of every writer beyond the
// picture it writes (the bound is one band of rows plus the encoder's state). The files
// are made at setup: by our writers, by hand for the simple layouts, and by the libraries'
// own tools (heif-enc, opj_compress) for the formats we do not write.

namespace {

using Bytes = std::vector<uint8_t>;

void Put16LE(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32LE(Bytes& b, uint32_t v) {
  Put16LE(b, v & 0xFFFF);
  Put16LE(b, v >> 16);
}
void Put16BE(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32BE(Bytes& b, uint32_t v) {
  Put16BE(b, v >> 16);
  Put16BE(b, v & 0xFFFF);
}

const bench::TPicture& Picture(int Width, int Height) {
  static std::vector<std::unique_ptr<bench::TPicture>> made;
  for (auto& p : made)
    if (p->Width == Width && p->Height == Height) return *p;
  made.push_back(std::make_unique<bench::TPicture>(bench::MakePicture(Width, Height)));
  return *made.back();
}

TIEBitmap PictureBitmap(int Width, int Height, bool Alpha) {
  TIEBitmap b;
  bench::FillBitmap(Picture(Width, Height), b);
  if (Alpha) {
    TIEBitmap* a = b.AlphaChannel();
    for (int y = 0; y < Height; y++) {
      auto* row = static_cast<uint8_t*>(a->Scanline(y));
      for (int x = 0; x < Width; x++) row[x] = uint8_t((x + y) & 255);
    }
    a->SetFull(false);
  }
  return b;
}

Bytes WriteWith(TIEWriteFunction Write, TIEBitmap& Bitmap, TIOParams& Params) {
  TIEMemoryStream out;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  Write(out, Bitmap, Params, progress);
  if (aborting) throw std::runtime_error("bench: the writer failed: " + Params.LastErrorMessage);
  return Bytes(out.Memory(), out.Memory() + out.Size());
}

Bytes ReadAll(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// A file made by a library's own command-line tool from a PNG of the picture (or of one
// flat colour); empty when the tool is missing or fails.
Bytes ByTool(int Width, int Height, const std::string& Command, const char* Extension,
             bool Flat = false) {
  const std::string dir = bench::DefaultInputDir();
  std::filesystem::create_directories(dir);
  const std::string base = dir + "/reader-memory-" + std::to_string(Width) + "x" +
                           std::to_string(Height) + "-" + std::to_string(getpid());
  const std::string in = base + ".png", out = base + Extension;
  {
    TIEBitmap b =
        Flat ? TIEBitmap(Width, Height, ie24RGB, 0x70A050) : PictureBitmap(Width, Height, false);
    TIOParams p;
    const Bytes png = WriteWith(&WritePngStream, b, p);
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  }
  std::string cmd = Command;
  for (auto [key, value] : {std::pair<std::string, std::string>{"IN", in}, {"OUT", out}})
    cmd.replace(cmd.find(key), key.size(), value);
  const bool ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  Bytes f = ok ? ReadAll(out) : Bytes{};
  std::remove(in.c_str());
  std::remove(out.c_str());
  return f;
}

// A TIFF of the picture in one LZW strip, by libtiff's tiffcp from our uncompressed TIFF;
// empty when the tool is missing or fails.
Bytes TiffOneStrip(int Width, int Height) {
  const std::string dir = bench::DefaultInputDir();
  std::filesystem::create_directories(dir);
  const std::string base = dir + "/reader-memory-strip-" + std::to_string(getpid());
  const std::string in = base + ".in.tif", out = base + ".out.tif";
  {
    TIEBitmap b = PictureBitmap(Width, Height, false);
    TIOParams p;
    const Bytes tiff = WriteWith(&WriteTiffStream, b, p);
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(tiff.data()), std::streamsize(tiff.size()));
  }
  const std::string cmd = "tiffcp -c lzw:2 -r " + std::to_string(Height) + " " + in + " " + out;
  const bool ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  Bytes f = ok ? ReadAll(out) : Bytes{};
  std::remove(in.c_str());
  std::remove(out.c_str());
  return f;
}

// Netpbm P6, 8 bits.
Bytes Ppm(int W, int H) {
  const std::string head = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  Bytes f(head.begin(), head.end());
  const bench::TPicture& p = Picture(W, H);
  f.reserve(f.size() + p.BGR.size());
  for (size_t i = 0; i < p.BGR.size(); i += 3)
    f.insert(f.end(), {p.BGR[i + 2], p.BGR[i + 1], p.BGR[i]});
  return f;
}

// Targa type 2 (uncompressed true colour), 24 bits, rows from the top.
Bytes Tga(int W, int H) {
  Bytes f = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Put16LE(f, uint32_t(W));
  Put16LE(f, uint32_t(H));
  f.insert(f.end(), {24, 0x20});
  const bench::TPicture& p = Picture(W, H);
  f.insert(f.end(), p.BGR.begin(), p.BGR.end());
  return f;
}

// PCX version 5, three 8-bit planes a row, run-length coded (a byte of 0xC0 or more, or
// a repeated byte, goes as a run).
Bytes Pcx(int W, int H) {
  Bytes f(128, 0);
  f[0] = 10, f[1] = 5, f[2] = 1, f[3] = 8;
  auto put16 = [&](size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
  };
  put16(8, uint32_t(W - 1));
  put16(10, uint32_t(H - 1));
  put16(12, 72);
  put16(14, 72);
  f[65] = 3;
  const uint32_t lineBytes = uint32_t(W + (W & 1));
  put16(66, lineBytes);
  put16(68, 1);
  const bench::TPicture& p = Picture(W, H);
  Bytes plane(lineBytes);
  for (int y = 0; y < H; y++)
    for (int c = 2; c >= 0; c--) {
      const uint8_t* s = p.BGR.data() + size_t(y) * W * 3;
      for (int x = 0; x < W; x++) plane[size_t(x)] = s[x * 3 + c];
      for (size_t x = 0; x < lineBytes;) {
        size_t n = 1;
        while (x + n < lineBytes && n < 63 && plane[x + n] == plane[x]) n++;
        if (n > 1 || plane[x] >= 0xC0) f.push_back(uint8_t(0xC0 | n));
        f.push_back(plane[x]);
        x += n;
      }
    }
  return f;
}

// Photoshop, raw composite, 8-bit RGB in three planes.
Bytes Psd(int W, int H) {
  Bytes f = {'8', 'B', 'P', 'S'};
  Put16BE(f, 1);
  f.insert(f.end(), 6, 0);
  Put16BE(f, 3);
  Put32BE(f, uint32_t(H));
  Put32BE(f, uint32_t(W));
  Put16BE(f, 8);
  Put16BE(f, 3);
  Put32BE(f, 0);  // colour-mode data
  Put32BE(f, 0);  // image resources
  Put32BE(f, 0);  // layers
  Put16BE(f, 0);  // raw
  const bench::TPicture& p = Picture(W, H);
  f.reserve(f.size() + p.BGR.size());
  for (int c = 2; c >= 0; c--)
    for (size_t i = size_t(c); i < p.BGR.size(); i += 3) f.push_back(p.BGR[i]);
  return f;
}

// An icon of one 256 x 256 32-bit entry (the largest an icon directory describes).
Bytes Ico() {
  const int n = 256;
  Bytes f;
  Put16LE(f, 0);
  Put16LE(f, 1);
  Put16LE(f, 1);
  f.insert(f.end(), {0, 0, 0, 0});
  Put16LE(f, 1);
  Put16LE(f, 32);
  const uint32_t bytes = 40 + n * n * 4 + n * n / 8;
  Put32LE(f, bytes);
  Put32LE(f, 22);
  for (uint32_t v : {40u, uint32_t(n), uint32_t(2 * n)}) Put32LE(f, v);
  Put16LE(f, 1);
  Put16LE(f, 32);
  for (uint32_t v : {0u, 0u, 0u, 0u, 0u, 0u}) Put32LE(f, v);
  const bench::TPicture& p = Picture(n, n);
  for (int y = n - 1; y >= 0; y--)
    for (int x = 0; x < n; x++) {
      const uint8_t* s = p.BGR.data() + (size_t(y) * n + x) * 3;
      f.insert(f.end(), {s[0], s[1], s[2], 255});
    }
  f.insert(f.end(), size_t(n * n / 8), 0);
  return f;
}

// A DNG of 16-bit Bayer samples (RGGB), uncompressed in one strip: what LibRaw reads like
// any camera's mosaic.
Bytes Dng(int W, int H) {
  struct TEntry {
    uint16_t Tag, Type;
    uint32_t Count, Value;
  };
  Bytes extra;  // values longer than 4 bytes, after the directory
  std::vector<TEntry> e;
  const uint32_t entries = 17;
  const uint32_t ifdEnd = 8 + 2 + entries * 12 + 4;
  auto external = [&](const Bytes& v) {
    const uint32_t at = ifdEnd + uint32_t(extra.size());
    extra.insert(extra.end(), v.begin(), v.end());
    if (extra.size() & 1) extra.push_back(0);
    return at;
  };
  Bytes model = {'B', 'e', 'n', 'c', 'h', ' ', 'M', 'o', 'd', 'e', 'l', 0};
  Bytes make = {'B', 'e', 'n', 'c', 'h', 0};
  Bytes bps;
  Put16LE(bps, 16);
  Bytes matrix;  // ColorMatrix1: identity, as SRATIONALs
  for (int i = 0; i < 9; i++) {
    Put32LE(matrix, i % 4 == 0 ? 1 : 0);
    Put32LE(matrix, 1);
  }
  const uint32_t makeAt = external(make), modelAt = external(model), matrixAt = external(matrix);
  const uint32_t dataAt = ifdEnd + uint32_t(extra.size());
  const uint32_t dataBytes = uint32_t(W) * uint32_t(H) * 2;
  e = {{254, 4, 1, 0},
       {256, 4, 1, uint32_t(W)},
       {257, 4, 1, uint32_t(H)},
       {258, 3, 1, 16},
       {259, 3, 1, 1},
       {262, 3, 1, 32803},
       {271, 2, uint32_t(make.size()), makeAt},
       {272, 2, uint32_t(model.size()), modelAt},
       {273, 4, 1, dataAt},
       {277, 3, 1, 1},
       {278, 4, 1, uint32_t(H)},
       {279, 4, 1, dataBytes},
       {33421, 3, 2, 2 | (2u << 16)},
       {33422, 1, 4, 0x02010100},
       {50706, 1, 4, 0x00000401},
       {50708, 2, uint32_t(model.size()), modelAt},
       {50721, 10, 9, matrixAt}};
  Bytes f = {'I', 'I', 42, 0};
  Put32LE(f, 8);
  Put16LE(f, entries);
  for (const TEntry& t : e) {
    Put16LE(f, t.Tag);
    Put16LE(f, t.Type);
    Put32LE(f, t.Count);
    if (t.Type == 3 && t.Count == 1) {
      Put16LE(f, t.Value);
      Put16LE(f, 0);
    } else {
      Put32LE(f, t.Value);
    }
  }
  Put32LE(f, 0);
  f.insert(f.end(), extra.begin(), extra.end());
  const bench::TPicture& p = Picture(W, H);
  f.reserve(f.size() + dataBytes);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      // RGGB: the sample of the site's colour, scaled to 12 bits.
      const int c = (y & 1) == 0 ? ((x & 1) == 0 ? 2 : 1) : ((x & 1) == 0 ? 1 : 0);
      Put16LE(f, uint32_t(p.BGR[(size_t(y) * W + x) * 3 + size_t(c)]) << 4);
    }
  return f;
}

// GIF LZW at minimum code size 8, as encoders write it: the longest known string at each
// step, the table cleared when it is full.
Bytes GifLzw(const std::vector<uint8_t>& Indices) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0, width = 9, next = 258;
  auto emit = [&](uint32_t code) {
    acc |= code << bits;
    for (bits += width; bits >= 8; bits -= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
    }
  };
  std::vector<int16_t> table(size_t(4096) * 256, -1);  // (prefix, index) -> code
  emit(256);
  uint32_t prefix = Indices.empty() ? 0 : Indices[0];
  for (size_t i = 1; i < Indices.size(); i++) {
    const size_t key = size_t(prefix) * 256 + Indices[i];
    if (table[key] >= 0) {
      prefix = uint32_t(table[key]);
      continue;
    }
    emit(prefix);
    table[key] = int16_t(next++);
    if (next > (1 << width) && width < 12) width++;
    if (next == 4096) {
      emit(256);
      std::fill(table.begin(), table.end(), int16_t(-1));
      width = 9;
      next = 258;
    }
    prefix = Indices[i];
  }
  emit(prefix);
  emit(257);
  if (bits > 0) out.push_back(uint8_t(acc));
  return out;
}

// The picture in a 6 x 6 x 6 colour cube, as Frames full-size frames; frame 1 restores the
// previous state, the others leave themselves in place.
Bytes Gif(int W, int H, int Frames) {
  Bytes f = {'G', 'I', 'F', '8', '9', 'a'};
  Put16LE(f, uint32_t(W));
  Put16LE(f, uint32_t(H));
  f.insert(f.end(), {0xF7, 0, 0});
  for (int i = 0; i < 256; i++)
    for (int c : {i / 36, i / 6 % 6, i % 6}) f.push_back(uint8_t(i < 216 ? c * 51 : 0));
  const bench::TPicture& p = Picture(W, H);
  std::vector<uint8_t> indices(size_t(W) * H);
  for (size_t i = 0; i < indices.size(); i++) {
    const uint8_t* bgr = p.BGR.data() + i * 3;
    indices[i] = uint8_t(bgr[2] * 6 / 256 * 36 + bgr[1] * 6 / 256 * 6 + bgr[0] * 6 / 256);
  }
  const Bytes lzw = GifLzw(indices);
  for (int n = 0; n < Frames; n++) {
    f.insert(f.end(), {0x21, 0xF9, 4, uint8_t((n == 1 ? 3 : 1) << 2), 0, 0, 0, 0, 0x2C});
    for (uint32_t v : {0u, 0u, uint32_t(W), uint32_t(H)}) Put16LE(f, v);
    f.insert(f.end(), {0, 8});
    for (size_t at = 0; at < lzw.size(); at += 255) {
      const size_t len = std::min<size_t>(255, lzw.size() - at);
      f.push_back(uint8_t(len));
      f.insert(f.end(), lzw.begin() + long(at), lzw.begin() + long(at + len));
    }
    f.push_back(0);
  }
  f.push_back(0x3B);
  return f;
}

struct TReaderCase {
  std::string Name;
  TIOFileType Type;
  std::function<Bytes()> Make;
  bool Native = false;
  int Index = 0;  // the frame asked for
};

std::vector<TReaderCase> ReaderCases() {
  const int w = bench::kWidth, h = bench::kHeight;  // 24 megapixels
  const int sw = 3000, sh = 2000;                   // for the slow encoders
  std::vector<TReaderCase> c;
  auto tiff = [](int W, int H, TIOTIFFCompression Compression, bool Alpha) {
    return [=] {
      TIEBitmap b = PictureBitmap(W, H, Alpha);
      TIOParams p;
      p.TIFF_Compression = Compression;
      return WriteWith(&WriteTiffStream, b, p);
    };
  };
  c.push_back({"Tiff24MP", ioTIFF, tiff(w, h, ioTIFF_UNCOMPRESSED, false)});
  c.push_back({"TiffLzw24MP", ioTIFF, tiff(w, h, ioTIFF_LZW, false)});
  c.push_back({"TiffDeflateAlpha24MP", ioTIFF, tiff(w, h, ioTIFF_DEFLATE, true)});
  c.push_back({"TiffLzwOneStrip24MP", ioTIFF, [=] { return TiffOneStrip(w, h); }});
  auto webp = [](int W, int H, bool Alpha, bool Lossless) {
    return [=] {
      TIEBitmap b = PictureBitmap(W, H, Alpha);
      TIOParams p;
      p.WebP_Lossless = Lossless;
      return WriteWith(&WriteWebPStream, b, p);
    };
  };
  c.push_back({"WebPLossy6MP", ioWebP, webp(sw, sh, false, false)});
  c.push_back({"WebPLossyAlpha6MP", ioWebP, webp(sw, sh, true, false)});
  c.push_back({"WebPLossless6MP", ioWebP, webp(sw, sh, false, true)});
  c.push_back({"WebPLosslessAlpha6MP", ioWebP, webp(sw, sh, true, true)});
  c.push_back({"WebPLossyAlpha24MP", ioWebP, webp(w, h, true, false)});
  c.push_back(
      {"Heic6MP", ioHEIF, [=] { return ByTool(sw, sh, "heif-enc -q 80 IN -o OUT", ".heic"); }});
  c.push_back(
      {"Avif6MP", ioAVIF, [=] { return ByTool(sw, sh, "heif-enc -A -q 80 IN -o OUT", ".avif"); }});
  // Single pictures at 4:4:4 and at 10 bits, and flat ones of 64 megapixels: small files
  // that declare a large picture, which the reader decodes straight into the buffer.
  c.push_back({"Heic444_6MP", ioHEIF,
               [=] { return ByTool(sw, sh, "heif-enc -q 80 -p chroma=444 IN -o OUT", ".heic"); }});
  c.push_back({"HeicFlat64MP", ioHEIF,
               [] { return ByTool(8000, 8000, "heif-enc -q 50 IN -o OUT", ".heic", true); }});
  c.push_back({"AvifFlat64MP", ioAVIF,
               [] { return ByTool(8000, 8000, "heif-enc -A -q 50 IN -o OUT", ".avif", true); }});
  // Grids of 512 x 512 tiles, as phones write them (heif-enc writes no grids).
  const std::string grid = std::string("/usr/bin/python3 ") + THUMBCHAIN_SOURCE_DIR +
                           "/scripts/make_heif_grid.py IN OUT 512";
  c.push_back({"HeicGrid6MP", ioHEIF, [=] { return ByTool(sw, sh, grid + " -- -q 80", ".heic"); }});
  c.push_back(
      {"AvifGrid6MP", ioAVIF, [=] { return ByTool(sw, sh, grid + " --avif -- -q 80", ".avif"); }});
  c.push_back({"Jp2_6MP", ioJP2,
               [=] { return ByTool(sw, sh, "opj_compress -r 20 -i IN -o OUT", ".jp2"); }});
  c.push_back({"DngRaw24MP", ioRAW, [=] { return Dng(w, h); }});
  c.push_back({"Ppm24MP", ioPXM, [=] { return Ppm(w, h); }});
  c.push_back({"Tga24MP", ioTGA, [=] { return Tga(w, h); }});
  c.push_back({"Pcx24MP", ioPCX, [=] { return Pcx(w, h); }});
  c.push_back({"Psd24MP", ioPSD, [=] { return Psd(w, h); }});
  c.push_back({"Ico256", ioICO, [] { return Ico(); }});
  c.push_back({"Gif24MP", ioGIF, [=] { return Gif(w, h, 1); }});
  // Three frames, the second restoring what was before it: the first and the last asked.
  c.push_back({"GifAnimation24MPFrame0", ioGIF, [=] { return Gif(w, h, 3); }, false, 0});
  c.push_back({"GifAnimation24MPFrame2", ioGIF, [=] { return Gif(w, h, 3); }, false, 2});
  return c;
}

void BM_ReaderPeak(benchmark::State& state, TReaderCase Case) {
  const Bytes file = Case.Make();
  if (file.empty()) {
    state.SkipWithError("the input could not be made (is its tool installed?)");
    return;
  }
  int64_t peak = 0, buffer = 0;
  for (auto _ : state) {
    TIEBitmap bitmap;
    TPictureIO io(&bitmap);
    io.Params().NativePixelFormat = Case.Native;
    io.Params().GIF_ImageIndex = Case.Index;
    TIEMemoryStream s = TIEMemoryStream::View(file.data(), int64_t(file.size()));
    if (!benchmem::ResetPeak()) {
      state.SkipWithError("the peak of resident memory cannot be reset here");
      return;
    }
    const int64_t before = benchmem::ResidentBytes();
    if (!io.LoadFromStream(s, Case.Type, "made")) {
      state.SkipWithError(io.Params().LastErrorMessage.c_str());
      return;
    }
    peak = benchmem::PeakResidentBytes() - before;
    buffer = benchmem::BufferBytes(bitmap);
  }
  benchmem::ReportLoadPeak(state, peak, buffer);
  state.counters["file_MB"] = double(file.size()) / 1e6;
  // What the memory cap weighs before anything is allocated: the refusal at a cap of one
  // byte names it ("... need 123.4 MB to load").
  {
    TIEGlobalSettings& g = IEGlobalSettings();
    const int64_t cap = g.MaxLoadBytes;
    g.MaxLoadBytes = 1;
    TIEBitmap bitmap;
    TPictureIO io(&bitmap);
    io.Params().NativePixelFormat = Case.Native;
    io.Params().GIF_ImageIndex = Case.Index;
    TIEMemoryStream s = TIEMemoryStream::View(file.data(), int64_t(file.size()));
    const bool opened = io.LoadFromStream(s, Case.Type, "made");
    g.MaxLoadBytes = cap;
    if (opened) state.counters["estimate_MB"] = 0;  // the cap was never weighed
    const std::string& m = io.Params().LastErrorMessage;
    const size_t at = m.find(" need ");
    double mb = at == std::string::npos ? 0 : std::atof(m.c_str() + at + 6);
    if (m.find(" bytes to load", at) != std::string::npos &&
        m.find(" MB to load", at) == std::string::npos)
      mb /= 1048576.0;
    if (!opened) state.counters["estimate_MB"] = mb * 1.048576;
  }
  state.counters["peak_per_buffer"] = buffer > 0 ? double(peak) / double(buffer) : 0;
}

// The writers without a library (BMP, netpbm) write through the command line's raster.
void WriteBmp(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams&, TProgressRec&) {
  TCliRaster raster(Bitmap, false, false);
  WriteBMP24(raster, Stream);
}
void WritePpm(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams&, TProgressRec&) {
  TCliRaster raster(Bitmap, false, false);
  WriteNetpbm(raster, Stream);
}

struct TWriterCase {
  std::string Name;
  TIEWriteFunction Write;
  bool Alpha;
  std::function<void(TIOParams&)> Set;
};

void BM_WriterPeak(benchmark::State& state, TWriterCase Case) {
  TIEBitmap bitmap = PictureBitmap(bench::kWidth, bench::kHeight, Case.Alpha);
  int64_t peak = 0;
  for (auto _ : state) {
    benchmem::TCountingSink out;
    TIOParams params;
    if (Case.Set) Case.Set(params);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    if (!benchmem::ResetPeak()) {
      state.SkipWithError("the peak of resident memory cannot be reset here");
      return;
    }
    const int64_t before = benchmem::ResidentBytes();
    Case.Write(out, bitmap, params, progress);
    peak = benchmem::PeakResidentBytes() - before;
    if (aborting) {
      state.SkipWithError(params.LastErrorMessage.c_str());
      return;
    }
  }
  benchmem::ReportWritePeak(state, peak, bitmap);
}

}  // namespace

void RegisterReaderMemoryBenchmarks() {
  for (const TReaderCase& c : ReaderCases())
    benchmark::RegisterBenchmark(("ReaderPeak/" + c.Name).c_str(), BM_ReaderPeak, c)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  const TWriterCase writers[] = {
      {"Png", &WritePngStream, false, nullptr},
      {"PngAlpha", &WritePngStream, true, nullptr},
      {"Jpeg", &WriteJpegStream, false, nullptr},
      {"Tiff", &WriteTiffStream, false, nullptr},
      {"TiffLzwAlpha", &WriteTiffStream, true,
       [](TIOParams& p) { p.TIFF_Compression = ioTIFF_LZW; }},
      {"WebP", &WriteWebPStream, false, nullptr},
      {"WebPAlpha", &WriteWebPStream, true, nullptr},
      {"Bmp", &WriteBmp, false, nullptr},
      {"Ppm", &WritePpm, false, nullptr},
  };
  for (const TWriterCase& c : writers)
    benchmark::RegisterBenchmark(("WriterPeak/" + c.Name + "24MP").c_str(), BM_WriterPeak, c)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}
