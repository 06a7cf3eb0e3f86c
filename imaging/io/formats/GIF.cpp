// GIF reader: GIF87a and GIF89a, our own LZW decoder, and the composition of animation
// frames by their disposal methods.

#include "imaging/io/formats/GIF.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/IEReaderUtils.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IEFormatReaders.h"
#include "imaging/proc/TPictureProc.h"

using iereader::TByteReader;

// The canvas of the last composed animation frame, kept by its component between loads.
struct TIEGIFFrameCache : TIEReaderState {
  std::string FileName;
  int FrameIndex = -1;
  std::unique_ptr<TIEBitmap> Canvas;
  TIEGIFAction Disposal = ioGIF_None;
  TRect Rect;
  TIEPixelFormat PixelFormat = ieNull;
  std::unique_ptr<TIEBitmap> Saved;  // the area a restore-previous frame covered
  TPoint SavedAt;
};

namespace {

// LZW codes are at most 12 bits wide, so the string table never exceeds 4096 entries
// and no string is longer than 4096 bytes.
constexpr int kLzwTableSize = 4096;

// The most pixels n bytes of LZW data can fill. The densest stream starts from the
// smallest codes (minimum code size 2: 3-bit codes) and makes every code the one being
// defined, so that each yields one pixel more than the one before: 1, 2, 3, ... pixels
// for codes that widen from 3 to 12 bits, until the table is full at string length 4091;
// from then on each 12-bit code repeats that string, 2727 pixels a byte. Any other choice
// of codes yields less. A frame declaring more pixels than its data can fill (a 60000 x
// 60000 frame with a few bytes, or 20000 x 20000 with 40 KB) is refused before its buffer
// is allocated. Measured by decoding that stream in the tests.
int64_t MaxLzwPixels(int64_t Bytes) {
  const int64_t bits = Bytes * 8;
  int64_t used = 6, pixels = 1;  // a clear code and the first literal, 3 bits each
  if (bits < used) return 0;
  int width = 3, length = 1;
  for (int next = 6; next < kLzwTableSize; next++) {
    if (used + width > bits) return pixels;
    used += width;
    pixels += ++length;
    if (next + 1 == (1 << width) && width < 12) width++;
  }
  return pixels + (bits - used) / 12 * length;
}

// The given guard for very wide or high frames: fewer than 2000 bytes after them.
constexpr int kHugeFrameSide = 65000;
constexpr int64_t kHugeFrameMinBytes = 2000;

// Composing frame n decodes and draws every frame before it, each time it is asked for.
// That work is bounded by the file's image data: the frames composed for one load cover
// at most 64 pixels a byte of it (above a floor of 64 megapixels, and the first frame is
// always composed), and at most 32 times the largest-image setting. Animations of real
// footage cover a few pixels a byte; 1000 frames of 2000 x 2000 in the densest LZW (3.7
// MB, 1070 pixels a byte) took many seconds for the last frame.
constexpr int64_t kComposedPixelsPerByte = 64;
constexpr int64_t kComposedPixelsFloor = int64_t(1) << 26;
constexpr int64_t kMaxComposedImages = 32;

// A logical screen above the ratio floor may be at most this many times the area its
// frames cover: the rest of it is background that no data accounts for.
constexpr int64_t kScreenPerCoveredArea = 4;

// What one kept comment costs beyond its bytes (its string object).
constexpr size_t kCommentOverhead = 32;

enum TLzwStatus : uint8_t { lzwDone, lzwCorrupt, lzwBadCodeSize };

// Rows of a frame in the order its pixels arrive: 0, 1, 2, ... or the four interlace
// passes (every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1).
class TGifRowOrder {
 public:
  TGifRowOrder(int Height, bool Interlaced) : fHeight(Height), fInterlaced(Interlaced) {
    fRow = 0;
    if (fHeight <= 0) fDone = true;
  }
  bool Done() const { return fDone; }
  int Row() const { return fRow; }
  void Next() {
    if (!fInterlaced) {
      if (++fRow >= fHeight) fDone = true;
      return;
    }
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    fRow += kStep[fPass];
    // A pass with no row in a small image is passed over.
    while (fRow >= fHeight) {
      if (++fPass >= 4) {
        fDone = true;
        return;
      }
      fRow = kStart[fPass];
    }
  }

