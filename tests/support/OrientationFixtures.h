// Pictures stored turned, with the EXIF orientation that says how to stand them up: PNG
// files with an eXIf chunk, built from an upright picture by the orientation rules of
// the EXIF standard (written here from its table, not from the program's turning code).
#pragma once

#include <png.h>

#include <cstdint>
#include <vector>

namespace orientation_fixtures {

/// An upright picture: W x H RGB pixels in reading order.
struct TUpright {
  int W = 5, H = 3;
  std::vector<uint8_t> RGB;
  explicit TUpright(int Width = 5, int Height = 3) : W(Width), H(Height) {
    // Every pixel different, so that any wrong turn or mirror shows.
    for (int i = 0; i < W * H; i++)
      RGB.insert(RGB.end(), {uint8_t(20 * i), uint8_t(255 - 9 * i), uint8_t(i / 256)});
  }
  const uint8_t* At(int x, int y) const { return &RGB[(size_t(y) * W + x) * 3]; }
};

/// The stored picture of orientation V: the one whose 0th row and column sit where V
/// says when shown upright. For 5 to 8 it is H wide and W high.
inline std::vector<uint8_t> Stored(const TUpright& U, int V, int& Width, int& Height) {
  const int W = U.W, H = U.H;
  const bool swap = V >= 5 && V <= 8;
  Width = swap ? H : W;
  Height = swap ? W : H;
  std::vector<uint8_t> s;
  for (int sy = 0; sy < Height; sy++)
    for (int sx = 0; sx < Width; sx++) {
      int x = sx, y = sy;
      switch (V) {
        case 2:
          x = W - 1 - sx;
          break;  // top-right
        case 3:
          x = W - 1 - sx, y = H - 1 - sy;
          break;  // bottom-right
        case 4:
          y = H - 1 - sy;
          break;  // bottom-left
        case 5:
          x = sy, y = sx;
          break;  // left-top
        case 6:
          x = W - 1 - sy, y = sx;
          break;  // right-top
        case 7:
          x = W - 1 - sy, y = H - 1 - sx;
          break;  // right-bottom
        case 8:
          x = sy, y = H - 1 - sx;
          break;  // left-bottom
        default:
          break;
      }
      const uint8_t* p = U.At(x, y);
      s.insert(s.end(), p, p + 3);
    }
  return s;
}

inline void PngToVector(png_structp png, png_bytep data, png_size_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  v->insert(v->end(), data, data + n);
}

/// A PNG of the stored picture of orientation V with an eXIf chunk giving V.
inline std::vector<uint8_t> OrientedPng(const TUpright& U, int V) {
  int w = 0, h = 0;
  const std::vector<uint8_t> pixels = Stored(U, V, w, h);
  // Big-endian TIFF: header, IFD0 with one SHORT entry 274 = V, no next IFD.
  std::vector<uint8_t> exif = {'M', 'M', 0, 42, 0, 0, 0,          8, 0, 1, 0x01, 0x12, 0,
                               3,   0,   0, 0,  1, 0, uint8_t(V), 0, 0, 0, 0,    0,    0};
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, PngToVector, nullptr);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_eXIf_1(png, info, png_uint_32(exif.size()), exif.data());
  png_write_info(png, info);
  for (int y = 0; y < h; y++) png_write_row(png, const_cast<uint8_t*>(&pixels[size_t(y) * w * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace orientation_fixtures
