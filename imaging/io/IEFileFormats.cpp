/*
 * Decides which picture format a stream or file holds, and keeps the table that ties each format
 * to its extensions, reader and writer. IdentifyFileFormat opens the file and calls
 * IdentifyStreamFormat, which runs IdentifyAt: up to 1024 bytes go into a THead and the header
 * tests are tried in a fixed order, the first hit winning. IdentifyFileFormat then weighs that
 * result against the file's extension according to Mode. Both the content tests and the extension
 * lookups use the one table behind IEFileFormats, which is built on first use and changed by
 * IERegisterFileFormat without a lock. Content offsets count from the stream position at entry, so
 * a picture that starts further into a stream is identified as well.
 */
#include "imaging/io/IEFileFormats.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "imaging/io/IEIOSettings.h"
#include "imaging/io/JPEG.h"
#include "imaging/io/TIEBufferedReadStream.h"
#include "imaging/io/formats/ICO.h"
#include "imaging/io/formats/IEFormatReaders.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "imaging/io/formats/IELibraryReaders.h"
#include "imaging/io/formats/PCX.h"
#include "imaging/io/formats/PNM.h"
#include "imaging/io/formats/PSD.h"
#include "imaging/io/formats/TGA.h"

namespace {

// The cast matters here and in Lower: toupper and tolower are undefined for negative values, which
// a plain char above 127 can be. Both keep the byte length, so an offset found in the converted
// text also fits the original.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The built-in formats in the registry's order (identification and the open dialog's list
// follow it), each row naming its reader; a row without one is a format this program
// identifies but does not read.
std::vector<TIEFileFormatInfo> BuiltInFormats() {
  // InternalFormat makes IdentifyFileFormat go by content; for a row without it the extension
  // alone settles the type.
  auto e = [](TIOFileType t, const char* name, const char* exts, TIEReader read = nullptr) {
    TIEFileFormatInfo i;
    i.FileType = t;
    i.FullName = name;
    i.Extensions = exts;
    i.InternalFormat = true;
    i.ReadFunction = read;
    return i;
  };
  TIEFileFormatInfo jpeg = e(ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", &IEReadJpeg);
  // libjpeg's source manager asks for a few kilobytes at a time.
  jpeg.ReadAhead = 65536;
  // Its messages carry libjpeg's own text and stand without the file's name.
  jpeg.NameInMessage = false;
  // libtiff reads a directory entry by entry.
  TIEFileFormatInfo tiff = e(ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", &IEReadTIFF);
  tiff.ReadAhead = 65536;
  tiff.WriteFunction = &WriteTiffStream;
  jpeg.WriteFunction = &WriteJpegStream;
  auto w = [](TIEFileFormatInfo i, TIEWriteFunction Write) {
    i.WriteFunction = Write;
    return i;
  };
  TIEFileFormatInfo raw =
      e(ioRAW, "Camera RAW",
        "CRW;CR2;CR3;NEF;NRW;RAW;RAF;ORF;PEF;DNG;ARW;SR2;SRF;MRW;RW2;X3F;ERF;KDC;DCR;MEF;3FR;MOS",
        &IEReadRAW);
  // IdentifyAt asks a row's TryFunction only after its own header tests have failed, in table
  // order, so raw is asked before HEIF and AVIF.
  raw.TryFunction = &IETryRAW;
  TIEFileFormatInfo heif = e(ioHEIF, "High Efficiency Image File", "HEIC;HEIF;HIF", &IEReadHEIF);
  heif.TryFunction = &IETryHEIF;
  TIEFileFormatInfo avif = e(ioAVIF, "AV1 Image File", "AVIF;AVIFS", &IEReadHEIF);
  // HEIF and AVIF share reader and test; IdentifyAt passes the row's FileType to the test, so one
  // function can answer for either.
  avif.TryFunction = &IETryHEIF;
  return {
      tiff,
      e(ioGIF, "CompuServe Bitmap", "GIF", &IEReadGIF),
      jpeg,
      e(ioPCX, "PaintBrush", "PCX", &IEReadPCX),
      e(ioBMP, "Windows Bitmap", "BMP;DIB;RLE", &IEReadBMP),
      e(ioICO, "Windows Icon", "ICO", &IEReadICO),
      e(ioCUR, "Windows Cursor", "CUR", &IEReadCUR),
      w(e(ioPNG, "Portable Network Graphics", "PNG", &IEReadPNG), &WritePngStream),
      e(ioWMF, "Windows Metafile", "WMF"),
      e(ioEMF, "Enhanced Windows Metafile", "EMF"),
      e(ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", &IEReadTGA),
      e(ioPXM, "Portable Pixmap, GreyMap, BitMap", "PXM;PPM;PGM;PBM;PNM;PAM", &IEReadPNM),
      e(ioJP2, "JPEG2000", "JP2", &IEReadJPEG2000),
      e(ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", &IEReadJPEG2000),
      e(ioWBMP, "Wireless Bitmap", "WBMP"),
      e(ioDCX, "Multipage PCX", "DCX"),
      raw,
      e(ioPSD, "Adobe PSD", "PSD;PSB", &IEReadPSD),
      e(ioLYR, "Layered Image", "IEN"),
      e(ioDICOM, "DICOM Bitmap", "DCM;DIC;DICOM;V2"),
      e(ioHDP, "HD Photo", "WDP;HDP;JXR"),
      e(ioSVG, "Scalable Vector Graphics", "SVG"),
      w(e(ioWebP, "WebP", "WEBP", &IEReadWebP), &WriteWebPStream),
      heif,
      avif,
  };
}

// Compares whole elements, so "JP" does not match "JPG;JPEG". For "JPEG" the first element spans 0
// to 3 and fails, the second spans 4 to 8 and matches. The list is compared as it stands, so the
// extensions of a registered format must be upper case. An empty extension would match an empty
// list, which is why callers reject it first.
bool ListContains(const std::string& list, const std::string& extUpper) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, extUpper) == 0 && end - start == extUpper.size())
      return true;
    start = end + 1;
  }
  return false;
}

// Directories do not count as files; IEGetArchiveAwareName relies on this to pass over a folder
// that is merely named like an archive.
bool FileExists(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- content tests: each reads from the start position p0 and leaves the stream alone
// otherwise; the caller restores the position.

struct THead {
  // Zero-filled, so a direct look at b beyond n sees zeros. A test that expects a zero byte
  // therefore needs a size check beside it.
  uint8_t b[1024] = {};
  int64_t n = 0;     // bytes read into b
  int64_t size = 0;  // stream size from p0
  bool Is(int64_t at, const char* s) const {
    size_t l = std::strlen(s);
    return at >= 0 && at + int64_t(l) <= n && std::memcmp(b + at, s, l) == 0;
  }
  // The four number readers give 0 when the field is not fully inside the n bytes read, so a short
  // file fails a comparison with a non-zero mark without a separate length check.
  uint16_t LE16(int64_t at) const { return at + 2 <= n ? uint16_t(b[at] | b[at + 1] << 8) : 0; }
  uint32_t LE32(int64_t at) const {
    return at + 4 <= n ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                             uint32_t(b[at + 3]) << 24
                       : 0;
  }
  uint16_t BE16(int64_t at) const { return at + 2 <= n ? uint16_t(b[at] << 8 | b[at + 1]) : 0; }
  uint32_t BE32(int64_t at) const {
    return at + 4 <= n ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 |
                             uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3])
                       : 0;
  }
};