 private:
  int fHeight;
  bool fInterlaced;
  int fRow = 0;
  int fPass = 0;
  bool fDone = false;
};

// The data sub-blocks of one image read as one byte stream, without gathering them: a
// length byte and that many bytes, until a zero length or the end of the file (a last
// block cut short gives what is there).
class TGifSubBlocks {
 public:
  TGifSubBlocks(const uint8_t* Data, size_t Size, size_t Start)
      : fData(Data), fSize(Size), fPos(Start) {}
  bool Next(uint8_t& b) {
    while (fLeft == 0) {
      if (fEnded || fPos >= fSize) return false;
      const uint8_t n = fData[fPos++];
      if (n == 0) {
        fEnded = true;
        return false;
      }
      fLeft = std::min<size_t>(n, fSize - fPos);
    }
    fLeft--;
    b = fData[fPos++];
    return true;
  }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos;
  size_t fLeft = 0;
  bool fEnded = false;
};

// Bytes of image data in the sub-blocks from r's position; r ends after them.
int64_t SubBlockBytes(TByteReader& r) {
  int64_t total = 0;
  while (!r.AtEnd()) {
    const uint8_t n = r.U8();
    if (n == 0) break;
    total += int64_t(std::min<size_t>(n, r.Remaining()));
    r.Skip(n);
  }
  return total;
}

// GIF's variable-length LZW, least significant bit first. Put(row, x, index) receives
// every pixel inside the frame; pixels past the last row are dropped in both orders.
// Strings are written through an explicit stack, never by recursion.
// Complete tells whether the codes filled the whole frame; rows and x end where the
// codes stopped, the first pixel they did not reach.
template <typename TPut>
TLzwStatus DecodeLzw(TGifSubBlocks data, int m, int width, TGifRowOrder& rows, int& x,
                     bool& consumedInput, bool& Complete, TPut&& Put) {
  consumedInput = false;
  Complete = false;
  x = 0;
  if (m < 2 || m > 9) return lzwBadCodeSize;
  const int clearCode = 1 << m;
  const int endCode = clearCode + 1;
  // Entries hold 16-bit indices: with a minimum code size of 9 the literals reach 511,
  // indices past any colour table that must stay past it.
  std::array<uint16_t, kLzwTableSize> prefix{};
  std::array<uint16_t, kLzwTableSize> suffix{};
  std::array<uint16_t, kLzwTableSize> first{};
  std::array<uint16_t, kLzwTableSize> stack{};
  int codeWidth = m + 1;
  int nextCode = clearCode + 2;
  int prev = -1;  // no previous string: the next code is a first code
  uint32_t acc = 0;
  int bits = 0;
  uint8_t byte = 0;

  auto emit = [&](int index) {
    if (rows.Done()) return;
    Put(rows.Row(), x, index);
    if (++x >= width) {
      x = 0;
      rows.Next();
    }
  };
  // Codes below clearCode are literals; table codes walk their prefix chain, which only
  // ever points to lower codes, so it ends within the table's size.
  auto outputString = [&](int code) {
    int sp = 0;
    while (code >= clearCode + 2 && sp < kLzwTableSize) {
      stack[size_t(sp++)] = suffix[size_t(code)];
      code = prefix[size_t(code)];
    }
    emit(code < clearCode ? code : 0);
    while (sp > 0) emit(stack[size_t(--sp)]);
  };
  auto firstIndex = [&](int code) -> int { return code < clearCode ? code : first[size_t(code)]; };
  auto addEntry = [&](int suffixIndex) {
    prefix[size_t(nextCode)] = uint16_t(prev);
    suffix[size_t(nextCode)] = uint16_t(suffixIndex);
    first[size_t(nextCode)] = uint16_t(firstIndex(prev));
    nextCode++;
    if (nextCode == (1 << codeWidth) && codeWidth < 12) codeWidth++;
  };

  while (true) {
    while (bits < codeWidth && data.Next(byte)) {
      acc |= uint32_t(byte) << bits;
      bits += 8;
      consumedInput = true;
    }
    if (bits < codeWidth) {  // the gathered data is used up
      Complete = rows.Done();
      return lzwDone;
    }
    const int code = int(acc & ((1u << codeWidth) - 1));
    acc >>= codeWidth;
    bits -= codeWidth;

    if (code == clearCode) {
      codeWidth = m + 1;
      nextCode = clearCode + 2;
      prev = -1;
      continue;
    }
    if (code == endCode) {
      Complete = rows.Done();
      return lzwDone;
    }
    if (prev < 0) {
      // The first code after a clear is a pixel by itself: 0 when it is not a literal.
      const int v = code < nextCode ? code : 0;
      emit(v);
      prev = v;
      continue;
    }
    if (code < nextCode) {
      outputString(code);
      if (nextCode < kLzwTableSize) addEntry(firstIndex(code));
    } else if (code == nextCode && nextCode < kLzwTableSize) {
      // The code being defined: the previous string plus its own first index.
      addEntry(firstIndex(prev));
      outputString(code);
    } else {
      return lzwCorrupt;  // a code beyond the table
    }
    prev = code;
  }
}

// One image descriptor found by the block scan.
struct TGifFrameInfo {
  size_t DescriptorPos = 0;  // after the 0x2C
  uint8_t GceFlags = 0;
  int Delay = 0;
  int TransparentIndex = 0;
  int64_t LzwBytes = 0;  // in the data sub-blocks
};

struct TGifScan {
  bool Valid = false;
  std::string Version;
  int WinWidth = 0, WinHeight = 0, Ratio = 0;
  int BackgroundIndex = 0;
  int GlobalSizeField = 0;
  std::vector<TRGB> GlobalTable;
  bool HasGlobalTable = false;
  bool EndsAfterHeader = false;
  std::vector<TGifFrameInfo> Frames;
  std::vector<std::string> Comments;
  // Bytes of the image blocks (descriptors, local tables, LZW data): what can account for
  // the pixels of the canvas, unlike comments or other extensions.
  int64_t ImageBytes = 0;
  size_t EndPos = 0;
};

// Skips sub-blocks (a length byte and data, ended by a zero length).
void SkipSubBlocks(TByteReader& r) {
  while (!r.AtEnd()) {
    const uint8_t n = r.U8();
    if (n == 0) return;
    r.Skip(n);
  }
}

std::vector<TRGB> ReadColorTable(TByteReader& r, int sizeField) {
  std::vector<TRGB> t(size_t(1) << (sizeField + 1));
  for (TRGB& e : t) {
    const uint8_t red = r.U8(), green = r.U8(), blue = r.U8();
    e = TRGB{blue, green, red};
  }
  return t;
}

// One pass over the blocks: header, tables, graphic controls per frame, comments and the
// image count. Frames are then decoded from their recorded positions, so composing an
// animation reads the file once instead of once per frame.
TGifScan ScanGif(const uint8_t* data, size_t size) {
  TGifScan g;
  TByteReader r(data, size);
  if (size < 3 || std::memcmp(data, "GIF", 3) != 0) return g;
  g.Valid = true;
  if (size < 13) {
    g.EndsAfterHeader = true;
    return g;
  }
  g.Version.assign(reinterpret_cast<const char*>(data), 6);
  r.Skip(6);
  g.WinWidth = r.U16LE();
  g.WinHeight = r.U16LE();
  const uint8_t flags = r.U8();
  g.BackgroundIndex = r.U8();
  g.Ratio = r.U8();
  g.GlobalSizeField = flags & 7;
  if (flags & 0x80) {
    g.HasGlobalTable = true;
    g.GlobalTable = ReadColorTable(r, g.GlobalSizeField);
  }
  if (r.AtEnd() || r.Truncated()) {
    g.EndsAfterHeader = true;
    return g;
  }
  TGifFrameInfo pending;
  const int64_t metadataLimit = IEGlobalSettings().MaxMetadataBytes;
  int64_t commentBytesLeft = metadataLimit > 0 ? metadataLimit : INT64_MAX;
  while (!r.AtEnd()) {
    const uint8_t intro = r.U8();
    if (intro == 0x3B) break;
    if (intro == 0x21) {
      const uint8_t label = r.U8();
      if (label == 0xF9) {
        // Graphic control: the block's first 4 bytes, whatever length it states; the
        // last one before an image wins.
        const uint8_t n = r.U8();
        uint8_t b[4] = {};
        const size_t take = std::min<size_t>(n, 4);
        r.Bytes(b, take);
        if (n > take) r.Skip(n - take);
        if (n > 0) SkipSubBlocks(r);
        pending.GceFlags = b[0];
        pending.Delay = b[1] | (b[2] << 8);
        pending.TransparentIndex = b[3];
      } else if (label == 0xFE) {
        while (!r.AtEnd()) {
          const uint8_t n = r.U8();
          if (n == 0) break;
          const size_t have = std::min<size_t>(n, r.Remaining());
          // Each comment costs its bytes and a string: together they stay within the
          // metadata setting, whatever number of one-byte sub-blocks the file holds.
          if (int64_t(have + kCommentOverhead) <= commentBytesLeft) {
            commentBytesLeft -= int64_t(have + kCommentOverhead);
            g.Comments.emplace_back(reinterpret_cast<const char*>(r.Current()), have);
          }
          r.Skip(n);
        }
      } else {
        SkipSubBlocks(r);
      }
    } else if (intro == 0x2C) {
      pending.DescriptorPos = r.Position();
      g.Frames.push_back(pending);
      pending = TGifFrameInfo{};
      r.Skip(8);
      const uint8_t lflags = r.U8();
      if (lflags & 0x80) r.Skip((size_t(1) << ((lflags & 7) + 1)) * 3);
      r.U8();  // minimum code size
      g.Frames.back().LzwBytes = SubBlockBytes(r);
      g.ImageBytes += int64_t(r.Position() - g.Frames.back().DescriptorPos);
    }
    // Any other byte is passed over.
  }
  g.EndPos = r.Position();
  return g;
}

// The bit the buffer's own reduction to one bit gives a colour.
bool OneBitOf(TRGB c) {
  TIEBitmap b;
  if (!b.Allocate(1, 1, ie24RGB, double(TRGBToColor(c)), 255)) return false;
  b.SetPixelFormat(ie1g);
  return (static_cast<const uint8_t*>(b.Scanline(0))[0] & 0x80) != 0;
}

// Sets pixels x0 to x1 - 1 of a one-bit row to On.
void SetBits(uint8_t* row, int x0, int x1, bool On) {
  for (int x = x0; x < x1; x++) {
    const uint8_t mask = uint8_t(0x80 >> (x & 7));
    if (On)
      row[x >> 3] |= mask;
    else
      row[x >> 3] &= uint8_t(~mask);
  }
}

class TGifDecoder {
 public:
  TGifDecoder(const uint8_t* Data, size_t Size, TProgressRec& Progress, TIOParams& Params)
      : fData(Data), fSize(Size), prog(Progress), io(Params) {}

