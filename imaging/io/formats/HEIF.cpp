// HEIF/HEIC and AVIF reader on libheif: the primary image with its alpha, turned and
// cropped as the file's transformation properties say, 8 bits to ie24RGB and deeper
// images to ie48RGB; the EXIF and XMP blocks, the ICC profile and the nclx colour
// description go into the parameters. Everything that touches libheif stays in this file.

#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IELibReaderUtils.h"
#include "imaging/io/formats/IELibraryReaders.h"

namespace {

// Largest width or height libheif may decode. Real files stay far below (phones write
// tiled grids of 4032 x 3024); the largest-image setting bounds the area as well.
constexpr int kMaxDimension = 1 << 16;

struct TContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct THandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct TImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct TOptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

void InitOnce() {
  // Reference counted by libheif: one call for the process, never matched by a deinit,
  // because loads may run on several threads at any time.
  static std::once_flag once;
  std::call_once(once, [] { (void)heif_init(nullptr); });
}

struct TProgressLink {
  TProgressRec* Progress = nullptr;
  int Max = 0;
};
void StartProgress(heif_progress_step, int max, void* user) {
  static_cast<TProgressLink*>(user)->Max = max;
}
void OnProgress(heif_progress_step, int value, void* user) {
  auto* l = static_cast<TProgressLink*>(user);
  if (l->Max > 0) ielib::Report(*l->Progress, int(int64_t(value) * 100 / l->Max));
}
void EndProgress(heif_progress_step, void*) {}

void TakeMetadata(heif_image_handle* h, TIOParams& Params) {
  const int n = heif_image_handle_get_number_of_metadata_blocks(h, nullptr);
  if (n <= 0) return;
  std::vector<heif_item_id> ids(static_cast<size_t>(n));
  const int got = heif_image_handle_get_list_of_metadata_block_IDs(h, nullptr, ids.data(), n);
  bool exifTaken = false;
  for (int i = 0; i < got; ++i) {
    const size_t size = heif_image_handle_get_metadata_size(h, ids[size_t(i)]);
    if (size == 0 || size > ielib::MetadataLimit()) continue;
    const std::string type = heif_image_handle_get_metadata_type(h, ids[size_t(i)]);
    const char* ct = heif_image_handle_get_metadata_content_type(h, ids[size_t(i)]);
    const std::string content = ct ? ct : "";
    const bool exif = type == "Exif", xmp = type == "mime" && content == "application/rdf+xml";
    if ((!exif || exifTaken) && !xmp) continue;
    std::vector<uint8_t> block(size);
    if (heif_image_handle_get_metadata(h, ids[size_t(i)], block.data()).code != heif_error_Ok)
      continue;
    if (xmp) {
      ielib::TakeXMP(Params, block.data(), block.size());
      continue;
    }
    // The block starts with the offset of the TIFF header from the end of that field.
    if (size < 4) continue;
    const uint64_t skip =
        (uint64_t(block[0]) << 24 | uint64_t(block[1]) << 16 | uint64_t(block[2]) << 8 | block[3]) +
        4;
    if (skip >= size) continue;
    (void)LoadExifBlock(block.data() + skip, int64_t(size - skip), Params, false);
    exifTaken = true;
  }
}

void TakeNclx(heif_color_profile_nclx* nclx, TIOParams& Params) {
  TIEHEIFColorDescription& d = Params.HEIF_ColorDescription;
  d.Present = true;
  d.ColorPrimaries = int(nclx->color_primaries);
  d.TransferCharacteristics = int(nclx->transfer_characteristics);
  d.MatrixCoefficients = int(nclx->matrix_coefficients);
  d.FullRange = nclx->full_range_flag != 0;
  heif_nclx_color_profile_free(nclx);
}

void TakeColor(heif_image_handle* h, TIOParams& Params) {
  const size_t iccSize = heif_image_handle_get_raw_color_profile_size(h);
  if (iccSize > 0 && iccSize <= ielib::MetadataLimit()) {
    std::vector<uint8_t> icc(iccSize);
    if (heif_image_handle_get_raw_color_profile(h, icc.data()).code == heif_error_Ok)
      ielib::TakeICCProfile(Params, icc.data(), icc.size());
  }
  // libheif may hand over a description together with an error: it is freed either way.
  heif_color_profile_nclx* nclx = nullptr;
  const bool ok = heif_image_handle_get_nclx_color_profile(h, &nclx).code == heif_error_Ok;
  if (ok && nclx)
    TakeNclx(nclx, Params);
  else if (nclx)
    heif_nclx_color_profile_free(nclx);
}

// The pictures items declare inside their data, against the sizes their ispe boxes state.
// libheif checks the stated sizes, but allocates what an overlay's or a grid's description
// says and hands the HEVC stream to its decoder, which allocates what the parameter set
// declares: a file of a few hundred bytes can so declare 50000 pixels a side behind an
// item of 64 x 64. These sizes are read here and compared before anything is decoded.

/// A span of the file: [fBegin, fEnd).
struct TSpan {
  size_t fBegin = 0, fEnd = 0;
};

uint32_t Be32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

/// Calls Box(type, payload) for each box inside Outer; false on a box that does not fit.
template <typename Fn>
bool ForBoxes(const std::vector<uint8_t>& d, TSpan Outer, Fn&& Box) {
  size_t at = Outer.fBegin;
  while (at < Outer.fEnd) {
    if (Outer.fEnd - at < 8) return false;
    uint64_t size = Be32(d, at);
    const uint32_t type = Be32(d, at + 4);
    size_t header = 8;
    if (size == 1) {
      if (Outer.fEnd - at < 16) return false;
      size = uint64_t(Be32(d, at + 8)) << 32 | Be32(d, at + 12);
      header = 16;
    } else if (size == 0) {
      size = Outer.fEnd - at;
    }
    if (size < header || size > Outer.fEnd - at) return false;
    Box(type, TSpan{at + header, at + size_t(size)});
    at += size_t(size);
  }
  return true;
}

constexpr uint32_t Tag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 |
         uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}