// The four vectors run in parallel: the index from TagIndex serves all of them. With ok false they
// are empty.
struct TTiffDir {
  bool ok = false;
  bool le = true;
  std::vector<uint16_t> tags;
  std::vector<uint16_t> types;
  std::vector<uint64_t> counts;
  std::vector<uint32_t> values;  // first value of in-place SHORT/LONG
};

// Reads the first directory of a TIFF or BigTIFF structure at p0. At most kMaxTags
// entries are looked at: the tests need only a few tags near the start.
TTiffDir ReadFirstTiffDir(TIEStream& s, int64_t p0, const THead& h, bool forceLE) {
  constexpr uint64_t kMaxTags = 4096;
  TTiffDir d;
  if (h.n < 8) return d;
  bool le;
  if (h.b[0] == 'I' && h.b[1] == 'I')
    le = true;
  else if (h.b[0] == 'M' && h.b[1] == 'M')
    le = false;
  else
    return d;
  // A caller that needs little-endian data gets no directory for "MM" files.
  if (forceLE && !le) return d;
  auto r16 = [&](const uint8_t* p) {
    return le ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
  };
  auto r32 = [&](const uint8_t* p) {
    return le ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
              : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  auto r64 = [&](const uint8_t* p) {
    uint64_t a = r32(p), b = r32(p + 4);
    return le ? (b << 32 | a) : (a << 32 | b);
  };
  uint16_t version = r16(h.b + 2);
  // Version 43 selects the 64-bit layout. Any other number is read as the 32-bit one, so files
  // with a version mark of their own still yield a directory.
  bool big = version == 43;
  uint64_t ifd;
  if (big) {
    if (h.n < 16 || r16(h.b + 4) != 8 || r16(h.b + 6) != 0) return d;
    ifd = r64(h.b + 8);
  } else {
    ifd = r32(h.b + 4);
  }
  // The offset counts from p0 and must lie past the 8-byte header and inside the stream; this also
  // keeps a huge 64-bit offset out of the signed position below.
  if (ifd < 8 || ifd >= uint64_t(h.size)) return d;
  TIEBufferedReadStream bs(&s, 1024);
  bs.SetPosition(p0 + int64_t(ifd));
  uint8_t cnt[8];
  uint64_t count;
  if (big) {
    if (!bs.ReadExact(cnt, 8)) return d;
    count = r64(cnt);
  } else {
    if (!bs.ReadExact(cnt, 2)) return d;
    count = r16(cnt);
  }
  count = std::min(count, kMaxTags);
  // An entry is tag (2), type (2), count and value; the last two take 4 bytes each in the 32-bit
  // layout and 8 each in the 64-bit one.
  int esize = big ? 20 : 12;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t e[20];
    // A directory cut off by the end of the stream keeps the entries read so far and still counts
    // as ok.
    if (!bs.ReadExact(e, esize)) break;
    d.tags.push_back(r16(e));
    uint16_t type = r16(e + 2);
    d.types.push_back(type);
    d.counts.push_back(big ? r64(e + 4) : r32(e + 4));
    const uint8_t* v = e + (big ? 12 : 8);
    // A SHORT fills only the first two bytes of its field. In big-endian data 00 08 00 00 reads as
    // 8 this way, while a 32-bit read would give 524288. For values not stored in place this holds
    // part of their offset, so users check type and count first.
    d.values.push_back(type == 3 ? r16(v) : r32(v));
  }
  d.le = le;
  d.ok = true;
  return d;
}

