// clang-format off
#include "imaging/io/EXIF.h"
// clang-format on

#include <algorithm>
#include <cstring>
#include <limits>

#include "imaging/buffer/IEOrientation.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/IEExifFields.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/JPEG.h"

namespace {

// A thumbnail is a preview: anything wider or higher than this is not one, and decoding
// it would cost as much as a main image.
constexpr int kMaxThumbnailSide = 1024;
// Directories in one chain. The visited set already ends every cycle; this bounds a chain
// of distinct offsets packed into a large block (real blocks hold two or three, and a
// megabyte block can pack a hundred thousand empty ones that each cost a read).
constexpr int kMaxDirectories = 1024;

uint16_t Get16(const uint8_t* p, bool le) {
  return le ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p, bool le) {
  return le ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
            : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t Get64(const uint8_t* p, bool le) {
  uint64_t a = Get32(p, le), b = Get32(p + 4, le);
  return le ? (b << 32 | a) : (a << 32 | b);
}

// Base + Offset for an offset read from the block, or -1 when it is negative or the sum
// leaves the 64-bit range (BigTIFF offsets reach 2^63 - 1).
int64_t AddOffset(int64_t Base, int64_t Offset) {
  if (Base < 0 || Offset < 0 || Offset > INT64_MAX - Base) return -1;
  return Base + Offset;
}

}  // namespace

// ---- TIETIFFIFDReader

int TIETIFFIFDReader::TypeSize(int Type) {
  static const int kSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};
  return Type >= 1 && Type <= 18 ? kSizes[Type] : 0;
}

void TIETIFFIFDReader::Clear() {
  IFD.clear();
  NumTags = 0;
}

void TIETIFFIFDReader::Assign(const TIETIFFIFDReader& Source) { *this = Source; }

void TIETIFFIFDReader::ReadAt(int64_t Pos, void* Buffer, int64_t Count) const {
  std::memset(Buffer, 0, size_t(Count));
  if (!Stream || Pos < 0) return;
  int64_t size = Stream->Size();
  if (Pos >= size) return;
  Stream->SetPosition(Pos);
  Stream->Read(Buffer, std::min(Count, size - Pos));
}

bool TIETIFFIFDReader::ReadIFD(int ImageIndex, int64_t Offset, int& ImageCount) {
  Clear();
  ImageCount = 0;
  if (!Stream) return false;
  DataPosSize = IsBigTIFF ? 8 : 4;
  const int64_t size = Stream->Size();
  const int countSize = IsBigTIFF ? 8 : 2, entrySize = IsBigTIFF ? 20 : 12;
  // Every directory offset met on any path goes into the set, so a chain that loops
  // anywhere (not only back to its start, and also through empty directories) ends.
  std::unordered_set<int64_t> visited;
  visited.insert(Offset);
  bool found = false;
  for (int guard = 0; guard < kMaxDirectories; ++guard) {
    // A directory past the end of the block ends the chain (it holds no count and no
    // link), before the arithmetic below could overflow on its offset.
    const int64_t pos = AddOffset(StreamBase, Offset);
    if (pos < 0 || pos >= size) break;
    uint64_t count = 0;
    uint8_t b[8] = {};
    if (pos < size) {
      ReadAt(pos, b, countSize);
      count = IsBigTIFF ? Get64(b, LittleEndian) : Get16(b, LittleEndian);
    }
    int64_t afterCount = pos + countSize;
    if (count == 0) {
      int64_t next = -1;
      if (afterCount + DataPosSize <= size) {
        ReadAt(afterCount, b, DataPosSize);
        next = IsBigTIFF ? int64_t(Get64(b, LittleEndian) & 0x7FFFFFFFFFFFFFFF)
                         : int64_t(int32_t(Get32(b, LittleEndian)));
      }
      if (next < 0 || next == Offset || !visited.insert(next).second) break;
      Offset = next;
      continue;
    }
    // Only the entries actually present in the stream are counted.
    int64_t present = afterCount < size ? (size - afterCount) / entrySize : 0;
    if (count > uint64_t(present)) count = uint64_t(present);
    int64_t entriesEnd = afterCount + int64_t(count) * entrySize;
    if (ImageCount == ImageIndex && count > 0) {
      std::vector<uint8_t> raw(size_t(count) * entrySize);
      ReadAt(afterCount, raw.data(), int64_t(raw.size()));
      IFD.resize(size_t(count));
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = raw.data() + i * entrySize;
        TEntry& t = IFD[i];
        t.Tag = Get16(e, LittleEndian);
        t.Type = Get16(e + 2, LittleEndian);
        t.Count = IsBigTIFF ? Get64(e + 4, LittleEndian) : Get32(e + 4, LittleEndian);
        std::memcpy(t.Value, e + (IsBigTIFF ? 12 : 8), size_t(DataPosSize));
      }
      NumTags = int(count);
      found = true;
    }
    int64_t next = 0;
    if (entriesEnd + DataPosSize <= size) {
      ReadAt(entriesEnd, b, DataPosSize);
      next = IsBigTIFF ? int64_t(Get64(b, LittleEndian) & 0x7FFFFFFFFFFFFFFF)
                       : int64_t(int32_t(Get32(b, LittleEndian)));
    }
    if (next < 0) break;
    if (next != 0) {
      if (!visited.insert(next).second)
        next = 0;
      else if (next < 8 || AddOffset(StreamBase, next) < 0 || AddOffset(StreamBase, next) >= size)
        next = 0;
    }
    ++ImageCount;
    if (next == 0) break;
    Offset = next;
  }
  return found;
}