  /// The transparency goes straight into the frame's alpha channel instead of a mask.
  bool DirectAlpha = false;

  /// Set while composing: once a frame has passed every check, it is drawn straight onto
  /// the canvas this returns (at GIF_XPos, GIF_YPos, clipped), never into a buffer of its
  /// own. Receives the frame's size and the buffer format it would have had, and sets Draw
  /// false when the frame is only to be decoded (its drawing would be undone before it
  /// shows); nullptr (the reason recorded) when the canvas cannot be had.
  std::function<TIEBitmap*(int Width, int Height, TIEPixelFormat Format, bool& Draw)> PrepareCanvas;

  /// Decodes frame io.GIF_ImageIndex; returns the image count.
  int Decode(const TGifScan& scan, TIEBitmap& Bitmap, bool IgnoreTransparency,
             std::unique_ptr<TIEMask>& TransparencyMask, bool ParamsOnly,
             bool CollectComments = true);

 private:
  void Fail(const std::string& why) {
    *prog.Aborting = true;
    if (io.LastErrorMessage.empty()) io.LastErrorMessage = "GIF: " + why;
  }
  bool Report(int per) { return TPictureProc::ReportStageProgress(prog, per); }
  void DecodeFrame(const TGifScan& scan, const TGifFrameInfo& f, TIEBitmap& Bitmap,
                   bool IgnoreTransparency, std::unique_ptr<TIEMask>& TransparencyMask,
                   bool ParamsOnly);
  void DecodeOntoCanvas(const TGifSubBlocks& lzw, int m, int width, int height, bool interlaced,
                        const std::vector<TRGB>& table, TIEPixelFormat pf, bool transparent,
                        int transIndex);

