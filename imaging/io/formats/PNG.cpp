// PNG reader on libpng 1.6: the chunk pre-scan (EXIF, XMP, colour profile, text), the
// choice of transformations, alpha, palette transparency, interlacing and resolution.
// Everything that touches libpng stays in this file.

#include "imaging/io/formats/PNG.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/IEReaderUtils.h"
#include "imaging/io/IEWriteMetadata.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IEFormatReaders.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "imaging/io/formats/IEWriterUtils.h"
#include "imaging/io/formats/PNGDeflate.h"
#include "imaging/proc/TPictureProc.h"

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Chunk lengths are unsigned 31-bit values; anything larger is not a chunk.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;

// Inflated text (zTXt, iTXt, raw profiles) is kept up to a few megabytes: real text and
// XMP packets stay far below, and a small chunk that inflates without end (a zip bomb)
// costs no more than that.
constexpr size_t kMaxTextBytes = 4 * 1024 * 1024;

// Deflate cannot compress better than about 1032:1. An image whose raw rows need more
// than this many times the file's size (and whose load needs more than the floor below)
// is hostile and is refused before its buffer is allocated.
constexpr int64_t kMaxDeflateRatio = 1100;
constexpr int64_t kDeflateRatioFloor = 64 * 1024 * 1024;

size_t MetadataLimit(size_t own) {
  const int64_t global = IEGlobalSettings().MaxMetadataBytes;
  return global > 0 ? std::min<size_t>(own, size_t(global)) : own;
}

// What all of a file's text chunks and profiles may keep together: one metadata block's
// worth. Each chunk alone is bounded, but a thousand zTXt chunks of 8 KB, each inflating
// to megabytes, would otherwise keep gigabytes (in libpng's text list, in ours, and in
// the copies) and spend seconds inflating them.
struct TTextBudget {
  size_t Left = 0;
  int Accepted = 0;        // text chunks kept, in file order
  bool Exhausted = false;  // some text chunk was passed over
  void Take(size_t n) { Left -= std::min(n, Left); }
  // Keyword and text of each chunk before the image data that libpng's own text list
  // would hold (its rules for keywords and compression; each text ends at its first NUL).
  // libpng itself is told to pass text chunks by, so nothing is inflated twice.
  std::vector<std::pair<std::string, std::string>> Listed;
};

// Inflates a zlib stream in bounded steps; output beyond Limit is dropped. False when
// the stream is broken before anything usable came out. Whole (when given) tells whether
// the stream ended properly or was only cut at Limit.
bool InflateBounded(const uint8_t* src, size_t n, size_t Limit, std::string& out,
                    bool* Whole = nullptr) {
  if (Whole) *Whole = false;
  out.clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(src);
  z.avail_in = uInt(std::min<size_t>(n, UINT32_MAX));
  uint8_t buf[65536];
  int rc = Z_OK;
  while (out.size() < Limit) {
    z.next_out = buf;
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof(buf) - z.avail_out;
    out.append(reinterpret_cast<const char*>(buf), std::min(got, Limit - out.size()));
    if (rc != Z_OK) break;
    if (got == 0 && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (Whole) *Whole = rc == Z_STREAM_END || out.size() >= Limit;
  return !out.empty() || rc == Z_STREAM_END;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexVal(char c) { return c <= '9' ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10); }

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return s.substr(a, b - a);
}

// A raw profile ("\nexif\n   1234\n4578...\n"): line 1 skipped, line 2 the type (exif or
// xmp), line 3 the byte count (not used), then lines of hexadecimal pairs up to the first
// empty line, each decoded up to its first character that is not a hexadecimal digit.
bool DecodeRawProfile(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() < 3) return false;
  const std::string type = Trim(lines[1]);
  if (type != "exif" && type != "xmp") return false;
  for (size_t i = 3; i < lines.size(); i++) {
    const std::string& l = lines[i];
    if (l.empty()) break;
    for (size_t j = 0; j + 1 < l.size() && IsHex(l[j]) && IsHex(l[j + 1]); j += 2)
      out.push_back(uint8_t(HexVal(l[j]) * 16 + HexVal(l[j + 1])));
  }
  return true;
}

void HandExif(const uint8_t* p, size_t n, TIOParams& io) {
  const bool hasHeader = n >= 4 && std::memcmp(p, "Exif", 4) == 0;
  (void)LoadExifBlock(p, int64_t(n), io, hasHeader);
}

