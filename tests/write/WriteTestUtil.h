#pragma once

// Helpers for the writer tests: fixtures built in code, a scratch folder, the writers'
// output read back by decoders that are not ours.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "formats/FormatsTestUtil.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/TPictureIO.h"

namespace write_test {

namespace fs = std::filesystem;

/// A scratch folder removed with everything in it at the end of the test.
struct TScratch {
  fs::path Dir;
  TScratch() {
    char pattern[] = "/tmp/thumbchain-write-XXXXXX";
    Dir = ::mkdtemp(pattern);
  }
  ~TScratch() {
    std::error_code ec;
    fs::permissions(Dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(Dir, ec);
  }
  std::string operator/(const std::string& Name) const { return (Dir / Name).string(); }
  /// The names in the folder, to see that no temporary file stayed behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(Dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
};

inline std::vector<uint8_t> FileBytes(const std::string& Path) { return fmt_test::ReadFile(Path); }

inline void PutFile(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

/// A photograph-like W x H ie24RGB image: smooth ramps with a soft diagonal edge, the kind
/// of content lossy coders are made for.
inline std::unique_ptr<TIEBitmap> Smooth(int W, int H) {
  auto b = std::make_unique<TIEBitmap>(W, H, ie24RGB);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      const double d = std::tanh((x - y * 0.7 - W * 0.2) / 6.0);
      b->SetPixels_ie24RGB(
          x, y, TRGB{uint8_t(40 + 150 * y / H), uint8_t(128 + 100 * d), uint8_t(30 + 200 * x / W)});
    }
  return b;
}

/// PSNR in dB between two equally long byte arrays.
inline double Psnr(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  double se = 0;
  for (size_t i = 0; i < A.size(); i++) se += (double(A[i]) - B[i]) * (double(A[i]) - B[i]);
  if (se == 0) return 1e9;
  return 10 * std::log10(255.0 * 255.0 * double(A.size()) / se);
}

/// The image as R, G, B, A bytes a pixel, the layout of the Pillow dumps.
inline std::vector<uint8_t> RGBA(TIEBitmap& B) {
  std::vector<uint8_t> v;
  for (int y = 0; y < B.Height(); y++)
    for (int x = 0; x < B.Width(); x++) {
      const TRGB p = fmt_test::Px(B, x, y);
      v.insert(v.end(), {p.r, p.g, p.b, uint8_t(fmt_test::AlphaAt(B, x, y))});
    }
  return v;
}

/// djpeg's decode of a JPEG as RGBA bytes (gray repeated), empty when djpeg fails.
inline std::vector<uint8_t> Djpeg(const std::string& File, int& W, int& H) {
  const std::string out = File + ".pnm";
  const std::string cmd = "djpeg -pnm -outfile '" + out + "' '" + File + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> W >> H >> maxval;
  in.get();
  const int ch = magic == "P5" ? 1 : 3;
  std::vector<uint8_t> raw(size_t(W) * H * ch);
  in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
  std::vector<uint8_t> v;
  for (size_t i = 0; i < size_t(W) * H; i++) {
    const uint8_t* p = raw.data() + i * ch;
    v.insert(v.end(), {p[0], p[ch == 3 ? 1 : 0], p[ch == 3 ? 2 : 0], 255});
  }
  fs::remove(out);
  return v;
}

/// One exiftool tag, numeric ("-n"), of File; empty when absent.
inline std::string ExifTool(const std::string& File, const std::string& Tag) {
  const std::string cmd = "exiftool -n -s3 -" + Tag + " '" + File + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline bool HaveTool(const std::string& Name) {
  return std::system(("command -v " + Name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace write_test