int TagIndex(const TTiffDir& d, uint16_t tag) {
  for (size_t i = 0; i < d.tags.size(); ++i)
    if (d.tags[i] == tag) return int(i);
  return -1;
}

// Looks for marks at fixed offsets alone. IdentifyAt uses it to choose raw over TIFF and to keep
// the JPEG search away from such files.
bool RawSignature(const THead& h) {
  bool order = h.Is(0, "MM") || h.Is(0, "II");
  if (order && (h.Is(2, "RO") || h.Is(2, "OR") || h.Is(2, "RS"))) return true;
  if (h.Is(0, "FUJIFILM")) return true;
  if (h.Is(1, "MRM")) return true;
  if (order && h.Is(8, "CR")) return true;
  if (order && h.Is(6, "H") && h.Is(11, "C") && h.Is(12, "D") && h.Is(13, "R")) return true;
  return false;
}

// Tells raw files that are built as a TIFF from ordinary ones, by tags whose type and count must
// fit as well.
bool RawTiff(const TTiffDir& d) {
  if (!d.ok) return false;
  int i = TagIndex(d, 50706);
  if (i >= 0 && d.types[i] == 1 && d.counts[i] == 4) return true;
  i = TagIndex(d, 262);
  if (i >= 0 && d.types[i] == 3 && d.counts[i] == 1 &&
      (d.values[i] == 32803 || d.values[i] == 34892))
    return true;
  int a = TagIndex(d, 330), b = TagIndex(d, 37398);
  if (a >= 0 && b >= 0) {
    int w = TagIndex(d, 256), hh = TagIndex(d, 257);
    uint32_t wv = w >= 0 ? d.values[w] : 0, hv = hh >= 0 ? d.values[hh] : 0;
    // With both tags present, a first picture under 200 in each direction counts as raw: 160 x 120
    // passes, 200 x 120 does not. A missing size reads as 0 and so passes.
    if (wv < 200 && hv < 200) return true;
  }
  return false;
}

