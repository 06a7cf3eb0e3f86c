// libde265's entry points as the HEIF reader calls them for single HEVC pictures, bound to
// the library when such a picture is first decoded, for the reason HEIFLibrary.cpp gives:
// linked at start-up, the decoders cost every run of the program. When the library cannot
// be opened, each answers as libde265 does on failure (no decoder, no picture, an error),
// and the reader decodes through libheif instead.

#include <libde265/de265.h>

#include "imaging/io/formats/IELazyLibrary.h"

namespace {

void* Library() {
  static void* const handle = ielazy::Open("libde265.so.0");
  return handle;
}

}  // namespace

#define IE_DE265_ENTRY(name) IE_LAZY_ENTRY(Library, name)

extern "C" {

de265_decoder_context* de265_new_decoder(void) {
  IE_DE265_ENTRY(de265_new_decoder);
  return f ? f() : nullptr;
}

de265_error de265_free_decoder(de265_decoder_context* ctx) {
  IE_DE265_ENTRY(de265_free_decoder);
  return f ? f(ctx) : DE265_ERROR_LIBRARY_NOT_INITIALIZED;
}

de265_error de265_push_NAL(de265_decoder_context* ctx, const void* data, int length, de265_PTS pts,
                           void* user_data) {
  IE_DE265_ENTRY(de265_push_NAL);
  return f ? f(ctx, data, length, pts, user_data) : DE265_ERROR_LIBRARY_NOT_INITIALIZED;
}

de265_error de265_flush_data(de265_decoder_context* ctx) {
  IE_DE265_ENTRY(de265_flush_data);
  return f ? f(ctx) : DE265_ERROR_LIBRARY_NOT_INITIALIZED;
}

de265_error de265_decode(de265_decoder_context* ctx, int* more) {
  IE_DE265_ENTRY(de265_decode);
  if (!f && more) *more = 0;
  return f ? f(ctx, more) : DE265_ERROR_LIBRARY_NOT_INITIALIZED;
}

const de265_image* de265_get_next_picture(de265_decoder_context* ctx) {
  IE_DE265_ENTRY(de265_get_next_picture);
  return f ? f(ctx) : nullptr;
}

int de265_get_image_width(const de265_image* img, int channel) {
  IE_DE265_ENTRY(de265_get_image_width);
  return f ? f(img, channel) : 0;
}

int de265_get_image_height(const de265_image* img, int channel) {
  IE_DE265_ENTRY(de265_get_image_height);
  return f ? f(img, channel) : 0;
}

de265_chroma de265_get_chroma_format(const de265_image* img) {
  IE_DE265_ENTRY(de265_get_chroma_format);
  return f ? f(img) : de265_chroma_mono;
}

int de265_get_bits_per_pixel(const de265_image* img, int channel) {
  IE_DE265_ENTRY(de265_get_bits_per_pixel);
  return f ? f(img, channel) : 0;
}

const uint8_t* de265_get_image_plane(const de265_image* img, int channel, int* out_stride) {
  IE_DE265_ENTRY(de265_get_image_plane);
  return f ? f(img, channel, out_stride) : nullptr;
}

int de265_get_image_full_range_flag(const de265_image* img) {
  IE_DE265_ENTRY(de265_get_image_full_range_flag);
  return f ? f(img) : 0;
}

int de265_get_image_colour_primaries(const de265_image* img) {
  IE_DE265_ENTRY(de265_get_image_colour_primaries);
  return f ? f(img) : 2;
}

int de265_get_image_matrix_coefficients(const de265_image* img) {
  IE_DE265_ENTRY(de265_get_image_matrix_coefficients);
  return f ? f(img) : 2;
}

}  // extern "C"