/// Bits of a NAL unit's payload, the emulation prevention bytes taken out.
class TNalBits {
 public:
  TNalBits(const uint8_t* p, size_t n) {
    fBytes.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
      fBytes.push_back(p[i]);
    }
  }
  bool Ok() const { return fOk; }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | Bit();
    return v;
  }
  /// Exp-Golomb ue(v); values beyond 32 bits mark the read as failed.
  uint64_t Ue() {
    int zeros = 0;
    while (fOk && Bit() == 0)
      if (++zeros > 32) fOk = false;
    if (!fOk) return 0;
    return (uint64_t(1) << zeros) - 1 + Bits(zeros);
  }

 private:
  uint32_t Bit() {
    if (fPos >= fBytes.size() * 8) {
      fOk = false;
      return 0;
    }
    const uint32_t b = fBytes[fPos / 8] >> (7 - fPos % 8) & 1;
    ++fPos;
    return b;
  }
  std::vector<uint8_t> fBytes;
  size_t fPos = 0;
  bool fOk = true;
};

/// The picture size an HEVC sequence parameter set declares (the NAL unit with its two
/// header bytes); false when it cannot be read.
bool SpsSize(const uint8_t* Nal, size_t Size, uint64_t& Width, uint64_t& Height) {
  if (Size < 3 || (Nal[0] >> 1 & 0x3F) != 33) return false;
  TNalBits b(Nal + 2, Size - 2);
  b.Bits(4);  // sps_video_parameter_set_id
  const int subLayers = int(b.Bits(3));
  b.Bits(1);
  b.Bits(32);  // general profile space, tier, idc, compatibility flags (2 + 1 + 5 + 24 of 32)
  b.Bits(32);
  b.Bits(32);  // the rest of the 88 general profile bits, then general_level_idc
  bool profile[8] = {}, level[8] = {};
  for (int i = 0; i < subLayers; ++i) {
    profile[i] = b.Bits(1) != 0;
    level[i] = b.Bits(1) != 0;
  }
  if (subLayers > 0)
    for (int i = subLayers; i < 8; ++i) b.Bits(2);
  for (int i = 0; i < subLayers; ++i) {
    if (profile[i]) {
      b.Bits(32);
      b.Bits(32);
      b.Bits(24);
    }
    if (level[i]) b.Bits(8);
  }
  b.Ue();                      // sps_seq_parameter_set_id
  if (b.Ue() == 3) b.Bits(1);  // chroma_format_idc, separate_colour_plane_flag
  Width = b.Ue();
  Height = b.Ue();
  return b.Ok();
}

