/*
 * Prepares the metadata for a written file: the EXIF block, ICC profile and XMP packet are copied
 * out of the parameters, and the EXIF copy is then edited in place through TExifPatcher. Header
 * must succeed first, because it sets the byte order for the 16-bit and 32-bit accesses. Entries
 * then proves that a directory lies inside the block, after which its 12-byte entries are read and
 * written without further checks.
 */
#include "imaging/io/IEWriteMetadata.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kTagImageWidth = 0x0100;
constexpr uint16_t kTagImageLength = 0x0101;
constexpr uint16_t kTagStripOffsets = 0x0111;
constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagStripByteCounts = 0x0117;
constexpr uint16_t kTagJpegOffset = 0x0201;
constexpr uint16_t kTagJpegLength = 0x0202;
constexpr uint16_t kTagExifIFD = 0x8769;
constexpr uint16_t kTagPixelXDimension = 0xA002;
constexpr uint16_t kTagPixelYDimension = 0xA003;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;

// Every access is checked against the block; offsets are 32-bit values from the file and
// are compared in 64 bits so that no sum wraps.
class TExifPatcher {
 public:
  // Keeps a reference, so edits land in the caller's vector, which must outlive the patcher.
  explicit TExifPatcher(std::vector<uint8_t>& Block) : b(Block) {}

  bool Header() {
    if (b.size() < 8) return false;
    if (b[0] == 'I' && b[1] == 'I')
      le = true;
    else if (b[0] == 'M' && b[1] == 'M')
      le = false;
    else
      return false;
    return Get16(2) == 42;
  }
  uint32_t FirstIFD() const { return Get32(4); }

  // Subtracting only after the first test avoids wrapping. In a block of 100 bytes, offset 90 with
  // count 10 fits and count 11 does not.
  bool Fits(uint64_t Offset, uint64_t Count) const {
    return Offset <= b.size() && Count <= b.size() - Offset;
  }
  // Does no check of its own: the caller must already know that both bytes are in the block.
  uint16_t Get16(uint64_t o) const {
    return le ? uint16_t(b[o] | b[o + 1] << 8) : uint16_t(b[o] << 8 | b[o + 1]);
  }
  uint32_t Get32(uint64_t o) const {
    return le ? uint32_t(Get16(o)) | uint32_t(Get16(o + 2)) << 16
              : uint32_t(Get16(o)) << 16 | uint32_t(Get16(o + 2));
  }
  void Put16(uint64_t o, uint16_t v) {
    b[o] = le ? uint8_t(v) : uint8_t(v >> 8);
    b[o + 1] = le ? uint8_t(v >> 8) : uint8_t(v);
  }
  void Put32(uint64_t o, uint32_t v) {
    // The low half goes first in little-endian blocks and second in big-endian ones.
    Put16(o + (le ? 0 : 2), uint16_t(v));
    Put16(o + (le ? 2 : 0), uint16_t(v >> 16));
  }

  /// Entry count of the directory at Offset, or -1 when it does not fit.
  int Entries(uint64_t Offset) const {
    if (!Fits(Offset, 2)) return -1;
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next one: 3
    // entries take 2 + 36 + 4 = 42 bytes.
    const int n = Get16(Offset);
    return Fits(Offset + 2, uint64_t(n) * 12 + 4) ? n : -1;
  }
  /// Sets a one-value SHORT or LONG entry.
  void PutNumber(uint64_t Entry, uint32_t Value) {
    // Within an entry the tag is at 0, the type at 2, the count at 4 and the value at 8.
    const uint16_t type = Get16(Entry + 2);
    if (Get32(Entry + 4) != 1) return;
    if (type == kTypeShort && Value <= 0xFFFF) Put16(Entry + 8, uint16_t(Value));
    if (type == kTypeLong) Put32(Entry + 8, Value);
  }
  // A SHORT fills only the first two value bytes. Read as a LONG, a big-endian 5 would come out as
  // 327680.
  uint32_t GetNumber(uint64_t Entry) const {
    return Get16(Entry + 2) == kTypeShort ? Get16(Entry + 8) : Get32(Entry + 8);
  }
  void Zero(uint64_t Offset, uint64_t Count) {
    // A range that runs past the end is cut to the block, since offset and length come from the
    // file.
    if (Offset >= b.size()) return;
    Count = std::min<uint64_t>(Count, b.size() - Offset);
    std::memset(b.data() + Offset, 0, size_t(Count));
  }