int TIETIFFIFDReader::FindTAG(int tagID) const {
  for (size_t i = 0; i < IFD.size(); ++i)
    if (IFD[i].Tag == tagID) return int(i);
  return -1;
}

int64_t TIETIFFIFDReader::GetDataNum(int tagIndex) const {
  if (tagIndex < 0 || tagIndex >= int(IFD.size())) return 0;
  return int64_t(std::min<uint64_t>(IFD[tagIndex].Count, uint64_t(INT64_MAX)));
}

int TIETIFFIFDReader::GetDataType(int tagIndex) const {
  return tagIndex < 0 || tagIndex >= int(IFD.size()) ? 0 : IFD[tagIndex].Type;
}

uint64_t TIETIFFIFDReader::GetDataLengthInBytes(int tagIndex) const {
  if (tagIndex < 0 || tagIndex >= int(IFD.size())) return 0;
  uint64_t sz = uint64_t(TypeSize(IFD[tagIndex].Type));
  uint64_t n = IFD[tagIndex].Count;
  // Computed in 64 bits and saturated: a count of 2^29 RATIONALs is 4 GiB, not 0.
  if (sz != 0 && n > std::numeric_limits<uint64_t>::max() / sz)
    return std::numeric_limits<uint64_t>::max();
  return n * sz;
}

int64_t TIETIFFIFDReader::GetDataPos(int tagIndex) const {
  if (tagIndex < 0 || tagIndex >= int(IFD.size())) return -1;
  if (GetDataLengthInBytes(tagIndex) <= uint64_t(DataPosSize)) return -1;
  const TEntry& e = IFD[tagIndex];
  uint64_t off = DataPosSize == 8 ? Get64(e.Value, LittleEndian) : Get32(e.Value, LittleEndian);
  if (off > uint64_t(INT64_MAX / 2) || StreamBase > INT64_MAX / 2) return INT64_MAX / 2;
  return StreamBase + int64_t(off);
}

