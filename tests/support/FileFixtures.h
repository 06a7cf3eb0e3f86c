#pragma once

// File writers the tests build their fixtures with: BMP, GIF and TIFF/EXIF byte by byte,
// PNG with zlib, JPEG with libjpeg. Shared by every test area (the test_support library).

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<uint8_t>;

void Put16LE(Bytes& b, uint32_t v);
void Put32LE(Bytes& b, uint32_t v);
void Put16BE(Bytes& b, uint32_t v);
void Put32BE(Bytes& b, uint32_t v);
void PutStr(Bytes& b, const std::string& s);
void Append(Bytes& b, const Bytes& tail);

// --- BMP ---------------------------------------------------------------------------------
/// "BM" file header, a 40-byte information header, the colour table and the pixel data.
Bytes BmpFile(int32_t Width, int32_t Height, uint16_t BitCount, uint32_t Compression,
              const std::vector<uint32_t>& Palette, const Bytes& Pixels,
              uint32_t ImageSizeField = 0);

// --- PNG ---------------------------------------------------------------------------------
/// One chunk: big-endian length, type, data, CRC.
Bytes PngChunk(const std::string& Type, const Bytes& Data);
/// The IHDR chunk's data.
Bytes PngIhdr(uint32_t Width, uint32_t Height, uint8_t BitDepth, uint8_t ColorType,
              uint8_t Interlace = 0);
/// zlib-compressed Data.
Bytes Deflate(const Bytes& Data);
/// Signature, IHDR, the Before chunks (complete chunks), IDAT of the filtered rows
/// (each row gets filter byte 0 in front), IEND. Rows are the raw samples.
Bytes PngFile(uint32_t Width, uint32_t Height, uint8_t BitDepth, uint8_t ColorType,
              const std::vector<Bytes>& Rows, const Bytes& Before = {});

// --- GIF ---------------------------------------------------------------------------------
/// Packs LZW codes least significant bit first, each at its given width.
class TGifCodeWriter {
 public:
  void Code(uint32_t Value, int Width);
  Bytes Finish();

 private:
  Bytes fOut;
  uint32_t fAcc = 0;
  int fBits = 0;
};
/// LZW data of Indices that never grows the table: a clear code before every
/// 2^m - 2 literals keeps the width at m + 1.
Bytes GifLzwLiterals(const Bytes& Indices, int MinCodeSize);
/// Data sub-blocks of at most 255 bytes and the terminator.
Bytes GifSubBlocks(const Bytes& Data);
/// Header and logical screen with a global table of 2^(SizeField+1) entries.
Bytes GifHeader(uint16_t Width, uint16_t Height, const std::vector<uint32_t>& GlobalTable,
                int SizeField);
/// Image descriptor (no local table) and its image data: code size byte and sub-blocks.
Bytes GifImage(uint16_t Left, uint16_t Top, uint16_t Width, uint16_t Height, int MinCodeSize,
               const Bytes& LzwData, bool Interlaced = false);
/// Graphic control extension.
Bytes GifGraphicControl(int Disposal, bool Transparent, uint8_t TransparentIndex);

// --- TIFF / EXIF -------------------------------------------------------------------------
/// A little-endian TIFF structure written by hand: directories at chosen offsets.
struct TIfdEntry {
  uint16_t Tag;
  uint16_t Type;
  uint32_t Count;
  uint32_t Value;  // the in-place value or the offset
};
class TTiffWriter {
 public:
  /// "II*\0" and the offset of IFD0.
  explicit TTiffWriter(uint32_t Ifd0Offset = 8);
  /// Writes a directory at Offset (the block grows as needed).
  void Ifd(uint32_t Offset, const std::vector<TIfdEntry>& Entries, uint32_t Next);
  /// Writes raw bytes at Offset.
  void At(uint32_t Offset, const Bytes& Data);
  const Bytes& Data() const { return fData; }

 private:
  Bytes fData;
};
/// "Exif\0\0" followed by Tiff.
Bytes ExifPayload(const Bytes& Tiff);

// --- JPEG --------------------------------------------------------------------------------
struct TJpegOptions {
  int Width = 16, Height = 16;
  bool Gray = false;
  bool Progressive = false;
  /// Every coefficient in its own scan with the most approximation steps libjpeg allows:
  /// 11 DC and 63 x 11 AC scans for a gray image.
  bool ManyScans = false;
  /// With ManyScans, only the first ScanCount of them (0: all).
  int ScanCount = 0;
  int Quality = 90;
  /// APP1 payloads (e.g. ExifPayload) written after the JFIF marker.
  std::vector<Bytes> App1;
};
/// A JPEG with a smooth colour gradient, encoded by libjpeg.
Bytes EncodeJpeg(const TJpegOptions& Options);
/// A header that declares Width x Height (baseline, gray) with tables and a scan header
/// but no entropy-coded data and no end marker.
Bytes JpegHeaderOnly(uint16_t Width, uint16_t Height);

}  // namespace fixtures