// One text chunk: keyword and text as the PNG layout of its type says. Listed tells
// whether libpng's reader would keep the chunk: a compressed text only when its stream is
// whole, zTXt and iTXt only with a keyword of 1 to 79 bytes and compression method 0.
bool ParseTextChunk(const char* type, const std::vector<uint8_t>& d, std::string& key,
                    std::string& text, size_t Limit, bool& Listed) {
  Listed = false;
  const size_t inflateLimit = std::min(MetadataLimit(kMaxTextBytes), Limit);
  const auto* zero =
      d.empty() ? nullptr : static_cast<const uint8_t*>(std::memchr(d.data(), 0, d.size()));
  if (!zero) {
    // libpng lists a tEXt chunk without a separator as a keyword without text.
    key.assign(d.begin(), d.end());
    text.clear();
    Listed = std::strcmp(type, "tEXt") == 0;
    return false;
  }
  key.assign(reinterpret_cast<const char*>(d.data()), size_t(zero - d.data()));
  size_t pos = size_t(zero - d.data()) + 1;
  const bool keyword = !key.empty() && key.size() <= 79;
  bool whole = false;
  if (std::strcmp(type, "tEXt") == 0) {
    text.assign(reinterpret_cast<const char*>(d.data()) + pos, d.size() - pos);
    Listed = true;
    return true;
  }
  if (std::strcmp(type, "zTXt") == 0) {
    if (pos >= d.size()) return false;
    const bool method0 = d[pos] == 0;
    pos++;  // compression method
    const bool ok = InflateBounded(d.data() + pos, d.size() - pos, inflateLimit, text, &whole);
    Listed = ok && whole && keyword && method0;
    return ok;
  }
  // iTXt: compression flag, method, language tag, translated keyword, text.
  if (pos + 2 > d.size()) return false;
  const bool compressed = d[pos] != 0;
  const bool method0 = d[pos + 1] == 0;
  pos += 2;
  for (int i = 0; i < 2; i++) {
    if (pos >= d.size()) return false;
    const auto* z = static_cast<const uint8_t*>(std::memchr(d.data() + pos, 0, d.size() - pos));
    if (!z) return false;
    pos = size_t(z - d.data()) + 1;
  }
  if (compressed) {
    const bool ok = InflateBounded(d.data() + pos, d.size() - pos, inflateLimit, text, &whole);
    Listed = ok && whole && keyword && method0;
    return ok;
  }
  text.assign(reinterpret_cast<const char*>(d.data()) + pos, d.size() - pos);
  Listed = keyword;
  return true;
}

void HandleTextChunk(const char* type, const std::vector<uint8_t>& d, TIOParams& io,
                     TTextBudget& budget, bool BeforeImage) {
  std::string key, text;
  if (budget.Left == 0) {
    budget.Exhausted = true;
    return;
  }
  // The chunk that spends the rest of the budget is kept cut to it.
  bool listed = false;
  const bool parsed = ParseTextChunk(type, d, key, text, budget.Left, listed);
  budget.Take(std::max(d.size(), key.size() + text.size()));
  budget.Accepted++;
  if (listed && BeforeImage) budget.Listed.emplace_back(key, text.substr(0, text.find('\0')));
  if (!parsed) return;
  if (key == "Raw profile type exif") {
    std::vector<uint8_t> bytes;
    if (DecodeRawProfile(text, bytes) && !bytes.empty()) HandExif(bytes.data(), bytes.size(), io);
  } else if (key == "XML:com.adobe.xmp") {
    io.XMP_Info = text;
  } else if (key == "Raw profile type xmp") {
    std::vector<uint8_t> bytes;
    if (DecodeRawProfile(text, bytes)) io.XMP_Info.assign(bytes.begin(), bytes.end());
  } else if (!key.empty() && !text.empty()) {
    io.PNG_Chunks.push_back(key + "=" + text);
  }
}

void HandleICCP(const std::vector<uint8_t>& d, TIOParams& io, TTextBudget& budget) {
  if (d.empty() || budget.Left == 0) return;
  const auto* zero = static_cast<const uint8_t*>(std::memchr(d.data(), 0, d.size()));
  if (!zero) return;
  const size_t pos = size_t(zero - d.data()) + 2;  // name, zero byte, compression method
  if (pos >= d.size()) return;
  // The profile states its own size in its first 4 bytes; inflation stops there.
  std::string head;
  InflateBounded(d.data() + pos, d.size() - pos, 4, head);
  if (head.size() < 4) return;
  const uint32_t declared = (uint32_t(uint8_t(head[0])) << 24) |
                            (uint32_t(uint8_t(head[1])) << 16) | (uint32_t(uint8_t(head[2])) << 8) |
                            uint32_t(uint8_t(head[3]));
  std::string profile;
  InflateBounded(d.data() + pos, d.size() - pos, std::min(MetadataLimit(declared), budget.Left),
                 profile);
  budget.Take(profile.size());
  if (profile.size() < declared || profile.empty()) return;
  if (!io.InputICCProfileCreate().LoadFromBuffer(profile.data(), int64_t(profile.size())))
    io.InputICCProfile.reset();
}

// The chunk pre-scan: from position 0, chunk by chunk, until IEND, a short header, or a
// length that is not a chunk length or reaches past the end of the file (a length of
// 0xFFFFFFF4 read as signed would land on the same header forever). Errors inside a
// chunk are ignored. The stream is put back where it was.
// Returns false when a chunk before IEND reaches past the end of the file: libpng would
// allocate its declared length (up to 2 GB) before finding the file too short.
bool PrescanChunks(TIEStream& s, TIOParams& io, std::string& why, TTextBudget& budget) {
  bool whole = true;
  const int64_t saved = s.Position();
  try {
    s.Seek(0, soBeginning);
    uint8_t sig[8];
    if (s.ReadExact(sig, 8) && std::memcmp(sig, kPngSignature, 8) == 0) {
      const int64_t size = s.Size();
      bool beforeImage = true;  // no IDAT yet: libpng's list holds only what comes before
      while (true) {
        uint8_t hdr[8];
        if (!s.ReadExact(hdr, 8)) break;
        const uint32_t len = (uint32_t(hdr[0]) << 24) | (uint32_t(hdr[1]) << 16) |
                             (uint32_t(hdr[2]) << 8) | uint32_t(hdr[3]);
        char type[5] = {char(hdr[4]), char(hdr[5]), char(hdr[6]), char(hdr[7]), 0};
        if (std::strcmp(type, "IEND") == 0) break;
        if (std::strcmp(type, "IDAT") == 0) beforeImage = false;
        const int64_t dataPos = s.Position();
        if (len > kMaxChunkLength || dataPos + int64_t(len) > size) {
          why = std::string("chunk ") + type + " of " + std::to_string(len) + " bytes at " +
                std::to_string(dataPos - 8) + " reaches past the end of the file (" +
                std::to_string(size) + " bytes)";
          whole = false;
          break;
        }
        const bool text =
            !std::strcmp(type, "tEXt") || !std::strcmp(type, "zTXt") || !std::strcmp(type, "iTXt");
        const bool wanted = text || !std::strcmp(type, "eXIf") || !std::strcmp(type, "iCCP");
        // A chunk above the metadata limit is skipped unread.
        if (text && int64_t(len) > IEGlobalSettings().MaxMetadataBytes) {
          if (budget.Left > 0) budget.Accepted++;
        } else if (wanted && int64_t(len) <= IEGlobalSettings().MaxMetadataBytes) {
          std::vector<uint8_t> d = iereader::ReadUpTo(s, len);
          if (d.size() == len) {
            if (!std::strcmp(type, "eXIf")) {
              size_t z = 0;
              while (z < d.size() && d[z] == 0) z++;
              if (z < d.size()) HandExif(d.data() + z, d.size() - z, io);
            } else if (text) {
              HandleTextChunk(type, d, io, budget, beforeImage);
            } else {
              HandleICCP(d, io, budget);
            }
          }
        }
        s.Seek(dataPos + int64_t(len) + 4, soBeginning);
      }
    }
  } catch (const EIEException&) {
    // Errors in the pre-scan never stop the load.
  }
  s.Seek(saved, soBeginning);
  return whole;
}

