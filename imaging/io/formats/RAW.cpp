// Camera RAW reader on LibRaw: the image demosaiced to 16 bits per sample (ie48RGB, the
// camera's white balance, sRGB primaries, LibRaw's default curve), left as the sensor
// holds it (the turn goes into the orientation field); the largest embedded preview as
// the EXIF thumbnail; Make, Model, date and orientation into the EXIF fields. LibRaw reads
// the file from memory, never by name. Everything that touches LibRaw stays in this file.

#include <libraw/libraw.h>
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/JPEG.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IELibReaderUtils.h"
#include "imaging/io/formats/IELibraryReaders.h"

namespace {

constexpr const char* kFormat = "RAW";

// Raw data needs at least a few bits a pixel; lossy DNG and the smallest compressed
// formats stay far below 64 pixels a byte.
constexpr int64_t kRawPixelsPerByte = 64;

// LibRaw with the two protected members this reader needs: whether processing reads the
// file again (a Phase One back's corrections are read from it then), and the release of
// the sensor samples once the picture is processed (LibRaw's own allocator must free them:
// it frees what it still tracks at the end).
//
// LibRaw leaves parts of itself and of its decoders' bit buffers uninitialised, which its
// decoders read when a file is short or corrupt: made in zeroed memory, a load gives the
// same pixels whatever the process held before it (a short Panasonic or DNG file decoded
// to different pixels after other loads).
class TLibRaw : public LibRaw {
 public:
  TLibRaw() : LibRaw(LIBRAW_OPTIONS_NONE) {
    std::memset(static_cast<void*>(tls), 0, sizeof(LibRaw_TLS));
    tls->init();
  }
  static void* operator new(size_t Size) {
    if (void* p = std::calloc(1, Size)) return p;
    throw std::bad_alloc();
  }
  static void operator delete(void* p) { std::free(p); }
  bool ProcessingReadsTheFile() { return is_phaseone_compressed() != 0; }
  void ReleaseRawData() {
    libraw_rawdata_t& rd = imgdata.rawdata;
    if (!rd.raw_alloc) return;
    free(rd.raw_alloc);
    rd.raw_alloc = nullptr;
    rd.raw_image = nullptr;
    rd.color4_image = nullptr;
    rd.color3_image = nullptr;
    rd.float_image = nullptr;
    rd.float3_image = nullptr;
    rd.float4_image = nullptr;
  }
};

struct TRawState {
  TProgressRec* Progress = nullptr;
  std::string FirstDataError;
  bool MemoryError = false;
};

void DataError(void* data, const char*, const int offset) {
  auto* s = static_cast<TRawState*>(data);
  if (s->FirstDataError.empty())
    s->FirstDataError = offset < 0 ? "unexpected end of the data"
                                   : "corrupt data near offset " + std::to_string(offset);
}
void MemoryError(void* data, const char*, const char*) {
  static_cast<TRawState*>(data)->MemoryError = true;
}
int ProgressHook(void* data, LibRaw_progress stage, int, int) {
  auto* s = static_cast<TRawState*>(data);
  // The stages are bits in processing order: their position gives a coarse percentage.
  int bit = 0;
  for (unsigned v = unsigned(stage); v > 1; v >>= 1) ++bit;
  return ielib::Report(*s->Progress, std::min(99, bit * 100 / 20)) ? 0 : 1;
}

uint32_t BE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The EXIF block of a file whose metadata is not a TIFF structure at its start: a Fuji
// RAF keeps it in its JPEG preview, a Canon CR3 in its CMT1 box (a bare TIFF structure).
void TakeEmbeddedExif(std::span<const uint8_t> d, TIOParams& Params) {
  if (d.size() > 92 && std::memcmp(d.data(), "FUJIFILM", 8) == 0) {
    const uint64_t jpeg = BE32(d.data() + 84), len = BE32(d.data() + 88);
    if (jpeg + 4 > d.size() || len > d.size() - jpeg) return;
    const uint8_t* p = d.data() + jpeg;
    // The first APP1 among the JPEG's leading markers.
    uint64_t at = 2;
    while (at + 4 <= len && p[at] == 0xFF) {
      const uint8_t marker = p[at + 1];
      const uint64_t seg = uint64_t(p[at + 2]) << 8 | p[at + 3];
      if (seg < 2 || at + 2 + seg > len) return;
      if (marker == 0xE1) {
        (void)LoadExifBlock(p + at + 4, int64_t(seg - 2), Params, true);
        return;
      }
      if (marker == 0xDA) return;
      at += 2 + seg;
    }
    return;
  }
  if (d.size() > 12 && std::memcmp(d.data() + 4, "ftypcrx ", 8) == 0) {
    const size_t scan = std::min<size_t>(d.size(), 1 << 20);
    for (size_t i = 4; i + 4 <= scan; ++i) {
      if (std::memcmp(d.data() + i, "CMT1", 4) != 0) continue;
      const uint64_t size = BE32(d.data() + i - 4);
      if (size < 8 || i - 4 + size > d.size()) return;
      (void)LoadExifBlock(d.data() + i + 4, int64_t(size - 8), Params, false);
      return;
    }
  }
}

uint64_t BE64(const uint8_t* p) { return uint64_t(BE32(p)) << 32 | BE32(p + 4); }

// Calls Visit(type, contentStart, contentEnd) for each box in [Begin, End) of an ISO base
// media file; stops at a box that does not fit.
template <typename TVisit>
void ForEachBox(std::span<const uint8_t> d, uint64_t Begin, uint64_t End, TVisit Visit) {
  uint64_t at = Begin;
  while (at + 8 <= End) {
    uint64_t size = BE32(d.data() + at), header = 8;
    if (size == 1) {
      if (at + 16 > End) return;
      size = BE64(d.data() + at + 8);
      header = 16;
    } else if (size == 0) {
      size = End - at;
    }
    if (size < header || size > End - at) return;
    Visit(std::string(reinterpret_cast<const char*>(d.data() + at + 4), 4), at + header, at + size);
    at += size;
  }
}

// LibRaw walks the boxes of a CR3 by their sizes, and three kinds never move it on: a box
// of size 1 whose 64-bit size is below its own header (or beyond the file), a box it
// descends into that does not fit its parent, and a record of size 0 in the timed-metadata
// (CTMD) track. Fuzzed files spun forever on each.
// Such a file is refused here, before LibRaw reads it; true when neither is found.
bool Cr3IsWalkable(std::span<const uint8_t> d) {
  static const char* const kContainers[] = {
      "dinf", "edts", "fiin", "ipro", "iprp", "mdia", "meco", "mere", "mfra", "minf", "moof",
      "moov", "mvex", "paen", "schi", "sinf", "skip", "stbl", "strk", "tapt", "traf", "trak"};
  static const uint8_t kCanonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                         0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
  bool sound = true;
  // The raw box headers, as LibRaw reads them, over the children of [a, b).
  std::function<void(uint64_t, uint64_t, int)> walk = [&](uint64_t a, uint64_t b, int depth) {
    for (uint64_t at = a; sound && at + 8 <= b;) {
      uint64_t size = BE32(d.data() + at);
      const std::string type(reinterpret_cast<const char*>(d.data() + at + 4), 4);
      uint64_t header = 8;
      if (size == 1) {
        if (at + 16 > b) return;
        size = BE64(d.data() + at + 8);
        header = 16;
        if (size < 16 || size > d.size()) {
          sound = false;
          return;
        }
      }
      if (size == 0) return;  // LibRaw stops there too
      uint64_t skip = std::numeric_limits<uint64_t>::max();
      for (const char* c : kContainers)
        if (type == c) skip = 0;
      if (type == "stsd") skip = 8;
      if (type == "CRAW") skip = 82;
      if (type == "CCTP") skip = 12;
      if (type == "uuid" && size >= header + 16 && at + header + 16 <= d.size() &&
          std::memcmp(d.data() + at + header, kCanonUuid, 16) == 0)
        skip = 16;
      const bool container = skip != std::numeric_limits<uint64_t>::max();
      // LibRaw walks a box it descends into to that box's own size, past its parent and
      // past the file, where every size it reads is 0xFFFFFFFF (and a size below the box's
      // header wraps around): an 8.9 KB file whose moov claimed 10980 bytes spun for
      // minutes. Beyond its parent a leaf only ends the walk.
      if (container && (size > b - at || size < header + skip)) {
        sound = false;
        return;
      }
      if (size > b - at) return;
      if (container && depth < 16) walk(at + header + skip, at + size, depth + 1);
      at += size;
    }
  };
  walk(0, d.size(), 0);
  if (!sound) return false;
  ForEachBox(d, 0, d.size(), [&](const std::string& t, uint64_t a, uint64_t b) {
    if (t != "moov") return;
    ForEachBox(d, a, b, [&](const std::string& t, uint64_t a, uint64_t b) {
      if (t != "trak") return;
      bool ctmd = false;
      uint64_t mediaSize = 0, mediaOffset = 0;
      // trak / mdia / minf / stbl holds the format, the size and the offset.
      std::function<void(uint64_t, uint64_t, int)> tables = [&](uint64_t a, uint64_t b, int depth) {
        ForEachBox(d, a, b, [&](const std::string& t, uint64_t a, uint64_t b) {
          if ((t == "mdia" || t == "minf" || t == "stbl") && depth < 3) tables(a, b, depth + 1);
          if (t == "stsd" && b - a >= 16) ctmd = std::memcmp(d.data() + a + 12, "CTMD", 4) == 0;
          if (t == "stsz" && (b - a == 12 || b - a == 16))
            mediaSize = BE32(d.data() + a + (b - a == 12 ? 4 : 12));
          if (t == "co64" && b - a == 16) mediaOffset = BE64(d.data() + a + 8);
        });
      };
      tables(a, b, 0);
      if (!ctmd || mediaSize == 0 || mediaOffset >= d.size()) return;
      const uint64_t end = mediaOffset + std::min<uint64_t>(mediaSize, d.size() - mediaOffset);
      for (uint64_t at = mediaOffset; at + 6 < end;) {
        const uint8_t* p = d.data() + at;
        const uint32_t item =
            uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        if (item == 0) {
          sound = false;
          return;
        }
        at += item;
      }
    });
  });
  return sound;
}

// LibRaw's flip code to the EXIF orientation it stands for.
int OrientationOfFlip(int flip) {
  switch (flip) {
    case 3:
      return 3;
    case 5:
      return 8;
    case 6:
      return 6;
    default:
      return 1;
  }
}

// The largest embedded preview, decoded; none when the file has none LibRaw can make.
std::unique_ptr<TIEBitmap> MakeThumbnail(LibRaw& raw) {
  if (raw.unpack_thumb() != LIBRAW_SUCCESS) return nullptr;
  int rc = 0;
  libraw_processed_image_t* t = raw.dcraw_make_mem_thumb(&rc);
  if (!t) return nullptr;
  auto release = std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)>(
      t, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
  auto thumb = std::make_unique<TIEBitmap>();
  if (t->type == LIBRAW_IMAGE_JPEG) {
    TIEMemoryStream js = TIEMemoryStream::View(t->data, int64_t(t->data_size));
    TIOParams tp;
    bool cancel = false;
    TProgressRec rec;
    rec.Aborting = &cancel;
    // Metadata off: the preview's own EXIF block is never parsed.
    TJpegDecodeOptions options;
    options.ReadMetaData = false;
    DecodeJpegStream(js, *thumb, tp, rec, options);
    if (cancel || thumb->IsEmpty()) return nullptr;
  } else if (t->type == LIBRAW_IMAGE_BITMAP && t->colors == 3 && t->bits == 8 && t->width > 0 &&
             t->height > 0 && uint64_t(t->width) * t->height * 3 <= t->data_size) {
    if (!thumb->Allocate(t->width, t->height, ie24RGB)) return nullptr;
    for (int y = 0; y < t->height; ++y) {
      const uint8_t* s = t->data + size_t(y) * t->width * 3;
      auto* o = static_cast<TRGB*>(thumb->Scanline(y));
      for (int x = 0; x < t->width; ++x) o[x] = {s[x * 3 + 2], s[x * 3 + 1], s[x * 3]};
    }
  } else {
    return nullptr;
  }
  return thumb;
}

void TakeThumbnail(LibRaw& raw, TIOParams& Params) {
  if (std::unique_ptr<TIEBitmap> thumb = MakeThumbnail(raw)) Params.EXIF_Bitmap = std::move(thumb);
}

void SetOutput(LibRaw& raw) {
  libraw_output_params_t& op = raw.imgdata.params;
  op.output_bps = 16;
  op.use_camera_wb = 1;
  op.user_flip = 0;
  op.output_color = 1;
  // LibRaw's own memory bound for the raw data: the largest image of the setting at two
  // bytes a sample, four samples.
  op.max_raw_memory_mb = unsigned(
      std::clamp<int64_t>(IEGlobalSettings().MaxImagePixels * 8 / (1 << 20) + 64, 64, 1 << 20));
}

// LibRaw's decoders leave parts of the sensor samples and of their working buffers
// unwritten when a file is short or corrupt, and what they then read is whatever the heap
// held: in a fresh process zeros, later anything. While one of them runs, glibc's
// allocator hands out blocks cleared, as fresh pages come (the perturb byte 0xFF fills
// allocations with its complement), so a load gives the same pixels at any point of the
// process. Loads at once share the setting: the first sets it, the last clears it.
class TClearedAllocations {
 public:
  TClearedAllocations() {
#ifdef M_PERTURB
    std::lock_guard<std::mutex> hold(Lock());
    if (Users()++ == 0) (void)mallopt(M_PERTURB, 0xFF);
#endif
  }
  ~TClearedAllocations() {
#ifdef M_PERTURB
    std::lock_guard<std::mutex> hold(Lock());
    if (--Users() == 0) (void)mallopt(M_PERTURB, 0);
#endif
  }
  TClearedAllocations(const TClearedAllocations&) = delete;
  TClearedAllocations& operator=(const TClearedAllocations&) = delete;

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static int& Users() {
    static int users = 0;
    return users;
  }
};

// The preview of the file in Data, read by an object of its own, so that the main one can
// let go of the file before it processes the picture.
std::unique_ptr<TIEBitmap> ThumbnailOf(std::span<const uint8_t> Data) {
  auto raw = std::make_unique<TLibRaw>();
  TRawState state;  // its failures only mean no preview
  raw->set_dataerror_handler(DataError, &state);
  raw->set_memerror_handler(MemoryError, &state);
  SetOutput(*raw);
  if (raw->open_buffer(const_cast<uint8_t*>(Data.data()), Data.size()) != LIBRAW_SUCCESS)
    return nullptr;
  return MakeThumbnail(*raw);
}

// LibRaw's output, 16-bit RGB, written straight into the buffer's rows when they lie at
// one stride from the top row (an RGB image has the buffer's own layout); otherwise,
// and for a one-channel image, through LibRaw's image in memory. False when LibRaw cannot
// make it.
bool CopyIntoRows(LibRaw& raw, TIEBitmap& Bitmap, int Colors) {
  const int h = Bitmap.Height();
  auto* top = static_cast<uint8_t*>(Bitmap.Scanline(0));
  const int64_t stride = h > 1 ? static_cast<uint8_t*>(Bitmap.Scanline(1)) - top : Bitmap.RowLen();
  // LibRaw steps from row to row by an int (a bottom-up buffer's stride is negative), so
  // the offset of the last row must fit one.
  bool direct = Colors == 3 && std::abs(stride) >= int64_t(Bitmap.Width()) * 6 &&
                std::abs(stride) * std::max(h - 1, 1) <= INT32_MAX;
  for (int y = 2; direct && y < h; y++)
    direct = static_cast<uint8_t*>(Bitmap.Scanline(y)) == top + int64_t(y) * stride;
  if (direct) return raw.copy_mem_image(top, int(stride), 0) == LIBRAW_SUCCESS;
  int rc = 0;
  libraw_processed_image_t* img = raw.dcraw_make_mem_image(&rc);
  if (!img) return false;
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> release(
      img, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
  if (img->type != LIBRAW_IMAGE_BITMAP || img->bits != 16 || img->colors != Colors ||
      img->width != Bitmap.Width() || img->height != h ||
      uint64_t(img->width) * img->height * unsigned(Colors) * 2 > img->data_size)
    return false;
  for (int y = 0; y < h; ++y) {
    const auto* s = reinterpret_cast<const uint16_t*>(img->data) + size_t(y) * img->width * Colors;
    auto* o = static_cast<TRGB48*>(Bitmap.Scanline(y));
    for (int x = 0; x < img->width; ++x) {
      const uint16_t* p = s + size_t(x) * Colors;
      o[x] = Colors == 3 ? TRGB48{p[0], p[1], p[2]} : TRGB48{p[0], p[0], p[0]};
    }
  }
  return true;
}

bool HasSignature(const uint8_t* b, size_t n) {
  auto is = [&](size_t at, const char* s) {
    const size_t l = std::strlen(s);
    return at + l <= n && std::memcmp(b + at, s, l) == 0;
  };
  if (is(0, "FUJIFILM") || is(4, "ftypcrx ") || is(1, "MRM")) return true;
  if (is(0, "IIU\0") || is(0, "IIRO") || is(0, "MMOR") || is(0, "IIRS")) return true;
  if (is(0, "II*\0") && is(8, "CR")) return true;
  if (is(0, "FOVb")) return true;  // Sigma X3F
  return false;
}

// LibRaw 0.20 reads a TIFF name tag as the C string at the tag's data, up to 63 bytes
// whatever the tag's count, and for a Hasselblad camera appends a sensor suffix to the
// model with strcat: a fuzzed 734-byte file whose Make read "/Hasselblad" and whose Model
// ran on for 63 bytes of binary aborted the process inside open_buffer (a fortified strcat
// in parseHassyModel). A TIFF-based file that names Hasselblad is refused when one of the
// name tags of its directories reads longer than real names run.
constexpr size_t kMaxHasselbladName = 40;

bool HasselbladNamesFit(std::span<const uint8_t> d) {
  const size_t n = d.size();
  if (n < 8 || !((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M'))) return true;
  const bool le = d[0] == 'I';
  auto u16 = [&](uint64_t at) -> uint32_t {
    return at + 2 > n ? 0
           : le       ? uint32_t(d[at] | d[at + 1] << 8)
                      : uint32_t(d[at] << 8 | d[at + 1]);
  };
  auto u32 = [&](uint64_t at) -> uint32_t {
    return le ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  bool hasselblad = false, longName = false;
  // The directories LibRaw reads names from: the main chain and the sub-directories and
  // EXIF directories they point at, each once, a bounded number in all.
  std::vector<uint64_t> todo = {u32(4)}, seen;
  while (!todo.empty() && seen.size() < 64) {
    const uint64_t ifd = todo.back();
    todo.pop_back();
    if (ifd < 8 || ifd + 2 > n || std::find(seen.begin(), seen.end(), ifd) != seen.end()) continue;
    seen.push_back(ifd);
    const uint32_t count = u16(ifd);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t e = ifd + 2 + uint64_t(i) * 12;
      if (e + 12 > n) break;
      const uint32_t tag = u16(e), items = u32(e + 4);
      if (tag == 330 || tag == 34665) {
        for (uint32_t k = 0; k < std::min<uint32_t>(items, 8); ++k)
          todo.push_back(items == 1 ? u32(e + 8) : u32(uint64_t(u32(e + 8)) + 4 * k));
        continue;
      }
      if (tag != 271 && tag != 272 && tag != 50708 && tag != 50709) continue;
      // The name as LibRaw reads it: from the tag's data, to a NUL or a line end, 63 bytes
      // at most.
      const uint64_t at = items > 4 ? u32(e + 8) : e + 8;
      std::string name;
      for (uint64_t p = at; p < n && name.size() < 63 && d[p] != 0 && d[p] != '\n'; ++p)
        name.push_back(char(std::tolower(d[p])));
      hasselblad = hasselblad || name.find("hasselblad") != std::string::npos;
      longName = longName || name.size() > kMaxHasselbladName;
    }
    todo.push_back(u32(ifd + 2 + uint64_t(count) * 12));
  }
  return !(hasselblad && longName);
}

// True when the first TIFF directory of the head says raw sensor data: the DNGVersion
// tag, a CFA or linear-raw photometric, or sub-directories with TIFF/EP's standard tag
// beside a main image that is only a small preview (Nikon NEF).
bool IsRawTiff(const uint8_t* b, size_t n) {
  if (n < 8) return false;
  const bool le = b[0] == 'I' && b[1] == 'I';
  if (!le && !(b[0] == 'M' && b[1] == 'M')) return false;
  auto u16 = [&](uint64_t at) -> uint32_t {
    return at + 2 > n ? 0
           : le       ? uint32_t(b[at] | b[at + 1] << 8)
                      : uint32_t(b[at] << 8 | b[at + 1]);
  };
  auto u32 = [&](uint64_t at) -> uint32_t {
    return le ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return false;
  const uint64_t ifd = u32(4);
  if (ifd + 2 > n) return false;
  const uint32_t count = u16(ifd);
  bool subIfds = false, tiffEp = false;
  uint32_t width = 0, height = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd + 2 + uint64_t(i) * 12;
    if (e + 12 > n) break;
    const uint32_t tag = u16(e), type = u16(e + 2);
    const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    if (tag == 50706) return true;
    if (tag == 262 && (value == 32803 || value == 34892)) return true;
    if (tag == 330) subIfds = true;
    if (tag == 37398) tiffEp = true;
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  return subIfds && tiffEp && width < 200 && height < 200;
}

}  // namespace

bool IETryRAW(TIEStream& Stream, TIOFileType) {
  std::vector<uint8_t> head = iereader::ReadUpTo(Stream, 65536);
  return HasSignature(head.data(), head.size()) || IsRawTiff(head.data(), head.size());
}

void IEReadRAW(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               bool Preview) {
  Bitmap.RemoveAlphaChannel(false);
  std::vector<uint8_t> data;
  std::string why;
  if (!ielib::ReadWholeStream(Stream, data, why))
    return ielib::Fail(Progress, Params, kFormat, why);

  if (data.size() > 12 && std::memcmp(data.data() + 4, "ftypcrx ", 8) == 0 && !Cr3IsWalkable(data))
    return ielib::Fail(Progress, Params, kFormat,
                       "a box of the CR3 structure does not advance. Possible corrupt input?");

  if (!HasselbladNamesFit(data))
    return ielib::Fail(Progress, Params, kFormat,
                       "a camera name of the Hasselblad file runs past " +
                           std::to_string(kMaxHasselbladName) +
                           " characters. Possible corrupt input?");

  TRawState state;
  state.Progress = &Progress;
  auto raw = std::make_unique<TLibRaw>();
  raw->set_dataerror_handler(DataError, &state);
  raw->set_memerror_handler(MemoryError, &state);
  raw->set_progress_handler(ProgressHook, &state);
  SetOutput(*raw);

  int rc = raw->open_buffer(data.data(), data.size());
  if (rc != LIBRAW_SUCCESS)
    return ielib::Fail(Progress, Params, kFormat,
                       std::string("not a readable camera file (") + libraw_strerror(rc) + ")");

  // EXIF fields as the file states them (LibRaw normalises Make and Model).
  if (data.size() >= 8 &&
      (std::memcmp(data.data(), "II", 2) == 0 || std::memcmp(data.data(), "MM", 2) == 0))
    (void)LoadExifBlock(data.data(), int64_t(data.size()), Params, false);
  TakeEmbeddedExif(data, Params);
  const libraw_iparams_t& id = raw->imgdata.idata;
  if (Params.EXIF_Make.empty()) Params.EXIF_Make = id.make;
  if (Params.EXIF_Model.empty()) Params.EXIF_Model = id.model;
  Params.RAW_Camera = std::string(id.make) + " " + id.model;
  if (Params.EXIF_DateTime.empty() && raw->imgdata.other.timestamp > 0) {
    std::time_t t = raw->imgdata.other.timestamp;
    std::tm tm{};
    char buf[32];
    if (gmtime_r(&t, &tm) && std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm))
      Params.EXIF_DateTime = buf;
  }
  // The pixels stay as the sensor holds them; the turn LibRaw found is the orientation.
  if (raw->imgdata.sizes.flip != 0)
    Params.SetEXIF_Orientation(OrientationOfFlip(raw->imgdata.sizes.flip));

  const int width = raw->imgdata.sizes.width, height = raw->imgdata.sizes.height;
  Params.SetWidth(width);
  Params.SetHeight(height);
  Params.OriginalWidth = width;
  Params.OriginalHeight = height;
  Params.BitsPerSample = 16;
  Params.SamplesPerPixel = 3;
  Params.ImageCount = 1;
  // LibRaw holds the file and its sensor samples while it reads them, then the samples and
  // four 16-bit channels a pixel while it processes, and the channels beside the buffer it
  // writes its RGB image into. Where processing reads the file again, LibRaw keeps both
  // the file and the samples to the end.
  const libraw_image_sizes_t& sz = raw->imgdata.sizes;
  const bool letGo = !raw->ProcessingReadsTheFile();
  const int64_t file = int64_t(data.size());
  const int64_t samples = ielib::PlaneBytes(
      std::max<int64_t>(sz.raw_pitch, 2 * int64_t(sz.raw_width)), sz.raw_height, 1);
  const int64_t processing = ielib::PlaneBytes(width, height, 8 + 3);
  const int64_t output =
      ielib::PlaneBytes(width, height, 8) + iereader::BufferBytes(width, height, 48);
  // A TIFF-based file is its own EXIF block, which the parameters keep whole.
  const int64_t exif = int64_t(Params.EXIF_RawData.size());
  const int64_t peak =
      exif + (letGo ? std::max({file + samples, samples + processing, output})
                    : file + samples + processing + iereader::BufferBytes(width, height, 48));
  if (!ielib::CheckDeclaredSize(width, height, int64_t(data.size()), kRawPixelsPerByte, peak,
                                why) ||
      !ielib::CheckDeclaredSize(raw->imgdata.sizes.raw_width, raw->imgdata.sizes.raw_height,
                                int64_t(data.size()), kRawPixelsPerByte, 0, why))
    return ielib::Fail(Progress, Params, kFormat, why);
  // The preview comes last: LibRaw clears the whole object when its data fails to read.
  if (Preview) return TakeThumbnail(*raw, Params);

  ielib::Report(Progress, 0);
  std::optional<TClearedAllocations> cleared(std::in_place);
  rc = raw->unpack();
  // Once the samples are read, the file is needed again only for the preview (unless
  // processing reads it too): the preview is then taken by an object of its own and the
  // file let go of before the processing's peak, and the samples after processing.
  std::unique_ptr<TIEBitmap> thumb;
  if (letGo && rc == LIBRAW_SUCCESS && !ielib::Aborting(Progress)) {
    thumb = ThumbnailOf(data);
    raw->recycle_datastream();
    std::vector<uint8_t>().swap(data);
  }
  if (rc == LIBRAW_SUCCESS && !ielib::Aborting(Progress)) rc = raw->dcraw_process();
  cleared.reset();
  if (ielib::Aborting(Progress)) return;
  if (rc != LIBRAW_SUCCESS || state.MemoryError)
    return ielib::Fail(Progress, Params, kFormat,
                       std::string("cannot decode the image (") +
                           (state.MemoryError ? "out of memory" : libraw_strerror(rc)) + ")");
  if (letGo) raw->ReleaseRawData();
  int outWidth = 0, outHeight = 0, colors = 0, bps = 0;
  raw->get_mem_image_format(&outWidth, &outHeight, &colors, &bps);
  if (bps != 16 || (colors != 3 && colors != 1) || outWidth <= 0 || outHeight <= 0)
    return ielib::Fail(Progress, Params, kFormat, "the decoded image is malformed");
  if (!iereader::WithinMaxPixels(outWidth, outHeight))
    return ielib::Fail(Progress, Params, kFormat,
                       "the decoded image exceeds the largest-image setting");
  if (!Bitmap.Allocate(outWidth, outHeight, ie48RGB))
    return ielib::Fail(Progress, Params, kFormat, "not enough memory for the image");
  Params.SetWidth(outWidth);
  Params.SetHeight(outHeight);
  if (!CopyIntoRows(*raw, Bitmap, colors))
    return ielib::Fail(Progress, Params, kFormat, "cannot make the image");
  if (!letGo)
    TakeThumbnail(*raw, Params);
  else if (thumb)
    Params.EXIF_Bitmap = std::move(thumb);
  // LibRaw decodes what a short or damaged file holds and makes up the rest.
  if (!state.FirstDataError.empty())
    Params.AddLoadWarning("RAW: " + state.FirstDataError + "; the picture may be incomplete");
  ielib::Report(Progress, 100);
}