/// The largest picture the sequence parameter sets of an hvcC box declare; false when none
/// can be read.
bool HvccSize(const std::vector<uint8_t>& d, TSpan c, uint64_t& Width, uint64_t& Height) {
  if (c.fEnd - c.fBegin < 23) return false;
  size_t at = c.fBegin + 22;
  const int arrays = d[at++];
  bool found = false;
  for (int a = 0; a < arrays; ++a) {
    if (c.fEnd - at < 3) return found;
    const int count = d[at + 1] << 8 | d[at + 2];
    at += 3;
    for (int n = 0; n < count; ++n) {
      if (c.fEnd - at < 2) return found;
      const size_t len = size_t(d[at] << 8 | d[at + 1]);
      at += 2;
      if (c.fEnd - at < len) return found;
      uint64_t w = 0, h = 0;
      if (SpsSize(d.data() + at, len, w, h)) {
        Width = std::max(Width, w);
        Height = std::max(Height, h);
        found = true;
      }
      at += len;
    }
  }
  return found;
}

/// Big-endian unsigned of Bytes bytes (0 to 8) at At, if it lies before End.
bool BeN(const std::vector<uint8_t>& d, size_t At, size_t End, int Bytes, uint64_t& Value) {
  if (At > End || End - At < size_t(Bytes)) return false;
  Value = 0;
  for (int i = 0; i < Bytes; ++i) Value = Value << 8 | d[At + size_t(i)];
  return true;
}

/// The output size a grid or overlay item's description states (its first bytes).
bool DerivedSize(const std::vector<uint8_t>& d, TSpan Data, bool Overlay, uint64_t& Width,
                 uint64_t& Height) {
  if (Data.fEnd - Data.fBegin < 2) return false;
  const int bytes = d[Data.fBegin + 1] & 1 ? 4 : 2;
  // grid: version, flags, rows - 1, columns - 1; overlay: version, flags, four fill values
  const size_t at = Data.fBegin + (Overlay ? 10 : 4);
  return BeN(d, at, Data.fEnd, bytes, Width) && BeN(d, at + bytes, Data.fEnd, bytes, Height);
}

