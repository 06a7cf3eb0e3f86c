/*
 * Builds small BMP, PNG, GIF, TIFF, EXIF and JPEG data in memory for tests. Little helpers append
 * integers in the byte order a format needs, and the format functions wrap payloads in headers,
 * chunks or blocks on top of them. Dimensions, depths and flags are written as the caller gives
 * them, without comparing them with the pixel data, so keeping them consistent is the caller's
 * job. EncodeJpeg alone leaves the whole format to a library, libjpeg, and turns its errors into
 * exceptions.
 */
#include "support/FileFixtures.h"

#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// libjpeg's header needs size_t and FILE first.
#include <jpeglib.h>

namespace fixtures {

// Bits above the low 16 are dropped: 0x1234 is stored as 34 12.
void Put16LE(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32LE(Bytes& b, uint32_t v) {
  Put16LE(b, v & 0xFFFF);
  Put16LE(b, v >> 16);
}
void Put16BE(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32BE(Bytes& b, uint32_t v) {
  Put16BE(b, v >> 16);
  Put16BE(b, v & 0xFFFF);
}
void PutStr(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
void Append(Bytes& b, const Bytes& tail) { b.insert(b.end(), tail.begin(), tail.end()); }

// --- BMP ---------------------------------------------------------------------------------

Bytes BmpFile(int32_t Width, int32_t Height, uint16_t BitCount, uint32_t Compression,
              const std::vector<uint32_t>& Palette, const Bytes& Pixels, uint32_t ImageSizeField) {
  // Pixels start after the 14-byte file header, the 40-byte info header and four bytes per palette
  // entry; two colours give 62.
  const uint32_t offBits = 14 + 40 + uint32_t(Palette.size()) * 4;
  Bytes b;
  PutStr(b, "BM");
  Put32LE(b, offBits + uint32_t(Pixels.size()));
  Put32LE(b, 0);
  Put32LE(b, offBits);
  Put32LE(b, 40);
  Put32LE(b, uint32_t(Width));
  // The cast keeps the bit pattern of a negative height, which is how BMP marks rows stored top to
  // bottom.
  Put32LE(b, uint32_t(Height));
  Put16LE(b, 1);
  Put16LE(b, BitCount);
  Put32LE(b, Compression);
  // Taken from the caller and not from Pixels.size(), so the field can differ from the real amount
  // of data.
  Put32LE(b, ImageSizeField);
  Put32LE(b, 2835);
  Put32LE(b, 2835);
  Put32LE(b, uint32_t(Palette.size()));
  Put32LE(b, 0);
  for (uint32_t c : Palette) Put32LE(b, c);  // 0x00RRGGBB is stored B, G, R, 0
  // Pixels go in unchanged, so the caller provides the row order and the padding of each row to
  // four bytes.
  Append(b, Pixels);
  return b;
}

// --- PNG ---------------------------------------------------------------------------------

Bytes PngChunk(const std::string& Type, const Bytes& Data) {
  Bytes b;
  // The length counts the data only, not the type or the checksum.
  Put32BE(b, uint32_t(Data.size()));
  PutStr(b, Type);
  Append(b, Data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(Type.data()), uInt(Type.size()));
  // The checksum runs on from the type. Empty data is skipped because its pointer may be null, and
  // crc32 then returns its start value instead of the running one; the IEND chunk depends on this.
  if (!Data.empty()) crc = crc32(crc, Data.data(), uInt(Data.size()));
  Put32BE(b, uint32_t(crc));
  return b;
}

Bytes PngIhdr(uint32_t Width, uint32_t Height, uint8_t BitDepth, uint8_t ColorType,
              uint8_t Interlace) {
  Bytes d;
  Put32BE(d, Width);
  Put32BE(d, Height);
  d.push_back(BitDepth);
  d.push_back(ColorType);
  d.push_back(0);
  d.push_back(0);
  d.push_back(Interlace);
  return d;
}

Bytes Deflate(const Bytes& Data) {
  // n goes in as the room available, the worst case for this input, and comes back as the size
  // used, to which the buffer is then cut.
  uLongf n = compressBound(uLong(Data.size()));
  Bytes out(n);
  if (compress2(out.data(), &n, Data.data(), uLong(Data.size()), 9) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(n);
  return out;
}

Bytes PngFile(uint32_t Width, uint32_t Height, uint8_t BitDepth, uint8_t ColorType,
              const std::vector<Bytes>& Rows, const Bytes& Before) {
  Bytes raw;
  for (const Bytes& r : Rows) {
    // Each row starts with its filter type; 0 means the bytes are stored unfiltered.
    raw.push_back(0);
    Append(raw, r);
  }
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Append(b, PngChunk("IHDR", PngIhdr(Width, Height, BitDepth, ColorType)));
  // Before must hold complete chunks, such as a palette, which PNG wants ahead of the image data.
  Append(b, Before);
  Append(b, PngChunk("IDAT", Deflate(raw)));
  Append(b, PngChunk("IEND", {}));
  return b;
}

// --- GIF ---------------------------------------------------------------------------------

void TGifCodeWriter::Code(uint32_t Value, int Width) {
  // Codes are packed from the lowest bit up. From an empty state, the 3-bit codes 4, 1 and 2 give
  // 4 + 8 + 128 = 0x8C, which is written out, and one bit stays pending.
  fAcc |= (Value & ((1u << Width) - 1)) << fBits;
  fBits += Width;
  while (fBits >= 8) {
    fOut.push_back(uint8_t(fAcc));
    fAcc >>= 8;
    fBits -= 8;
  }
}

Bytes TGifCodeWriter::Finish() {
  // The last partial byte is filled with zero bits. The buffer is then moved out, so Finish
  // belongs after the last code.
  if (fBits > 0) fOut.push_back(uint8_t(fAcc));
  fAcc = 0;
  fBits = 0;
  return std::move(fOut);
}

Bytes GifLzwLiterals(const Bytes& Indices, int MinCodeSize) {
  const uint32_t clear = 1u << MinCodeSize;
  const int width = MinCodeSize + 1;
  // A decoder adds a table entry for each code after the first and widens its codes when the table
  // fills. Clearing after this many literals keeps the width fixed: with MinCodeSize 2, a third
  // literal would fill entry 7 and force 4-bit codes. MinCodeSize must be at least 2, or the
  // remainder below divides by zero.
  const size_t perClear = clear - 2;
  TGifCodeWriter w;
  for (size_t i = 0; i < Indices.size(); i++) {
    if (i % perClear == 0) w.Code(clear, width);
    // Indices must be below clear, because clear and clear + 1 are the control codes.
    w.Code(Indices[i], width);
  }
  w.Code(clear + 1, width);
  return w.Finish();
}

Bytes GifSubBlocks(const Bytes& Data) {
  Bytes b;
  // A length byte allows at most 255 bytes per block: 300 bytes become blocks of 255 and 45, then
  // the zero that ends the list. Empty data gives that zero alone.
  for (size_t i = 0; i < Data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, Data.size() - i);
    b.push_back(uint8_t(n));
    b.insert(b.end(), Data.begin() + long(i), Data.begin() + long(i + n));
  }
  b.push_back(0);
  return b;
}

Bytes GifHeader(uint16_t Width, uint16_t Height, const std::vector<uint32_t>& GlobalTable,
                int SizeField) {
  Bytes b;
  PutStr(b, "GIF89a");
  Put16LE(b, Width);
  Put16LE(b, Height);
  // The high bit announces a global colour table and the low three bits give its size, so
  // SizeField runs from 0 to 7.
  b.push_back(uint8_t(0x80 | SizeField));
  b.push_back(0);  // background index
  b.push_back(0);  // aspect
  // The reader expects exactly this many colours: SizeField 1 means 4. Missing ones are filled
  // with black and surplus ones are left out.
  const size_t entries = size_t(1) << (SizeField + 1);
  for (size_t i = 0; i < entries; i++) {
    const uint32_t c = i < GlobalTable.size() ? GlobalTable[i] : 0;
    b.push_back(uint8_t(c >> 16));
    b.push_back(uint8_t(c >> 8));
    b.push_back(uint8_t(c));
  }
  return b;
}

Bytes GifImage(uint16_t Left, uint16_t Top, uint16_t Width, uint16_t Height, int MinCodeSize,
               const Bytes& LzwData, bool Interlaced) {
  Bytes b = {0x2C};
  Put16LE(b, Left);
  Put16LE(b, Top);
  Put16LE(b, Width);
  Put16LE(b, Height);
  // This only sets the flag; the caller must already have put the rows in interlaced order.
  b.push_back(Interlaced ? 0x40 : 0);
  b.push_back(uint8_t(MinCodeSize));
  Append(b, GifSubBlocks(LzwData));
  return b;
}

Bytes GifGraphicControl(int Disposal, bool Transparent, uint8_t TransparentIndex) {
  // The disposal method sits above the transparency bit: method 2 with transparency gives 2 * 4 +
  // 1 = 9. The delay is zero.
  return {0x21, 0xF9, 4, uint8_t((Disposal << 2) | (Transparent ? 1 : 0)), 0, 0, TransparentIndex,
          0};
}

// --- TIFF / EXIF -------------------------------------------------------------------------

TTiffWriter::TTiffWriter(uint32_t Ifd0Offset) {
  // "II" declares little-endian data, which is why this class uses only the LE helpers. Offsets
  // count from this first byte.
  PutStr(fData, "II");
  Put16LE(fData, 42);
  Put32LE(fData, Ifd0Offset);
}

void TTiffWriter::At(uint32_t Offset, const Bytes& Data) {
  // Grows the data with zeros when needed and never shrinks it: four bytes at offset 20 after the
  // 8-byte header give 24 bytes, with 8 to 19 zero. Data already there is overwritten.
  if (fData.size() < Offset + Data.size()) fData.resize(Offset + Data.size(), 0);
  std::memcpy(fData.data() + Offset, Data.data(), Data.size());
}

void TTiffWriter::Ifd(uint32_t Offset, const std::vector<TIfdEntry>& Entries, uint32_t Next) {
  Bytes d;
  // A directory takes 2 + 12 * entries + 4 bytes, so three entries occupy 42; other data must be
  // placed clear of that range.
  Put16LE(d, uint32_t(Entries.size()));
  for (const TIfdEntry& e : Entries) {
    Put16LE(d, e.Tag);
    Put16LE(d, e.Type);
    Put32LE(d, e.Count);
    // Holds the value itself when it fits in four bytes, otherwise the offset of the data, which
    // is written separately with At.
    Put32LE(d, e.Value);
  }
  Put32LE(d, Next);
  At(Offset, d);
}

Bytes ExifPayload(const Bytes& Tiff) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0};
  Append(b, Tiff);
  return b;
}

// --- JPEG --------------------------------------------------------------------------------

namespace {

// pub must stay the first member: libjpeg knows only its address, and JumpOnJpegError casts that
// back to the whole struct.
struct TJpegEncodeError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return. The jump lands at the setjmp in EncodeJpegInto, so
// it is valid only while that function is running.
[[noreturn]] void JumpOnJpegError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TJpegEncodeError*>(cinfo->err)->jump, 1);
}

// Everything with a destructor lives in the caller, so the jump back from libjpeg's
// error handler skips no destructor.
bool EncodeJpegInto(const TJpegOptions& o, jpeg_compress_struct& c, TJpegEncodeError& err,
                    std::vector<jpeg_scan_info>& scans, std::vector<uint8_t>& row,
                    unsigned char** out, unsigned long* outSize) {
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JumpOnJpegError;
  // Set before the first libjpeg call that can fail; an error in any later call comes back here
  // with a nonzero result.
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, out, outSize);
  c.image_width = JDIMENSION(o.Width);
  c.image_height = JDIMENSION(o.Height);
  c.input_components = o.Gray ? 1 : 3;
  c.in_color_space = o.Gray ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space and overwrite other settings, so the colour
  // space is set before this call and quality and scans after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.Quality, TRUE);
  if (o.ManyScans) {
    // libjpeg keeps this pointer while compressing, so scans must not change until the encoder is
    // done. ManyScans takes precedence over Progressive.
    c.scan_info = scans.data();
    c.num_scans = int(scans.size());
  } else if (o.Progressive) {
    jpeg_simple_progression(&c);
  }
  jpeg_start_compress(&c, TRUE);
  // Extra markers are accepted only between jpeg_start_compress and the first scanline.
  for (const Bytes& app : o.App1)
    jpeg_write_marker(&c, JPEG_APP0 + 1, app.data(), unsigned(app.size()));
  while (c.next_scanline < c.image_height) {
    const int y = int(c.next_scanline);
    for (int x = 0; x < o.Width; x++) {
      // A ramp from 0 at the left to 255 at the right; with width 5, column 1 gets 255 / 4 = 63.
      // The lower bound of 1 avoids dividing by zero for a single column.
      const uint8_t gx = uint8_t((x * 255) / std::max(1, o.Width - 1));
      if (o.Gray) {
        row[size_t(x)] = gx;
      } else {
        row[size_t(x) * 3] = gx;
        row[size_t(x) * 3 + 1] = uint8_t((y * 255) / std::max(1, o.Height - 1));
        row[size_t(x) * 3 + 2] = 128;
      }
    }
    JSAMPROW rp = row.data();
    // Writing advances next_scanline, which ends the loop.
    jpeg_write_scanlines(&c, &rp, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace

Bytes EncodeJpeg(const TJpegOptions& o) {
  std::vector<jpeg_scan_info> scans;
  if (o.ManyScans) {
    // Gray only: each coefficient in scans of its own, first at Al 10 and then ten
    // refinements (libjpeg allows Ah and Al up to 10): 64 x 11 = 704 scans.
    for (int k = 0; k < 64; k++) {
      for (int a = 11; a >= 1; a--) {
        jpeg_scan_info s{};
        s.comps_in_scan = 1;
        s.component_index[0] = 0;
        s.Ss = k;
        s.Se = k;
        // The first pass has Ah 0 and Al 10; then Ah 10 with Al 9, down to Ah 1 with Al 0, so each
        // pass continues at the bit where the previous one stopped.
        s.Ah = a == 11 ? 0 : a;
        s.Al = a - 1;
        scans.push_back(s);
      }
    }
    // Keeps the first scans only: 12 leaves all 11 of coefficient 0 and the first of coefficient
    // 1. Zero or a count above the total keeps them all.
    if (o.ScanCount > 0 && size_t(o.ScanCount) < scans.size()) scans.resize(size_t(o.ScanCount));
  }
  std::vector<uint8_t> row(size_t(o.Width) * (o.Gray ? 1 : 3));
  // Zeroed so that jpeg_destroy_compress below can run even if creating the compressor failed.
  jpeg_compress_struct c{};
  TJpegEncodeError err{};
  // Null makes jpeg_mem_dest allocate the buffer itself, with malloc, so it is released with free.
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const bool ok = EncodeJpegInto(o, c, err, scans, row, &out, &outSize);
  Bytes result;
  if (ok) result.assign(out, out + outSize);
  // Both releases run on success and failure alike, and the exception is thrown only after them.
  jpeg_destroy_compress(&c);
  std::free(out);
  if (!ok) throw std::runtime_error("libjpeg refused the test image's settings");
  return result;
}

Bytes JpegHeaderOnly(uint16_t Width, uint16_t Height) {
  // Produces the markers up to the start of scan and then stops, with no coded pixels and no end
  // marker, so even a huge declared size takes few bytes.
  Bytes b = {0xFF, 0xD8};
  // Quantisation table 0: all ones.
  b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
  b.insert(b.end(), 64, 1);
  // Start of frame: baseline, 8 bits, one component with table 0.
  b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08});
  // The frame header stores the height before the width.
  Put16BE(b, Height);
  Put16BE(b, Width);
  b.insert(b.end(), {0x01, 0x01, 0x11, 0x00});
  // DC table 0 and AC table 0 with a single one-bit code for symbol 0.
  b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
  // Sixteen counts give the number of codes per length: one of length 1 above, none for the other
  // fifteen. The symbol follows.
  b.insert(b.end(), 15, 0);
  b.push_back(0x00);
  b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01});
  b.insert(b.end(), 15, 0);
  b.push_back(0x00);
  // Start of scan.
  b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  return b;
}

}  // namespace fixtures