uint64_t TIETIFFIFDReader::GetItem(int tagIndex, int64_t dataIndex) const {
  if (tagIndex < 0 || tagIndex >= int(IFD.size()) || dataIndex < 0) return 0;
  const TEntry& e = IFD[tagIndex];
  int sz = TypeSize(e.Type);
  // Unknown types have no size: their values cannot be located, so they read as absent.
  if (sz == 0 || uint64_t(dataIndex) >= e.Count) return 0;
  uint8_t b[8] = {};
  int64_t pos = GetDataPos(tagIndex);
  if (pos >= 0) {
    if (uint64_t(dataIndex) > uint64_t(INT64_MAX / 16)) return 0;
    ReadAt(pos + dataIndex * sz, b, sz);
  } else {
    std::memcpy(b, e.Value + dataIndex * sz, size_t(sz));
  }
  switch (sz) {
    case 1:
      return b[0];
    case 2:
      return Get16(b, LittleEndian);
    case 4:
      return Get32(b, LittleEndian);
    default:
      if (e.Type == 5 || e.Type == 10)  // two 32-bit halves: numerator low, denominator high
        return uint64_t(Get32(b, LittleEndian)) | uint64_t(Get32(b + 4, LittleEndian)) << 32;
      return Get64(b, LittleEndian);
  }
}

int64_t TIETIFFIFDReader::ReadInteger(int tagID, int64_t defaultValue, int index) const {
  int i = FindTAG(tagID);
  if (i < 0 || TypeSize(IFD[i].Type) == 0) return defaultValue;
  uint64_t v = GetItem(i, index);
  if (IFD[i].Type == 5 || IFD[i].Type == 10) {
    // In 64 bits, with a zero denominator counting as 1: INT32_MIN / -1 and x / 0 never trap.
    int64_t num = IFD[i].Type == 10 ? int64_t(int32_t(uint32_t(v))) : int64_t(uint32_t(v));
    int64_t den =
        IFD[i].Type == 10 ? int64_t(int32_t(uint32_t(v >> 32))) : int64_t(uint32_t(v >> 32));
    if (den == 0) den = 1;
    return num / den;
  }
  return int64_t(v);
}

double TIETIFFIFDReader::ReadRational(int tagID, int index, double defaultValue) const {
  int i = FindTAG(tagID);
  if (i < 0 || TypeSize(IFD[i].Type) == 0) return defaultValue;
  uint64_t v = GetItem(i, index);
  switch (IFD[i].Type) {
    case 5: {
      // RATIONAL is unsigned: read as signed, 4294967295/65535 would come out negative.
      int64_t num = uint32_t(v), den = uint32_t(v >> 32);
      if (den == 0) den = 1;
      return double((long double)num / den);
    }
    case 10: {
      int64_t num = int32_t(uint32_t(v)), den = int32_t(uint32_t(v >> 32));
      if (den == 0) den = 1;
      return double((long double)num / den);
    }
    case 11: {
      float f;
      uint32_t u = uint32_t(v);
      std::memcpy(&f, &u, 4);
      return f;
    }
    case 12: {
      double d;
      std::memcpy(&d, &v, 8);
      return d;
    }
    case 6:
      return int8_t(v);
    case 8:
      return int16_t(v);
    case 9:
      return int32_t(v);
    default:
      return double(v);
  }
}

double TIETIFFIFDReader::ReadURational(int tagID, int index, double defaultValue) const {
  int i = FindTAG(tagID);
  if (i < 0 || TypeSize(IFD[i].Type) == 0) return defaultValue;
  if (IFD[i].Type != 5 && IFD[i].Type != 10) return ReadRational(tagID, index, defaultValue);
  uint64_t v = GetItem(i, index);
  uint64_t num = uint32_t(v), den = uint32_t(v >> 32);
  if (den == 0) den = 1;
  return double((long double)num / den);
}

std::string TIETIFFIFDReader::ReadRawBytes(int tagID) const {
  int i = FindTAG(tagID);
  if (i < 0 || TypeSize(IFD[i].Type) == 0) return {};
  uint64_t len = GetDataLengthInBytes(i);
  // Texts longer than the whole block cannot be there.
  if (!Stream || len >= uint64_t(Stream->Size())) return {};
  std::string s(size_t(len), '\0');
  int64_t pos = GetDataPos(i);
  if (pos >= 0)
    ReadAt(pos, s.data(), int64_t(len));
  else
    std::memcpy(s.data(), IFD[i].Value, size_t(len));
  return s;
}