/// Where each item's data starts, from the iloc box: the first extent of each item, in
/// the file or in the idat box. Items stored otherwise are left out.
void ItemData(const std::vector<uint8_t>& d, TSpan Iloc, TSpan Idat,
              std::vector<std::pair<uint32_t, TSpan>>& Out) {
  const size_t end = Iloc.fEnd;
  if (end - Iloc.fBegin < 8) return;
  const int version = d[Iloc.fBegin];
  const int offsetSize = d[Iloc.fBegin + 4] >> 4, lengthSize = d[Iloc.fBegin + 4] & 15;
  const int baseSize = d[Iloc.fBegin + 5] >> 4;
  const int indexSize = version == 1 || version == 2 ? d[Iloc.fBegin + 5] & 15 : 0;
  if (offsetSize > 8 || lengthSize > 8 || baseSize > 8 || indexSize > 8) return;
  size_t at = Iloc.fBegin + 6;
  uint64_t items = 0;
  if (!BeN(d, at, end, version < 2 ? 2 : 4, items)) return;
  at += version < 2 ? 2 : 4;
  for (uint64_t i = 0; i < items; ++i) {
    uint64_t id = 0, method = 0, base = 0, extents = 0, offset = 0, length = 0, ignored = 0;
    if (!BeN(d, at, end, version < 2 ? 2 : 4, id)) return;
    at += version < 2 ? 2 : 4;
    if (version == 1 || version == 2) {
      if (!BeN(d, at, end, 2, method)) return;
      method &= 15;
      at += 2;
    }
    if (!BeN(d, at + 2, end, baseSize, base) || !BeN(d, at + 2 + baseSize, end, 2, extents)) return;
    at += 4 + size_t(baseSize);
    for (uint64_t e = 0; e < extents; ++e) {
      uint64_t o = 0, l = 0;
      if (!BeN(d, at, end, indexSize, ignored) || !BeN(d, at + indexSize, end, offsetSize, o) ||
          !BeN(d, at + indexSize + offsetSize, end, lengthSize, l))
        return;
      at += size_t(indexSize + offsetSize + lengthSize);
      if (e == 0) offset = o, length = l;
    }
    const TSpan in = method == 0 ? TSpan{0, d.size()} : method == 1 ? Idat : TSpan{};
    if (extents == 0 || in.fEnd <= in.fBegin) continue;
    const uint64_t first = uint64_t(in.fBegin) + base + offset;
    if (base > d.size() || offset > d.size() || first >= in.fEnd) continue;
    const uint64_t last = length == 0 ? in.fEnd : std::min<uint64_t>(in.fEnd, first + length);
    Out.emplace_back(uint32_t(id), TSpan{size_t(first), size_t(last)});
  }
}