bool IconDirectory(TIEStream& s, int64_t p0, const THead& h, uint16_t type) {
  // The smallest directory is 6 header bytes, one 16-byte entry and one byte of data: 23.
  if (h.size < 23 || h.LE16(0) != 0 || h.LE16(2) != type) return false;
  uint32_t count = h.LE16(4);
  if (count == 0) return false;
  if (6 + int64_t(count) * 16 > h.size) return false;
  TIEBufferedReadStream bs(&s, 4096);
  bs.SetPosition(p0 + 6);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t e[16];
    if (!bs.ReadExact(e, 16)) return false;
    uint32_t bytes =
        uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 24;
    uint32_t off =
        uint32_t(e[12]) | uint32_t(e[13]) << 8 | uint32_t(e[14]) << 16 | uint32_t(e[15]) << 24;
    // Picture data cannot start before the end of its own entry: at least 22 for the first, 38 for
    // the second. With so weak a mark at the start, one bad entry rejects the whole file.
    if (e[3] != 0 || bytes == 0 || int64_t(off) < 6 + int64_t(i + 1) * 16) return false;
  }
  return true;
}

// There is no magic to test, only plausible field values, so this must follow the icon tests. An
// icon starts with 0, 0, 1, which passes as the first fields here, and if its first picture has
// 70000 bytes (0x11170), byte 16 is 1 and passes as a depth.
bool TgaHeader(const THead& h) {
  if (h.n < 18) return false;
  uint8_t cmt = h.b[1], it = h.b[2], depth = h.b[16];
  bool typeOk = it == 1 || it == 2 || it == 3 || it == 9 || it == 10 || it == 11;
  bool depthOk =
      depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  return cmt < 2 && typeOk && depthOk && h.LE16(12) != 0 && h.LE16(14) != 0;
}