  const uint8_t* fData;
  size_t fSize;
  TProgressRec& prog;
  TIOParams& io;
};

int TGifDecoder::Decode(const TGifScan& scan, TIEBitmap& Bitmap, bool IgnoreTransparency,
                        std::unique_ptr<TIEMask>& TransparencyMask, bool ParamsOnly,
                        bool CollectComments) {
  TransparencyMask.reset();
  if (!Report(0)) return 0;
  if (!scan.Valid) {
    Fail("the file does not start with \"GIF\"");
    return 0;
  }
  if (scan.Version.empty()) {
    Fail("the file ends inside its header");
    return 0;
  }
  io.GIF_Version = scan.Version;
  io.GIF_WinWidth = scan.WinWidth;
  io.GIF_WinHeight = scan.WinHeight;
  io.GIF_Ratio = scan.Ratio;
  io.UpdateDpi(dpiResetToDefault);
  io.SamplesPerPixel = 1;
  // A background index outside the global table (or no table at all) is black.
  io.GIF_Background = size_t(scan.BackgroundIndex) < scan.GlobalTable.size()
                          ? scan.GlobalTable[size_t(scan.BackgroundIndex)]
                          : TRGB{0, 0, 0};
  if (scan.EndsAfterHeader) {
    Fail("the file ends after its header");
    return 0;
  }
  // Every call collects the file's comments once, so composing an animation frame by
  // frame does not repeat them.
  if (CollectComments) io.GIF_Comments = scan.Comments;
  const int wanted = io.GIF_ImageIndex;
  if (wanted >= 0 && size_t(wanted) < scan.Frames.size())
    DecodeFrame(scan, scan.Frames[size_t(wanted)], Bitmap, IgnoreTransparency, TransparencyMask,
                ParamsOnly);
  io.ImageCount = int(scan.Frames.size());
  if (prog.OnProgress && !*prog.Aborting) Report(100);
  return io.ImageCount;
}

void TGifDecoder::DecodeFrame(const TGifScan& scan, const TGifFrameInfo& f, TIEBitmap& Bitmap,
                              bool IgnoreTransparency, std::unique_ptr<TIEMask>& TransparencyMask,
                              bool ParamsOnly) {
  TByteReader r(fData, fSize);
  r.Seek(f.DescriptorPos);
  const int left = r.U16LE(), top = r.U16LE();
  const int width = r.U16LE(), height = r.U16LE();
  const uint8_t lflags = r.U8();
  std::vector<TRGB> localTable;
  const bool hasLocal = (lflags & 0x80) != 0;
  if (hasLocal) localTable = ReadColorTable(r, lflags & 7);
  const std::vector<TRGB>& table = hasLocal ? localTable : scan.GlobalTable;
  const int sizeField = hasLocal ? (lflags & 7) : scan.GlobalSizeField;
  const bool interlaced = (lflags & 0x40) != 0;

  if (!Report(30)) return;
  const int transIndex = f.TransparentIndex;
  io.GIF_TranspColor =
      size_t(transIndex) < table.size() ? table[size_t(transIndex)] : TRGB{0, 0, 0};
  io.GIF_XPos = left;
  io.GIF_YPos = top;
  io.SetWidth(width);
  io.SetHeight(height);
  io.OriginalWidth = width;
  io.OriginalHeight = height;
  io.GIF_DelayTime = f.Delay;
  io.GIF_FlagTranspColor = (f.GceFlags & 1) != 0;
  io.GIF_Interlaced = interlaced;
  // Disposal values 4 to 7 are not defined; they act as "none".
  const int disposal = (f.GceFlags >> 2) & 7;
  io.GIF_Action = disposal <= 3 ? TIEGIFAction(disposal) : ioGIF_None;
  io.ColorMap = table;
  io.ColorMapCount = int(table.size());
  io.BitsPerSample = sizeField + 1;
  if (ParamsOnly) return;

  const int m = r.U8();
  const size_t dataStart = r.Position();
  // The codes are read from the sub-blocks in place, as they are decoded.
  const int64_t lzwBytes = SubBlockBytes(r);
  const TGifSubBlocks lzw(fData, fSize, dataStart);
  if (m < 2 || m > 9) {
    Fail("LZW minimum code size " + std::to_string(m) + " outside 2 to 9");
    return;
  }
  if (width == 0 || height == 0) {
    Fail("frame of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
    return;
  }
  const int64_t following = int64_t(fSize) - int64_t(dataStart);
  const bool blackWhite = io.BitsPerSample == 1 && table.size() == 2 && table[0] == TRGB{0, 0, 0} &&
                          table[1] == TRGB{255, 255, 255};
  if (!blackWhite && (width > kHugeFrameSide || height > kHugeFrameSide) &&
      following < kHugeFrameMinBytes) {
    Fail("frame of " + std::to_string(width) + " x " + std::to_string(height) + " pixels with " +
         std::to_string(following) + " bytes of data. Possible corrupt input?");
    return;
  }
  if (!iereader::WithinMaxPixels(width, height)) {
    Fail("frame " + std::to_string(io.GIF_ImageIndex) + ": " +
         iereader::DeclaredSizeRefusal(width, height, 0));
    return;
  }
  // Two bytes of slack: the end code and a partial last byte.
  if (int64_t(width) * height > MaxLzwPixels(lzwBytes + 2)) {
    Fail("frame of " + std::to_string(width) + " x " + std::to_string(height) + " pixels with " +
         std::to_string(lzwBytes) + " bytes of LZW data. Possible corrupt input?");
    return;
  }

  const bool native = io.NativePixelFormat && !blackWhite;
  const TIEPixelFormat pf = blackWhite ? ie1g : (native ? ie8p : ie24RGB);
  // Pixels the data never reaches keep index 0, as an index array cleared to 0 would.
  const TRGB black{0, 0, 0};
  const TRGB index0 = table.empty() ? black : table[0];
  const bool useMask = io.GIF_FlagTranspColor && !IgnoreTransparency;
  if (PrepareCanvas) {
    if (lzwBytes == 0) {
      Fail("frame " + std::to_string(io.GIF_ImageIndex) + " has no image data");
      return;
    }
    DecodeOntoCanvas(lzw, m, width, height, interlaced, table, pf, useMask, transIndex);
    return;
  }
  {
    // The frame, its transparency (the alpha channel, and a mask beside it unless the
    // transparency goes straight into the alpha) and the file the codes are read from.
    const int64_t pixels = int64_t(width) * height;
    const int64_t peak = iereader::BufferBytes(width, height, IEBitsPerPixel[pf]) +
                         (useMask ? (DirectAlpha ? 1 : 2) * pixels : 0) + int64_t(fSize);
    const std::string refusal = iereader::DeclaredSizeRefusal(width, height, peak);
    if (!refusal.empty()) {
      Fail("frame " + std::to_string(io.GIF_ImageIndex) + ": " + refusal);
      return;
    }
  }
  if (!Bitmap.Allocate(width, height, pf, pf == ie24RGB ? double(TRGBToColor(index0)) : 0, 255)) {
    Fail("cannot allocate the frame");
    return;
  }
  if (native) {
    Bitmap.SetPaletteUsed(1 << io.BitsPerSample);
    for (int i = 0; i < Bitmap.PaletteLength(); i++)
      Bitmap.SetPalette(i, size_t(i) < table.size() ? table[size_t(i)] : black);
  }
  // The transparency goes straight into the alpha channel (dropped again when no pixel
  // is transparent), or into a mask beside the frame. Pixels the data never reaches keep
  // index 0, transparent when that is the transparent index.
  std::vector<uint8_t> mask;
  TIEBitmap* alpha = nullptr;
  bool anyTransparent = false;
  if (useMask && DirectAlpha) {
    alpha = Bitmap.AlphaChannel();
    if (!alpha || alpha->IsEmpty()) {
      Fail("cannot allocate the frame's alpha channel");
      return;
    }
    if (transIndex == 0) alpha->Fill(0);
  } else if (useMask) {
    mask.assign(size_t(width) * size_t(height), transIndex == 0 ? 0 : 255);
  }
  int alphaY = -1;
  uint8_t* alphaRow = nullptr;

  // One row pointer at a time: a buffer in the file location maps one row at a time.
  int currentY = -1;
  uint8_t* row = nullptr;
  const size_t tableSize = table.size();
  bool consumed = false, complete = false;
  // Every index is checked against the table: one past it is black.
  // Indices reach 511 at most (minimum code size 9); those past the table are black.
  std::array<TRGB, 512> colours;
  colours.fill(black);
  for (size_t i = 0; i < tableSize && i < colours.size(); i++) colours[i] = table[i];
  // One pixel loop per buffer format, chosen once per frame.
  auto decodeAs = [&](auto format) {
    constexpr TIEPixelFormat P = decltype(format)::value;
    auto put = [&](int y, int x, int index) {
      if (y != currentY) {
        row = static_cast<uint8_t*>(Bitmap.Scanline(y));
        currentY = y;
      }
      if constexpr (P == ie1g) {
        if (index == 1)
          row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        else
          row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      } else if constexpr (P == ie8p) {
        // Palette entries past the table are black; a literal above 255 takes the first
        // of them.
        row[x] = uint8_t(index < 256 ? index : (tableSize < 256 ? int(tableSize) : 0));
      } else {
        reinterpret_cast<TRGB*>(row)[x] = colours[size_t(index) & 511];
      }
      if (alpha) {
        if (y != alphaY) {
          alphaRow = static_cast<uint8_t*>(alpha->Scanline(y));
          alphaY = y;
        }
        alphaRow[x] = index == transIndex ? 0 : 255;
        anyTransparent |= index == transIndex;
      } else if (useMask) {
        mask[size_t(y) * size_t(width) + size_t(x)] = index == transIndex ? 0 : 255;
      }
    };
    TGifRowOrder rows(height, interlaced);
    int endX = 0;
    return DecodeLzw(lzw, m, width, rows, endX, consumed, complete, put);
  };
  const TLzwStatus st = pf == ie1g   ? decodeAs(std::integral_constant<TIEPixelFormat, ie1g>{})
                        : pf == ie8p ? decodeAs(std::integral_constant<TIEPixelFormat, ie8p>{})
                                     : decodeAs(std::integral_constant<TIEPixelFormat, ie24RGB>{});
  if (st == lzwCorrupt) {
    Fail("LZW code beyond the table in frame " + std::to_string(io.GIF_ImageIndex));
    return;
  }
  if (!consumed) {
    Fail("frame " + std::to_string(io.GIF_ImageIndex) + " has no image data");
    return;
  }
  if (!complete)
    io.AddLoadWarning("GIF: the image data of frame " + std::to_string(io.GIF_ImageIndex) +
                      " ends before the frame is filled; the rest keeps colour index 0");
  if (!Report(70)) return;
  if (alpha) {
    if (anyTransparent || (!complete && transIndex == 0))
      alpha->SetFull(false);
    else
      Bitmap.RemoveAlphaChannel();
  } else if (useMask && std::find(mask.begin(), mask.end(), uint8_t(0)) != mask.end()) {
    TransparencyMask = std::make_unique<TIEMask>(width, height, 8);
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++)
        TransparencyMask->SetPixel(x, y, mask[size_t(y) * size_t(width) + size_t(x)]);
  }
}

void TGifDecoder::DecodeOntoCanvas(const TGifSubBlocks& lzw, int m, int width, int height,
                                   bool interlaced, const std::vector<TRGB>& table,
                                   TIEPixelFormat pf, bool transparent, int transIndex) {
  bool draw = true;
  TIEBitmap* canvas = PrepareCanvas(width, height, pf, draw);
  if (!canvas) return;
  TIEBitmap* alpha = canvas->AlphaChannel();
  // Each index gets the colour the frame's own buffer would have shown on the canvas: in
  // a black and white frame 1 is white and every other index black; entries past the
  // table are black; in a palette buffer a literal above 255 takes the entry just past
  // the table, which is the first entry of a full table.
  const TRGB black{0, 0, 0};
  std::array<TRGB, 512> colours;
  colours.fill(black);
  const size_t tableSize = std::min<size_t>(table.size(), 256);
  if (pf == ie1g) {
    colours[1] = TRGB{255, 255, 255};
  } else {
    for (size_t i = 0; i < tableSize; i++) colours[i] = table[i];
    if (pf == ie8p)
      std::fill(colours.begin() + 256, colours.end(), tableSize < 256 ? black : colours[0]);
  }
  const int X = io.GIF_XPos, Y = io.GIF_YPos;
  const int cw = canvas->Width(), ch = canvas->Height();
  // A one-bit canvas holds black and white frames only: index 1 is white, any other black.
  const bool oneBit = canvas->PixelFormat() == ie1g;
  const bool whiteBit = oneBit && OneBitOf(colours[1]), blackBit = oneBit && OneBitOf(black);
  // Only the canvas rows the frame reaches, one row pointer of each buffer at a time.
  int currentY = -1;
  uint8_t* row = nullptr;
  uint8_t* rowAlpha = nullptr;
  auto putAs = [&](auto oneBitTag) {
    return [&](int y, int x, int index) {
      if (y != currentY) {
        currentY = y;
        row = nullptr;
        if (y + Y < ch) {
          row = static_cast<uint8_t*>(canvas->Scanline(y + Y));
          rowAlpha = static_cast<uint8_t*>(alpha->Scanline(y + Y));
        }
      }
      if (!row || x + X >= cw || (transparent && index == transIndex)) return;
      if constexpr (decltype(oneBitTag)::value)
        SetBits(row, x + X, x + X + 1, index == 1 ? whiteBit : blackBit);
      else
        reinterpret_cast<TRGB*>(row)[x + X] = colours[size_t(index) & 511];
      rowAlpha[x + X] = 255;
    };
  };
  TGifRowOrder rows(height, interlaced);
  int x = 0;
  bool consumed = false, complete = false;
  // Decodes the codes with Put and fills what they never reached.
  auto decodeWith = [&](auto&& Put, bool Draw) {
    const TLzwStatus st = DecodeLzw(lzw, m, width, rows, x, consumed, complete, Put);
    alpha->SetFull(false);
    if (st == lzwCorrupt || complete) return st;
    // The pixels the codes never reached keep index 0: the rest of this row one by one,
    // the rows after it as whole spans.
    if (Draw && !(transparent && transIndex == 0)) {
      for (; x < width && !rows.Done(); x++) Put(rows.Row(), x, 0);
      if (!rows.Done()) rows.Next();
      const TRGB c = colours[0];
      const int x1 = std::min(cw, X + width);
      for (; !rows.Done() && X < x1; rows.Next()) {
        if (rows.Row() + Y >= ch) continue;
        uint8_t* d = static_cast<uint8_t*>(canvas->Scanline(rows.Row() + Y));
        if (oneBit)
          SetBits(d, X, x1, blackBit);
        else
          std::fill(reinterpret_cast<TRGB*>(d) + X, reinterpret_cast<TRGB*>(d) + x1, c);
        std::memset(static_cast<uint8_t*>(alpha->Scanline(rows.Row() + Y)) + X, 255,
                    size_t(x1 - X));
      }
    }
    return st;
  };
  const TLzwStatus st = !draw    ? decodeWith([](int, int, int) {}, false)
                        : oneBit ? decodeWith(putAs(std::true_type{}), true)
                                 : decodeWith(putAs(std::false_type{}), true);
  if (st == lzwCorrupt) {
    Fail("LZW code beyond the table in frame " + std::to_string(io.GIF_ImageIndex));
    return;
  }
  if (!complete)
    io.AddLoadWarning("GIF: the image data of frame " + std::to_string(io.GIF_ImageIndex) +
                      " ends before the frame is filled; the rest keeps colour index 0");
  Report(70);
}

// The transparency mask becomes the frame's alpha channel.
void MaskToAlpha(TIEBitmap& Bitmap, const TIEMask& mask) {
  TIEBitmap* alpha = Bitmap.AlphaChannel();
  for (int y = 0; y < Bitmap.Height() && y < mask.Height(); y++) {
    uint8_t* a = static_cast<uint8_t*>(alpha->Scanline(y));
    for (int x = 0; x < Bitmap.Width() && x < mask.Width(); x++)
      a[x] = uint8_t(mask.GetPixel(x, y));
  }
  alpha->SetFull(false);
}

// A new canvas of w x h filled with the background, alpha 0, keeping the old pixels
// (and their alpha) at the top left; the area beyond them gets alpha 255. A one-bit
// canvas takes the background's bit.
std::unique_ptr<TIEBitmap> EnlargeCanvas(TIEBitmap* old, int w, int h, TRGB bg, bool OneBit) {
  auto c = std::make_unique<TIEBitmap>();
  if (OneBit ? !c->Allocate(w, h, ie1g, OneBitOf(bg) ? 1 : 0, 255)
             : !c->Allocate(w, h, ie24RGB, double(TRGBToColor(bg)), 255))
    return nullptr;
  TIEBitmap* ca = c->AlphaChannel();
  if (!old || old->IsEmpty()) {
    ca->Fill(0);
    ca->SetFull(false);
    return c;
  }
  if (old->PixelFormat() != c->PixelFormat()) old->SetPixelFormat(c->PixelFormat());
  TIEBitmap* oa = old->AlphaChannelOpt();
  const int n = std::min(w, old->Width());
  for (int y = 0; y < std::min(h, old->Height()); y++) {
    if (OneBit) {
      const auto* s = static_cast<const uint8_t*>(old->Scanline(y));
      auto* d = static_cast<uint8_t*>(c->Scanline(y));
      std::memcpy(d, s, size_t(n / 8));
      for (int x = n / 8 * 8; x < n; x++)
        SetBits(d, x, x + 1, (s[x >> 3] & (0x80 >> (x & 7))) != 0);
    } else {
      std::memcpy(c->Scanline(y), old->Scanline(y), size_t(n) * 3);
    }
    uint8_t* a = static_cast<uint8_t*>(ca->Scanline(y));
    if (oa) std::memcpy(a, oa->Scanline(y), size_t(n));
  }
  ca->SetFull(false);
  return c;
}

// The pixels and alpha of the canvas area a frame will cover, clipped to the canvas: all
// that a "restore previous" disposal needs back, so an animation of many such frames
// costs their areas, not one canvas copy each.
std::unique_ptr<TIEBitmap> SaveArea(TIEBitmap& canvas, const TRect& r, TPoint& at) {
  const int x0 = std::max(0, r.Left), y0 = std::max(0, r.Top);
  const int x1 = std::min(canvas.Width(), r.Right), y1 = std::min(canvas.Height(), r.Bottom);
  if (x0 >= x1 || y0 >= y1) return nullptr;
  auto area = std::make_unique<TIEBitmap>();
  if (!area->Allocate(x1 - x0, y1 - y0, ie24RGB, -1, 255)) return nullptr;
  TIEBitmap* ca = canvas.AlphaChannel();
  TIEBitmap* aa = area->AlphaChannel();
  for (int y = y0; y < y1; y++) {
    std::memcpy(area->Scanline(y - y0), static_cast<uint8_t*>(canvas.Scanline(y)) + size_t(x0) * 3,
                size_t(x1 - x0) * 3);
    std::memcpy(aa->Scanline(y - y0), static_cast<uint8_t*>(ca->Scanline(y)) + x0, size_t(x1 - x0));
  }
  at = TPoint{x0, y0};
  return area;
}

void RestoreArea(TIEBitmap& canvas, TIEBitmap& area, TPoint at) {
  TIEBitmap* ca = canvas.AlphaChannel();
  TIEBitmap* aa = area.AlphaChannel();
  const int w = std::min(area.Width(), canvas.Width() - at.X);
  for (int y = 0; y < area.Height() && at.Y + y < canvas.Height(); y++) {
    if (w <= 0) break;
    std::memcpy(static_cast<uint8_t*>(canvas.Scanline(at.Y + y)) + size_t(at.X) * 3,
                area.Scanline(y), size_t(w) * 3);
    std::memcpy(static_cast<uint8_t*>(ca->Scanline(at.Y + y)) + at.X, aa->Scanline(y), size_t(w));
  }
  ca->SetFull(false);
}

std::vector<uint8_t> ReadWholeStream(TIEStream& Stream) {
  return iereader::ReadUpTo(Stream, iereader::StreamRemaining(Stream));
}

// An animation frame as the viewer shows it: frames 0 to the one asked for, drawn on a
// canvas one after the other by their disposal methods. With frame caching on, the
// canvas of the last frame composed for a file is kept in the loader, so stepping to the
// next frame draws one frame, not all of them again.
class TGifComposer {
 public:
  TGifComposer(const std::vector<uint8_t>& Data, const TGifScan& Scan, TIOParams& Params,
               TProgressRec& Progress, TIEReadContext& Context)
      : fData(Data),
        fScan(Scan),
        fParams(Params),
        fProgress(Progress),
        fFileName(Context.FileName),
        fCaching(IEIOSettings().GIFFrameCaching == iefcAlways),
        fState(Context.State ? *Context.State : fNoState),
        fWanted(Params.GIF_ImageIndex),
        fLast(std::min(fWanted, int(Scan.Frames.size()) - 1)) {}