/// "" when the pictures the items declare inside their data (an HEVC item's parameter
/// sets, a grid's or an overlay's output) are about the sizes their ispe boxes state, else
/// why not. Files whose boxes this walk cannot follow are left to libheif.
std::string DeclaredSizesFitItems(const std::vector<uint8_t>& d) {
  TSpan meta, iprp, ipco, iinf, iloc, idat;
  std::vector<TSpan> ipmas;
  ForBoxes(d, TSpan{0, d.size()}, [&](uint32_t t, TSpan s) {
    if (t == Tag("meta") && s.fEnd - s.fBegin >= 4) meta = TSpan{s.fBegin + 4, s.fEnd};
  });
  ForBoxes(d, meta, [&](uint32_t t, TSpan s) {
    if (t == Tag("iprp")) iprp = s;
    if (t == Tag("iinf")) iinf = s;
    if (t == Tag("iloc")) iloc = s;
    if (t == Tag("idat")) idat = s;
  });
  ForBoxes(d, iprp, [&](uint32_t t, TSpan s) {
    if (t == Tag("ipco")) ipco = s;
    if (t == Tag("ipma")) ipmas.push_back(s);
  });
  std::vector<std::pair<uint32_t, TSpan>> props;  // in order: ipma counts them from 1
  ForBoxes(d, ipco, [&](uint32_t t, TSpan s) { props.emplace_back(t, s); });
  std::vector<std::pair<uint32_t, uint32_t>> types;  // item, type
  if (iinf.fEnd - iinf.fBegin >= 6) {
    const size_t first = iinf.fBegin + 4 + (d[iinf.fBegin] == 0 ? 2 : 4);
    ForBoxes(d, TSpan{std::min(first, iinf.fEnd), iinf.fEnd}, [&](uint32_t t, TSpan s) {
      uint64_t id = 0, type = 0;
      const int v = d[s.fBegin < s.fEnd ? s.fBegin : 0];
      if (t != Tag("infe") || v < 2) return;
      const int idBytes = v == 2 ? 2 : 4;
      if (BeN(d, s.fBegin + 4, s.fEnd, idBytes, id) &&
          BeN(d, s.fBegin + 6 + size_t(idBytes), s.fEnd, 4, type))
        types.emplace_back(uint32_t(id), uint32_t(type));
    });
  }
  std::vector<std::pair<uint32_t, TSpan>> data;
  ItemData(d, iloc, idat, data);
  // An item without a stated size (the format requires one; libheif lets it pass) is held
  // to the largest size any item states.
  uint64_t largest = 0;
  for (const auto& [type, span] : props)
    if (type == Tag("ispe") && span.fEnd - span.fBegin >= 12)
      largest = std::max<uint64_t>({largest, Be32(d, span.fBegin + 4), Be32(d, span.fBegin + 8)});

  // "" when what Item declares inside its data (Hvcc's parameter sets, a grid's or an
  // overlay's description) is about the size Ispe states, or without one the largest any
  // item states.
  auto CheckItem = [&](uint32_t Item, const TSpan* Hvcc, const TSpan* Ispe) -> std::string {
    if (!Ispe && largest == 0) return "";
    const uint64_t sw = Ispe ? Be32(d, Ispe->fBegin + 4) : largest;
    const uint64_t sh = Ispe ? Be32(d, Ispe->fBegin + 8) : largest;
    // A coded picture is the stated one rounded up to whole coding blocks (64 at the
    // most); a turned item may state its sides the other way round.
    const uint64_t side = std::max(sw, sh) + 64;
    auto tooLarge = [&](const char* what, uint64_t w, uint64_t h) {
      return what + std::string(" of item ") + std::to_string(Item) + " declares " +
             std::to_string(w) + " x " + std::to_string(h) + " pixels for " +
             (Ispe ? "an item of " + std::to_string(sw) + " x " + std::to_string(sh)
                   : "a file whose items state at most " + std::to_string(largest) +
                         " pixels a side") +
             ". Possible corrupt input?";
    };
    uint64_t w = 0, h = 0;
    if (Hvcc && HvccSize(d, *Hvcc, w, h) && (w > side || h > side))
      return tooLarge("the coded picture", w, h);
    // Every description the item has: a file may list one item twice, and which entry a
    // decoder follows is its own choice.
    for (const auto& [id, type] : types) {
      if (id != Item || (type != Tag("grid") && type != Tag("iovl"))) continue;
      for (const auto& [dataId, span] : data)
        if (dataId == Item && DerivedSize(d, span, type == Tag("iovl"), w, h) &&
            (w > side || h > side))
          return tooLarge(type == Tag("grid") ? "the grid" : "the overlay", w, h);
    }
    return "";
  };

  std::vector<uint32_t> associated;
  for (const TSpan& m : ipmas) {
    if (m.fEnd - m.fBegin < 8) continue;
    const int version = d[m.fBegin];
    const bool wideIndex = d[m.fBegin + 3] & 1;
    const uint32_t entries = Be32(d, m.fBegin + 4);
    size_t at = m.fBegin + 8;
    for (uint32_t e = 0; e < entries; ++e) {
      const size_t idBytes = version < 1 ? 2 : 4;
      if (m.fEnd - at < idBytes + 1) break;
      const uint32_t item = version < 1 ? uint32_t(d[at] << 8 | d[at + 1]) : Be32(d, at);
      associated.push_back(item);
      at += idBytes;
      const int count = d[at++];
      const TSpan* hvcc = nullptr;
      const TSpan* ispe = nullptr;
      for (int k = 0; k < count; ++k) {
        if (m.fEnd - at < (wideIndex ? 2u : 1u)) return "";
        const size_t index = wideIndex ? size_t((d[at] << 8 | d[at + 1]) & 0x7FFF) : d[at] & 0x7F;
        at += wideIndex ? 2 : 1;
        if (index == 0 || index > props.size()) continue;
        const auto& [type, span] = props[index - 1];
        if (type == Tag("hvcC")) hvcc = &span;
        if (type == Tag("ispe") && span.fEnd - span.fBegin >= 12) ispe = &span;
      }
      const std::string why = CheckItem(item, hvcc, ispe);
      if (!why.empty()) return why;
    }
  }
  // Grids and overlays without any property are held to the largest stated size too.
  for (const auto& [item, type] : types)
    if (std::find(associated.begin(), associated.end(), item) == associated.end()) {
      const std::string why = CheckItem(item, nullptr, nullptr);
      if (!why.empty()) return why;
    }
  return "";
}