bool PortableAnyMap(TIEStream& s, int64_t p0, const THead& h) {
  if (h.n < 2 || h.b[0] != 'P' || h.b[1] < '1' || h.b[1] > '7') return false;
  // A PAM header is keyword lines: the magic's own line is the whole test.
  if (h.b[1] == '7') return h.n > 2 && (h.b[2] == '\n' || h.b[2] == '\r');
  // Magic, width and height, in whitespace-separated tokens, comments skipped.
  TIEBufferedReadStream bs(&s, 4096);
  bs.SetPosition(p0);
  int tokens = 0, lines = 0;
  std::string tok;
  bool comment = false;
  // Ends the current token. The first is the magic; later ones must be all digits. An empty token
  // is no error, so runs of blanks and line ends are harmless.
  auto flush = [&]() -> bool {
    if (tok.empty()) return true;
    if (tokens > 0 &&
        !std::all_of(tok.begin(), tok.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++tokens;
    tok.clear();
    return true;
  };
  uint8_t c;
  int64_t read = 0;
  // Stops once three tokens are complete: "P6", a comment line, then "640 480" ends at the line
  // break after 480. The line and byte limits bound the work on data that merely starts like a
  // header.
  while (tokens < 3 && lines < 501 && read < 65536 && bs.Read(&c, 1) == 1) {
    ++read;
    if (c == '\n' || c == '\r') {
      if (!flush()) return false;
      if (c == '\n') ++lines;
      comment = false;
      continue;
    }
    if (comment) continue;
    if (c == '#') {
      if (!flush()) return false;
      comment = true;
    } else if (c == ' ' || c == '\t') {
      if (!flush()) return false;
    } else {
      tok.push_back(char(c));
    }
  }
  // A height that ends with the data has no separator behind it and is still waiting in tok.
  if (tokens < 3 && !flush()) return false;
  return tokens >= 3;
}

bool DcxHeader(TIEStream& s, int64_t p0, const THead& h) {
  if (h.LE32(0) != 0x3ADE68B1) return false;
  // The page table: up to 1023 offsets, ended by 0.
  for (int i = 0; i < 1023; ++i) {
    int64_t at = 4 + int64_t(i) * 4;
    // Only the part of the table inside THead is checked, at most 255 offsets with 1024 bytes
    // read.
    if (at + 4 > h.n) break;
    uint32_t off = h.LE32(at);
    if (off == 0) break;
    if (int64_t(off) >= h.size) return false;
  }
  return true;
}

bool WmfHeader(const THead& h) {
  // Files with this leading mark carry 22 more bytes before the standard header.
  int64_t at = h.LE32(0) == 0x9AC6CDD7 ? 22 : 0;
  if (at + 18 > h.n) return false;
  uint16_t type = h.LE16(at), hsize = h.LE16(at + 2);
  return (type == 1) && hsize == 9 && h.LE16(at + 16) == 0;
}

bool PsdHeader(const THead& h) {
  if (!h.Is(0, "8BPS") || h.n < 26) return false;
  uint16_t ver = h.BE16(4), ch = h.BE16(12), depth = h.BE16(22), mode = h.BE16(24);
  return (ver == 1 || ver == 2) && ch >= 1 && ch <= 24 &&
         ((depth >= 1 && depth <= 16) || depth == 32) && mode < 10;
}

// The order is part of the test: specific marks come before weak ones, and formats that share a
// start are separated by the earlier, stricter test. Tests move the stream, so each one that reads
// it again seeks first.
TIOFileType IdentifyAt(TIEStream& s, int64_t p0) {
  THead h;
  h.size = s.Size() - p0;
  s.SetPosition(p0);
  h.n = std::max<int64_t>(s.Read(h.b, sizeof h.b), 0);
  s.SetPosition(p0);

  if (h.size > 12 && h.Is(0, "JFIF") && h.b[4] == 0) return ioJPEG;
  if (h.size > 13 && h.Is(0, "GIF")) return ioGIF;
  if (h.size > 12 && h.Is(0, "PCX2") && h.b[4] == 0) return ioPCX;
  if (h.size > 4 && h.Is(0, "PCX") && h.b[3] == 0) return ioPCX;
  if (h.size > 128 && h.b[0] == 0x0A && h.b[1] <= 5) return ioPCX;
  if (h.size > 12 && h.Is(0, "TIFF") && h.b[4] == 0) return ioTIFF;
  if (h.size > 8 && h.Is(0, "II")) {
    // Must precede the general TIFF test, since these files also start with "II" and have a
    // readable directory.
    TTiffDir d = ReadFirstTiffDir(s, p0, h, true);
    if (d.ok && TagIndex(d, 0xBC80) >= 0 && TagIndex(d, 0xBC81) >= 0 && TagIndex(d, 0xBC01) >= 0 &&
        TagIndex(d, 0xBCC0) >= 0 && TagIndex(d, 0xBCC1) >= 0)
      return ioHDP;
  }
  bool dicom = h.Is(128, "DICM");
  if (h.size > 20) {
    TTiffDir d = ReadFirstTiffDir(s, p0, h, false);
    // A directory with raw tags is not answered here but falls through to the later tests, where
    // the raw row's TryFunction can claim it. The same holds for data with the DICM mark, which is
    // answered further down.
    if (d.ok && TagIndex(d, 256) >= 0 && TagIndex(d, 257) >= 0 && !RawTiff(d) && !dicom)
      return RawSignature(h) ? ioRAW : ioTIFF;
  }
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (h.size > 8 && h.n >= 8 && std::memcmp(h.b, kPng, 8) == 0) return ioPNG;
  if (dicom) return ioDICOM;
  if (IconDirectory(s, p0, h, 1)) return ioICO;
  if (IconDirectory(s, p0, h, 2)) return ioCUR;
  if (TgaHeader(h)) return ioTGA;
  if (PortableAnyMap(s, p0, h)) return ioPXM;
  if (h.BE32(0) == 12 && h.BE32(4) == 0x6A502020 && h.BE32(8) == 0x0D0A870A) return ioJP2;
  if (h.BE16(0) == 0xFF4F && h.BE16(2) == 0xFF51) return ioJ2K;
  if (h.Is(0, "RIFF") && h.Is(8, "AVI ")) return ioAVI;
  if (DcxHeader(s, p0, h)) return ioDCX;
  if (WmfHeader(h)) return ioWMF;
  if (h.LE32(0) == 1 && h.LE32(40) == 0x464D4520) return ioEMF;
  if (PsdHeader(h)) return ioPSD;
  // Vector-object and layers files: their modules are not part of this program.
  if (!RawSignature(h)) {
    s.SetPosition(p0);
    if (FindJpegStart(s, true) >= 0) return ioJPEG;
  }
  if (h.size > 14 && h.LE16(0) == 19778) return ioBMP;
  for (const TIEFileFormatInfo& info : IEFileFormats()) {
    if (!info.TryFunction) continue;
    // The position is reset before and after each call, so no test depends on where the previous
    // one stopped. Rows added by IERegisterFileFormat take part too.
    s.SetPosition(p0);
    bool hit = info.TryFunction(s, info.FileType);
    s.SetPosition(p0);
    if (hit) return info.FileType;
  }
  // Camera raw by engine, PDF, the operating system's codecs and ZIP need modules that
  // are not part of this program: those tests never match.
  for (int64_t i = 0; i + 4 <= std::min<int64_t>(h.n, 500); ++i)
    if (std::memcmp(h.b + i, "<svg", 4) == 0) return ioSVG;
  if (h.Is(0, "RIFF") && h.Is(8, "WEBP")) return ioWebP;
  return ioUnknown;
}

}  // namespace

std::vector<TIEFileFormatInfo>& IEFileFormats() {
  static std::vector<TIEFileFormatInfo> formats = BuiltInFormats();
  return formats;
}

void IERegisterFileFormat(const TIEFileFormatInfo& Info) {
  auto& f = IEFileFormats();
  for (auto& e : f)
    if (e.FileType == Info.FileType) {
      // The whole row is replaced in its place: its rank in identification stays, but functions
      // left unset in Info are gone.
      e = Info;
      return;
    }
  // Growing the vector can move its rows, so pointers obtained from the lookup functions must not
  // be kept across the registration of a new type.
  f.push_back(Info);
}

const TIEFileFormatInfo* IEFileFormatGetInfo(TIOFileType FileType) {
  for (auto& e : IEFileFormats())
    if (e.FileType == FileType) {
      // This row's extensions come from the settings and are rebuilt at each lookup, so a changed
      // setting takes effect at once. "*.abc;*.def" becomes "ABC;DEF".
      if (e.FileType == ioOtherWIC) {
        std::string x;
        for (char c : IEIOSettings().WICFileTypes)
          if (c != '*' && c != '.') x.push_back(char(std::toupper(static_cast<unsigned char>(c))));
        e.Extensions = x;
      }
      return &e;
    }
  return nullptr;
}

const TIEFileFormatInfo* IEFileFormatGetInfo2(const std::string& Extension) {
  std::string e = Lower(Extension);
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e.empty()) return nullptr;
  std::string u = Upper(e);
  for (auto& info : IEFileFormats()) {
    // Goes through IEFileFormatGetInfo for its refresh; the row itself may hold an outdated list.
    const TIEFileFormatInfo* i =
        info.FileType == ioOtherWIC ? IEFileFormatGetInfo(ioOtherWIC) : &info;
    if (ListContains(i->Extensions, u)) return i;
  }
  return nullptr;
}