  /// Composes frame GIF_ImageIndex into Target; returns the image count of the last
  /// frame decoded (0 when none was).
  int Compose(TIEBitmap& Target);

 private:
  bool Aborting() const { return *fProgress.Aborting; }
  void Fail(std::string Why) {
    *fProgress.Aborting = true;
    fParams.LastErrorMessage = std::move(Why);
  }
  /// Takes up the cached canvas when it belongs to this file and to the frame asked for
  /// or the one before it; returns the first frame still to draw.
  int ResumeFromCache(bool Caching);
  /// Frames Start to a cover more pixels than the file's data accounts for.
  bool ComposedTooMuch(int a, int Start);
  /// The rectangle frame a's descriptor declares.
  TRect FrameRect(int a) const;
  /// A canvas of cw x ch for frame a stays within the limits and the area the frames
  /// cover; false (with the reason) when not.
  bool CanvasAllowed(int cw, int ch, int a);
  /// The area all frames cover.
  int64_t CoveredArea();
  /// The part of the logical screen the frames' places reach.
  int64_t ReachedArea();
  /// Frame a is drawn in black and white (a two-entry table of black and white).
  bool BlackWhite(int a) const;
  /// Disposes of the previous frame and readies the canvas for the one being decoded
  /// (grown to hold it, its area saved when it restores the previous state); nullptr on
  /// failure.
  TIEBitmap* PrepareCanvas(int FrameWidth, int FrameHeight, TIEPixelFormat FrameFormat, bool& Draw);
  void StoreInCache(bool Caching, int ImageCount);