std::string TIETIFFIFDReader::ReadString(int tagID, bool truncToEZ) const {
  std::string s = ReadRawBytes(tagID);
  if (truncToEZ) {
    size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
  }
  return s;
}

std::wstring TIETIFFIFDReader::ReadWideString(int tagID) const {
  std::string s = ReadRawBytes(tagID);
  // (count - 2) / 2 characters: the last two bytes are the terminator. Fewer than two
  // bytes hold no character at all.
  std::wstring w;
  if (s.size() < 2) return w;
  size_t n = (s.size() - 2) / 2;
  w.reserve(n);
  for (size_t k = 0; k < n; ++k)
    w.push_back(wchar_t(uint8_t(s[2 * k]) | uint8_t(s[2 * k + 1]) << 8));
  return w;
}

std::vector<int64_t> TIETIFFIFDReader::ReadArrayIntegers(int tagID) const {
  std::vector<int64_t> out;
  int i = FindTAG(tagID);
  if (i < 0 || TypeSize(IFD[i].Type) == 0 || !Stream) return out;
  // Never more items than the bytes present can hold.
  uint64_t n = IFD[i].Count;
  uint64_t maxItems =
      uint64_t(std::max<int64_t>(Stream->Size(), 0)) / uint64_t(TypeSize(IFD[i].Type)) + 1;
  n = std::min(n, maxItems);
  out.reserve(size_t(n));
  for (uint64_t k = 0; k < n; ++k) out.push_back(int64_t(GetItem(i, int64_t(k))));
  return out;
}

// ---- the EXIF block