TIOFileType FileTypeFromExtension(const std::string& Extension) {
  std::string e = Lower(Extension);
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e.empty()) return ioUnknown;
  // The added ";" closes the last pattern, so the search for "." + extension + ";" matches whole
  // extensions: ".AB;" is not found in "*.ABC;". This check precedes the table, so the setting
  // overrides a built-in format with the same extension.
  std::string wic = Upper(IEIOSettings().WICFileTypes) + ";";
  if (wic.find(Upper("." + e + ";")) != std::string::npos) return ioOtherWIC;
  if (const TIEFileFormatInfo* i = IEFileFormatGetInfo2(e)) return i->FileType;
  std::string u = Upper(e);
  if (u == "MPEG" || u == "MPG" || u == "MP4" || u == "MKV") return ioMPEG;
  if (u == "WMV") return ioWMV;
  return ioUnknown;
}

// The result keeps its dot. A dot in a folder name does not count: "my.dir/file" gives an empty
// string.
std::string IEExtractFileExt(const std::string& FileName) {
  size_t dot = FileName.find_last_of('.');
  size_t slash = FileName.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return FileName.substr(dot);
}

std::string IEGetArchiveAwareName(const std::string& FileName) {
  static const char* const kArchives[] = {".zip", ".zipx", ".epub", ".7z",  ".bzip2",
                                          ".bz2", ".gzip", ".cab",  ".rar", ".tar",
                                          ".iso", ".chm",  ".lzh"};
  // The added slash lets a name that ends in the archive itself match as well.
  // "/data/set.zip/pics/a.png" gives "pics/a.png" if "/data/set.zip" is a file, and
  // "/data/set.zip" alone gives an empty string.
  std::string low = Lower(FileName) + "/";
  for (const char* a : kArchives) {
    std::string key = std::string(a) + "/";
    size_t at = low.find(key);
    if (at == std::string::npos) continue;
    std::string archive = FileName.substr(0, at + std::strlen(a));
    if (!FileExists(archive)) continue;
    return at + key.size() <= FileName.size() ? FileName.substr(at + key.size()) : std::string();
  }
  return FileName;
}