  std::vector<uint8_t>& b;
  bool le = true;
};

}  // namespace

bool IEPatchExifForWrite(std::vector<uint8_t>& Block, int Orientation, int Width, int Height) {
  TExifPatcher p(Block);
  if (!p.Header()) return false;
  const uint64_t ifd0 = p.FirstIFD();
  const int n0 = p.Entries(ifd0);
  // Nothing has been written so far, so a false return leaves the block unchanged.
  if (n0 < 0) return false;
  uint64_t exifIFD = 0;
  for (int i = 0; i < n0; i++) {
    const uint64_t e = ifd0 + 2 + uint64_t(i) * 12;
    switch (p.Get16(e)) {
      case kTagOrientation:
        if (Orientation >= 1 && Orientation <= 8) p.PutNumber(e, uint32_t(Orientation));
        break;
      case kTagImageWidth:
        p.PutNumber(e, uint32_t(Width));
        break;
      case kTagImageLength:
        p.PutNumber(e, uint32_t(Height));
        break;
      case kTagExifIFD:
        exifIFD = p.Get32(e + 8);
        break;
    }
  }
  // The pointer may not lead back into the first directory (a loop of one).
  const int nx = exifIFD != 0 && exifIFD != ifd0 ? p.Entries(exifIFD) : -1;
  // Without a usable EXIF directory nx is -1 and the loop does not run.
  for (int i = 0; i < nx; i++) {
    const uint64_t e = exifIFD + 2 + uint64_t(i) * 12;
    if (p.Get16(e) == kTagPixelXDimension) p.PutNumber(e, uint32_t(Width));
    if (p.Get16(e) == kTagPixelYDimension) p.PutNumber(e, uint32_t(Height));
  }
  // The second directory holds the thumbnail: its image bytes and the directory itself are
  // wiped, and the first directory's link to it is cut.
  const uint64_t link = ifd0 + 2 + uint64_t(n0) * 12;
  // Entries has already counted these four link bytes, so the read is in bounds. A directory at 8
  // with 10 entries has its link at 130.
  const uint64_t ifd1 = p.Get32(link);
  // Without the comparison with ifd0, a link back to the first directory would get that directory
  // wiped below.
  const int n1 = ifd1 != 0 && ifd1 != ifd0 ? p.Entries(ifd1) : -1;
  if (n1 >= 0) {
    uint64_t jpegAt = 0, jpegLength = 0, stripAt = 0, stripLength = 0;
    for (int i = 0; i < n1; i++) {
      const uint64_t e = ifd1 + 2 + uint64_t(i) * 12;
      const bool single = p.Get32(e + 4) == 1;
      switch (p.Get16(e)) {
        case kTagJpegOffset:
          jpegAt = p.GetNumber(e);
          break;
        case kTagJpegLength:
          jpegLength = p.GetNumber(e);
          break;
        case kTagStripOffsets:
          stripAt = single ? p.GetNumber(e) : 0;
          break;
        case kTagStripByteCounts:
          stripLength = single ? p.GetNumber(e) : 0;
          break;
      }
    }
    // Zero stands for "not found"; offset 0 belongs to the TIFF header, so no image data starts
    // there.
    if (jpegAt) p.Zero(jpegAt, jpegLength);
    if (stripAt) p.Zero(stripAt, stripLength);
    p.Zero(ifd1, 2 + uint64_t(n1) * 12 + 4);
  }
  p.Put32(link, 0);
  return true;
}

TIEWriteMetadata IEMetadataForWrite(const TIOParams& Params, int Width, int Height) {
  TIEWriteMetadata m;
  if (!Params.EXIF_RawData.empty()) {
    m.Exif = Params.EXIF_RawData;
    // Only the copy is patched; the block in Params stays as it was loaded.
    if (!IEPatchExifForWrite(m.Exif, Params.EXIF_Orientation(), Width, Height)) m.Exif.clear();
  }
  // A profile the loader applied describes the file, not these sRGB pixels.
  if (Params.InputICCProfile && Params.InputICCProfile->IsValid() && !Params.InputICCProfileApplied)
    m.ICC = Params.InputICCProfile->Raw();
  m.XMP = Params.XMP_Info;
  return m;
}