  const std::vector<uint8_t>& fData;
  const TGifScan& fScan;
  TIOParams& fParams;
  TProgressRec& fProgress;
  const std::string& fFileName;
  // iefcAuto caches only while an image view seeks through an animation, which this
  // program never does; iefcAllFrames belongs to a multi-image view we do not have and
  // acts as iefcAuto.
  const bool fCaching;
  std::unique_ptr<TIEReaderState> fNoState;
  std::unique_ptr<TIEReaderState>& fState;
  const int fWanted;
  const int fLast;  // the last frame composed: the one asked for, or the file's last

  std::unique_ptr<TIEBitmap> fCanvas, fSaved, fSingle;
  TPoint fSavedAt;
  TIEGIFAction fPrevDisposal = ioGIF_None;
  TRect fPrevRect;
  TIEPixelFormat fKept = ieNull;
  TIEGIFAction fDisposal = ioGIF_None;  // of the frame being drawn
  bool fDrawn = false;                  // the frame being decoded reached the canvas
  bool fComposed = false;               // the canvas holds the result
  int64_t fComposedPixels = 0;
  int64_t fCovered = -1;
  int64_t fReached = -1;
  // Every frame composed is black and white: the canvas is one bit a pixel, as the
  // result becomes anyway, instead of 24 bits until the end.
  bool fOneBit = false;
};

int TGifComposer::ResumeFromCache(bool Caching) {
  auto* cache = dynamic_cast<TIEGIFFrameCache*>(fState.get());
  if (Caching && cache && cache->Canvas && cache->FileName == fFileName && !fFileName.empty() &&
      (cache->FrameIndex == fWanted || cache->FrameIndex == fWanted - 1)) {
    fCanvas = std::make_unique<TIEBitmap>(*cache->Canvas);
    fPrevDisposal = cache->Disposal;
    fPrevRect = cache->Rect;
    fKept = cache->PixelFormat;
    if (cache->Saved) fSaved = std::make_unique<TIEBitmap>(*cache->Saved);
    fSavedAt = cache->SavedAt;
    return cache->FrameIndex + 1;
  }
  fState.reset();
  return 0;
}

TRect TGifComposer::FrameRect(int a) const {
  if (a < 0 || a >= int(fScan.Frames.size())) return TRect{};
  const size_t p = fScan.Frames[size_t(a)].DescriptorPos;
  if (p + 8 > fData.size()) return TRect{};
  const uint8_t* d = fData.data() + p;
  const int x = d[0] | (d[1] << 8), y = d[2] | (d[3] << 8);
  return TRect{x, y, x + (d[4] | (d[5] << 8)), y + (d[6] | (d[7] << 8))};
}

bool TGifComposer::ComposedTooMuch(int a, int Start) {
  if (a >= int(fScan.Frames.size())) return false;
  const TRect r = FrameRect(a);
  fComposedPixels += int64_t(r.Right - r.Left) * (r.Bottom - r.Top);
  const int64_t limit = std::max(
      kComposedPixelsFloor, std::min(fScan.ImageBytes, INT64_MAX / 512) * kComposedPixelsPerByte);
  const bool beyondData = a > Start && fComposedPixels > limit;
  if (!beyondData && fComposedPixels <= kMaxComposedImages * IEGlobalSettings().MaxImagePixels)
    return false;
  Fail("GIF: frames 0 to " + std::to_string(a) + " cover " + std::to_string(fComposedPixels) +
       " pixels, more than " + std::to_string(fScan.ImageBytes) +
       " bytes of image data account for. Possible corrupt input?");
  return true;
}

bool TGifComposer::CanvasAllowed(int cw, int ch, int a) {
  // Frames are drawn straight onto the canvas (colour and alpha), which becomes the result.
  // Beside it: the canvas it grows from, the file the codes are read from and, with
  // caching, the area the frame asked for saves when it restores the previous state; with
  // caching the result and the cache are copies of it, and the cache it resumes from lives
  // until the new one replaces it.
  const auto planes = [this](int64_t w, int64_t h) {
    return iereader::BufferBytes(w, h, fOneBit ? 1 : 24) + iereader::BufferBytes(w, h, 8);
  };
  const TRect r = FrameRect(a);
  const int fw = r.Right - r.Left, fh = r.Bottom - r.Top;
  int64_t peak = planes(cw, ch) * (fCaching ? 4 : 1) + int64_t(fData.size());
  if (fCanvas && (fCanvas->Width() < cw || fCanvas->Height() < ch))
    peak += planes(fCanvas->Width(), fCanvas->Height());
  if (fCaching && a == fLast &&
      ((fScan.Frames[size_t(a)].GceFlags >> 2) & 7) == int(ioGIF_RestorePrev))
    peak += planes(fw, fh);
  const std::string refusal = iereader::DeclaredSizeRefusal(cw, ch, peak);
  if (!refusal.empty()) {
    Fail("GIF: canvas: " + refusal);
    return false;
  }
  // Frames cover only part of the screen, and the rest is background: a screen of
  // hundreds of megapixels around a few tiny frames is refused like any other size the
  // image data cannot account for (comments or other padding do not count), unless the
  // frames' own places reach across it (small frames spread over a large screen).
  const int64_t screen = int64_t(cw) * ch;
  const bool reached = screen <= kScreenPerCoveredArea * ReachedArea();
  if (!reached &&
      (!iereader::PlausibleForData(screen, fScan.ImageBytes) ||
       (screen > iereader::kRatioFloorPixels && screen > kScreenPerCoveredArea * CoveredArea()))) {
    Fail("GIF: logical screen of " + std::to_string(cw) + " x " + std::to_string(ch) +
         " pixels cannot come from " + std::to_string(fScan.ImageBytes) +
         " bytes of image data in frames covering " + std::to_string(CoveredArea()) +
         " pixels. Possible corrupt input?");
    return false;
  }
  return true;
}

int64_t TGifComposer::CoveredArea() {
  if (fCovered >= 0) return fCovered;
  // Overlapping frames count twice: the bound stays generous.
  fCovered = 0;
  for (int a = 0; a < int(fScan.Frames.size()); a++) {
    const TRect r = FrameRect(a);
    fCovered += int64_t(r.Right - r.Left) * (r.Bottom - r.Top);
  }
  return fCovered;
}

bool TGifComposer::BlackWhite(int a) const {
  // The table the frame's decoder uses, read the way it reads it.
  TByteReader r(fData.data(), fData.size());
  r.Seek(fScan.Frames[size_t(a)].DescriptorPos);
  r.Skip(8);
  const uint8_t lflags = r.U8();
  const bool hasLocal = (lflags & 0x80) != 0;
  const std::vector<TRGB> local = hasLocal ? ReadColorTable(r, lflags & 7) : std::vector<TRGB>{};
  const std::vector<TRGB>& table = hasLocal ? local : fScan.GlobalTable;
  const int sizeField = hasLocal ? (lflags & 7) : fScan.GlobalSizeField;
  return sizeField == 0 && table.size() == 2 && table[0] == TRGB{0, 0, 0} &&
         table[1] == TRGB{255, 255, 255};
}

int64_t TGifComposer::ReachedArea() {
  if (fReached >= 0) return fReached;
  // From the screen's top left to the furthest right and bottom edges of the frames that
  // start on it and that their own data can fill: a frame's place says the screen reaches
  // that far, and a frame whose codes cannot fill it never reaches the canvas.
  int64_t right = 0, bottom = 0;
  for (int a = 0; a < int(fScan.Frames.size()); a++) {
    const TRect r = FrameRect(a);
    const int64_t pixels = int64_t(r.Right - r.Left) * (r.Bottom - r.Top);
    const int64_t bytes = fScan.Frames[size_t(a)].LzwBytes;
    if (r.Left >= fScan.WinWidth || r.Top >= fScan.WinHeight || pixels == 0 || bytes == 0 ||
        pixels > MaxLzwPixels(bytes + 2))
      continue;
    right = std::max<int64_t>(right, std::min(r.Right, fScan.WinWidth));
    bottom = std::max<int64_t>(bottom, std::min(r.Bottom, fScan.WinHeight));
  }
  fReached = right * bottom;
  return fReached;
}

TIEBitmap* TGifComposer::PrepareCanvas(int FrameWidth, int FrameHeight, TIEPixelFormat FrameFormat,
                                       bool& Draw) {
  fDisposal = fParams.GIF_Action;
  // The previous frame's disposal comes first, and only then is the canvas saved for a
  // frame that restores the previous state: saving first would bring back a frame that
  // was disposed of (frame k - 1 reappears after frame k + 1 when k - 1 clears to the
  // background and k restores).
  if (fPrevDisposal == ioGIF_RestorePrev) {
    if (fSaved && fCanvas) RestoreArea(*fCanvas, *fSaved, fSavedAt);
    fSaved.reset();
  } else if (fPrevDisposal == ioGIF_DrawBackground && fCanvas) {
    fCanvas->FillRect(fPrevRect.Left, fPrevRect.Top, fPrevRect.Right - 1, fPrevRect.Bottom - 1,
                      fOneBit ? (OneBitOf(fParams.GIF_Background) ? 1 : 0)
                              : double(TRGBToColor(fParams.GIF_Background)));
    fCanvas->AlphaChannel()->FillRect(fPrevRect.Left, fPrevRect.Top, fPrevRect.Right - 1,
                                      fPrevRect.Bottom - 1, 0);
  }
  // The canvas only grows: a wide frame and a high one make it as wide as the first and
  // as high as the second, and that size is what the limits check (43268 x 2 then
  // 1 x 12289 asked for 531 megapixels).
  const int cw = std::max({fParams.GIF_WinWidth, FrameWidth, fCanvas ? fCanvas->Width() : 0});
  const int ch = std::max({fParams.GIF_WinHeight, FrameHeight, fCanvas ? fCanvas->Height() : 0});
  if (!fCanvas || fCanvas->IsEmpty() || fCanvas->Width() < cw || fCanvas->Height() < ch) {
    fCanvas = EnlargeCanvas(fCanvas.get(), cw, ch, fParams.GIF_Background, fOneBit);
    if (!fCanvas) {
      Fail("GIF: cannot allocate the canvas");
      return nullptr;
    }
  } else if (fCanvas->PixelFormat() != (fOneBit ? ie1g : ie24RGB)) {
    fCanvas->SetPixelFormat(fOneBit ? ie1g : ie24RGB);
  }
  fPrevRect = TRect{fParams.GIF_XPos, fParams.GIF_YPos, fParams.GIF_XPos + FrameWidth,
                    fParams.GIF_YPos + FrameHeight};
  // A frame that restores the previous state is undone before the next one is drawn: one
  // before the last frame composed is decoded (its faults and warnings count) but drawn
  // nowhere, so nothing of the canvas is kept for it; the last keeps its area only for
  // the cache, which the next frame resumes from.
  const int index = fParams.GIF_ImageIndex;
  Draw = !(fDisposal == ioGIF_RestorePrev && index < fLast);
  if (fDisposal == ioGIF_RestorePrev && index == fLast && fCaching)
    fSaved = SaveArea(*fCanvas, fPrevRect, fSavedAt);
  fKept = fKept == ieNull ? FrameFormat : std::max(fKept, FrameFormat);
  fDrawn = true;
  return fCanvas.get();
}

void TGifComposer::StoreInCache(bool Caching, int ImageCount) {
  if (!(Caching && ImageCount > 1 && !fFileName.empty() && fCanvas && !Aborting())) {
    fState.reset();
    return;
  }
  auto cache = std::make_unique<TIEGIFFrameCache>();
  cache->FileName = fFileName;
  cache->FrameIndex = std::min(fWanted, ImageCount - 1);
  cache->Canvas = std::make_unique<TIEBitmap>(*fCanvas);
  cache->Disposal = fPrevDisposal;
  cache->Rect = fPrevRect;
  cache->PixelFormat = fKept;
  if (fSaved) cache->Saved = std::make_unique<TIEBitmap>(*fSaved);
  cache->SavedAt = fSavedAt;
  fState = std::move(cache);
}

int TGifComposer::Compose(TIEBitmap& Target) {
  // Frames after the first report nothing; they share the Aborting flag.
  TProgressRec quiet;
  quiet.Aborting = fProgress.Aborting;
  TProgressRec& frameProgress = fWanted < 1 ? fProgress : quiet;
  TGifDecoder frameDec(fData.data(), fData.size(), frameProgress, fParams);
  frameDec.DirectAlpha = true;
  const int frames = int(fScan.Frames.size());
  // An animation's frames go straight onto the canvas; a single image is its own buffer.
  if (frames > 1)
    frameDec.PrepareCanvas = [this](int w, int h, TIEPixelFormat pf, bool& draw) {
      return PrepareCanvas(w, h, pf, draw);
    };

  const bool caching = fCaching;
  const int start = ResumeFromCache(caching);
  fComposed = start > 0;
  // Without a cache the canvas is only ever the result, so a composition of black and
  // white frames alone draws on the one bit a pixel it ends with.
  fOneBit = !caching && frames > 1 && start == 0 && fLast >= 0;
  for (int a = 0; fOneBit && a <= fLast; a++) fOneBit = BlackWhite(a);
  int imageCount = 0;
  if (start > fWanted) {
    // The cached canvas is the frame asked for: only the parameters are read.
    std::unique_ptr<TIEMask> mask;
    TIEBitmap none;
    imageCount = frameDec.Decode(fScan, none, false, mask, true);
    fParams.GIF_Action = ioGIF_DrawBackground;
    fParams.GIF_XPos = 0;
    fParams.GIF_YPos = 0;
  }
  // The frames' areas come from their descriptors: a composition beyond the bound is
  // refused before any of its work is done.
  for (int a = start; a <= fWanted && a < frames && !Aborting(); a++)
    if (ComposedTooMuch(a, start)) break;
  fComposedPixels = 0;
  for (int a = start; a <= fWanted && !Aborting(); a++) {
    if (ComposedTooMuch(a, start)) break;
    if (frames > 1) {
      // The canvas this frame will need is checked before the frame is decoded (a first
      // frame of 2 GB was decoded before the canvas check refused the file).
      const TRect r = FrameRect(a);
      const int fw = r.Right - r.Left, fh = r.Bottom - r.Top;
      const int cw = std::max({fScan.WinWidth, fw, fCanvas ? fCanvas->Width() : 0});
      const int ch = std::max({fScan.WinHeight, fh, fCanvas ? fCanvas->Height() : 0});
      if (!CanvasAllowed(cw, ch, a)) break;
    }
    fParams.GIF_ImageIndex = a;
    if (frames > 1) {
      TIEBitmap none;
      std::unique_ptr<TIEMask> mask;
      fDrawn = false;
      imageCount = frameDec.Decode(fScan, none, false, mask, false, false);
      if (Aborting() || imageCount < 1 || !fDrawn) break;
      fPrevDisposal = fDisposal;
      fParams.GIF_Action = ioGIF_DrawBackground;
      fParams.GIF_XPos = 0;
      fParams.GIF_YPos = 0;
      fComposed = true;
    } else {
      auto frame = std::make_unique<TIEBitmap>();
      std::unique_ptr<TIEMask> mask;
      imageCount = frameDec.Decode(fScan, *frame, false, mask, false, false);
      if (mask) MaskToAlpha(*frame, *mask);
      if (Aborting()) break;
      if (imageCount < 1 || frame->IsEmpty()) break;
      fKept = frame->PixelFormat();
      fSingle = std::move(frame);
    }
    if (frames > 0) TPictureProc::ReportStageProgress(fProgress, int(Trunc(a * 100.0L / frames)));
    if (a >= frames - 1 || Aborting()) break;
  }
  TIEBitmap* result = fComposed ? fCanvas.get() : fSingle.get();
  if (result && !result->IsEmpty()) {
    if (!caching) {
      // The canvas becomes the result itself: a copy would hold the picture twice at the
      // end of every composition. The target keeps its own events.
      TNotifyEvent changed = std::move(Target.OnChanged);
      TIEProgressEvent progress = std::move(Target.OnProgress);
      result->SwitchTo(Target);
      Target.OnChanged = std::move(changed);
      Target.OnProgress = std::move(progress);
      Target.Changed();
    } else {
      Target.AssignEx(result, false);
    }
    // A composed canvas mixes the frames' own tables, which one palette cannot hold, and
    // the buffer does no colour reduction: native palette frames composed on a canvas
    // stay ie24RGB.
    if (fKept != ieNull && fKept != ie8p && Target.PixelFormat() != fKept)
      Target.SetPixelFormat(fKept);
  }
  StoreInCache(caching, imageCount);
  fParams.GIF_ImageIndex = fWanted;
  if (fScan.Valid) fParams.GIF_Comments = fScan.Comments;
  return imageCount;
}

}  // namespace

