// libheif's entry points as the HEIF reader calls them, bound to the library when a HEIF or
// AVIF file is first read. Linked at start-up, libheif brings its decoders (libde265, x265,
// dav1d, libaom) and their constructors into every run of the program: several times what
// the dynamic loader spends on all the other libraries together, paid before opening even
// a JPEG. Every function the reader calls needs its definition here (the link fails on a
// missing one); when the library cannot be opened, each answers as libheif does on failure
// (no object, or an error naming the cause), so the reader fails cleanly with that message.

#include <libheif/heif.h>

#include "imaging/io/formats/IELazyLibrary.h"

namespace {

// The static is set on the first call and kept for the life of the program, so the library is
// opened at most once. A failed open is kept too: later calls get the same null handle without
// another try.
void* Library() {
  // The major version of the headers is the one of the library's file name.
  static void* const handle = [] {
    // The major version sits in the top byte of the packed number: 0x010F0000 >> 24 gives 1, and
    // the name becomes "libheif.so.1".
    constexpr int kMajor = LIBHEIF_NUMERIC_VERSION >> 24;
    char name[32] = "libheif.so.";
    // The prefix is 11 characters long, so index 11 is the place of its terminator. One character
    // is written there, which holds only for a major version from 0 to 9.
    name[11] = char('0' + kMajor);
    name[12] = 0;
    return ielazy::Open(name);
  }();
  return handle;
}

// The message is a string literal, so the pointer in the returned struct stays valid and nobody
// frees it.
heif_error Unavailable() {
  return {heif_error_Unsupported_feature, heif_suberror_Unspecified, "libheif could not be loaded"};
}

}  // namespace

// Declares f, the library's function of that name, which the bodies below test for null before
// calling. The name given must be that of the enclosing function, or calls would be forwarded to a
// different entry point.
#define IE_HEIF_ENTRY(name) IE_LAZY_ENTRY(Library, name)