std::string Why(const heif_error& e) {
  return e.message && *e.message ? e.message : "error " + std::to_string(int(e.code));
}

// The brands of the ftyp box: the major brand first.
std::vector<std::string> Brands(TIEStream& Stream) {
  uint8_t b[256] = {};
  const int64_t n = std::max<int64_t>(Stream.Read(b, sizeof b), 0);
  std::vector<std::string> out;
  if (n < 16 || std::memcmp(b + 4, "ftyp", 4) != 0) return out;
  const uint32_t size = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  if (size < 16) return out;
  const int64_t end = std::min<int64_t>(size, n);
  out.emplace_back(reinterpret_cast<const char*>(b + 8), 4);
  for (int64_t at = 16; at + 4 <= end; at += 4)
    out.emplace_back(reinterpret_cast<const char*>(b + at), 4);
  return out;
}

}  // namespace

bool IETryHEIF(TIEStream& Stream, TIOFileType FileType) {
  const std::vector<std::string> brands = Brands(Stream);
  if (brands.empty()) return false;
  auto has = [&](std::initializer_list<const char*> list) {
    for (const std::string& b : brands)
      for (const char* l : list)
        if (b == l) return true;
    return false;
  };
  const bool avif = has({"avif", "avis"});
  const bool heif =
      has({"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1"});
  // A mif1 file with an AV1 brand among its compatible ones is AVIF.
  if (FileType == ioAVIF) return avif;
  return heif && !avif;
}