void DecodeGifStream(TIEStream& Stream, TIEBitmap& Bitmap, int& ImageCount, bool IgnoreTransparency,
                     std::unique_ptr<TIEMask>& TransparencyMask, bool ParamsOnly,
                     TProgressRec& Progress, TIOParams& IOParams) {
  const int64_t p0 = Stream.Position();
  const std::vector<uint8_t> data = ReadWholeStream(Stream);
  const TGifScan scan = ScanGif(data.data(), data.size());
  TGifDecoder dec(data.data(), data.size(), Progress, IOParams);
  ImageCount = dec.Decode(scan, Bitmap, IgnoreTransparency, TransparencyMask, ParamsOnly);
  Stream.Seek(p0 + int64_t(scan.EndPos), soBeginning);
}

void IEReadGIF(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               TIEReadContext& Context) {
  const std::vector<uint8_t> data = ReadWholeStream(Stream);
  const TGifScan scan = ScanGif(data.data(), data.size());
  int imageCount = 0;
  if (Params.GIF_RAWLoad) {
    TGifDecoder dec(data.data(), data.size(), Progress, Params);
    dec.DirectAlpha = true;
    std::unique_ptr<TIEMask> mask;
    imageCount = dec.Decode(scan, Bitmap, false, mask, false);
    if (mask) MaskToAlpha(Bitmap, *mask);
  } else {
    imageCount = TGifComposer(data, scan, Params, Progress, Context).Compose(Bitmap);
  }
  if (imageCount == 0 && !*Progress.Aborting) {
    *Progress.Aborting = true;
    Params.LastErrorMessage = "GIF: the file holds no image";
  }
  Context.Background =
      TRGBToColor(Params.GIF_FlagTranspColor ? Params.GIF_TranspColor : Params.GIF_Background);
}