// State of one decode. Everything with a destructor lives here, outside the function
// that calls setjmp, so that libpng's longjmp never skips a destructor.
struct TPngState {
  TIEStream* Stream = nullptr;
  TIEBitmap* Bitmap = nullptr;
  TIOParams* Params = nullptr;
  TProgressRec* Progress = nullptr;
  bool ParamsOnly = false;
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  // The error record: the tolerance flag of the last error, and libpng's message.
  bool Severity = false;
  bool Complete = false;
  std::string Message;
  // libpng's warnings and the errors it tolerated, for the parameters' warnings.
  std::vector<std::string> Warnings;
  // The text list of the pre-scan, in place of libpng's.
  std::vector<std::pair<std::string, std::string>> Texts;
  std::vector<uint8_t> RowStore;
  // Read-ahead for libpng, which asks for some chunks (eXIf) one byte at a time: a
  // megabyte chunk cost a million reads of the file.
  std::vector<uint8_t> ReadAhead;
  size_t AheadPos = 0, AheadLen = 0;
  // A 1-bit palette image with a tRNS chunk: the alphas of entries 0 and 1.
  bool Palette1Alpha = false;
  uint8_t Alpha0 = 255, Alpha1 = 255;
  std::vector<uint8_t> Scratch;
  // Loop state kept in memory: locals changed after setjmp are indeterminate after a
  // longjmp.
  int Pass = 0, Row = 0, RowsRead = 0;
};

// Keeps a warning of libpng's that says the picture or its data was damaged. Complaints
// about a colour profile's fields or a chunk's place say nothing about the pixels (and
// the profile is read by the pre-scan, not by libpng). Called inside libpng: nothing
// may be thrown from here.
void NoteWarning(TPngState* st, png_const_charp msg) {
  if (!st || !msg) return;
  const bool colourChunk = std::strncmp(msg, "iCCP:", 5) == 0 ||
                           std::strncmp(msg, "sRGB:", 5) == 0 ||
                           std::strncmp(msg, "cHRM:", 5) == 0 || std::strncmp(msg, "gAMA:", 5) == 0;
  if (colourChunk && !std::strstr(msg, "CRC")) return;
  try {
    if (std::find(st->Warnings.begin(), st->Warnings.end(), msg) == st->Warnings.end() &&
        st->Warnings.size() < TIOParams::kMaxLoadWarnings)
      st->Warnings.emplace_back(msg);
  } catch (...) {
    // Out of memory for a warning's text: the warning is dropped, the load goes on.
  }
}

// libpng's error handler: records the message and ends the libpng call by jumping back
// to the setjmp of the function that made it. It never returns and never throws.
[[noreturn]] void PngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<TPngState*>(png_get_error_ptr(png));
  st->Severity = msg && std::strcmp(msg, "Extra compressed data") == 0;
  if (!st->Severity)
    st->Message = msg ? msg : "";
  else
    NoteWarning(st, msg);
  png_longjmp(png, 1);
}

void PngWarning(png_structp png, png_const_charp msg) {
  NoteWarning(static_cast<TPngState*>(png_get_error_ptr(png)), msg);
}

