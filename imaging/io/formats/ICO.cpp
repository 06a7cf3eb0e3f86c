/*
 * Reads icon and cursor files, which share one layout: a directory of images, each either a whole
 * PNG or a bitmap without its file header. Both entry points go through one reader, which takes
 * the rest of the stream into memory, picks one directory entry and decodes only that. A PNG is
 * handed to the PNG reader; a bitmap is checked, described in Params and, unless only a preview is
 * wanted, converted row by row to 16-bit RGBA for the sample sink. Sizes are checked before the
 * pixel rows are touched, and a failure ends the read with a message.
 */
#include "imaging/io/formats/ICO.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/io/IEReaderUtils.h"
#include "imaging/io/formats/PNG.h"

namespace {

using iereader::TByteReader;

constexpr size_t kDirectoryEntryBytes = 16;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

struct TEntry {
  int64_t Area = 0;
  int Bits = 0;
  uint32_t Bytes = 0;
  uint32_t Offset = 0;
};

void ReadIcon(const char* format, TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
              TProgressRec& Progress, bool Preview) {
  auto fail = [&](const std::string& why) { iereader::FailRead(Params, Progress, format, why); };
  // Offsets in the directory count from the first byte read here, so the stream must stand at the
  // start of the icon.
  const std::vector<uint8_t> data = iereader::ReadUpTo(Stream, iereader::StreamRemaining(Stream));
  TByteReader r(data.data(), data.size());
  const uint16_t reserved = r.U16LE(), type = r.U16LE(), count = r.U16LE();
  if (r.Truncated()) return fail("the file ends inside the 6-byte header");
  if (reserved != 0 || (type != 1 && type != 2))
    return fail("no icon or cursor directory (type " + std::to_string(type) + ")");
  if (count == 0) return fail("the directory lists no image");
  // Checked once for the whole directory, so the loop below can read its entries without testing
  // each.
  if (r.Remaining() < size_t(count) * kDirectoryEntryBytes)
    return fail("the file ends inside the directory of " + std::to_string(count) + " images");

  // The largest image, the deepest of equal ones, the first of equal depth.
  TEntry best;
  for (int i = 0; i < count; i++) {
    TEntry e;
    const int ew = r.U8(), eh = r.U8();
    r.Skip(2);  // colour count, reserved
    r.U16LE();  // planes (hot spot x of cursors)
    const int bits = r.U16LE();
    e.Bytes = r.U32LE();
    e.Offset = r.U32LE();
    // A stored 0 means 256, as one byte cannot hold it: 0 x 0 counts as 65536 pixels and wins over
    // 48 x 48.
    e.Area = int64_t(ew ? ew : 256) * (eh ? eh : 256);
    // Cursors keep the hot spot's y in this field, which would pass for a depth, so among cursors
    // of equal area the first wins.
    e.Bits = type == 1 ? bits : 0;
    if (i == 0 || e.Area > best.Area || (e.Area == best.Area && e.Bits > best.Bits)) best = e;
  }
  if (best.Offset >= data.size())
    return fail("the image at " + std::to_string(best.Offset) + " lies past the end of the file");
  // The directory's byte count is often wrong in real files; the file's end bounds the image.
  TByteReader d(data.data() + best.Offset, data.size() - best.Offset);
  Params.ImageCount = count;

  if (d.Remaining() >= 8 && std::memcmp(d.Current(), kPngSignature, 8) == 0) {
    // The view runs to the end of the file, and data must outlive the decoding.
    TIEMemoryStream png = TIEMemoryStream::View(d.Current(), int64_t(d.Remaining()));
    DecodePngStream(png, Bitmap, Params, Preview, Progress);
    if (Progress.Aborting && *Progress.Aborting && !Params.LastErrorMessage.empty())
      Params.LastErrorMessage = std::string(format) + ": the embedded " + Params.LastErrorMessage;
    // The PNG reader worked on the same Params, so the directory's count is set again.
    Params.ImageCount = count;
    return;
  }

  const uint32_t headerSize = d.U32LE();
  const int32_t biWidth = int32_t(d.U32LE()), biHeight = int32_t(d.U32LE());
  d.U16LE();  // planes
  const int bits = d.U16LE();
  const uint32_t compression = d.U32LE();
  d.Skip(12);  // image size, resolution
  const uint32_t colorsUsed = d.U32LE();
  if (d.Truncated()) return fail("the file ends inside the bitmap header");
  if (headerSize < 40 || headerSize > d.Size())
    return fail("a bitmap header of " + std::to_string(headerSize) + " bytes");
  if (compression != 0)
    return fail("a compressed bitmap (compression " + std::to_string(compression) + ")");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return fail("a bitmap of " + std::to_string(bits) + " bits a pixel");
  // The height counts the colour rows and the mask rows.
  const int64_t w = biWidth, h = int64_t(biHeight) / 2;
  std::string bad = iereader::CheckDeclaredSize(
      w, h, iereader::OwnReaderPeak(int64_t(data.size()), w, h, 24, true));
  if (!bad.empty()) return fail(bad);
  // Rows are padded to 32 bits: 17 pixels of 24 bits are 408 bits, 13 words, 52 bytes.
  bad = iereader::CheckDataFor(w, h, (w * bits + 31) / 32 * 4 * h, int64_t(d.Remaining()));
  if (!bad.empty()) return fail(bad);
  // Skips whatever a header longer than 40 bytes adds, to land on the palette.
  d.Seek(headerSize);
  // At 4 bits, a stated count of 10 gives 10 colours, while 0 or 300 gives the full 16.
  const size_t paletteSize =
      bits <= 8 ? (colorsUsed && colorsUsed < (1u << bits) ? colorsUsed : (1u << bits)) : 0;
  if (d.Remaining() < paletteSize * 4) return fail("the file ends inside the palette");
  std::vector<TRGB> palette(paletteSize);
  for (auto& c : palette) {
    c.b = d.U8();
    c.g = d.U8();
    c.r = d.U8();
    d.U8();
  }
  const size_t xorStride = size_t((w * bits + 31) / 32) * 4, andStride = size_t((w + 31) / 32) * 4;
  if (d.Remaining() < xorStride * size_t(h)) return fail("the file ends inside the colour rows");
  const uint8_t* xorRows = d.Current();
  d.Skip(xorStride * size_t(h));
  // The mask may be missing where the 32-bit colour rows carry alpha themselves.
  const uint8_t* andRows = d.Remaining() >= andStride * size_t(h) ? d.Current() : nullptr;
  // One nonzero fourth byte makes the alpha count. If all are 0 the picture would be wholly
  // transparent, so they are taken as filler and the mask decides.
  bool ownAlpha = false;
  if (bits == 32)
    for (int64_t y = 0; y < h && !ownAlpha; y++)
      for (int64_t x = 0; x < w && !ownAlpha; x++)
        ownAlpha = xorRows[size_t(y) * xorStride + size_t(x) * 4 + 3] != 0;
  if (!andRows && !ownAlpha) return fail("the file ends inside the transparency mask");

  Params.SetWidth(int(w));
  Params.SetHeight(int(h));
  Params.OriginalWidth = int(w);
  Params.OriginalHeight = int(h);
  Params.BitsPerSample = bits <= 8 ? bits : 8;
  Params.SamplesPerPixel = bits <= 8 ? 1 : 4;
  Params.UpdateDpi(0, 0);
  Params.FreeColorMap();
  if (Preview) return;

  iereader::TSampleSink sink;
  if (!sink.Begin(Bitmap, int(w), int(h), ie24RGB, true)) return fail("cannot allocate the image");
  std::vector<uint16_t> row(size_t(w) * 4);
  for (int64_t y = 0; y < h; y++) {
    // Rows are stored bottom up.
    const uint8_t* src = xorRows + size_t(h - 1 - y) * xorStride;
    const uint8_t* mask = andRows ? andRows + size_t(h - 1 - y) * andStride : nullptr;
    for (int64_t x = 0; x < w; x++) {
      uint16_t* o = &row[size_t(x) * 4];
      uint8_t r8 = 0, g8 = 0, b8 = 0, a8 = 255;
      if (bits <= 8) {
        const unsigned perByte = 8 / unsigned(bits);
        // The leftmost pixel is in the high bits: at 4 bits, x = 3 reads byte 1 with a shift of 0.
        // An index beyond a short palette gives black.
        const unsigned index =
            (src[size_t(x) / perByte] >> (8 - bits * (unsigned(x) % perByte + 1))) &
            ((1u << bits) - 1);
        const TRGB c = index < palette.size() ? palette[index] : TRGB{0, 0, 0};
        r8 = c.r, g8 = c.g, b8 = c.b;
      } else if (bits == 16) {
        const unsigned v = src[size_t(x) * 2] | unsigned(src[size_t(x) * 2 + 1]) << 8;
        // Repeats the top bits in the low ones so that 31 becomes 255, not 248.
        auto expand = [](unsigned c) { return uint8_t((c << 3) | (c >> 2)); };
        r8 = expand((v >> 10) & 31), g8 = expand((v >> 5) & 31), b8 = expand(v & 31);
      } else {
        const uint8_t* p = src + size_t(x) * (bits / 8);
        b8 = p[0], g8 = p[1], r8 = p[2];
        if (ownAlpha) a8 = p[3];
      }
      // A set mask bit is transparent.
      if (!ownAlpha && mask && ((mask[size_t(x) >> 3] >> (7 - (x & 7))) & 1)) a8 = 0;
      // 257 spreads 8 bits over 16 exactly: 255 becomes 65535.
      o[0] = uint16_t(r8 * 257), o[1] = uint16_t(g8 * 257), o[2] = uint16_t(b8 * 257),
      o[3] = uint16_t(a8 * 257);
    }
    sink.Store(int(y), row.data(), 4);
    if (!TPictureProc::ReportStageProgress(Progress, int((y + 1) * 100 / h))) return;
  }
}

}  // namespace

void IEReadICO(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview) {
  ReadIcon("ICO", Stream, Bitmap, Params, Progress, Preview);
}

// The name only labels messages; the type in the file decides how entries are read.
void IEReadCUR(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview) {
  ReadIcon("CUR", Stream, Bitmap, Params, Progress, Preview);
}