namespace {

struct TExifContext {
  TIETIFFIFDReader MainIFD, ExifIFD, GpsIFD, InteropIFD;
  int64_t IFD0Offset = 0;
  bool HeaderOk = false;
};

bool ReadHeader(TIEMemoryStream& ms, TExifContext& ctx) {
  uint8_t h[16] = {};
  ms.SetPosition(0);
  int64_t n = ms.Read(h, 16);
  if (n < 8) return false;
  bool le;
  if (h[0] == 'I' && h[1] == 'I')
    le = true;
  else if (h[0] == 'M' && h[1] == 'M')
    le = false;
  else
    return false;
  TIETIFFIFDReader& m = ctx.MainIFD;
  m.LittleEndian = le;
  m.Stream = &ms;
  m.StreamBase = 0;
  if (Get16(h + 2, le) == 43) {
    if (n < 16 || Get16(h + 4, le) != 8 || Get16(h + 6, le) != 0) return false;
    uint64_t off = Get64(h + 8, le);
    if (off == 0 || off >= uint64_t(ms.Size())) return false;
    m.IsBigTIFF = true;
    ctx.IFD0Offset = int64_t(off);
  } else {
    uint32_t off = Get32(h + 4, le);
    if (off == 0 || int64_t(off) >= ms.Size()) return false;
    ctx.IFD0Offset = off;
  }
  ctx.HeaderOk = true;
  return true;
}

void SubReader(TIETIFFIFDReader& sub, const TIETIFFIFDReader& main, int64_t base) {
  sub.Clear();
  sub.LittleEndian = main.LittleEndian;
  sub.Stream = main.Stream;
  sub.StreamBase = base;
  sub.IsBigTIFF = false;
  sub.DataPosSize = 4;
}

void ReadUserComment(const TIETIFFIFDReader& r, TIOParams& p) {
  if (r.FindTAG(37510) < 0) return;
  std::string v = r.ReadRawBytes(37510);
  static const char kUnicode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
  static const char kAscii[8] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
  static const char kJis[8] = {'J', 'I', 'S', 0, 0, 0, 0, 0};
  static const char kZero[8] = {};
  if (v.size() < 9) {
    p.EXIF_UserCommentCode.assign(kUnicode, 8);
    p.EXIF_UserComment.clear();
    return;
  }
  std::string rest = v.substr(8);
  auto toWide = [](const std::string& s) {
    std::wstring w;
    for (unsigned char c : s) w.push_back(wchar_t(c));
    return w;
  };
  if (std::memcmp(v.data(), kUnicode, 8) == 0) {
    p.EXIF_UserCommentCode.assign(kUnicode, 8);
    std::wstring w;
    for (size_t k = 0; k + 1 < rest.size(); k += 2)
      w.push_back(wchar_t(uint8_t(rest[k]) | uint8_t(rest[k + 1]) << 8));
    p.EXIF_UserComment = w;
  } else if (std::memcmp(v.data(), kAscii, 8) == 0 || std::memcmp(v.data(), kJis, 8) == 0 ||
             std::memcmp(v.data(), kZero, 8) == 0) {
    p.EXIF_UserCommentCode.assign(v.data(), 8);
    p.EXIF_UserComment = toWide(rest);
  } else {
    p.EXIF_UserCommentCode.assign(kZero, 8);
    p.EXIF_UserComment = toWide(v);
  }
}

void ReadMakerNote(const TIETIFFIFDReader& r, TIOParams& p) {
  if (IEIOSettings().EXIFMakerNotesHandling == iemhDisabled) return;
  int i = r.FindTAG(37500);
  if (i < 0) return;
  uint64_t len = r.GetDataLengthInBytes(i);
  if (len == 0 || len > uint64_t(IEGlobalSettings().MaxMetadataBytes)) return;
  int64_t pos = r.GetDataPos(i);
  int64_t size = r.Stream->Size();
  // Entirely inside the block, compared without wrapping.
  if (pos >= 0 && (pos > size || len > uint64_t(size - pos))) return;
  std::string raw = r.ReadRawBytes(37500);
  if (raw.size() != len) return;
  p.EXIF_MakerNote.Data.assign(raw.begin(), raw.end());
  p.EXIF_MakerNote.LittleEndian = r.LittleEndian;
}

// The fields of one directory that the table describes.
void ReadTableFields(const TIETIFFIFDReader& r, TIEExifDirectory Directory, TIOParams& p) {
  for (const TIEExifField& f : IEExifFields()) {
    if (f.Directory != Directory || f.ByHand) continue;
    const int64_t absent = int64_t(f.Absent);
    switch (f.Kind) {
      case iefkText:
        p.*f.Text = r.ReadString(f.Tag);
        break;
      case iefkWide:
        p.*f.Wide = r.ReadWideString(f.Tag);
        break;
      case iefkInt:
        p.*f.Int = int(r.ReadInteger(f.Tag, absent, f.Index));
        break;
      case iefkReal:
        p.*f.Real = f.Unsigned ? r.ReadURational(f.Tag, f.Index, f.Absent)
                               : r.ReadRational(f.Tag, f.Index, f.Absent);
        break;
      case iefkIntArray:
        for (int k = 0; k < f.Index; ++k) f.Ints(p)[k] = int(r.ReadInteger(f.Tag, absent, k));
        break;
      case iefkRealArray:
        for (int k = 0; k < f.Index; ++k) f.Reals(p)[k] = r.ReadRational(f.Tag, k, f.Absent);
        break;
      default:
        break;
    }
  }
}

void ReadGPS(const TIETIFFIFDReader& g, TIOParams& p) {
  int v = g.FindTAG(0);
  if (v >= 0) {
    // The version is four bytes; the count is bounded by what the block can hold.
    std::string s;
    int64_t n = std::min<int64_t>(g.GetDataNum(v), std::min<int64_t>(g.Stream->Size(), 64));
    for (int64_t k = 0; k < n; ++k) {
      if (k) s += ".";
      s += std::to_string(g.GetItem(v, k) & 0xFF);
    }
    p.EXIF_GPSVersionID = s;
  } else {
    p.EXIF_GPSVersionID = "2.2.0.0";
  }
  p.EXIF_GPSAltitudeRef = std::to_string(g.ReadInteger(5, 0));
  ReadTableFields(g, iedGPS, p);
  p.AdjustGPSCoordinates();
}

// First pass: the metadata of the block. n receives the number of directories.
void ReadMetadata(TIEMemoryStream& ms, TIOParams& p, int& n, TExifContext& ctx) {
  n = 0;
  if (!ReadHeader(ms, ctx)) return;
  TIETIFFIFDReader& m = ctx.MainIFD;
  if (!m.ReadIFD(p.TIFF_ImageIndex, ctx.IFD0Offset, n)) return;
  TIETIFFIFDReader& e = ctx.ExifIFD;
  int cnt = 0;
  if (m.FindTAG(34665) >= 0) {
    SubReader(e, m, m.StreamBase);
    p.EXIF_HasEXIFData = e.ReadIFD(0, m.ReadInteger(34665, 0), cnt);
  } else {
    e.Assign(m);
  }
  TIETIFFIFDReader& g = ctx.GpsIFD;
  SubReader(g, m, 0);
  if (m.FindTAG(34853) >= 0) (void)g.ReadIFD(0, m.ReadInteger(34853, 0), cnt);
  TIETIFFIFDReader& io = ctx.InteropIFD;
  SubReader(io, m, 0);
  if (e.FindTAG(40965) >= 0) (void)io.ReadIFD(0, e.ReadInteger(40965, 0), cnt);

  for (const auto& t : m.IFD) p.EXIF_Tags.push_back(t.Tag);
  p.SetEXIF_Orientation(int(m.ReadInteger(274, 1)));
  p.EXIF_XResolution = m.ReadRational(282, 0, IEIOSettings().DefaultDpiX);
  p.EXIF_YResolution = m.ReadRational(283, 0, IEIOSettings().DefaultDpiY);
  p.EXIF_ResolutionUnit = int(m.ReadInteger(296, 2));
  ReadTableFields(m, iedMain, p);
  ReadTableFields(e, iedExif, p);
  ReadMakerNote(e, p);
  ReadUserComment(e, p);

  if (g.NumTags > 0) ReadGPS(g, p);
  ReadTableFields(io, iedInterop, p);

  // The block's resolution in dots per inch for the temporary parameters. The EXIF fields
  // keep the values as read, in the block's own unit (the JPEG reader converts them once).
  double fx = p.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
  double rx = p.EXIF_XResolution, ry = p.EXIF_YResolution;
  p.UpdateDpi(rx * fx, ry * fx);
  p.EXIF_XResolution = rx;
  p.EXIF_YResolution = ry;
}

// Length of the JPEG at the stream's position, measured by walking its markers.
int64_t MeasureJpeg(TIEStream& s, int64_t start) {
  s.SetPosition(start);
  int64_t size = s.Size();
  uint8_t c = 0;
  while (s.Read(&c, 1) == 1) {
    if (c != 0xFF) continue;
    uint8_t b = 0;
    if (s.Read(&b, 1) != 1) break;
    if ((b >= 0xC0 && b <= 0xCF) || (b >= 0xDA && b <= 0xFE)) {
      uint8_t l[2];
      if (s.Read(l, 2) != 2) break;
      int L = l[0] << 8 | l[1];
      // A length below 2 would step backwards (or stand still) forever.
      if (L < 2) break;
      int64_t to = s.Position() + L - 2;
      if (to >= size) {
        s.SetPosition(size);
        break;
      }
      s.SetPosition(to);
    } else if (b == 0xD9) {
      break;
    } else if (b == 0xFF) {
      s.Seek(-1, soCurrent);
    }
  }
  return std::min(s.Position(), size) - start;
}

// The frame size of a JPEG in memory (0, 0 when no frame header is found).
void JpegFrameSize(const uint8_t* d, int64_t n, int& w, int& h) {
  w = h = 0;
  int64_t p = 2;
  while (p + 4 <= n) {
    if (d[p] != 0xFF) {
      ++p;
      continue;
    }
    uint8_t m = d[p + 1];
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      p += 2;
      continue;
    }
    int L = d[p + 2] << 8 | d[p + 3];
    if (L < 2) return;
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (p + 9 > n) return;
      h = d[p + 5] << 8 | d[p + 6];
      w = d[p + 7] << 8 | d[p + 8];
      return;
    }
    if (m == 0xDA || m == 0xD9) return;
    p += 2 + L;
  }
}

