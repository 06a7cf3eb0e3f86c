#include <png.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/ImageWriters.h"

namespace {

// libpng's error handler must not return: it records the message and jumps back to the
// setjmp in WritePNGRows. Everything below that setjmp is trivially destructible.
struct TPNGWriteError {
  char Message[256];
};

void PNGError(png_structp png, png_const_charp msg) {
  auto* err = static_cast<TPNGWriteError*>(png_get_error_ptr(png));
  std::snprintf(err->Message, sizeof(err->Message), "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

void PNGWarning(png_structp, png_const_charp) {}

// The only function that calls libpng after creation. Rows are filled before the calls that
// can jump, into Rows, which the caller owns: no object with a destructor lives here.
bool WritePNGRows(png_structp png, png_infop info, std::FILE* Stream, int Width, int Height,
                  int ColorType, uint8_t* const* Rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, Stream);
  png_set_IHDR(png, info, png_uint_32(Width), png_uint_32(Height), 8, ColorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < Height; y++) png_write_row(png, Rows[y]);
  png_write_end(png, info);
  return true;
}

}  // namespace

void WritePNG(TCliRaster& Raster, std::FILE* Stream) {
  int colorType;
  if (Raster.Gray())
    colorType = Raster.HasAlpha() ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
  else
    colorType = Raster.HasAlpha() ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  // All rows are prepared first so that the buffer (which may throw) is never read while
  // libpng's jump buffer is armed.
  const size_t rowBytes = size_t(Raster.Width()) * Raster.Channels();
  std::vector<uint8_t> pixels(rowBytes * size_t(Raster.Height()));
  std::vector<uint8_t*> rows(size_t(Raster.Height()));
  for (int y = 0; y < Raster.Height(); y++) {
    rows[y] = pixels.data() + rowBytes * size_t(y);
    Raster.FillRow(y, rows[y]);
  }

  TPNGWriteError err{};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, PNGError, PNGWarning);
  if (!png) throw std::runtime_error("PNG: cannot create the libpng writer");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("PNG: cannot create the libpng writer");
  }
  const bool ok =
      WritePNGRows(png, info, Stream, Raster.Width(), Raster.Height(), colorType, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error(std::string("PNG: ") + err.Message);
}
