/*
 * Builds the input images for the window tests and compares pixel buffers. MakeJpeg encodes in
 * memory with libjpeg; for an embedded thumbnail it runs the same encoder first, wraps that result
 * in an EXIF block and passes the block to the encoding of the main image. The patterns are
 * computed from the coordinates alone, so the same size gives the same pixels in each run.
 */
#include "Fixtures.h"

#include <jpeglib.h>

#include <QFile>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {
// An empty App1 means no marker is written. The standard libjpeg error handler exits the process
// on a fatal error, so there is no failure result.
std::vector<uint8_t> Encode(int Width, int Height, const std::vector<uint8_t>& App1) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = JDIMENSION(Width);
  cinfo.image_height = JDIMENSION(Height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space to be set already, and resets the other parameters, so the quality has to
  // come after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 92, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Markers must go between jpeg_start_compress and the first scanline. One segment holds at most
  // 65533 data bytes, which limits the size of the thumbnail.
  if (!App1.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, App1.data(), unsigned(App1.size()));
  std::vector<uint8_t> row(size_t(Width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = int(cinfo.next_scanline);
    for (int x = 0; x < Width; ++x) {
      // Reaches 255 in the last column; max(1, ...) avoids dividing by zero when the image is one
      // pixel wide.
      row[size_t(x) * 3 + 0] = uint8_t(x * 255 / std::max(1, Width - 1));
      row[size_t(x) * 3 + 1] = uint8_t(y * 255 / std::max(1, Height - 1));
      // A checkerboard of 8 x 8 squares: (8, 0) gives 200, (8, 8) gives 60.
      row[size_t(x) * 3 + 2] = uint8_t(((x / 8 + y / 8) & 1) ? 200 : 60);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // out and outSize are final only after jpeg_finish_compress. libjpeg allocated the buffer with
  // malloc and leaves it to the caller to free.
  std::vector<uint8_t> bytes(out, out + outSize);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return bytes;
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, uint16_t(v));
  Put16(b, uint16_t(v >> 16));
}
// Appends one 12-byte directory entry. A single 16-bit value (type 3) fills the first half of the
// value field and is padded with zeros: orientation 6 becomes 06 00 00 00.
void Entry(std::vector<uint8_t>& b, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  Put16(b, tag);
  Put16(b, type);
  Put32(b, count);
  if (type == 3 && count == 1) {
    Put16(b, uint16_t(value));
    Put16(b, 0);
  } else {
    Put32(b, value);
  }
}

// "Exif\0\0" and a little-endian TIFF structure: IFD0 (the orientation), IFD1 (JPEG
// thumbnail by offset and length), then the thumbnail bytes. Offsets count from the
// TIFF header.
std::vector<uint8_t> ExifBlock(const std::vector<uint8_t>& Thumb, int Orientation) {
  std::vector<uint8_t> tiff = {'I', 'I', 42, 0};
  Put32(tiff, 8);
  // IFD0 at 8: 1 entry (2 + 12 + 4 = 18 bytes), next IFD at 26.
  Put16(tiff, 1);
  Entry(tiff, 0x0112, 3, 1, uint32_t(Orientation));
  Put32(tiff, 26);
  // IFD1 at 26: 3 entries (2 + 36 + 4 = 42 bytes), thumbnail at 68.
  Put16(tiff, 3);
  Entry(tiff, 0x0103, 3, 1, 6);
  // 8 (header) + 18 (IFD0) + 42 (IFD1) = 68. Another entry in either directory moves this by 12
  // bytes.
  Entry(tiff, 0x0201, 4, 1, 68);
  Entry(tiff, 0x0202, 4, 1, uint32_t(Thumb.size()));
  Put32(tiff, 0);
  tiff.insert(tiff.end(), Thumb.begin(), Thumb.end());
  // Added last and outside the TIFF data, so these six bytes do not shift the offsets.
  std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), tiff.begin(), tiff.end());
  return block;
}
}  // namespace

// Without a positive thumbnail width and height there is no EXIF block at all, and Orientation has
// no effect.
std::vector<uint8_t> MakeJpeg(int Width, int Height, int ThumbWidth, int ThumbHeight,
                              int Orientation) {
  std::vector<uint8_t> app1;
  if (ThumbWidth > 0 && ThumbHeight > 0)
    app1 = ExifBlock(Encode(ThumbWidth, ThumbHeight, {}), Orientation);
  return Encode(Width, Height, app1);
}

bool WriteFile(const QString& Path, const std::vector<uint8_t>& Bytes) {
  QFile f(Path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  // A short write counts as a failure too.
  return f.write(reinterpret_cast<const char*>(Bytes.data()), qint64(Bytes.size())) ==
         qint64(Bytes.size());
}

// Each channel wraps at 256. Pixel (6, 2), for example, gets 48, 38 and (2 ^ 1) * 37 = 111.
std::unique_ptr<TIEBitmap> MakePattern(int Width, int Height) {
  auto bmp = std::make_unique<TIEBitmap>(Width, Height, ie24RGB);
  for (int y = 0; y < Height; ++y) {
    auto* row = static_cast<TRGB*>(bmp->Scanline(y));
    for (int x = 0; x < Width; ++x)
      row[x] = TRGB{uint8_t((x * 7 + y * 3) & 0xFF), uint8_t((x * x + y) & 0xFF),
                    uint8_t(((x / 3) ^ (y / 2)) * 37 & 0xFF)};
  }
  return bmp;
}

bool SamePixels(TIEBitmap& A, TIEBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat())
    return false;
  // Covers the pixels only; padding at the end of a row may differ between equal images.
  const size_t bytes = size_t(A.Width()) * size_t(A.BitCount()) / 8;
  for (int y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.Scanline(y), B.Scanline(y), bytes) != 0) return false;
  return true;
}
