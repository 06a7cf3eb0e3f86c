/*
 * Computes one picture from formulas and a fixed noise stream and writes it as two JPEGs, a PNG, a
 * GIF and a BMP. PrepareInputs drives the work: a stamp file with the current generator version
 * lets the existing files be reused, otherwise the picture is made once and handed to each
 * encoder. The JPEG and PNG encoders write through their libraries to an open file and return
 * false on failure, while the GIF and BMP are assembled in memory and then written. The write
 * helpers turn a failure into an exception, which leaves the new stamp unwritten.
 */
#include "bench/BenchInputs.h"

#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace bench {

namespace {

/// Bump when the picture or an encoder setting changes: old inputs are then rewritten.
constexpr const char* kGeneratorVersion = "thumbchain-bench-inputs 1";

/// xorshift32: a fixed stream of noise, the same everywhere.
struct TNoise {
  // The state must not be zero: shifts and exclusive-ors would then give zero for ever.
  uint32_t s = 2463534242u;
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

TPicture MakePicture(int Width, int Height) {
  TPicture p;
  p.Width = Width;
  p.Height = Height;
  p.BGR.resize(size_t(Width) * Height * 3);
  // Per-column and per-row terms of the smooth background: the trigonometry runs
  // W + H times, not per pixel.
  std::vector<int> colR(Width), colG(Width), colB(Width), rowR(Height), rowG(Height), rowB(Height);
  for (int x = 0; x < Width; ++x) {
    const double fx = double(x) / Width;
    colR[x] = int(60 + 110 * fx + 18 * std::sin(x * 0.0031));
    colG[x] = int(25 * std::cos(x * 0.0017));
    colB[x] = int(-70 * fx + 12 * std::sin(x * 0.0053 + 1));
  }
  for (int y = 0; y < Height; ++y) {
    const double fy = double(y) / Height;
    rowR[y] = int(20 * std::sin(y * 0.0023));
    rowG[y] = int(70 + 100 * fy);
    rowB[y] = int(190 - 120 * fy + 15 * std::cos(y * 0.0041));
  }
  // Objects: one disc per 750 x 500 tile, of a colour of its own, with a hard edge; every
  // third tile also carries fine stripes (texture for the sharpen and the compressors).
  const int tileW = 750, tileH = 500;
  TNoise noise;
  for (int y = 0; y < Height; ++y) {
    uint8_t* row = p.BGR.data() + size_t(y) * Width * 3;
    // Centre of the tile holding this row: y = 1300 gives ty = 2 and cy = 1250.
    const int ty = y / tileH, cy = ty * tileH + tileH / 2;
    for (int x = 0; x < Width; ++x) {
      const int tx = x / tileW, cx = tx * tileW + tileW / 2;
      int r = colR[x] + rowR[y], g = colG[x] + rowG[y], b = colB[x] + rowB[y];
      const int dx = x - cx, dy = y - cy;
      const int tile = tx * 7 + ty * 13;
      // The radius of 180 stays inside the half tile of 375 x 250, so discs never touch. The
      // disc's colour replaces the background: tx = 1, ty = 2 gives tile 33 and, at the centre, r
      // = 40 + 1749 % 200 = 189.
      if (dx * dx + dy * dy < 180 * 180) {
        r = 40 + (tile * 53) % 200;
        g = 30 + (tile * 97) % 210;
        b = 20 + (tile * 31) % 220;
        r += dx / 8;
        g += dy / 8;
      }
      // Diagonal stripes, three pixels dark and three plain, laid over background and disc alike.
      if ((tx + ty) % 3 == 0 && ((x + y) / 3) % 2 == 0) {
        r -= 35;
        g -= 35;
        b -= 35;
      }
      // One draw per pixel, used or not by the clamped result, keeps the stream in step. The low
      // four bits shift all channels by -8 to 7, then two bits each shift one channel by -1 to 2:
      // n = 0x1A5 gives lum -3, so r and g change by -2 and b by -3.
      const uint32_t n = noise.Next();
      const int lum = int(n & 15) - 8;
      r += lum + int((n >> 4) & 3) - 1;
      g += lum + int((n >> 6) & 3) - 1;
      b += lum + int((n >> 8) & 3) - 1;
      row[3 * x + 0] = Clamp(b);
      row[3 * x + 1] = Clamp(g);
      row[3 * x + 2] = Clamp(r);
    }
  }
  return p;
}

void FillBitmap(const TPicture& Picture, TIEBitmap& Bitmap) {
  if (!Bitmap.Allocate(Picture.Width, Picture.Height, ie24RGB))
    throw std::runtime_error("bench: cannot allocate the picture");
  const size_t n = size_t(Picture.Width) * 3;
  // Row by row, because the target's rows are reached through Scanline and need not follow each
  // other without gaps as the source's do.
  for (int y = 0; y < Picture.Height; ++y)
    std::memcpy(Bitmap.Scanline(y), Picture.BGR.data() + n * y, n);
}

namespace {

// pub must stay the first member: JpegErrorExit casts libjpeg's pointer to it back to the whole
// struct.
struct TJpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires that this handler does not return; its default one ends the process. The jump
// lands in EncodeJpeg's setjmp.
void JpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->jump, 1);
}

/// The libjpeg calls alone, so no object with a destructor lives below the setjmp.
bool EncodeJpeg(const TPicture& p, FILE* f, bool progressive) {
  jpeg_compress_struct cinfo;
  TJpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  // Armed before the compressor is created, so that an error in any later libjpeg call comes back
  // here.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = JDIMENSION(p.Width);
  cinfo.image_height = JDIMENSION(p.Height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);  // a camera's "fine" setting, 4:2:0
  // Has to follow jpeg_set_defaults, which resets the scan script to a single sequential scan.
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(p.BGR.data() + size_t(cinfo.next_scanline) * p.Width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

bool EncodePng(const TPicture& p, FILE* f) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // A missing info struct and any later libpng error share this exit.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(p.Width), png_uint_32(p.Height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The file stores red first; libpng swaps each row of blue-first bytes while writing.
  png_set_bgr(png);
  for (int y = 0; y < p.Height; ++y)
    png_write_row(png, const_cast<png_bytep>(p.BGR.data() + size_t(y) * p.Width * 3));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Low byte first, as GIF and BMP want it: 6000 (0x1770) becomes 70 17.
void Put16(std::vector<uint8_t>& o, unsigned v) {
  o.push_back(uint8_t(v));
  o.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& o, uint32_t v) {
  Put16(o, v & 0xFFFF);
  Put16(o, v >> 16);
}

/// GIF LZW of the indices with 8-bit roots. The decoder adds an entry one code after the
/// encoder does, so the code width grows one code later here ("early change" otherwise);
/// the table is cleared when it is full.
std::vector<uint8_t> LzwEncode(const std::vector<uint8_t>& idx) {
  const int minCode = 8, clear = 256, eoi = 257;
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int nbits = 0, codeSize = minCode + 1, next = eoi + 1;
  auto emit = [&](int code) {
    // Codes are packed from the lowest bit up; fewer than 8 bits wait between calls, so a 12-bit
    // code always fits in acc.
    acc |= uint32_t(code) << nbits;
    nbits += codeSize;
    while (nbits >= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
      nbits -= 8;
    }
  };
  // child[prefix * 256 + byte] = generation * 4096 + code: a clear starts a new generation
  // instead of wiping 4 MB.
  std::vector<uint32_t> child(4096 * 256, 0);
  // Starts at 1 so that the zeroed table reads as empty. Code 258 in generation 1 is stored as
  // 4354, and 4354 / 4096 = 1, 4354 % 4096 = 258.
  uint32_t gen = 1;
  emit(clear);
  // The first index is read unconditionally, so idx must not be empty. The indices 5 5 5 give the
  // codes 256, 5, 258, 257.
  int prefix = idx[0];
  for (size_t i = 1; i < idx.size(); ++i) {
    const int c = idx[i];
    const uint32_t e = child[size_t(prefix) * 256 + c];
    if (e / 4096 == gen) {
      prefix = int(e % 4096);
      continue;
    }
    emit(prefix);
    if (next < 4096) {
      child[size_t(prefix) * 256 + c] = gen * 4096 + uint32_t(next);
      ++next;
      // Code 512 is the first that needs ten bits; the width grows only once that entry has been
      // added, and stops at 12.
      if (next - 1 == (1 << codeSize) && codeSize < 12) ++codeSize;
    } else {
      // The clear code still goes out at the old width; only afterwards does the width fall back
      // to 9.
      emit(clear);
      ++gen;
      next = eoi + 1;
      codeSize = minCode + 1;
    }
    prefix = c;
  }
  emit(prefix);
  emit(eoi);
  if (nbits > 0) out.push_back(uint8_t(acc));
  return out;
}

/// A GIF89a of one frame: the picture quantised to a 6 x 7 x 6 colour cube.
std::vector<uint8_t> EncodeGif(const TPicture& p) {
  std::vector<uint8_t> o = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(o, unsigned(p.Width));
  Put16(o, unsigned(p.Height));
  o.push_back(0xF7);  // global table of 256 entries, 8 bits of colour resolution
  o.push_back(0);
  o.push_back(0);
  for (int i = 0; i < 256; ++i) {
    // Inverse of the index built below: i = 100 gives levels 2, 2, 4 and the colour 102, 85, 204.
    // The cube has 252 colours; the last four entries are black filler.
    const int r = i / 42, g = (i / 6) % 7, b = i % 6;
    if (i < 252) {
      o.push_back(uint8_t(r * 51));
      o.push_back(uint8_t(g * 255 / 6));
      o.push_back(uint8_t(b * 51));
    } else {
      o.insert(o.end(), {0, 0, 0});
    }
  }
  o.push_back(0x2C);
  Put16(o, 0);
  Put16(o, 0);
  Put16(o, unsigned(p.Width));
  Put16(o, unsigned(p.Height));
  o.push_back(0);
  std::vector<uint8_t> idx(size_t(p.Width) * p.Height);
  for (size_t i = 0; i < idx.size(); ++i) {
    const int b = p.BGR[3 * i], g = p.BGR[3 * i + 1], r = p.BGR[3 * i + 2];
    // Rounds each channel to its nearest level: r = 200, g = 100, b = 30 give 4, 2, 1 and the
    // index 4 * 42 + 2 * 6 + 1 = 181. White gives 251, the highest.
    idx[i] = uint8_t(((r * 5 + 127) / 255) * 42 + ((g * 6 + 127) / 255) * 6 + (b * 5 + 127) / 255);
  }
  o.push_back(8);
  const std::vector<uint8_t> data = LzwEncode(idx);
  // The data travels in blocks led by a length byte, so 600 bytes become 255, 255 and 90; a zero
  // length ends them.
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    o.push_back(uint8_t(n));
    o.insert(o.end(), data.begin() + long(i), data.begin() + long(i + n));
  }
  o.push_back(0);
  o.push_back(0x3B);
  return o;
}

/// A 24-bit bottom-up BMP with a BITMAPINFOHEADER.
std::vector<uint8_t> EncodeBmp(const TPicture& p) {
  // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
  const uint32_t rowLen = (uint32_t(p.Width) * 3 + 3) & ~3u;
  const uint32_t dataSize = rowLen * uint32_t(p.Height);
  std::vector<uint8_t> o = {'B', 'M'};
  Put32(o, 54 + dataSize);
  Put32(o, 0);
  Put32(o, 54);
  Put32(o, 40);
  Put32(o, uint32_t(p.Width));
  Put32(o, uint32_t(p.Height));
  Put16(o, 1);
  Put16(o, 24);
  Put32(o, 0);
  Put32(o, dataSize);
  Put32(o, 2835);
  Put32(o, 2835);
  Put32(o, 0);
  Put32(o, 0);
  o.reserve(o.size() + dataSize);
  for (int y = p.Height - 1; y >= 0; --y) {
    const uint8_t* row = p.BGR.data() + size_t(y) * p.Width * 3;
    o.insert(o.end(), row, row + size_t(p.Width) * 3);
    o.resize(o.size() + (rowLen - uint32_t(p.Width) * 3), 0);
  }
  return o;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers both.
  if (!f) throw std::runtime_error("bench: cannot write " + path);
}

template <typename Encode>
void WriteWithFile(const std::string& path, Encode encode) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("bench: cannot create " + path);
  const bool ok = encode(f);
  // fclose comes first in the condition so that the file is closed even when encoding failed; it
  // also flushes, so a full disk may show up only here.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("bench: cannot write " + path);
}

}  // namespace