// The read function: a short read is an error. Exceptions from the stream are caught
// here, inside our own frame, and turned into a libpng error; none crosses libpng.
void PngRead(png_structp png, png_bytep data, png_size_t length) {
  auto* st = static_cast<TPngState*>(png_get_io_ptr(png));
  constexpr size_t kAhead = 65536;
  bool ok = true;
  try {
    while (ok && length > 0) {
      if (st->AheadPos == st->AheadLen) {
        if (length >= kAhead) {  // large reads (image data) go straight to the caller
          ok = st->Stream->Read(data, int64_t(length)) == int64_t(length);
          break;
        }
        st->ReadAhead.resize(kAhead);
        const int64_t n = st->Stream->Read(st->ReadAhead.data(), int64_t(kAhead));
        st->AheadPos = 0;
        st->AheadLen = n > 0 ? size_t(n) : 0;
        if (st->AheadLen == 0) ok = false;
        continue;
      }
      const size_t take = std::min(length, st->AheadLen - st->AheadPos);
      std::memcpy(data, st->ReadAhead.data() + st->AheadPos, take);
      st->AheadPos += take;
      data += take;
      length -= take;
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "Read Error");
}

// Gives back to the stream what was read ahead and not used, so that it stands where the
// PNG data ended.
void ReturnReadAhead(TPngState& st) {
  if (st.AheadLen > st.AheadPos) st.Stream->Seek(-int64_t(st.AheadLen - st.AheadPos), soCurrent);
  st.AheadPos = st.AheadLen = 0;
}

bool Report(TPngState& st, int per) { return TPictureProc::ReportStageProgress(*st.Progress, per); }

void Fail(TPngState& st, const std::string& why) {
  *st.Progress->Aborting = true;
  if (st.Params->LastErrorMessage.empty()) st.Params->LastErrorMessage = "PNG: " + why;
}

// Reads one row; an error marked tolerable is swallowed. Holds no object with a
// destructor below its setjmp.
bool ReadRow(TPngState& st, png_bytep row) {
  if (setjmp(png_jmpbuf(st.Png))) return st.Severity;
  png_read_rows(st.Png, &row, nullptr, 1);
  return true;
}

// Header through the transformations and the parameters (rules C.4 to C.12).
bool ReadHeaderAndSetup(TPngState& st, bool& native, int& passes, png_uint_32& w, png_uint_32& h,
                        int& depth, int& colorType) {
  if (setjmp(png_jmpbuf(st.Png))) return false;
  png_structp png = st.Png;
  png_infop info = st.Info;
  TIOParams& io = *st.Params;
  png_set_read_fn(png, &st, PngRead);
  png_read_info(png, info);
  int interlace = 0, compression = 0, filter = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colorType, &interlace, &compression, &filter);

  // Background: the bKGD colour in 8 bits: palette images give their entry (libpng fills
  // red, green and blue from it), 16-bit values keep their high byte, gray values are
  // scaled from their bit depth. Without a bKGD chunk the component's colour stays.
  png_color_16p bk = nullptr;
  if (png_get_bKGD(png, info, &bk) && bk) {
    auto to8 = [&](unsigned v) -> uint8_t {
      if (depth == 16) return uint8_t(v >> 8);
      if (depth == 8 || colorType == PNG_COLOR_TYPE_PALETTE) return uint8_t(v & 0xFF);
      const unsigned maxv = (1u << depth) - 1;
      return uint8_t(std::min(v, maxv) * 255 / maxv);
    };
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
      const uint8_t g = to8(bk->gray);
      io.PNG_Background = TRGB{g, g, g};
    } else {
      io.PNG_Background = TRGB{to8(bk->blue), to8(bk->green), to8(bk->red)};
    }
  }

  const int d = depth, t = colorType;
  native = io.NativePixelFormat && (d == 8 || d == 16) && (t == 0 || t == 3);
  if (native) {
    if (d == 16) png_set_swap(png);
  } else if (d > 1) {
    if ((t == 3 && d <= 8) || (t == 0 && d < 8)) png_set_expand(png);
    if (d == 16) png_set_strip_16(png);
    if (d < 8) png_set_packing(png);
    if (t == 0 || t == 4) png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_tRNS_to_alpha(png);
  }
  // A 1-bit image gets no transformation at all.
  passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  io.ImageCount = 1;
  io.SetWidth(int(w));
  io.OriginalWidth = int(w);
  io.SetHeight(int(h));
  io.OriginalHeight = int(h);
  io.BitsPerSample = d;
  switch (t) {
    case 0:
      io.SamplesPerPixel = 1;
      break;
    case 2:
      io.SamplesPerPixel = 3;
      break;
    case 3:
      io.SamplesPerPixel = 1;
      io.BitsPerSample = 8;
      break;
    case 4:
      io.SamplesPerPixel = 2;
      break;
    case 6:
      io.SamplesPerPixel = 4;
      break;
    default:
      break;
  }
  // 3780 pixels per metre is 96 dots per inch.
  io.UpdateDpi(
      double(static_cast<long double>(png_get_x_pixels_per_meter(png, info)) / 100 * 2.54L),
      double(static_cast<long double>(png_get_y_pixels_per_meter(png, info)) / 100 * 2.54L));
  io.FreeColorMap();
  if (t == 3) {
    png_colorp pal = nullptr;
    int num = 0;
    if (png_get_PLTE(png, info, &pal, &num) && pal) {
      io.ColorMap.resize(size_t(num));
      for (int i = 0; i < num; i++)
        io.ColorMap[size_t(i)] = TRGB{pal[i].blue, pal[i].green, pal[i].red};
      io.ColorMapCount = num;
    }
  }
  io.PNG_Interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  return true;
}

bool ReadEnd(TPngState& st) {
  if (setjmp(png_jmpbuf(st.Png))) return false;
  png_read_end(st.Png, nullptr);
  return true;
}