bool DecodeJpegThumbnail(TIEMemoryStream& ms, int64_t start, int64_t length, TIEBitmap& out) {
  int64_t size = ms.Size();
  if (start < 0 || start >= size || length <= 0 || length > size - start) return false;
  const uint8_t* d = ms.Memory() + start;
  // The embedded JPEG's own frame decides: IFD tags 256/257 are usually absent.
  int w, h;
  JpegFrameSize(d, length, w, h);
  if (w <= 0 || h <= 0 || w > kMaxThumbnailSide || h > kMaxThumbnailSide) return false;
  TIEMemoryStream js(d, length);
  TIOParams params;
  bool cancel = false;
  TProgressRec rec;
  rec.Aborting = &cancel;
  // Metadata off: a thumbnail's own EXIF block (and its thumbnail) is never parsed, so
  // nesting stops at one level.
  TJpegDecodeOptions options;
  options.ReadMetaData = false;
  DecodeJpegStream(js, out, params, rec, options);
  return !cancel && !out.IsEmpty();
}

bool DecodeStripThumbnail(const TIETIFFIFDReader& r, TIEMemoryStream& ms, int w, int h,
                          TIEBitmap& out) {
  int spp = int(r.ReadInteger(277, 1));
  int bps = int(r.ReadInteger(258, 1, 0));
  int photometric = int(r.ReadInteger(262, spp == 3 ? 2 : 1));
  int planar = int(r.ReadInteger(284, 1));
  bool rgb = spp == 3 && photometric == 2;
  bool gray = spp == 1 && (photometric == 0 || photometric == 1);
  if (bps != 8 || planar != 1 || !(rgb || gray)) return false;
  for (int k = 1; k < spp; ++k)
    if (r.ReadInteger(258, 8, k) != 8) return false;
  std::vector<int64_t> offsets = r.ReadArrayIntegers(273), counts = r.ReadArrayIntegers(279);
  if (offsets.empty()) return false;
  int64_t rowBytes = int64_t(w) * spp;
  int64_t rps = r.ReadInteger(278, h);
  if (rps <= 0) rps = h;
  int64_t size = ms.Size();
  // Every strip must lie inside the block, and together they must hold the image.
  int64_t have = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    int64_t off = AddOffset(r.StreamBase, offsets[i]);
    int64_t len = i < counts.size() ? counts[i] : rowBytes * rps;
    if (off < 0 || len < 0 || off > size || len > size - off) return false;
    have += len;
  }
  if (have < rowBytes * h) return false;
  if (!out.Allocate(w, h, ie24RGB, 0, 255)) return false;
  int y = 0;
  for (size_t i = 0; i < offsets.size() && y < h; ++i) {
    const uint8_t* s = ms.Memory() + r.StreamBase + offsets[i];
    int64_t len = i < counts.size() ? counts[i] : rowBytes * rps;
    for (int64_t k = 0; k < rps && y < h && (k + 1) * rowBytes <= len; ++k, ++y) {
      auto* row = static_cast<uint8_t*>(out.Scanline(y));
      const uint8_t* src = s + k * rowBytes;
      for (int x = 0; x < w; ++x) {
        if (rgb) {
          row[x * 3 + 0] = src[x * 3 + 2];
          row[x * 3 + 1] = src[x * 3 + 1];
          row[x * 3 + 2] = src[x * 3 + 0];
        } else {
          uint8_t v = photometric == 0 ? uint8_t(255 - src[x]) : src[x];
          std::memset(row + x * 3, v, 3);
        }
      }
    }
  }
  return true;
}

