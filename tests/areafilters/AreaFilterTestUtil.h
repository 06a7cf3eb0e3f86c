#pragma once

// Fixtures of the area-filter tests: images built in code, a recorder for the progress and
// finish events of a frame, and a scope that changes the global buffer settings.

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/proc/TPictureProc.h"
#include "support/TestImages.h"

namespace aft {

using testimages::Bytes;
using testimages::kFinish;
using testimages::MakeRandom;
using testimages::MakeRGB;
using testimages::Record;
using testimages::RGB;

constexpr TRGB Grey(int v) { return RGB(v, v, v); }

/// A W x H grey image from levels in row order.
inline std::unique_ptr<TIEBitmap> MakeGrey(int W, int H, const std::vector<int>& Levels) {
  std::vector<TRGB> px;
  for (int v : Levels) px.push_back(Grey(v));
  return MakeRGB(W, H, px);
}

/// The pixels of an ie24RGB image in row order.
inline std::vector<TRGB> Pixels(TIEBitmap& Bmp) {
  std::vector<TRGB> out;
  for (int y = 0; y < Bmp.Height(); ++y)
    for (int x = 0; x < Bmp.Width(); ++x) out.push_back(Bmp.Pixels_ie24RGB(x, y));
  return out;
}

/// Changes the global buffer settings for one scope and restores them afterwards.
class TSettingsScope {
 public:
  TSettingsScope() : fSaved(IEGlobalSettings()) {}
  ~TSettingsScope() { IEGlobalSettings() = fSaved; }
  TIEGlobalSettings& operator*() { return IEGlobalSettings(); }
  TIEGlobalSettings* operator->() { return &IEGlobalSettings(); }

 private:
  TIEGlobalSettings fSaved;
};

/// Makes every further Allocate of more than MaxBlock bytes (row padding and the buffer's
/// slack included) fail while alive: no larger block, no fragments, no file.
class TNoMemoryScope {
 public:
  explicit TNoMemoryScope(int64_t MaxBlock = 1) {
    fScope->DefMinFileSize = int64_t(1) << 60;
    fScope->MaxMemoryBlock = MaxBlock;
    fScope->AutoFragmentBitmap = false;
    fScope->AutoLocateOnDisk = false;
  }

 private:
  TSettingsScope fScope;
};

namespace detail {
struct TJpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
inline void JpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->jump, 1);
}
/// Decodes into rgb (red first); false on any libjpeg error. Only trivially destructible
/// locals live in this frame, because an error jumps back to the setjmp.
inline bool DecodeJpeg(std::FILE* f, std::vector<uint8_t>& rgb, int& w, int& h) {
  jpeg_decompress_struct cinfo;
  TJpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  w = int(cinfo.output_width);
  h = int(cinfo.output_height);
  rgb.resize(size_t(w) * h * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rgb.data() + size_t(cinfo.output_scanline) * w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}
}  // namespace detail

/// A JPEG of the corpus (path below the corpus folder) as ie24RGB, decoded by libjpeg
/// itself; none when the corpus or the file is missing.
inline std::unique_ptr<TIEBitmap> LoadCorpusJpeg(const std::string& RelPath) {
  const std::string path = std::string(THUMBCHAIN_CORPUS_DIR) + "/" + RelPath;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  const bool ok = detail::DecodeJpeg(f, rgb, w, h);
  std::fclose(f);
  if (!ok) return nullptr;
  auto bmp = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    auto* row = static_cast<TRGB*>(bmp->Scanline(y));
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = rgb.data() + (size_t(y) * w + x) * 3;
      row[x] = TRGB{p[2], p[1], p[0]};
    }
  }
  return bmp;
}

/// The corpus photographs the area filters are compared on (odd and even widths).
inline const char* const kCorpusPhotos[] = {"jpeg/libjpeg-turbo/testorig.jpg",
                                            "jpeg/pillow/hopper.jpg"};

}  // namespace aft

inline void PrintTo(const TRGB& c, std::ostream* os) {
  *os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ")";
}