void DecodeRows(TPngState& st, int passes, int channels, bool palette1) {
  TIEBitmap& bmp = *st.Bitmap;
  const int w = bmp.Width(), h = bmp.Height();
  const double per1 = 100.0 / (double(h) * passes);
  TIEBitmap* alpha = channels == 4 ? bmp.AlphaChannelOpt() : nullptr;
  const png_size_t rowBytes = png_get_rowbytes(st.Png, st.Info);
  // A two-colour row is expanded a packed byte at a time: the eight pixels each byte
  // value stands for, and their alpha, are looked up instead of tested bit by bit.
  std::vector<uint8_t> colours, alphas;
  if (palette1) {
    const std::vector<TRGB>& map = st.Params->ColorMap;
    const TRGB c[2] = {map.size() > 0 ? map[0] : TRGB{0, 0, 0},
                       map.size() > 1 ? map[1] : TRGB{0, 0, 0}};
    const uint8_t a[2] = {st.Alpha0, st.Alpha1};
    colours.resize(256 * 8 * sizeof(TRGB));
    alphas.resize(256 * 8);
    for (int v = 0; v < 256; v++)
      for (int i = 0; i < 8; i++) {
        const int bit = (v >> (7 - i)) & 1;
        std::memcpy(&colours[(size_t(v) * 8 + i) * sizeof(TRGB)], &c[bit], sizeof(TRGB));
        alphas[size_t(v) * 8 + i] = a[bit];
      }
  }
  for (st.Pass = 0; st.Pass < passes && !*st.Progress->Aborting; st.Pass++) {
    for (st.Row = 0; st.Row < h; st.Row++) {
      const int y = st.Row;
      if (channels == 4) {
        // Each interlace pass refines the row the passes before it read: the row is
        // rebuilt from the buffer and its alpha instead of keeping a second copy of the
        // whole image (4 bytes a pixel, more than the buffer itself). The first pass
        // starts from zeros, so rows a broken file never delivers stay black.
        uint8_t* stored = st.RowStore.data();
        if (st.Pass == 0) {
          std::memset(stored, 0, rowBytes);
        } else {
          const TRGB* src = static_cast<const TRGB*>(bmp.Scanline(y));
          const uint8_t* a = static_cast<const uint8_t*>(alpha->Scanline(y));
          for (int x = 0; x < w; x++) {
            std::memcpy(stored + 4 * x, &src[x], 3);
            stored[4 * x + 3] = a[x];
          }
        }
        if (!ReadRow(st, stored))
          return Fail(st, st.Message.empty() ? "broken image data" : st.Message);
        TRGB* dst = static_cast<TRGB*>(bmp.Scanline(y));
        for (int x = 0; x < w; x++) std::memcpy(&dst[x], stored + 4 * x, 3);
        uint8_t* a = static_cast<uint8_t*>(alpha->Scanline(y));
        for (int x = 0; x < w; x++) a[x] = stored[4 * x + 3];
      } else if (palette1) {
        // Entries past a one-entry PLTE are black. An interlaced image keeps every
        // packed row, since each pass refines the row it read before.
        uint8_t* packed = st.Scratch.data() + (passes > 1 ? size_t(y) * rowBytes : 0);
        if (!ReadRow(st, packed))
          return Fail(st, st.Message.empty() ? "broken image data" : st.Message);
        const int whole = w / 8, rest = w % 8;
        uint8_t* dst = static_cast<uint8_t*>(bmp.Scanline(y));
        constexpr size_t kRun = 8 * sizeof(TRGB);
        for (int i = 0; i < whole; i++)
          std::memcpy(dst + size_t(i) * kRun, &colours[size_t(packed[i]) * kRun], kRun);
        if (rest)
          std::memcpy(dst + size_t(whole) * kRun, &colours[size_t(packed[whole]) * kRun],
                      size_t(rest) * sizeof(TRGB));
        if (st.Palette1Alpha) {
          uint8_t* a = static_cast<uint8_t*>(bmp.AlphaChannel()->Scanline(y));
          for (int i = 0; i < whole; i++)
            std::memcpy(a + size_t(i) * 8, &alphas[size_t(packed[i]) * 8], 8);
          if (rest) std::memcpy(a + size_t(whole) * 8, &alphas[size_t(packed[whole]) * 8], rest);
        }
      } else {
        if (!ReadRow(st, static_cast<png_bytep>(bmp.Scanline(y))))
          return Fail(st, st.Message.empty() ? "broken image data" : st.Message);
      }
      st.RowsRead++;
      if (!Report(st, int(Trunc(st.RowsRead * static_cast<long double>(per1))))) return;
    }
  }
}

