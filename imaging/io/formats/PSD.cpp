/*
 * Reads a Photoshop file front to back: header, colour-mode data, resources, layer section (passed
 * over) and then the flattened composite. Header fields and section lengths are checked before
 * anything depends on them, and the declared size is weighed against the bytes present before the
 * row tables and the picture are allocated. The composite is stored channel after channel, so the
 * reader works out where each row of each channel starts and gives each channel its own stream
 * reader. For each picture row it gathers one row per channel, unpacking it if needed, then
 * interleaves them as 16-bit samples for the sink; one-bit images bypass the sink and go straight
 * into the bitmap's rows.
 */
#include "imaging/io/formats/PSD.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/color/TIEICC.h"
#include "imaging/io/IEReaderUtils.h"
#include "imaging/io/TStreamByteReader.h"

namespace {

using iereader::TByteReader;

constexpr const char* kFormat = "PSD";
// The largest sides the two versions allow.
constexpr int64_t kMaxSidePSD = 30000;
constexpr int64_t kMaxSidePSB = 300000;
constexpr uint16_t kResolutionInfo = 1005;
constexpr uint16_t kIPTC = 1028;
constexpr uint16_t kICCProfile = 1039;

// The values are those of the header's mode field. Multichannel and Lab have names here, but the
// switch in IEReadPSD refuses them.
enum TMode : uint16_t {
  pmBitmap = 0,
  pmGray = 1,
  pmIndexed = 2,
  pmRGB = 3,
  pmCMYK = 4,
  pmMultichannel = 7,
  pmDuotone = 8,
  pmLab = 9
};

// PackBits: n in 0..127 copies n + 1 bytes, n in -127..-1 repeats the next byte 1 - n
// times, -128 is nothing. False when a run passes the row or the data ends first.
bool UnpackBits(iereader::TStreamByteReader& src, uint64_t srcLen, uint8_t* dst, size_t dstLen) {
  // i counts packed bytes used, o row bytes written. For a 6-byte row, FE AA 02 01 02 03 unpacks
  // as follows: FE is -2, so AA is written 3 times; 02 copies the next 3 bytes; o reaches 6 and
  // the loop ends.
  uint64_t i = 0;
  size_t o = 0;
  while (o < dstLen) {
    if (i >= srcLen) return false;
    const int n = int8_t(src.U8());
    i++;
    if (n >= 0) {
      const size_t len = size_t(n) + 1;
      // i never exceeds srcLen and o is below dstLen here, so neither unsigned subtraction can
      // wrap.
      if (len > srcLen - i || len > dstLen - o) return false;
      src.Bytes(dst + o, len);
      i += len;
      o += len;
    } else if (n != -128) {
      const size_t len = size_t(1 - n);
      if (i >= srcLen || len > dstLen - o) return false;
      std::memset(dst + o, src.U8(), len);
      i++;
      o += len;
    }
  }
  // Packed bytes left over once the row is full are ignored; the caller seeks to the start of each
  // row, so they do not shift the next one.
  return true;
}

// The resources are read from the stream one by one; only those used are loaded.
void ReadResources(iereader::TStreamByteReader& r, int64_t End, TIOParams& p) {
  // 12 bytes is the smallest block: 4 of signature, 2 of id, 2 for an empty padded name and 4 of
  // size.
  while (End - r.Position() >= 12) {
    r.Skip(4);  // "8BIM" and its relatives
    const uint16_t id = r.U16BE();
    const uint8_t nameLength = r.U8();
    // The length byte and the name together fill an even number of bytes: a length of 0 skips 1
    // more byte, 3 skips 3, 4 skips 5.
    r.Skip(int64_t(nameLength) + ((nameLength + 1) & 1));
    const uint32_t size = r.U32BE();
    // A block that overruns the section ends the walk without failing the read. This also bounds
    // size by the section before a vector of that size is made.
    if (r.Truncated() || r.Position() > End || size > End - r.Position()) return;
    const bool wanted = ((id == kICCProfile || id == kIPTC) &&
                         int64_t(size) <= IEGlobalSettings().MaxMetadataBytes) ||
                        (id == kResolutionInfo && size >= 16);
    if (wanted) {
      const int64_t at = r.Position();
      std::vector<uint8_t> value(size);
      r.Bytes(value.data(), size);
      const uint8_t* d = value.data();
      if (id == kICCProfile) {
        // A profile that does not load is dropped, so Params is not left holding an unusable one.
        if (!p.InputICCProfileCreate().LoadFromBuffer(d, size)) p.InputICCProfile.reset();
      } else if (id == kIPTC) {
        (void)p.IPTC_Info.LoadFromIIM(d, size);
      } else {
        TByteReader q(d, size);
        // Resolutions are 16.16 fixed point: 0x00480000 / 65536 gives 72.
        const long double h = q.U32BE() / 65536.0L;
        const uint16_t hUnit = iereader::U16BE(q);
        q.Skip(2);
        const long double v = q.U32BE() / 65536.0L;
        const uint16_t vUnit = iereader::U16BE(q);
        // Unit 2 is pixels a centimetre.
        p.UpdateDpi(double(hUnit == 2 ? h * 2.54L : h), double(vUnit == 2 ? v * 2.54L : v));
      }
      // Back to the start of the value, so that the skip below covers the same distance whether or
      // not the value was read.
      r.Seek(at);
    }
    // Values are padded to an even length: a size of 5 moves on 6 bytes.
    r.Skip(int64_t(size) + (size & 1));
  }
}

}  // namespace