// Second pass: the thumbnail of directory index into out. False sets the cancel flag.
bool ReadThumbnail(TIEMemoryStream& ms, const TExifContext& meta, int index, TIEBitmap& out) {
  if (!meta.HeaderOk) return false;
  TIETIFFIFDReader r = meta.MainIFD;
  int n = 0;
  if (!r.ReadIFD(index, meta.IFD0Offset, n)) return false;
  int w = int(std::min<int64_t>(r.ReadInteger(256, 0), INT32_MAX));
  int h = int(std::min<int64_t>(r.ReadInteger(257, 0), INT32_MAX));
  if (w > kMaxThumbnailSide || h > kMaxThumbnailSide || w < 0 || h < 0) return false;
  int64_t compression = r.ReadInteger(259, 1);
  int64_t jif = r.ReadInteger(513, 0);
  int64_t proc = r.ReadInteger(512, 0);
  bool hasStrips = r.FindTAG(273) >= 0;
  bool hasCounts = r.FindTAG(279) >= 0;
  // Only a directory that holds thumbnail data is a thumbnail: IFD0 of a block without
  // IFD1 describes the main image and must not become a black preview of its size.
  if (jif == 0 && !hasStrips) return false;
  if ((compression == 6 || (jif != 0 && compression != 5 && compression != 7)) && proc < 2) {
    if (!hasCounts || jif != 0) {
      int64_t start = jif != 0 ? jif : r.ReadInteger(273, 0);
      int64_t pos = AddOffset(r.StreamBase, start);
      if (start <= 0 || pos < 0 || pos >= ms.Size()) return false;
      int64_t len = MeasureJpeg(ms, pos);
      return DecodeJpegThumbnail(ms, pos, len, out);
    }
    // JPEG data in strips: one strip holding the whole thumbnail.
    std::vector<int64_t> offsets = r.ReadArrayIntegers(273), counts = r.ReadArrayIntegers(279);
    if (offsets.size() != 1 || counts.size() != 1) return false;
    return DecodeJpegThumbnail(ms, AddOffset(r.StreamBase, offsets[0]), counts[0], out);
  }
  if (w == 0 || h == 0) return false;
  if (compression != 1) return false;
  return DecodeStripThumbnail(r, ms, w, h, out);
}

}  // namespace

