#pragma once

// Helpers for the reader tests: byte builders for fixtures, loading through the stream
// loads, pixel access, and the reference dumps of a trusted decoder (Pillow).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TPictureIO.h"

namespace fmt_test {

/// Little- and big-endian byte builder.
struct TBytes {
  std::vector<uint8_t> v;
  TBytes& u8(unsigned x) {
    v.push_back(uint8_t(x));
    return *this;
  }
  TBytes& u16(unsigned x) { return u8(x & 0xFF).u8((x >> 8) & 0xFF); }
  TBytes& u32(uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
  TBytes& u16be(unsigned x) { return u8((x >> 8) & 0xFF).u8(x & 0xFF); }
  TBytes& u32be(uint32_t x) { return u16be(x >> 16).u16be(x & 0xFFFF); }
  TBytes& str(const std::string& s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  TBytes& bytes(const std::vector<uint8_t>& b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  size_t size() const { return v.size(); }
};

/// A free-standing component with its own buffer; Load* run the stream loads.
struct TLoaded {
  std::unique_ptr<TPictureIO> IO = std::make_unique<TPictureIO>();
  TIEBitmap& Bmp() { return *IO->IEBitmap(); }
  TIOParams& Params() { return IO->Params(); }
};

inline bool LoadBMP(TLoaded& l, const std::vector<uint8_t>& data,
                    const std::string& name = "t.bmp") {
  TIEMemoryStream s(data.data(), int64_t(data.size()));
  return l.IO->LoadFromStreamBMP(s, name);
}
inline bool LoadPNG(TLoaded& l, const std::vector<uint8_t>& data,
                    const std::string& name = "t.png") {
  TIEMemoryStream s(data.data(), int64_t(data.size()));
  return l.IO->LoadFromStreamPNG(s, name);
}
inline int LoadGIF(TLoaded& l, const std::vector<uint8_t>& data,
                   const std::string& name = "t.gif") {
  TIEMemoryStream s(data.data(), int64_t(data.size()));
  return l.IO->LoadFromStreamGIF(s, name);
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

/// RGB of any buffer pixel, as the buffer holds it.
inline TRGB Px(TIEBitmap& b, int x, int y) {
  switch (b.PixelFormat()) {
    case ie1g:
      return b.Pixels_ie1g(x, y) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    case ie8p:
      return b.Palette(b.Pixels_ie8(x, y));
    case ie8g: {
      const uint8_t g = b.Pixels_ie8(x, y);
      return TRGB{g, g, g};
    }
    case ie16g: {
      const uint8_t g = uint8_t(b.Pixels_ie16g(x, y) >> 8);
      return TRGB{g, g, g};
    }
    case ie32RGB: {
      const TRGBA p = b.Pixels_ie32RGB(x, y);
      return TRGB{p.b, p.g, p.r};
    }
    default:
      return b.Pixels_ie24RGB(x, y);
  }
}

/// Alpha of a pixel: 255 without an alpha channel.
inline int AlphaAt(TIEBitmap& b, int x, int y) {
  if (b.PixelFormat() == ie32RGB && b.AlphaLocation() == iaRGBA) return b.Pixels_ie32RGB(x, y).a;
  TIEBitmap* a = b.AlphaChannelOpt();
  return a ? static_cast<const uint8_t*>(a->Scanline(y))[x] : 255;
}

inline std::string CorpusDir() { return THUMBCHAIN_CORPUS_DIR; }

/// One decoded image of the trusted decoder: RGBA rows, or a failure.
struct TRefImage {
  bool Ok = false;
  int Width = 0, Height = 0;
  std::string Mode;
  std::vector<uint8_t> RGBA;
};

/// Runs scripts/reference_pixels.py (Pillow) on the files; frames of animated GIFs are
/// dumped as composed (key "file#N"). Empty when Pillow is not available.
inline std::map<std::string, TRefImage> PillowReference(const std::vector<std::string>& files,
                                                        bool allFrames) {
  std::map<std::string, TRefImage> out;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("thumbchain-ref-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path list = dir / "list.txt";
  {
    std::ofstream l(list);
    for (const std::string& f : files) l << f << "\n";
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + THUMBCHAIN_SOURCE_DIR +
                          "/scripts/reference_pixels.py " + (allFrames ? "--frames " : "") +
                          list.string() + " " + (dir / "out.bin").string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    fs::remove_all(dir);
    return out;
  }
  std::ifstream in(dir / "out.bin", std::ios::binary);
  std::string line;
  // Records: "key\tOK\tmode\tW\tH\n" + W*H*4 bytes, or "key\tFAIL\treason\n".
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t p = 0;
    while (true) {
      size_t t = line.find('\t', p);
      f.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
      if (t == std::string::npos) break;
      p = t + 1;
    }
    if (f.size() < 2) break;
    TRefImage r;
    if (f[1] == "OK" && f.size() >= 5) {
      r.Ok = true;
      r.Mode = f[2];
      r.Width = std::stoi(f[3]);
      r.Height = std::stoi(f[4]);
      r.RGBA.resize(size_t(r.Width) * size_t(r.Height) * 4);
      in.read(reinterpret_cast<char*>(r.RGBA.data()), std::streamsize(r.RGBA.size()));
    }
    out[f[0]] = std::move(r);
  }
  fs::remove_all(dir);
  return out;
}

}  // namespace fmt_test