void IEReadPSD(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview) {
  auto fail = [&](const std::string& why) { iereader::FailRead(Params, Progress, kFormat, why); };
  // The sections are read from the stream where they are, and the composite a row of each
  // channel at a time: the file is never held whole beside the buffer.
  const int64_t fileBase = Stream.Position();
  iereader::TStreamByteReader r(Stream, fileBase, fileBase + iereader::StreamRemaining(Stream),
                                64 * 1024);
  uint8_t sig[4];
  r.Bytes(sig, 4);
  const uint16_t version = r.U16BE();
  r.Skip(6);
  const int channels = r.U16BE();
  // The file stores the height before the width, so the order of these two reads matters. Both are
  // 64-bit to keep the size products below from overflowing an int.
  const int64_t h = r.U32BE(), w = r.U32BE();
  const int depth = r.U16BE(), mode = r.U16BE();
  // One test covers all the header reads above, so no field may be relied on before it.
  if (r.Truncated()) return fail("the file ends inside the 26-byte header");
  if (std::memcmp(sig, "8BPS", 4) != 0) return fail("no 8BPS signature");
  if (version != 1 && version != 2) return fail("version " + std::to_string(version));
  const bool big = version == 2;
  const int64_t maxSide = big ? kMaxSidePSB : kMaxSidePSD;
  if (w > maxSide || h > maxSide)
    return fail(std::to_string(w) + " x " + std::to_string(h) + " pixels: a side above " +
                std::to_string(maxSide) + ". Possible corrupt input?");
  if (channels < 1 || channels > 56) return fail(std::to_string(channels) + " channels");

  int colours = 0;
  switch (mode) {
    case pmBitmap:
    case pmIndexed:
      colours = 1;
      break;
    case pmGray:
    case pmDuotone:
      colours = 1;
      break;  // a duotone's composite is its gray image
    case pmRGB:
      colours = 3;
      break;
    case pmCMYK:
      colours = 4;
      break;
    default:
      return fail("colour mode " + std::to_string(mode) +
                  " (only bitmap, gray, duotone, indexed, RGB and CMYK are read)");
  }
  if (mode == pmBitmap ? depth != 1 : (depth != 8 && depth != 16))
    return fail(std::to_string(depth) + " bits a channel in colour mode " + std::to_string(mode));
  if (channels < colours)
    return fail(std::to_string(channels) + " channels for colour mode " + std::to_string(mode));
  // A channel after the colours is the composite's transparency.
  const bool alpha = (mode == pmGray || mode == pmRGB || mode == pmCMYK) && channels > colours;
  // RGB with 5 channels uses 4: three colours and the first extra one. The rest are not decoded,
  // but they still count in the size of the RLE row table.
  const int used = colours + (alpha ? 1 : 0);

  const uint32_t modeLength = r.U32BE();
  if (modeLength > r.Remaining()) return fail("the colour-mode data passes the end of the file");
  std::vector<TRGB> palette;
  if (mode == pmIndexed) {
    if (modeLength < 768) return fail("an indexed image without its 768-byte palette");
    uint8_t p[768];
    const int64_t at = r.Position();
    r.Bytes(p, 768);
    // Back to the start of the section, so that the skip by modeLength also passes whatever
    // follows the 768 bytes.
    r.Seek(at);
    // The palette holds 256 reds, then 256 greens, then 256 blues, while TRGB is filled blue
    // first.
    for (int i = 0; i < 256; i++) palette.push_back(TRGB{p[512 + i], p[256 + i], p[i]});
  }
  r.Skip(modeLength);
  const uint32_t resourcesLength = r.U32BE();
  if (resourcesLength > r.Remaining()) return fail("the image resources pass the end of the file");
  const int64_t resourcesAt = r.Position();
  ReadResources(r, resourcesAt + resourcesLength, Params);
  // ReadResources may stop early at a malformed block, so the position is set from the section's
  // declared length and not from where it stopped.
  r.Seek(resourcesAt);
  r.Skip(resourcesLength);
  const uint64_t layersLength = big ? r.U64BE() : r.U32BE();
  if (r.Truncated() || layersLength > uint64_t(r.Remaining()))
    return fail("the layer section passes the end of the file");
  r.Skip(int64_t(layersLength));
  const uint16_t compression = r.U16BE();
  if (r.Truncated()) return fail("the file ends before the composite image");
  if (compression > 1)
    return fail("composite compression " + std::to_string(compression) +
                " (only raw and RLE are read)");

  // Beside the file and the buffer: where each row of each channel starts, and its length.
  const bool wideBuffer = depth == 16 && mode != pmCMYK && Params.NativePixelFormat;
  // The 16 bytes a row and used channel are the two 64-bit entries in start and length below.
  std::string bad = iereader::CheckDeclaredSize(
      w, h, iereader::OwnReaderPeak(0, w, h, wideBuffer ? 48 : 24, alpha) + 16 * int64_t(used) * h);
  if (!bad.empty()) return fail(bad);
  // A row 10 pixels wide takes 2 bytes at depth 1, 10 at depth 8 and 20 at depth 16.
  const size_t rowBytes = depth == 1 ? size_t((w + 7) / 8) : size_t(w) * size_t(depth / 8);
  const size_t countBytes = big ? 4 : 2;
  // The table has an entry for every channel in the file, not just the used ones: 5 channels of
  // 100 rows in a PSD make 5 * 100 * 2 = 1000 bytes.
  const int64_t tableBytes = compression ? int64_t(channels) * h * int64_t(countBytes) : 0;
  if (tableBytes > r.Remaining()) return fail("the file ends inside the RLE row table");
  const int64_t dataBytes = r.Remaining() - tableBytes;
  // Two PackBits bytes give 128 bytes of row.
  const int64_t planeBytes = int64_t(rowBytes) * h * used;
  // This is a lower bound at the best possible ratio of 64 to 1: 30000 bytes of rows need at least
  // 469 packed bytes.
  const int64_t needed = compression ? iereader::CeilDiv(planeBytes, 64) : planeBytes;
  bad = iereader::CheckDataFor(w, h, needed, dataBytes);
  if (!bad.empty()) return fail(bad);

  Params.ImageCount = 1;
  Params.SetWidth(int(w));
  Params.SetHeight(int(h));
  Params.OriginalWidth = int(w);
  Params.OriginalHeight = int(h);
  Params.BitsPerSample = depth;
  Params.SamplesPerPixel = used;
  Params.UpdateDpi(dpiCheckValidity);
  Params.FreeColorMap();
  if (!palette.empty()) {
    Params.ColorMap = palette;
    Params.ColorMapCount = 256;
  }

  // Where each row of the used channels starts and how many bytes it has.
  const size_t rows = size_t(used) * size_t(h);
  // Row y of channel c is entry c * h + y. Offsets count from the first byte of row data, and the
  // preset length is the one raw rows keep.
  std::vector<uint64_t> start(rows), length(rows, rowBytes);
  // Taken before the table is read, since reading it moves r. The whole table is added, although
  // the loop below reads only the entries of the used channels.
  const int64_t base = r.Position() + tableBytes;
  if (compression) {
    uint64_t at = 0;
    for (size_t i = 0; i < rows; i++) {
      start[i] = at;
      length[i] = big ? r.U32BE() : r.U16BE();
      at += length[i];
      // Checked after each addition, so the sum cannot wrap and no later row can start beyond the
      // data.
      if (at > uint64_t(dataBytes))
        return fail("the RLE rows of channel " + std::to_string(i / size_t(h)) +
                    " pass the end of the file");
    }
  } else {
    for (size_t i = 0; i < rows; i++) start[i] = i * rowBytes;
  }
  // A preview leaves only here, so it has Params filled in and also fails on a bad row table.
  if (Preview) return;

  const bool bilevel = mode == pmBitmap;
  iereader::TSampleSink sink;
  if (bilevel) {
    if (!Bitmap.Allocate(int(w), int(h), ie1g, 0, 255)) return fail("cannot allocate the image");
  } else {
    const bool gray = mode == pmGray || mode == pmDuotone;
    const bool wide = depth == 16 && mode != pmCMYK;
    if (!sink.Begin(Bitmap, int(w), int(h),
                    iereader::SampleFormat(Params.NativePixelFormat, gray, wide), alpha))
      return fail("cannot allocate the image");
  }
  // One reader a channel: each channel's rows follow one another, so each reader walks its
  // part of the file front to back.
  std::vector<iereader::TStreamByteReader> channelData;
  for (int c = 0; c < used; c++)
    channelData.emplace_back(Stream, fileBase + base + int64_t(start[size_t(c) * size_t(h)]),
                             fileBase + base + dataBytes, 64 * 1024);
  // One row of each used channel, with channel c starting at c * rowBytes.
  std::vector<uint8_t> plane(rowBytes * size_t(used));
  // Gray keeps one sample, or two with transparency; the other modes are stored as four, with the
  // fourth set to 65535 when there is no transparency.
  const int outChannels = mode == pmGray || mode == pmDuotone ? (alpha ? 2 : 1) : 4;
  std::vector<uint16_t> row(size_t(w) * size_t(outChannels));
  std::vector<uint8_t> cmyk(mode == pmCMYK ? size_t(w) * 4 : 0),
      bgr(mode == pmCMYK ? size_t(w) * 3 : 0);
  for (int64_t y = 0; y < h; y++) {
    for (int c = 0; c < used; c++) {
      const size_t i = size_t(c) * size_t(h) + size_t(y);
      uint8_t* dst = plane.data() + size_t(c) * rowBytes;
      // Every row lies inside the file (the table's sums were checked against it).
      iereader::TStreamByteReader& d = channelData[size_t(c)];
      // Positions in a channel's reader count from that channel's first row, so that row's offset
      // is subtracted. The seek also steps over packed bytes that UnpackBits left unread.
      d.Seek(int64_t(start[i] - start[size_t(c) * size_t(h)]));
      if (compression) {
        if (!UnpackBits(d, length[i], dst, rowBytes))
          return fail("the RLE data of row " + std::to_string(y) + " of channel " +
                      std::to_string(c) + " does not make one row");
      } else {
        d.Bytes(dst, rowBytes);
      }
    }
    if (bilevel) {
      // A set bit is black in the file, white in ie1g.
      auto* d = static_cast<uint8_t*>(Bitmap.Scanline(int(y)));
      for (size_t k = 0; k < rowBytes; k++) d[k] = uint8_t(~plane[k]);
    } else {
      auto sample = [&](int c, int64_t x) -> uint16_t {
        const uint8_t* p = plane.data() + size_t(c) * rowBytes;
        // Multiplying by 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and 128
        // becomes 32896. 16-bit samples are stored high byte first.
        return depth == 16 ? uint16_t(p[2 * x] << 8 | p[2 * x + 1]) : uint16_t(p[x] * 257);
      };
      if (mode == pmCMYK) {
        // Photoshop stores CMYK with 255 for no ink, as Adobe JPEG files do.
        for (int64_t x = 0; x < w; x++)
          for (int c = 0; c < 4; c++)
            cmyk[size_t(x) * 4 + size_t(c)] = iereader::Sample8(sample(c, x));
        IECMYKToBGR(cmyk.data(), bgr.data(), int(w), IEGlobalSettings().UseCMYKProfile);
      }
      for (int64_t x = 0; x < w; x++) {
        uint16_t* o = &row[size_t(x) * size_t(outChannels)];
        if (mode == pmIndexed) {
          const TRGB c = palette[plane[size_t(x)]];
          o[0] = uint16_t(c.r * 257), o[1] = uint16_t(c.g * 257), o[2] = uint16_t(c.b * 257),
          o[3] = 65535;
        } else if (mode == pmCMYK) {
          const uint8_t* p = &bgr[size_t(x) * 3];
          // The converted row is blue first, so red comes from p[2].
          o[0] = uint16_t(p[2] * 257), o[1] = uint16_t(p[1] * 257), o[2] = uint16_t(p[0] * 257);
          // Transparency is channel 4, after the four inks; it skips the colour conversion and
          // keeps its 16 bits.
          o[3] = alpha ? sample(4, x) : 65535;
        } else {
          for (int c = 0; c < used; c++) o[c] = sample(c, x);
          if (outChannels == 4 && !alpha) o[3] = 65535;
        }
      }
      sink.Store(int(y), row.data(), outChannels);
    }
    // A false result ends the read at once without an error message, leaving the remaining rows
    // undecoded.
    if (!TPictureProc::ReportStageProgress(Progress, int((y + 1) * 100 / h))) return;
  }
}