void Decode(TPngState& st) {
  TIOParams& io = *st.Params;
  TIEBitmap& bmp = *st.Bitmap;
  bool native = false;
  int passes = 1, depth = 0, colorType = 0;
  png_uint_32 w = 0, h = 0;
  if (!ReadHeaderAndSetup(st, native, passes, w, h, depth, colorType))
    return Fail(st, st.Message.empty() ? "cannot read the header" : st.Message);
  io.PNG_TextKeys.clear();
  io.PNG_TextValues.clear();
  for (auto& [key, text] : st.Texts) {
    io.PNG_TextKeys.push_back(std::move(key));
    io.PNG_TextValues.push_back(std::move(text));
  }
  if (st.ParamsOnly) return;

  const int channels = png_get_channels(st.Png, st.Info);
  const png_size_t rowBytes = png_get_rowbytes(st.Png, st.Info);
  if (!iereader::WithinMaxPixels(w, h)) return Fail(st, iereader::DeclaredSizeRefusal(w, h, 0));

  const bool palette1 = depth == 1 && colorType == PNG_COLOR_TYPE_PALETTE;
  TIEPixelFormat pf = ie24RGB;
  if (depth == 1 && !palette1)
    pf = ie1g;
  else if (native && colorType == PNG_COLOR_TYPE_PALETTE)
    pf = ie8p;
  else if (native && depth == 8)
    pf = ie8g;
  else if (native && depth == 16)
    pf = ie16g;

  // What the load holds at its peak: the buffer, its alpha channel (RGBA, and palette
  // images with tRNS), the rows libpng hands over, and the packed rows an interlaced
  // two-colour palette image keeps while its passes refine them.
  const int64_t pixels = int64_t(w) * int64_t(h);
  int64_t peak = iereader::BufferBytes(w, h, IEBitsPerPixel[pf]) + 2 * int64_t(rowBytes);
  if (channels == 4 || ((pf == ie8p || palette1) && png_get_valid(st.Png, st.Info, PNG_INFO_tRNS)))
    peak += pixels;
  if (palette1 && passes > 1) peak += int64_t(rowBytes) * int64_t(h);
  // Deflate cannot pack the rows tighter than about 1032:1, so a file whose rows need
  // more than that is hostile. Small buffers are cheap whatever the file, but "small" is
  // the buffer the rows become, not the rows: 87 bytes of a two-colour palette image of
  // 22000 x 22000 hold 60 MB of packed rows and would become a 1.4 GB ie24RGB buffer.
  // The rows as the file stores them (before expansion to 8 bits and colour), each with
  // its filter byte.
  const int fileChannels = colorType == PNG_COLOR_TYPE_RGB          ? 3
                           : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                           : colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                                                    : 1;
  const int64_t raw = ((int64_t(w) * depth * fileChannels + 7) / 8 + 1) * int64_t(h);
  if (peak > kDeflateRatioFloor && raw > st.Stream->Size() * kMaxDeflateRatio)
    return Fail(st, std::to_string(w) + " x " + std::to_string(h) + " pixels (" +
                        std::to_string(raw) + " bytes of rows) from a file of " +
                        std::to_string(st.Stream->Size()) + " bytes. Possible corrupt input?");
  const std::string refusal = iereader::DeclaredSizeRefusal(w, h, peak);
  if (!refusal.empty()) return Fail(st, refusal);
  // Cleared first: rows a broken file never delivers show black, not old memory.
  if (!bmp.Allocate(int(w), int(h), pf, 0, 255)) return Fail(st, "cannot allocate the image");
  if (pf == ie8p) {
    bmp.SetPaletteUsed(256);
    for (int i = 0; i < bmp.PaletteLength(); i++)
      bmp.SetPalette(i, size_t(i) < io.ColorMap.size() ? io.ColorMap[size_t(i)] : TRGB{0, 0, 0});
  }
  if (channels == 4) {
    TIEBitmap* alpha = bmp.AlphaChannel();
    if (!alpha) throw EIEException("Cannot load PNG into alpha channel");
    alpha->SetFull(false);
    st.RowStore.assign(rowBytes, 0);
  } else if (palette1) {
    st.Scratch.assign(passes > 1 ? rowBytes * h : rowBytes, 0);
    // Transparency is kept here too, as at every other palette depth: without it the
    // transparent entry of a two-colour image would show as its colour.
    png_bytep trans = nullptr;
    int numTrans = 0;
    png_color_16p transColor = nullptr;
    if (png_get_tRNS(st.Png, st.Info, &trans, &numTrans, &transColor) && trans && numTrans > 0) {
      st.Palette1Alpha = true;
      st.Alpha0 = trans[0];
      st.Alpha1 = numTrans > 1 ? trans[1] : 255;
      TIEBitmap* alpha = bmp.AlphaChannel();
      if (!alpha) throw EIEException("Cannot load PNG into alpha channel");
      alpha->SetFull(false);
    }
  }
  DecodeRows(st, passes, channels, palette1);
  if (!*st.Progress->Aborting) {
    if (!ReadEnd(st))
      return Fail(st, st.Message.empty() ? "broken data after the image" : st.Message);
    st.Complete = true;
  }
  if (pf == ie8p) {
    png_bytep trans = nullptr;
    int numTrans = 0;
    png_color_16p transColor = nullptr;
    if (png_get_tRNS(st.Png, st.Info, &trans, &numTrans, &transColor) && trans && numTrans > 0) {
      TIEBitmap* alpha = bmp.AlphaChannel();
      alpha->SetFull(false);
      for (int y = 0; y < int(h); y++) {
        const uint8_t* idx = static_cast<const uint8_t*>(bmp.Scanline(y));
        uint8_t* a = static_cast<uint8_t*>(alpha->Scanline(y));
        for (int x = 0; x < int(w); x++) a[x] = idx[x] < numTrans ? trans[idx[x]] : 255;
      }
    }
  }
}

}  // namespace

void DecodePngStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, bool ParamsOnly,
                     TProgressRec& Progress) {
  TPngState st;
  st.Stream = &Stream;
  st.Bitmap = &Bitmap;
  st.Params = &IOParams;
  st.Progress = &Progress;
  st.ParamsOnly = ParamsOnly;
  // No operating-system codec and no external library here: every engine but "none"
  // decodes with the linked libpng.
  if (IEIOSettings().ActivePNGEngine == ieenNone) return Fail(st, "no PNG engine is active");
  std::string why;
  TTextBudget budget;
  budget.Left = MetadataLimit(SIZE_MAX);
  if (!PrescanChunks(Stream, IOParams, why, budget)) return Fail(st, why);
  // The read structure is created for the linked libpng's own version: libpng 1.6
  // refuses a structure asked for another interface version.
  st.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, PngError, PngWarning);
  if (!st.Png) return Fail(st, "cannot create the decoder");
  st.Info = png_create_info_struct(st.Png);
  if (!st.Info) {
    png_destroy_read_struct(&st.Png, nullptr, nullptr);
    return Fail(st, "cannot create the decoder");
  }
  // The pre-scan has read the text, the profile and the EXIF block: libpng passes those
  // chunks by instead of inflating them a second time (and keeping another copy), and
  // any other chunk it keeps stays within the metadata setting.
  static const png_byte kReadByUs[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf";
  png_set_keep_unknown_chunks(st.Png, PNG_HANDLE_CHUNK_NEVER, kReadByUs, 5);
  png_set_chunk_malloc_max(st.Png, png_alloc_size_t(MetadataLimit(SIZE_MAX)));
  st.Texts = std::move(budget.Listed);
  try {
    Decode(st);
  } catch (...) {
    png_destroy_read_struct(&st.Png, &st.Info, nullptr);
    ReturnReadAhead(st);
    throw;
  }
  png_destroy_read_struct(&st.Png, &st.Info, nullptr);
  ReturnReadAhead(st);
  if (!*Progress.Aborting)
    for (const std::string& w : st.Warnings) IOParams.AddLoadWarning("PNG: " + w);
}