extern "C" {

heif_error heif_init(heif_init_params* params) {
  IE_HEIF_ENTRY(heif_init);
  return f ? f(params) : Unavailable();
}

// The signature has no room for an error, so null is the only sign of failure and callers must
// test for it.
heif_context* heif_context_alloc(void) {
  IE_HEIF_ENTRY(heif_context_alloc);
  return f ? f() : nullptr;
}

// Doing nothing without the library leaks nothing, since heif_context_alloc then gave out no
// context either.
void heif_context_free(heif_context* ctx) {
  IE_HEIF_ENTRY(heif_context_free);
  if (f) f(ctx);
}

// Without the library the limit is dropped and the caller is not told. That does no harm, because
// the read that would follow fails with Unavailable().
void heif_context_set_maximum_image_size_limit(heif_context* ctx, int maximum_width) {
  IE_HEIF_ENTRY(heif_context_set_maximum_image_size_limit);
  if (f) f(ctx, maximum_width);
}

// libheif goes on reading from mem after this returns, so the caller must keep the buffer alive
// and unchanged until the context is freed.
heif_error heif_context_read_from_memory_without_copy(heif_context* ctx, const void* mem,
                                                      size_t size,
                                                      const heif_reading_options* options) {
  IE_HEIF_ENTRY(heif_context_read_from_memory_without_copy);
  return f ? f(ctx, mem, size, options) : Unavailable();
}

int heif_context_get_number_of_top_level_images(heif_context* ctx) {
  IE_HEIF_ENTRY(heif_context_get_number_of_top_level_images);
  return f ? f(ctx) : 0;
}

// On Unavailable() nothing is written to out, so the error code must be checked before the handle
// is used. The same holds for the other functions here that return heif_error and fill an out
// parameter.
heif_error heif_context_get_primary_image_handle(heif_context* ctx, heif_image_handle** out) {
  IE_HEIF_ENTRY(heif_context_get_primary_image_handle);
  return f ? f(ctx, out) : Unavailable();
}

void heif_image_handle_release(const heif_image_handle* handle) {
  IE_HEIF_ENTRY(heif_image_handle_release);
  if (f) f(handle);
}

heif_error heif_context_get_primary_image_ID(heif_context* ctx, heif_item_id* id) {
  IE_HEIF_ENTRY(heif_context_get_primary_image_ID);
  return f ? f(ctx, id) : Unavailable();
}

int heif_image_handle_get_width(const heif_image_handle* handle) {
  IE_HEIF_ENTRY(heif_image_handle_get_width);
  return f ? f(handle) : 0;
}

int heif_image_handle_get_height(const heif_image_handle* handle) {
  IE_HEIF_ENTRY(heif_image_handle_get_height);
  return f ? f(handle) : 0;
}

int heif_image_handle_has_alpha_channel(const heif_image_handle* handle) {
  IE_HEIF_ENTRY(heif_image_handle_has_alpha_channel);
  return f ? f(handle) : 0;
}

// The fallback is -1 and not 0, libheif's own answer for an undefined depth, so a caller's test
// for that case covers a missing library too.
int heif_image_handle_get_luma_bits_per_pixel(const heif_image_handle* handle) {
  IE_HEIF_ENTRY(heif_image_handle_get_luma_bits_per_pixel);
  return f ? f(handle) : -1;
}

// With 0 here and from the ID list below, a loop over the metadata blocks runs no pass and ids is
// left unwritten.
int heif_image_handle_get_number_of_metadata_blocks(const heif_image_handle* handle,
                                                    const char* type_filter) {
  IE_HEIF_ENTRY(heif_image_handle_get_number_of_metadata_blocks);
  return f ? f(handle, type_filter) : 0;
}

int heif_image_handle_get_list_of_metadata_block_IDs(const heif_image_handle* handle,
                                                     const char* type_filter, heif_item_id* ids,
                                                     int count) {
  IE_HEIF_ENTRY(heif_image_handle_get_list_of_metadata_block_IDs);
  return f ? f(handle, type_filter, ids, count) : 0;
}

// Null must be tested for before the result is compared or made into a string.
const char* heif_image_handle_get_metadata_type(const heif_image_handle* handle,
                                                heif_item_id metadata_id) {
  IE_HEIF_ENTRY(heif_image_handle_get_metadata_type);
  return f ? f(handle, metadata_id) : nullptr;
}

const char* heif_image_handle_get_metadata_content_type(const heif_image_handle* handle,
                                                        heif_item_id metadata_id) {
  IE_HEIF_ENTRY(heif_image_handle_get_metadata_content_type);
  return f ? f(handle, metadata_id) : nullptr;
}

size_t heif_image_handle_get_metadata_size(const heif_image_handle* handle,
                                           heif_item_id metadata_id) {
  IE_HEIF_ENTRY(heif_image_handle_get_metadata_size);
  return f ? f(handle, metadata_id) : 0;
}

// No buffer size is passed, so out_data must already hold as many bytes as
// heif_image_handle_get_metadata_size reports for the same block.
heif_error heif_image_handle_get_metadata(const heif_image_handle* handle, heif_item_id metadata_id,
                                          void* out_data) {
  IE_HEIF_ENTRY(heif_image_handle_get_metadata);
  return f ? f(handle, metadata_id, out_data) : Unavailable();
}

size_t heif_image_handle_get_raw_color_profile_size(const heif_image_handle* handle) {
  IE_HEIF_ENTRY(heif_image_handle_get_raw_color_profile_size);
  return f ? f(handle) : 0;
}

// As with metadata, the caller sizes out_data first, here from
// heif_image_handle_get_raw_color_profile_size.
heif_error heif_image_handle_get_raw_color_profile(const heif_image_handle* handle,
                                                   void* out_data) {
  IE_HEIF_ENTRY(heif_image_handle_get_raw_color_profile);
  return f ? f(handle, out_data) : Unavailable();
}

// Reads the profile stated for the item, before any decoding; heif_image_get_nclx_color_profile
// asks the decoded image instead. On success the caller owns the profile and returns it through
// heif_nclx_color_profile_free.
heif_error heif_image_handle_get_nclx_color_profile(const heif_image_handle* handle,
                                                    heif_color_profile_nclx** out_data) {
  IE_HEIF_ENTRY(heif_image_handle_get_nclx_color_profile);
  return f ? f(handle, out_data) : Unavailable();
}

void heif_nclx_color_profile_free(heif_color_profile_nclx* nclx_profile) {
  IE_HEIF_ENTRY(heif_nclx_color_profile_free);
  if (f) f(nclx_profile);
}

// Callers set fields on the result, so they must test for null first.
heif_decoding_options* heif_decoding_options_alloc() {
  IE_HEIF_ENTRY(heif_decoding_options_alloc);
  return f ? f() : nullptr;
}

void heif_decoding_options_free(heif_decoding_options* options) {
  IE_HEIF_ENTRY(heif_decoding_options_free);
  if (f) f(options);
}

// On success the caller owns the image in out_img and releases it with heif_image_release; plane
// pointers taken from it die with it.
heif_error heif_decode_image(const heif_image_handle* in_handle, heif_image** out_img,
                             heif_colorspace colorspace, heif_chroma chroma,
                             const heif_decoding_options* options) {
  IE_HEIF_ENTRY(heif_decode_image);
  return f ? f(in_handle, out_img, colorspace, chroma, options) : Unavailable();
}

void heif_image_release(const heif_image* image) {
  IE_HEIF_ENTRY(heif_image_release);
  if (f) f(image);
}

// The fallback is -1, as libheif answers for a channel the image lacks, while the width and height
// of a handle fall back to 0.
int heif_image_get_width(const heif_image* image, heif_channel channel) {
  IE_HEIF_ENTRY(heif_image_get_width);
  return f ? f(image, channel) : -1;
}

int heif_image_get_height(const heif_image* image, heif_channel channel) {
  IE_HEIF_ENTRY(heif_image_get_height);
  return f ? f(image, channel) : -1;
}

int heif_image_get_bits_per_pixel_range(const heif_image* image, heif_channel channel) {
  IE_HEIF_ENTRY(heif_image_get_bits_per_pixel_range);
  return f ? f(image, channel) : -1;
}

// Without the library out_stride is left unwritten, so it means something only when the returned
// pointer is not null.
const uint8_t* heif_image_get_plane_readonly(const heif_image* image, heif_channel channel,
                                             int* out_stride) {
  IE_HEIF_ENTRY(heif_image_get_plane_readonly);
  return f ? f(image, channel, out_stride) : nullptr;
}

heif_error heif_image_get_nclx_color_profile(const heif_image* image,
                                             heif_color_profile_nclx** out_data) {
  IE_HEIF_ENTRY(heif_image_get_nclx_color_profile);
  return f ? f(image, out_data) : Unavailable();
}

}  // extern "C"