std::string DefaultInputDir() {
  // A variable that is set but empty counts as unset. This folder is taken as it is, without the
  // suffix added below.
  if (const char* d = std::getenv("THUMBCHAIN_BENCH_INPUTS"); d && *d) return d;
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/thumbchain-bench-inputs";
}

TInputFiles PrepareInputs(const std::string& Dir) {
  TInputFiles in;
  in.Dir = Dir;
  in.BaselineJpeg = Dir + "/baseline.jpg";
  in.ProgressiveJpeg = Dir + "/progressive.jpg";
  in.Png = Dir + "/picture.png";
  in.Gif = Dir + "/picture.gif";
  in.Bmp = Dir + "/picture.bmp";
  const std::string stamp = Dir + "/STAMP";
  {
    std::ifstream s(stamp);
    std::string line;
    // Only the stamp's first line decides about reuse.
    if (s && std::getline(s, line) && line == kGeneratorVersion) return in;
  }
  fs::create_directories(Dir);
  const TPicture p = MakePicture(kWidth, kHeight);
  WriteWithFile(in.BaselineJpeg, [&](FILE* f) { return EncodeJpeg(p, f, false); });
  WriteWithFile(in.ProgressiveJpeg, [&](FILE* f) { return EncodeJpeg(p, f, true); });
  WriteWithFile(in.Png, [&](FILE* f) { return EncodePng(p, f); });
  WriteBytes(in.Gif, EncodeGif(p));
  WriteBytes(in.Bmp, EncodeBmp(p));
  // Written last, so a run that fails earlier is repeated in full the next time.
  std::ofstream s(stamp, std::ios::trunc);
  s << kGeneratorVersion << "\n";
  if (!s) throw std::runtime_error("bench: cannot write " + stamp);
  return in;
}

}  // namespace bench
