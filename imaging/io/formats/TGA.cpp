/*
 * Decodes a TGA image from a stream into a bitmap and fills the image parameters along the way.
 * IEReadTGA checks the header, looks at the end of the file for an extension area, then returns to
 * read the ID text, colour map and pixels in file order. Pixels are widened to 16-bit samples,
 * gathered one row at a time and handed to the sink. Size and data checks come before the bitmap
 * is set up, and a preview stops between the two. Failures in the header, the data or the
 * allocation go through one local helper that reports the reason.
 */
#include "imaging/io/formats/TGA.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/io/IEReaderUtils.h"
#include "imaging/io/TStreamByteReader.h"

namespace {

using iereader::TByteReader;

constexpr const char* kFormat = "TGA";
constexpr size_t kHeaderBytes = 18;
constexpr size_t kFooterBytes = 26;
constexpr size_t kExtensionBytes = 495;

// 15/16-bit words are 5 bits a channel, blue lowest; the top bit is the attribute bit.
inline void Unpack16(uint16_t v, uint16_t* out) {
  // Repeating the top bits in the low ones makes full scale reach full scale: 31 becomes 255 and
  // then 65535, while 16 becomes 132 and then 33924.
  auto expand = [](unsigned c) { return uint16_t(((c << 3) | (c >> 2)) * 257); };
  out[0] = expand((v >> 10) & 31);
  out[1] = expand((v >> 5) & 31);
  out[2] = expand(v & 31);
  out[3] = (v & 0x8000) ? 65535 : 0;
}

std::string FixedText(const uint8_t* p, size_t n) {
  std::string s;
  // The field may fill all n bytes without a terminator, so the length bounds the loop as well as
  // the zero byte.
  for (size_t i = 0; i < n && p[i]; i++) s.push_back(char(p[i]));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

void IEReadTGA(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview) {
  auto fail = [&](const std::string& why) { iereader::FailRead(Params, Progress, kFormat, why); };
  // The file is read front to back from the stream, never whole beside the buffer; the
  // footer and the extension area are read where they are.
  const int64_t base = Stream.Position();
  const int64_t fileBytes = iereader::StreamRemaining(Stream);
  if (fileBytes < int64_t(kHeaderBytes)) return fail("the file ends inside the 18-byte header");
  iereader::TStreamByteReader r(Stream, base, base + fileBytes);
  const uint8_t idLength = r.U8(), mapType = r.U8(), imageType = r.U8();
  const uint16_t mapFirst = r.U16LE(), mapLength = r.U16LE();
  const uint8_t mapEntryBits = r.U8();
  r.Skip(4);  // origin on screen
  const int w = r.U16LE(), h = r.U16LE();
  const uint8_t depth = r.U8(), descriptor = r.U8();

  // The low three bits give the kind and bit 3 the RLE flag, so type 10 is run-length true-colour.
  // Type 8 leaves kind 0 and is refused below.
  const int kind = imageType & 7;  // 1 colour-mapped, 2 true-colour, 3 gray
  const bool rle = imageType & 8;
  if (imageType == 0) return fail("the file holds no image data");
  if ((kind < 1 || kind > 3) || imageType > 11)
    return fail("image type " + std::to_string(imageType) + " is not one of 1-3, 9-11");
  if (mapType > 1) return fail("colour-map type " + std::to_string(mapType));
  if (kind == 1 && (mapType != 1 || (depth != 8 && depth != 16)))
    return fail("a colour-mapped image of " + std::to_string(depth) +
                " bits without a 8/16-bit index or a map");
  if (kind == 2 && depth != 15 && depth != 16 && depth != 24 && depth != 32)
    return fail("a true-colour image of " + std::to_string(depth) + " bits");
  if (kind == 3 && depth != 8 && depth != 16)
    return fail("a gray image of " + std::to_string(depth) + " bits");
  if (mapType == 1 && mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 &&
      mapEntryBits != 32)
    return fail("colour-map entries of " + std::to_string(mapEntryBits) + " bits");

  // The extension area (version 2 files) may say whether the fourth byte is alpha.
  int attributes = -1;
  if (fileBytes >= int64_t(kHeaderBytes + kFooterBytes)) {
    uint8_t footer[kFooterBytes];
    Stream.SetPosition(base + fileBytes - int64_t(kFooterBytes));
    // The signature starts 8 bytes into the 26-byte footer, after two 32-bit offsets. Without it,
    // attributes stays -1, meaning the file says nothing about alpha.
    if (Stream.ReadExact(footer, kFooterBytes) &&
        std::memcmp(footer + kFooterBytes - 18, "TRUEVISION-XFILE.", 17) == 0) {
      TByteReader f(footer, kFooterBytes);
      const uint32_t extAt = f.U32LE();
      uint8_t e[kExtensionBytes];
      // The whole area must lie between the header and the footer. The sum is done in 64 bits so
      // that an offset near the 32-bit limit cannot wrap and pass.
      if (extAt >= kHeaderBytes &&
          uint64_t(extAt) + kExtensionBytes <= uint64_t(fileBytes) - kFooterBytes) {
        Stream.SetPosition(base + extAt);
        if (Stream.ReadExact(e, kExtensionBytes) &&
            (e[0] | unsigned(e[1]) << 8) == kExtensionBytes) {
          Params.TGA_Author = FixedText(e + 2, 41);
          Params.TGA_Descriptor = FixedText(e + 43, 324);
          attributes = e[494];
        }
      }
    }
  }
  // The footer and extension reads moved the shared stream, so reading must resume right after the
  // header.
  r.Seek(kHeaderBytes);
  std::vector<uint8_t> id(idLength);
  r.Bytes(id.data(), idLength);
  Params.TGA_ImageName = FixedText(id.data(), id.size());

  const int bpp = (depth + 7) / 8;
  const int entryBytes = (mapEntryBits + 7) / 8;
  std::vector<uint16_t> map;  // RGBA samples of each entry, indexed from 0
  if (mapType == 1) {
    if (r.Remaining() < int64_t(mapLength) * entryBytes)
      return fail("the file ends inside the colour map");
    // Entries below mapFirst stay zero so that pixel indices need no offset: a first entry of 16
    // and a length of 240 give 256 slots, or 1024 samples.
    if (kind == 1) map.assign(size_t(mapFirst + mapLength) * 4, 0);
    // The map is read even when the pixels do not use it, because the pixel data starts after it.
    for (int i = 0; i < mapLength; i++) {
      uint16_t* m = kind == 1 ? &map[size_t(mapFirst + i) * 4] : nullptr;
      uint16_t px[4];
      if (entryBytes == 2) {
        Unpack16(r.U16LE(), px);
        // The attribute bit of a 16-bit map entry is ignored and the entry is made opaque.
        px[3] = 65535;
      } else {
        px[2] = uint16_t(r.U8() * 257);
        px[1] = uint16_t(r.U8() * 257);
        px[0] = uint16_t(r.U8() * 257);
        px[3] = entryBytes == 4 ? uint16_t(r.U8() * 257) : 65535;
      }
      if (m) std::copy(px, px + 4, m);
    }
  }

  const int alphaBits = descriptor & 15;
  // Alpha unless the extension area says the fourth byte is no alpha (0) or undefined
  // (1, 2); 16-bit words carry alpha only when the descriptor gives them one bit.
  bool alpha = false;
  if (kind == 2 && depth == 32)
    alpha = attributes < 0 ? true : (attributes == 3 || attributes == 4);
  if (kind == 2 && depth == 16) alpha = alphaBits == 1 && (attributes < 0 || attributes >= 3);
  if (kind == 3 && depth == 16) alpha = true;
  if (kind == 1 && mapEntryBits == 32) alpha = true;
  const bool gray = kind == 3;

  std::string bad = iereader::CheckDeclaredSize(w, h, iereader::OwnReaderPeak(0, w, h, 24, alpha));
  if (!bad.empty()) return fail(bad);
  // An RLE packet gives at most 128 pixels for a header byte and one pixel value.
  const int64_t pixels = int64_t(w) * h;
  // For RLE this is only a lower bound, so the loop below still checks every read. At 640 by 480
  // and 24 bits, 2400 full packets of 4 bytes need at least 9600 bytes, against 921600
  // uncompressed.
  const int64_t needed = rle ? iereader::CeilDiv(pixels, 128) * (1 + bpp) : pixels * bpp;
  bad = iereader::CheckDataFor(w, h, needed, r.Remaining());
  if (!bad.empty()) return fail(bad);

  Params.ImageCount = 1;
  Params.SetWidth(w);
  Params.SetHeight(h);
  Params.OriginalWidth = w;
  Params.OriginalHeight = h;
  Params.BitsPerSample = kind == 2 && depth <= 16 ? 5 : 8;
  Params.SamplesPerPixel = gray ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
  Params.UpdateDpi(0, 0);
  Params.FreeColorMap();
  // A preview ends with the parameters set and the bitmap untouched.
  if (Preview) return;

  iereader::TSampleSink sink;
  if (!sink.Begin(Bitmap, w, h, iereader::SampleFormat(Params.NativePixelFormat, gray, false),
                  alpha))
    return fail("cannot allocate the image");

  const bool topDown = descriptor & 0x20;
  const bool rightToLeft = descriptor & 0x10;
  // Colour rows hold four samples per pixel even without alpha, so this can differ from
  // SamplesPerPixel.
  const int channels = gray ? (alpha ? 2 : 1) : 4;
  std::vector<uint16_t> row(size_t(w) * channels);
  // The packet state lives outside the row loop, so a packet that crosses the end of a row carries
  // on in the next.
  int runLeft = 0;  // pixels left in the current packet
  bool runRepeat = false;
  uint8_t runPixel[4] = {};
  const int64_t total = int64_t(w) * h;
  int64_t done = 0;
  for (int line = 0; line < h; line++) {
    for (int i = 0; i < w; i++) {
      uint8_t px[4] = {};
      if (rle) {
        if (runLeft == 0) {
          if (r.AtEnd())
            return fail("the RLE data ends at pixel " + std::to_string(done) + " of " +
                        std::to_string(total));
          const uint8_t head = r.U8();
          // The low seven bits store the count less one: 0x83 repeats one value for 4 pixels, and
          // 0x03 is followed by 4 separate values.
          runLeft = (head & 0x7F) + 1;
          runRepeat = head & 0x80;
          if (runRepeat) {
            if (r.Remaining() < bpp) return fail("the RLE data ends inside a packet");
            r.Bytes(runPixel, size_t(bpp));
          }
        }
        if (runRepeat) {
          std::copy(runPixel, runPixel + bpp, px);
        } else {
          if (r.Remaining() < bpp) return fail("the RLE data ends inside a packet");
          r.Bytes(px, size_t(bpp));
        }
        runLeft--;
      } else {
        if (r.Remaining() < bpp)
          return fail("the pixel data ends at pixel " + std::to_string(done) + " of " +
                      std::to_string(total));
        r.Bytes(px, size_t(bpp));
      }
      done++;
      const int x = rightToLeft ? w - 1 - i : i;
      uint16_t* o = &row[size_t(x) * channels];
      if (kind == 1) {
        const size_t index = bpp == 2 ? size_t(px[0] | px[1] << 8) : px[0];
        // An index past the map is black.
        if (index * 4 + 3 < map.size()) {
          std::copy(&map[index * 4], &map[index * 4] + 4, o);
        } else {
          std::fill(o, o + 3, uint16_t(0));
          o[3] = 65535;
        }
      } else if (gray) {
        o[0] = uint16_t(px[0] * 257);
        if (alpha) o[1] = uint16_t(px[1] * 257);
      } else if (bpp == 2) {
        Unpack16(uint16_t(px[0] | px[1] << 8), o);
      } else {
        o[0] = uint16_t(px[2] * 257);
        o[1] = uint16_t(px[1] * 257);
        o[2] = uint16_t(px[0] * 257);
        o[3] = bpp == 4 ? uint16_t(px[3] * 257) : 65535;
      }
    }
    // Rows are stored bottom-up unless the descriptor says otherwise: with 480 rows, the first one
    // read goes to row 479.
    sink.Store(topDown ? line : h - 1 - line, row.data(), channels);
    // A false result ends the read without reporting a failure, and the rows stored so far are
    // left as they are.
    if (!TPictureProc::ReportStageProgress(Progress, int(int64_t(line + 1) * 100 / h))) return;
  }
}