void IEReadHEIF(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                bool Preview) {
  const int64_t start = Stream.Position();
  const char* const kFormat = IETryHEIF(Stream, ioAVIF) ? "AVIF" : "HEIF";
  Stream.SetPosition(start);
  Bitmap.RemoveAlphaChannel(false);
  InitOnce();
  std::vector<uint8_t> data;
  std::string why;
  if (!ielib::ReadWholeStream(Stream, data, why))
    return ielib::Fail(Progress, Params, kFormat, why);

  std::unique_ptr<heif_context, TContextFree> ctx(heif_context_alloc());
  if (!ctx) return ielib::Fail(Progress, Params, kFormat, "cannot create the decoder");
  heif_context_set_maximum_image_size_limit(ctx.get(), kMaxDimension);
  heif_error e =
      heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr);
  if (e.code != heif_error_Ok)
    return ielib::Fail(Progress, Params, kFormat, "not a readable HEIF file (" + Why(e) + ")");
  heif_image_handle* raw = nullptr;
  e = heif_context_get_primary_image_handle(ctx.get(), &raw);
  std::unique_ptr<heif_image_handle, THandleFree> handle(raw);
  if (e.code != heif_error_Ok || !handle)
    return ielib::Fail(Progress, Params, kFormat, "no primary image (" + Why(e) + ")");

  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int depth = std::max(heif_image_handle_get_luma_bits_per_pixel(handle.get()), 1);
  Params.SetWidth(width);
  Params.SetHeight(height);
  Params.OriginalWidth = width;
  Params.OriginalHeight = height;
  Params.BitsPerSample = depth;
  Params.SamplesPerPixel = alpha ? 4 : 3;
  Params.ImageCount = heif_context_get_number_of_top_level_images(ctx.get());
  TakeMetadata(handle.get(), Params);
  TakeColor(handle.get(), Params);
  // The pixels come turned and mirrored as the file's transformation properties say; an
  // EXIF orientation beside them only describes the same turn and must not apply again.
  if (Params.EXIF_Orientation() > 1) Params.SetEXIF_Orientation(1);
  // Beside the file and the buffer: libheif's decoded planes, its interleaved RGB(A) copy
  // and the decoder's own frames (the AV1 decoder keeps more of them), twice the bytes
  // above 8 bits.
  const bool wide = depth > 8;
  const double frames = kFormat[0] == 'A' ? 12 : 7;
  const int64_t peak =
      int64_t(data.size()) + iereader::BufferBytes(width, height, wide ? 48 : 24) +
      (alpha ? iereader::BufferBytes(width, height, 8) : 0) +
      ielib::PlaneBytes(width, height, (wide ? 2.0 : 1.0) * ((alpha ? 4 : 3) + frames));
  if (!ielib::CheckDeclaredSize(width, height, int64_t(data.size()), 0, peak, why))
    return ielib::Fail(Progress, Params, kFormat, why);
  if (Preview) return;
  why = DeclaredSizesFitItems(data);
  if (!why.empty()) return ielib::Fail(Progress, Params, kFormat, why);

  const bool deep = depth > 8;
  const heif_chroma chroma =
      deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  std::unique_ptr<heif_decoding_options, TOptionsFree> opts(heif_decoding_options_alloc());
  TProgressLink link{&Progress, 0};
  if (opts) {
    opts->start_progress = StartProgress;
    opts->on_progress = OnProgress;
    opts->end_progress = EndProgress;
    opts->progress_user_data = &link;
  }
  heif_image* rawImage = nullptr;
  e = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, opts.get());
  std::unique_ptr<heif_image, TImageFree> image(rawImage);
  if (e.code != heif_error_Ok || !image)
    return ielib::Fail(Progress, Params, kFormat, "cannot decode the image (" + Why(e) + ")");
  if (heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != height)
    return ielib::Fail(Progress, Params, kFormat, "the decoded image is not of the declared size");
  // Without a colr box the description may sit in the coded stream (HEVC and AV1 carry
  // one); the decoded image hands it over.
  if (!Params.HEIF_ColorDescription.Present) {
    heif_color_profile_nclx* streamNclx = nullptr;
    const bool ok =
        heif_image_get_nclx_color_profile(image.get(), &streamNclx).code == heif_error_Ok;
    if (ok && streamNclx)
      TakeNclx(streamNclx, Params);
    else if (streamNclx)
      heif_nclx_color_profile_free(streamNclx);
  }
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane || stride <= 0) return ielib::Fail(Progress, Params, kFormat, "no decoded pixels");
  const int bits =
      deep ? std::max(heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved), 1)
           : 8;

  if (!Bitmap.Allocate(width, height, deep ? ie48RGB : ie24RGB))
    return ielib::Fail(Progress, Params, kFormat, "not enough memory for the image");
  TIEBitmap* a = nullptr;
  if (alpha) {
    a = Bitmap.AlphaChannel();
    if (!a)
      return ielib::Fail(Progress, Params, kFormat, "not enough memory for the alpha channel");
    a->SetFull(false);
  }
  const int channels = alpha ? 4 : 3;
  const uint32_t maxv = (1u << std::min(bits, 16)) - 1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = plane + size_t(y) * size_t(stride);
    uint8_t* arow = a ? static_cast<uint8_t*>(a->Scanline(y)) : nullptr;
    if (!deep) {
      auto* o = static_cast<TRGB*>(Bitmap.Scanline(y));
      for (int x = 0; x < width; ++x) {
        const uint8_t* s = p + size_t(x) * channels;
        o[x] = {s[2], s[1], s[0]};
        if (arow) arow[x] = s[3];
      }
      continue;
    }
    // Samples of `bits` significant bits, little-endian, scaled to the full 16 bits.
    auto* o = static_cast<TRGB48*>(Bitmap.Scanline(y));
    auto sample = [&](int x, int c) {
      const uint8_t* s = p + (size_t(x) * channels + size_t(c)) * 2;
      const uint32_t v = std::min<uint32_t>(uint32_t(s[0] | s[1] << 8), maxv);
      return uint16_t((v * 65535u + maxv / 2) / maxv);
    };
    for (int x = 0; x < width; ++x) {
      o[x] = {sample(x, 0), sample(x, 1), sample(x, 2)};
      if (arow) arow[x] = uint8_t(sample(x, 3) >> 8);
    }
  }
  ielib::Report(Progress, 100);
}