int64_t FindJpegStart(TIEStream& Stream, bool Search) {
  int64_t p = Stream.Position();
  uint8_t buf[152];
  // 152 bytes cover 150 start positions plus the two bytes that follow the last one. The result is
  // an absolute stream position, and the stream is left where it was.
  int64_t n = std::max<int64_t>(Stream.Read(buf, Search ? 152 : 3), 0);
  Stream.SetPosition(p);
  int tries = Search ? 150 : 1;
  for (int i = 0; i < tries && i + 3 <= n; ++i)
    if (buf[i] == 0xFF && buf[i + 1] == 0xD8 && buf[i + 2] == 0xFF) return p + i;
  return -1;
}

TIOFileType IdentifyStreamFormat(TIEStream& Stream) {
  int64_t p0 = Stream.Position();
  TIOFileType result = ioUnknown;
  try {
    result = IdentifyAt(Stream, p0);
  } catch (...) {
    // A test that raises ends identification: the content is unknown.
    result = ioUnknown;
  }
  // Runs after a failed test too, so callers can start reading from the same place.
  Stream.SetPosition(p0);
  return result;
}

TIOFileType IdentifyFileFormat(const std::string& FileName, int Mode) {
  if (FileName.empty() || !FileExists(FileName)) return ioUnknown;
  TIOFileType content = ioUnknown;
  try {
    TIEFileStream fs(FileName);
    content = IdentifyStreamFormat(fs);
  } catch (...) {
    content = ioUnknown;  // a file that cannot be opened has no content to test
  }
  std::string ext = IEExtractFileExt(IEGetArchiveAwareName(FileName));
  const TIEFileFormatInfo* info = IEFileFormatGetInfo2(ext);
  // A raw file built as a TIFF may pass as plain TIFF by content; here the raw extension decides,
  // in every mode.
  if (info && info->FileType == ioRAW && content == ioTIFF) return ioRAW;
  if (info && info->FileType == ioRAW && content == ioOtherWIC && Mode != 0) return ioRAW;
  if (!info || info->InternalFormat) {
    // Mode 1 demands that content and extension agree: PNG data named .jpg gives 0, where modes 0
    // and 2 give ioPNG. Icon and cursor data take the extension's type, so icon data in a .cur
    // file gives ioCUR. Without a known extension only AVI data named .avi is kept.
    if (Mode == 1 && content != 0) {
      if (info) {
        if (content == ioICO || content == ioCUR)
          content = info->FileType;
        else if (content != info->FileType)
          content = 0;
      } else if (!(content == ioAVI && Lower(ext) == ".avi")) {
        content = 0;
      }
    } else if (Mode == 2 && content == 0 && info) {
      // Mode 2 falls back on the extension when the content is not recognised: such data named
      // .tga gives ioTGA.
      content = info->FileType;
    }
    return content;
  }
  return info->FileType;
}