void IEReadPNG(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               TIEReadContext& Context) {
  Params.PNG_Background = ColorToTRGB(Context.Background);
  DecodePngStream(Stream, Bitmap, Params, false, Progress);
  Context.Background = TRGBToColor(Params.PNG_Background);
}

// ---- Writer

namespace {

// libpng's error handler must not return: it records the message and jumps back to the
// setjmp in WritePngRows. Everything below that setjmp is trivially destructible.
struct TPngWriteState {
  TIEStream* Stream = nullptr;
  iewriter::TWriteRows* Rows = nullptr;
  TProgressRec* Progress = nullptr;
  char Message[256] = {};
};

void PngWriteError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<TPngWriteState*>(png_get_error_ptr(png));
  std::snprintf(st->Message, sizeof(st->Message), "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

void PngWriteWarning(png_structp, png_const_charp) {}

void PngWriteData(png_structp png, png_bytep data, size_t length) {
  auto* st = static_cast<TPngWriteState*>(png_get_io_ptr(png));
  if (st->Stream->Write(data, int64_t(length)) != int64_t(length)) png_error(png, "write error");
}

void PngFlush(png_structp) {}

// The only function that calls libpng after creation: the header and metadata are set by
// the caller, the rows come from the buffer one at a time.
bool WritePngRows(png_structp png, png_infop info, TPngWriteState* st) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_info(png, info);
  if (st->Rows->Bits() == 16)
    png_set_swap(png);
  else if (!st->Rows->Gray())
    png_set_bgr(png);
  int last = -1;
  for (int y = 0; y < st->Rows->Height(); y++) {
    const uint8_t* row = st->Rows->Row(y);
    if (!row) png_error(png, st->Rows->Failure().c_str());
    png_write_row(png, row);
    iewriter::RowProgress(*st->Progress, y, st->Rows->Height(), last);
    if (st->Progress->Aborting && *st->Progress->Aborting)
      png_error(png, "the write was cancelled");
  }
  // libpng writes the eXIf chunk that png_write_info wrote once more here; a file holds one.
  png_set_invalid(png, info, PNG_INFO_eXIf);
  png_write_end(png, info);
  return true;
}

bool SetPngHeader(png_structp png, png_infop info, const iewriter::TWriteRows& rows,
                  const TIOParams& params, const TIEWriteMetadata& meta, png_text* xmp) {
  if (setjmp(png_jmpbuf(png))) return false;
  int colorType;
  if (rows.Gray())
    colorType = rows.HasAlpha() ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
  else
    colorType = rows.HasAlpha() ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_compression_level(png, std::clamp(params.PNG_Compression, 0, 9));
  // Left unset, libpng weighs all five filters on every row and compresses with Z_FILTERED;
  // a single filter (none or sub) with Z_RLE costs a fraction of that on photographs.
  static constexpr int kFilters[] = {
      0, PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH};
  if (params.PNG_Filter != ioPNG_FILTER_ADAPTIVE && params.PNG_Filter <= ioPNG_FILTER_PAETH)
    png_set_filter(png, PNG_FILTER_TYPE_BASE, kFilters[params.PNG_Filter]);
  static constexpr int kStrategies[] = {
      0, Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  if (params.PNG_Strategy != ioPNG_STRATEGY_AUTO && params.PNG_Strategy <= ioPNG_STRATEGY_FIXED)
    png_set_compression_strategy(png, kStrategies[params.PNG_Strategy]);
  png_set_IHDR(png, info, png_uint_32(rows.Width()), png_uint_32(rows.Height()), rows.Bits(),
               colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // A profile libpng finds odd is still the file's own: keep it rather than fail the save.
  png_set_benign_errors(png, 1);
  if (!meta.ICC.empty())
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, meta.ICC.data(),
                 png_uint_32(meta.ICC.size()));
  if (!meta.Exif.empty())
    png_set_eXIf_1(png, info, png_uint_32(meta.Exif.size()),
                   const_cast<png_bytep>(meta.Exif.data()));
  if (xmp) png_set_text(png, info, xmp, 1);
  return true;
}

bool WritePngInfo(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_info(png, info);
  return true;
}

// The image data and the end of the file after libpng's header and metadata chunks, on
// the road of PNG_ParallelDeflate. Nothing here calls libpng.
class TBandedImageWriter {
 public:
  TBandedImageWriter(TIEStream& Stream, iewriter::TWriteRows& Rows, TProgressRec& Progress)
      : fStream(Stream), fRows(Rows), fProgress(Progress) {}

  bool Write(const TIOParams& Params, std::string& Why) {
    static constexpr int kFilterTypes[] = {-1, 0, 1, 2, 3, 4};
    static constexpr int kStrategies[] = {
        0, Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    iepng::TDeflateSettings s;
    s.Level = std::clamp(Params.PNG_Compression, 0, 9);
    s.Filter = Params.PNG_Filter <= ioPNG_FILTER_PAETH ? kFilterTypes[Params.PNG_Filter] : -1;
    // libpng's own rule when the strategy is left to it.
    s.Strategy =
        Params.PNG_Strategy != ioPNG_STRATEGY_AUTO && Params.PNG_Strategy <= ioPNG_STRATEGY_FIXED
            ? kStrategies[Params.PNG_Strategy]
        : s.Filter == 0 ? Z_DEFAULT_STRATEGY
                        : Z_FILTERED;
    const int bytes = fRows.Channels() * (fRows.Bits() / 8);
    const bool ok = iepng::DeflateBands(
        fRows.Height(), fRows.RowBytes(), bytes, s,
        [&](int y, uint8_t* Dest) { return Fetch(y, Dest, Why); },
        [&](const uint8_t* Data, size_t N) { return Emit(Data, N); }, Why);
    if (!ok) {
      if (!fFailure.empty()) Why = fFailure;
      return false;
    }
    static const uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (!Chunk(fPending.data(), fPending.size()) || !Put(kEnd, sizeof(kEnd))) {
      Why = fFailure;
      return false;
    }
    return true;
  }

 private:
  // Row y in the file's layout: R, G, B order and 16-bit samples big-endian.
  bool Fetch(int y, uint8_t* Dest, std::string& Why) {
    const uint8_t* r = fRows.Row(y);
    if (!r) {
      fFailure = fRows.Failure();
      return false;
    }
    const size_t n = fRows.RowBytes();
    if (fRows.Bits() == 16) {
      for (size_t i = 0; i + 1 < n; i += 2) {
        Dest[i] = r[i + 1];
        Dest[i + 1] = r[i];
      }
    } else if (fRows.Gray()) {
      std::memcpy(Dest, r, n);
    } else {
      const size_t ch = size_t(fRows.Channels());
      for (size_t i = 0; i + ch <= n; i += ch) {
        Dest[i] = r[i + 2];
        Dest[i + 1] = r[i + 1];
        Dest[i + 2] = r[i];
        if (ch == 4) Dest[i + 3] = r[i + 3];
      }
    }
    iewriter::RowProgress(fProgress, y, fRows.Height(), fLastProgress);
    if (fProgress.Aborting && *fProgress.Aborting) {
      fFailure = Why = "the write was cancelled";
      return false;
    }
    return true;
  }

  // IDAT chunks of a fixed size, the last one shorter.
  bool Emit(const uint8_t* Data, size_t N) {
    constexpr size_t kChunk = 256 * 1024;
    fPending.insert(fPending.end(), Data, Data + N);
    size_t at = 0;
    while (fPending.size() - at >= kChunk) {
      if (!Chunk(fPending.data() + at, kChunk)) return false;
      at += kChunk;
    }
    fPending.erase(fPending.begin(), fPending.begin() + long(at));
    return true;
  }

  bool Chunk(const uint8_t* Data, size_t N) {
    if (N == 0) return true;
    const uint8_t head[8] = {
        uint8_t(N >> 24), uint8_t(N >> 16), uint8_t(N >> 8), uint8_t(N), 'I', 'D', 'A', 'T'};
    uLong crc = crc32(0, head + 4, 4);
    crc = crc32(crc, Data, uInt(N));
    const uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                             uint8_t(crc)};
    return Put(head, 8) && Put(Data, N) && Put(tail, 4);
  }

  bool Put(const uint8_t* Data, size_t N) {
    if (fStream.Write(Data, int64_t(N)) == int64_t(N)) return true;
    fFailure = "write error";
    return false;
  }

  TIEStream& fStream;
  iewriter::TWriteRows& fRows;
  TProgressRec& fProgress;
  std::vector<uint8_t> fPending;
  std::string fFailure;
  int fLastProgress = -1;
};

}  // namespace

void WritePngStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                    TProgressRec& Progress) {
  std::unique_ptr<iewriter::TWriteRows> rows;
  try {
    rows = std::make_unique<iewriter::TWriteRows>(Bitmap, iewriter::TRowWants{true, true, true});
  } catch (const std::exception& e) {
    return iewriter::Fail(Progress, Params, std::string("PNG: ") + e.what());
  }
  const TIEWriteMetadata meta = IEMetadataForWrite(Params, rows->Width(), rows->Height());
  std::string xmpText = meta.XMP;
  png_text xmp{};
  if (!xmpText.empty()) {
    xmp.compression = PNG_ITXT_COMPRESSION_NONE;
    xmp.key = const_cast<char*>("XML:com.adobe.xmp");
    xmp.text = xmpText.data();
    xmp.itxt_length = xmpText.size();
  }
  TPngWriteState st;
  st.Stream = &Stream;
  st.Rows = rows.get();
  st.Progress = &Progress;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, PngWriteError, PngWriteWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return iewriter::Fail(Progress, Params, "PNG: cannot create the libpng writer");
  }
  png_set_write_fn(png, &st, PngWriteData, PngFlush);
  bool ok = SetPngHeader(png, info, *rows, Params, meta, xmpText.empty() ? nullptr : &xmp);
  if (ok && Params.PNG_ParallelDeflate) {
    ok = WritePngInfo(png, info);
    png_destroy_write_struct(&png, &info);
    std::string why = st.Message;
    if (ok) ok = TBandedImageWriter(Stream, *rows, Progress).Write(Params, why);
    if (!ok) iewriter::Fail(Progress, Params, "PNG: " + why);
    return;
  }
  ok = ok && WritePngRows(png, info, &st);
  png_destroy_write_struct(&png, &info);
  if (!ok) iewriter::Fail(Progress, Params, std::string("PNG: ") + st.Message);
}