bool LoadExifBlock(const uint8_t* Data, int64_t Length, TIOParams& IOParams, bool HasHeader) {
  if (!Data || Length < 0) return false;
  if (HasHeader) {
    // Read as zero-terminated text, the payload must be exactly "Exif".
    if (Length < 5 || std::memcmp(Data, "Exif", 4) != 0 || Data[4] != 0) return false;
  }
  int64_t skip = HasHeader ? 6 : 0;
  // A payload shorter than its header holds an empty structure, not a negative one.
  int64_t tiffLength = std::max<int64_t>(Length - skip, 0);
  TIEMemoryStream ms(tiffLength > 0 ? Data + skip : nullptr, tiffLength);
  TIOParams tmp;
  if (!IOParams.EXIF_Bitmap) IOParams.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  IOParams.EXIF_Bitmap->FreeImage(true);

  TExifContext ctx;
  int n = 0;
  ReadMetadata(ms, tmp, n, ctx);
  IOParams.AssignEXIFFields(tmp);
  IOParams.EXIF_HasEXIFData = true;
  if (tiffLength > 0)
    IOParams.EXIF_RawData.assign(Data + skip, Data + skip + tiffLength);
  else
    IOParams.EXIF_RawData.clear();

  int index = std::min(n - 1, 1);
  bool cancel = true;
  if (index >= 0) {
    TIEBitmap thumb;
    if (ReadThumbnail(ms, ctx, index, thumb)) {
      IOParams.EXIF_Bitmap->AssignEx(&thumb, false);
      cancel = false;
    }
  }
  if (cancel) IOParams.EXIF_Bitmap->FreeImage(true);
  IEApplyOrientation(*IOParams.EXIF_Bitmap, IOParams.TIFF_Orientation());
  return true;
}
