#pragma once

// Helpers of the library-reader tests: the fixtures made once per run by
// make_fixtures.py (Pillow and the formats' own tools), loads through the loader, pixels
// as RGBA, Pillow's decode of a file, and a scope for the global limits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/FormatsTestUtil.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/IEFileFormats.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TPictureIO.h"

namespace lib_test {

namespace fs = std::filesystem;

/// A folder of fixtures that make_fixtures.py makes with Flags ("" for the common ones),
/// removed with the object; Ok() is false when Pillow or the script failed.
class TMadeFixtures {
 public:
  TMadeFixtures(const std::string& Tag, const std::string& Flags)
      : fDir(fs::temp_directory_path() / ("thumbchain-" + Tag + "-" + std::to_string(::getpid()))) {
    const std::string cmd = std::string("/usr/bin/python3 ") + THUMBCHAIN_SOURCE_DIR +
                            "/tests/libformats/make_fixtures.py " + fDir.string() + " " + Flags +
                            " 2>/dev/null";
    fOk = std::system(cmd.c_str()) == 0;
  }
  ~TMadeFixtures() {
    std::error_code ec;
    fs::remove_all(fDir, ec);
  }
  TMadeFixtures(const TMadeFixtures&) = delete;
  TMadeFixtures& operator=(const TMadeFixtures&) = delete;
  bool Ok() const { return fOk; }
  const fs::path& Dir() const { return fDir; }

 private:
  fs::path fDir;
  bool fOk = false;
};

/// The folder of this run's fixtures ("" when Pillow or the script failed), removed when
/// the test program ends.
inline const std::string& FixtureDir() {
  static const TMadeFixtures made("libformats", "");
  static const std::string dir = made.Ok() ? made.Dir().string() : std::string();
  return dir;
}

/// The path of a fixture, or "" when it was not made (the test then skips).
inline std::string Fixture(const std::string& name) {
  if (FixtureDir().empty()) return {};
  const std::string p = FixtureDir() + "/" + name;
  return fs::exists(p) ? p : std::string();
}

#define REQUIRE_FIXTURE(var, name)                                     \
  const std::string var = ::lib_test::Fixture(name);                   \
  if (var.empty())                                                     \
  GTEST_SKIP() << "fixture " << name << " not made (Pillow or a tool " \
               << "missing)"

/// Runs a shell command quietly; true when it succeeded.
inline bool RunQuietly(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

/// The standard output of a shell command ("" when it fails).
inline std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (::pclose(f) != 0) out.clear();
  }
  return out;
}

/// A component of its own and the result of loading one file through the loader.
struct TLoad {
  std::unique_ptr<TPictureIO> IO = std::make_unique<TPictureIO>();
  bool Ok = false;
  TIEBitmap& Bmp() { return *IO->IEBitmap(); }
  TIOParams& Params() { return IO->Params(); }
  const std::string& Error() { return IO->Params().LastErrorMessage; }
};

inline std::unique_ptr<TLoad> LoadFile(const std::string& path, bool native = false) {
  auto l = std::make_unique<TLoad>();
  l->Params().NativePixelFormat = native;
  l->Ok = l->IO->LoadFromFile(path);
  return l;
}

inline std::unique_ptr<TLoad> LoadBytes(const std::vector<uint8_t>& data, TIOFileType type) {
  auto l = std::make_unique<TLoad>();
  TIEMemoryStream s(data.data(), int64_t(data.size()));
  l->Ok = l->IO->LoadFromStream(s, type, "mem");
  return l;
}

/// The buffer as 8-bit RGBA rows (16-bit samples keep their high byte).
inline std::vector<uint8_t> ToRGBA(TIEBitmap& b) {
  std::vector<uint8_t> out(size_t(b.Width()) * size_t(b.Height()) * 4);
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      uint8_t* o = out.data() + (size_t(y) * size_t(b.Width()) + size_t(x)) * 4;
      if (b.PixelFormat() == ie48RGB) {
        const TRGB48 p = b.Pixels_ie48RGB(x, y);
        o[0] = uint8_t(p.r >> 8), o[1] = uint8_t(p.g >> 8), o[2] = uint8_t(p.b >> 8);
      } else {
        const TRGB p = fmt_test::Px(b, x, y);
        o[0] = p.r, o[1] = p.g, o[2] = p.b;
      }
      o[3] = uint8_t(fmt_test::AlphaAt(b, x, y));
    }
  return out;
}

/// Pillow's RGBA decode of one file (Ok false when Pillow refuses it or is missing).
inline fmt_test::TRefImage Pillow(const std::string& path) {
  auto all = fmt_test::PillowReference({path}, false);
  auto it = all.find(path);
  return it == all.end() ? fmt_test::TRefImage{} : it->second;
}

/// Largest difference of any channel; 256 when the sizes differ.
inline int MaxDiff(TIEBitmap& b, const fmt_test::TRefImage& ref, bool withAlpha = true) {
  if (!ref.Ok || ref.Width != b.Width() || ref.Height != b.Height()) return 256;
  const std::vector<uint8_t> ours = ToRGBA(b);
  int d = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (!withAlpha && i % 4 == 3) continue;
    d = std::max(d, std::abs(int(ours[i]) - int(ref.RGBA[i])));
  }
  return d;
}

/// The 16-bit sample make_fixtures.py writes at (x, y) for channel c.
inline uint16_t Value16(int x, int y, int c) {
  return uint16_t((x * 4099 + y * 257 + c * 12345) & 0xFFFF);
}

/// Sets the largest-image setting for one scope.
class TMaxPixelsScope {
 public:
  explicit TMaxPixelsScope(int64_t v) : fOld(IEGlobalSettings().MaxImagePixels) {
    IEGlobalSettings().MaxImagePixels = v;
  }
  ~TMaxPixelsScope() { IEGlobalSettings().MaxImagePixels = fOld; }

 private:
  int64_t fOld;
};

/// Loads every prefix of the file that is a multiple of Step bytes long (and the empty
/// one), expecting each to fail with a message of the format (Prefix; "" takes "HEIF: "
/// or "AVIF: ").
inline void ExpectEveryTruncationFails(const std::string& path, TIOFileType type,
                                       const std::string& prefix, size_t step) {
  const std::vector<uint8_t> whole = fmt_test::ReadFile(path);
  ASSERT_GT(whole.size(), 16u);
  for (size_t n = 0; n < whole.size(); n += step) {
    SCOPED_TRACE("first " + std::to_string(n) + " of " + std::to_string(whole.size()) + " bytes");
    std::vector<uint8_t> part(whole.begin(), whole.begin() + long(n));
    auto l = LoadBytes(part, type);
    EXPECT_FALSE(l->Ok);
    if (prefix.empty())
      EXPECT_TRUE(l->Error().rfind("HEIF: ", 0) == 0 || l->Error().rfind("AVIF: ", 0) == 0)
          << l->Error();
    else
      EXPECT_EQ(l->Error().rfind(prefix, 0), 0u) << l->Error();
  }
}

}  // namespace lib_test
