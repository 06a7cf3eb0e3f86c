// dav1d's entry points as the HEIF reader calls them for single AV1 pictures, bound to the
// library when such a picture is first decoded, for the reason HEIFLibrary.cpp gives. When
// the library cannot be opened, each answers as dav1d does on failure, and the reader
// decodes through libheif instead.

#include <dav1d/dav1d.h>

#include <cerrno>

#include "imaging/io/formats/IELazyLibrary.h"

namespace {

void* Library() {
  static void* const handle = ielazy::Open("libdav1d.so.6");
  return handle;
}

}  // namespace

#define IE_DAV1D_ENTRY(name) IE_LAZY_ENTRY(Library, name)

extern "C" {

void dav1d_default_settings(Dav1dSettings* s) {
  IE_DAV1D_ENTRY(dav1d_default_settings);
  if (f) f(s);
}

int dav1d_open(Dav1dContext** c_out, const Dav1dSettings* s) {
  IE_DAV1D_ENTRY(dav1d_open);
  if (!f) *c_out = nullptr;
  return f ? f(c_out, s) : DAV1D_ERR(ENOSYS);
}

int dav1d_send_data(Dav1dContext* c, Dav1dData* in) {
  IE_DAV1D_ENTRY(dav1d_send_data);
  return f ? f(c, in) : DAV1D_ERR(ENOSYS);
}

int dav1d_get_picture(Dav1dContext* c, Dav1dPicture* out) {
  IE_DAV1D_ENTRY(dav1d_get_picture);
  return f ? f(c, out) : DAV1D_ERR(ENOSYS);
}

void dav1d_close(Dav1dContext** c_out) {
  IE_DAV1D_ENTRY(dav1d_close);
  if (f) f(c_out);
}

uint8_t* dav1d_data_create(Dav1dData* data, size_t sz) {
  IE_DAV1D_ENTRY(dav1d_data_create);
  return f ? f(data, sz) : nullptr;
}

void dav1d_data_unref(Dav1dData* data) {
  IE_DAV1D_ENTRY(dav1d_data_unref);
  if (f) f(data);
}

void dav1d_picture_unref(Dav1dPicture* p) {
  IE_DAV1D_ENTRY(dav1d_picture_unref);
  if (f) f(p);
}

}  // extern "C"
