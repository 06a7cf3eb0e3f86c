#include "imaging/io/formats/HEIFBoxes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// The pictures items declare inside their data, against the sizes their ispe boxes state.
// libheif checks the stated sizes, but allocates what an overlay's or a grid's description
// says and hands the coded stream to its decoder, which allocates what the stream's own
// headers declare (HEVC parameter sets, AV1 sequence headers, in the hvcC or av1C box and
// again in the item's data, where the later one wins): a file of a few hundred bytes can so
// declare 50000 pixels a side behind an item of 64 x 64. These sizes are read here and
// compared before anything is decoded.

namespace ieheif {

namespace {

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

/// Big-endian unsigned of Bytes bytes (0 to 8) at At, if it lies before End.
bool BeN(const std::vector<uint8_t>& d, size_t At, size_t End, int Bytes, uint64_t& Value) {
  if (At > End || End - At < size_t(Bytes)) return false;
  Value = 0;
  for (int i = 0; i < Bytes; ++i) Value = Value << 8 | d[At + size_t(i)];
  return true;
}

/// Bits of a coded header, most significant first; an HEVC NAL unit's payload has its
/// emulation prevention bytes taken out first.
class TBits {
 public:
  TBits(const uint8_t* p, size_t n, bool Nal) {
    fBytes.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (Nal && i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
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
  /// AV1's uvlc(): 32 leading zeros or more give the largest value.
  uint64_t Uvlc() {
    int zeros = 0;
    while (fOk && Bit() == 0) ++zeros;
    if (!fOk || zeros >= 32) return (uint64_t(1) << 32) - 1;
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

/// A picture size a coded header declares.
struct TDeclared {
  uint64_t fWidth = 0, fHeight = 0;
  /// AV1 only: a frame header may state its own size in the sequence header's bit counts,
  /// which the decoder takes without holding it to the maximum: the largest it can state.
  uint64_t fCeilingWidth = 0, fCeilingHeight = 0;
  bool fFound = false;
  void Take(uint64_t w, uint64_t h, uint64_t cw = 0, uint64_t ch = 0) {
    fWidth = std::max(fWidth, w);
    fHeight = std::max(fHeight, h);
    fCeilingWidth = std::max(fCeilingWidth, cw);
    fCeilingHeight = std::max(fCeilingHeight, ch);
    fFound = true;
  }
};

/// The picture size an HEVC sequence parameter set declares (the NAL unit with its two
/// header bytes); false when it cannot be read.
bool SpsSize(const uint8_t* Nal, size_t Size, uint64_t& Width, uint64_t& Height) {
  if (Size < 3 || (Nal[0] >> 1 & 0x3F) != 33) return false;
  TBits b(Nal + 2, Size - 2, true);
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

/// The frame sizes an AV1 sequence header OBU's payload admits; false when it cannot be read.
bool Av1SequenceSize(const uint8_t* p, size_t n, TDeclared& Out) {
  TBits b(p, n, false);
  b.Bits(4);  // seq_profile, still_picture
  const bool reduced = b.Bits(1) != 0;
  if (reduced) {
    b.Bits(5);  // seq_level_idx[0]
  } else {
    bool decoderModel = false;
    int delayBits = 0;
    if (b.Bits(1)) {            // timing_info_present_flag
      b.Bits(32);               // num_units_in_display_tick
      b.Bits(32);               // time_scale
      if (b.Bits(1)) b.Uvlc();  // equal_picture_interval, num_ticks_per_picture_minus_1
      decoderModel = b.Bits(1) != 0;
      if (decoderModel) {
        delayBits = int(b.Bits(5)) + 1;  // buffer_delay_length_minus_1
        b.Bits(32);                      // num_units_in_decoding_tick
        b.Bits(10);  // buffer_removal_time_length_minus_1, frame_presentation_time_length_minus_1
      }
    }
    const bool displayDelay = b.Bits(1) != 0;
    const int points = int(b.Bits(5)) + 1;
    for (int i = 0; i < points && b.Ok(); ++i) {
      b.Bits(12);                     // operating_point_idc
      if (b.Bits(5) > 7) b.Bits(1);   // seq_level_idx, seq_tier
      if (decoderModel && b.Bits(1))  // decoder_model_present_for_this_op
        b.Bits(2 * delayBits + 1);    // decoder and encoder buffer delays, low_delay_mode_flag
      if (displayDelay && b.Bits(1)) b.Bits(4);  // initial_display_delay_minus_1
    }
  }
  const int widthBits = int(b.Bits(4)) + 1, heightBits = int(b.Bits(4)) + 1;
  const uint64_t w = uint64_t(b.Bits(widthBits)) + 1, h = uint64_t(b.Bits(heightBits)) + 1;
  if (!b.Ok()) return false;
  // A reduced header's frames have the maximum size; others may state their own.
  Out.Take(w, h, reduced ? w : uint64_t(1) << widthBits, reduced ? h : uint64_t(1) << heightBits);
  return true;
}

/// The largest picture the sequence parameter sets of an hvcC box declare.
void HvccSize(const std::vector<uint8_t>& d, TSpan c, TDeclared& Out) {
  if (c.fEnd - c.fBegin < 23) return;
  size_t at = c.fBegin + 22;
  const int arrays = d[at++];
  for (int a = 0; a < arrays; ++a) {
    if (c.fEnd - at < 3) return;
    const int count = d[at + 1] << 8 | d[at + 2];
    at += 3;
    for (int n = 0; n < count; ++n) {
      if (c.fEnd - at < 2) return;
      const size_t len = size_t(d[at] << 8 | d[at + 1]);
      at += 2;
      if (c.fEnd - at < len) return;
      uint64_t w = 0, h = 0;
      if (SpsSize(d.data() + at, len, w, h)) Out.Take(w, h);
      at += len;
    }
  }
}

// Parameter sets and sequence headers are a few hundred bytes; their sizes lie in the
// first few dozen.
constexpr size_t kHeaderBytes = 4096;

/// The sequence parameter sets among an HEVC item's NAL units (each after a 4-byte length,
/// the layout libheif hands to its decoder).
void HevcDataSize(const std::vector<uint8_t>& d, const TItemData& Data, TDeclared& Out) {
  const uint64_t end = ItemLength(Data);
  std::vector<uint8_t> nal;
  for (uint64_t at = 0; end - at >= 4;) {
    uint8_t l[4];
    if (!ReadItemBytes(d, Data, at, 4, l)) return;
    const uint64_t len = uint64_t(l[0]) << 24 | uint64_t(l[1]) << 16 | uint64_t(l[2]) << 8 | l[3];
    at += 4;
    if (len == 0 || len > end - at) return;
    uint8_t head = 0;
    if (ReadItemBytes(d, Data, at, 1, &head) && (head >> 1 & 0x3F) == 33) {
      nal.resize(size_t(std::min<uint64_t>(len, kHeaderBytes)));
      uint64_t w = 0, h = 0;
      if (ReadItemBytes(d, Data, at, nal.size(), nal.data()) &&
          SpsSize(nal.data(), nal.size(), w, h))
        Out.Take(w, h);
    }
    at += len;
  }
}

/// The sequence header OBUs among AV1 OBUs (an item's data, or an av1C box's configOBUs).
void Av1ObusSize(const std::vector<uint8_t>& d, const TItemData& Data, TDeclared& Out) {
  const uint64_t end = ItemLength(Data);
  std::vector<uint8_t> obu;
  for (uint64_t at = 0; at < end;) {
    uint8_t h[10] = {};
    const size_t got = size_t(std::min<uint64_t>(end - at, sizeof h));
    if (!ReadItemBytes(d, Data, at, got, h)) return;
    const int type = h[0] >> 3 & 15;
    size_t header = 1 + (h[0] >> 2 & 1);
    uint64_t size = 0;
    if (h[0] >> 1 & 1) {  // obu_has_size_field: leb128, 8 bytes at the most
      int i = 0;
      for (; i < 8 && header + size_t(i) < got; ++i) {
        size |= uint64_t(h[header + size_t(i)] & 0x7F) << (7 * i);
        if (!(h[header + size_t(i)] & 0x80)) break;
      }
      if (i == 8 || header + size_t(i) >= got) return;
      header += size_t(i) + 1;
    } else {
      if (header > end - at) return;
      size = end - at - header;
    }
    if (header > end - at || size > end - at - header) return;
    if (type == 1) {  // OBU_SEQUENCE_HEADER
      obu.resize(size_t(std::min<uint64_t>(size, kHeaderBytes)));
      if (ReadItemBytes(d, Data, at + header, obu.size(), obu.data()))
        Av1SequenceSize(obu.data(), obu.size(), Out);
    }
    at += header + size;
  }
}

/// The output size a grid or overlay item's description states (its first bytes).
bool DerivedSize(const std::vector<uint8_t>& d, const TItemData& Data, bool Overlay,
                 uint64_t& Width, uint64_t& Height) {
  uint8_t b[18] = {};
  const size_t n = size_t(std::min<uint64_t>(ItemLength(Data), sizeof b));
  if (n < 2 || !ReadItemBytes(d, Data, 0, n, b)) return false;
  const int bytes = b[1] & 1 ? 4 : 2;
  // grid: version, flags, rows - 1, columns - 1; overlay: version, flags, four fill values
  const size_t at = Overlay ? 10 : 4;
  if (at + 2 * size_t(bytes) > n) return false;
  Width = Height = 0;
  for (int i = 0; i < bytes; ++i) {
    Width = Width << 8 | b[at + size_t(i)];
    Height = Height << 8 | b[at + size_t(bytes + i)];
  }
  return true;
}

/// Every iloc entry: the extents of each item, in the file or in the idat box; false when
/// the box ends early.
bool ItemLocations(const std::vector<uint8_t>& d, TSpan Iloc, TSpan Idat,
                   std::vector<TItemData>& Out) {
  const size_t end = Iloc.fEnd;
  if (end - Iloc.fBegin < 8) return false;
  const int version = d[Iloc.fBegin];
  const int offsetSize = d[Iloc.fBegin + 4] >> 4, lengthSize = d[Iloc.fBegin + 4] & 15;
  const int baseSize = d[Iloc.fBegin + 5] >> 4;
  const int indexSize = version == 1 || version == 2 ? d[Iloc.fBegin + 5] & 15 : 0;
  if (offsetSize > 8 || lengthSize > 8 || baseSize > 8 || indexSize > 8) return false;
  size_t at = Iloc.fBegin + 6;
  uint64_t items = 0;
  const int idBytes = version < 2 ? 2 : 4;
  if (!BeN(d, at, end, idBytes, items)) return false;
  at += size_t(idBytes);
  for (uint64_t i = 0; i < items; ++i) {
    uint64_t id = 0, method = 0, base = 0, extents = 0;
    if (!BeN(d, at, end, idBytes, id)) return false;
    at += size_t(idBytes);
    if (version == 1 || version == 2) {
      if (!BeN(d, at, end, 2, method)) return false;
      method &= 15;
      at += 2;
    }
    if (!BeN(d, at + 2, end, baseSize, base) || !BeN(d, at + 2 + baseSize, end, 2, extents))
      return false;
    at += 4 + size_t(baseSize);
    TItemData item;
    item.fItem = uint32_t(id);
    // The data lies in the file (0) or in the idat box (1); built from other items (2) it
    // cannot be read here.
    const TSpan in = method == 0 ? TSpan{0, d.size()} : method == 1 ? Idat : TSpan{};
    item.fReadable = method < 2 && in.fBegin < in.fEnd;
    for (uint64_t e = 0; e < extents; ++e) {
      uint64_t ignored = 0, o = 0, l = 0;
      if (!BeN(d, at, end, indexSize, ignored) || !BeN(d, at + indexSize, end, offsetSize, o) ||
          !BeN(d, at + indexSize + offsetSize, end, lengthSize, l))
        return false;
      at += size_t(indexSize + offsetSize + lengthSize);
      if (!item.fReadable) continue;
      // A length of 0 runs to the end of the file or the idat box.
      const uint64_t size = in.fEnd - in.fBegin;
      if (base > size || o > size - base || (l > size - base - o)) {
        item.fReadable = false;
        continue;
      }
      const size_t first = in.fBegin + size_t(base + o);
      item.fExtents.push_back(TSpan{first, l == 0 ? in.fEnd : first + size_t(l)});
    }
    if (extents == 0) item.fReadable = false;
    Out.push_back(std::move(item));
  }
  return at == end;
}

}  // namespace

namespace {
struct TByItem {
  bool operator()(const TItemData* a, uint32_t b) const { return a->fItem < b; }
  bool operator()(uint32_t a, const TItemData* b) const { return a < b->fItem; }
};
}  // namespace

uint64_t ItemLength(const TItemData& Data) {
  uint64_t n = 0;
  for (const TSpan& e : Data.fExtents) n += e.fEnd - e.fBegin;
  return n;
}

bool ReadItemBytes(const std::vector<uint8_t>& File, const TItemData& Data, uint64_t At,
                   size_t Size, uint8_t* Out) {
  if (!Data.fReadable) return false;
  for (const TSpan& e : Data.fExtents) {
    if (Size == 0) break;
    const uint64_t length = e.fEnd - e.fBegin;
    if (At >= length) {
      At -= length;
      continue;
    }
    const size_t n = size_t(std::min<uint64_t>(length - At, Size));
    std::copy_n(File.data() + e.fBegin + size_t(At), n, Out);
    Out += n;
    Size -= n;
    At = 0;
  }
  return Size == 0;
}

THEIFItems ReadItems(const std::vector<uint8_t>& d) {
  THEIFItems out;
  TSpan meta, iprp, ipco, iinf, iloc, idat, iref, pitm;
  std::vector<TSpan> ipmas;
  int metas = 0, ftyps = 0;
  std::vector<uint32_t> seen;  // the boxes of meta and iprp, for fWhole
  bool whole = ForBoxes(d, TSpan{0, d.size()}, [&](uint32_t t, TSpan s) {
    if (t == Tag("meta") && s.fEnd - s.fBegin >= 4) meta = TSpan{s.fBegin + 4, s.fEnd}, ++metas;
    if (t == Tag("ftyp") && ftyps++ == 0) out.fFileType = TSpan{s.fBegin - 8, s.fEnd};
  });
  whole &= ForBoxes(d, meta, [&](uint32_t t, TSpan s) {
    seen.push_back(t);
    if (t == Tag("iprp")) iprp = s;
    if (t == Tag("iinf")) iinf = s;
    if (t == Tag("iloc")) iloc = s;
    if (t == Tag("idat")) idat = s;
    if (t == Tag("iref")) iref = s;
    if (t == Tag("pitm")) pitm = s;
  });
  whole &= ForBoxes(d, iprp, [&](uint32_t t, TSpan s) {
    seen.push_back(t);
    if (t == Tag("ipco")) ipco = s;
    if (t == Tag("ipma")) ipmas.push_back(s);
  });
  for (uint32_t t :
       {Tag("iprp"), Tag("iinf"), Tag("iloc"), Tag("iref"), Tag("pitm"), Tag("ipco"), Tag("ipma")})
    whole &= std::count(seen.begin(), seen.end(), t) == 1;
  whole &= metas == 1 && ftyps == 1 && out.fFileType.fBegin == 0;
  out.fPropertyContainer = ipco;
  whole &= ForBoxes(d, ipco, [&](uint32_t t, TSpan s) { out.fProperties.emplace_back(t, s); });
  if (iinf.fEnd - iinf.fBegin >= 6) {
    const size_t first = iinf.fBegin + 4 + (d[iinf.fBegin] == 0 ? 2 : 4);
    uint64_t entries = 0;
    whole &= BeN(d, iinf.fBegin + 4, iinf.fEnd, d[iinf.fBegin] == 0 ? 2 : 4, entries);
    size_t listed = 0;
    whole &= ForBoxes(d, TSpan{std::min(first, iinf.fEnd), iinf.fEnd}, [&](uint32_t t, TSpan s) {
      uint64_t id = 0, type = 0;
      const int v = d[s.fBegin < s.fEnd ? s.fBegin : 0];
      ++listed;
      if (t != Tag("infe") || v < 2) return;
      const int idBytes = v == 2 ? 2 : 4;
      if (BeN(d, s.fBegin + 4, s.fEnd, idBytes, id) &&
          BeN(d, s.fBegin + 6 + size_t(idBytes), s.fEnd, 4, type))
        out.fTypes.emplace_back(uint32_t(id), uint32_t(type));
    });
    whole &= listed == entries;
  } else {
    whole = false;
  }
  whole &= ItemLocations(d, iloc, idat, out.fData);
  for (const TSpan& m : ipmas) {
    if (m.fEnd - m.fBegin < 8) {
      whole = false;
      continue;
    }
    const int version = d[m.fBegin];
    const bool wideIndex = d[m.fBegin + 3] & 1;
    const uint32_t entries = Be32(d, m.fBegin + 4);
    size_t at = m.fBegin + 8;
    for (uint32_t e = 0; e < entries; ++e) {
      const size_t idBytes = version < 1 ? 2 : 4;
      if (m.fEnd - at < idBytes + 1) {
        whole = false;
        break;
      }
      const uint32_t item = version < 1 ? uint32_t(d[at] << 8 | d[at + 1]) : Be32(d, at);
      at += idBytes;
      const int count = d[at++];
      std::vector<TAssociation> props;
      for (int k = 0; k < count; ++k) {
        if (m.fEnd - at < (wideIndex ? 2u : 1u)) {
          whole = false;
          break;
        }
        const size_t raw = wideIndex ? size_t(d[at] << 8 | d[at + 1]) : d[at];
        const size_t index = raw & (wideIndex ? 0x7FFF : 0x7F);
        at += wideIndex ? 2 : 1;
        if (index > 0 && index <= out.fProperties.size())
          props.push_back({index - 1, (raw >> (wideIndex ? 15 : 7) & 1) != 0});
        else if (index > 0)
          whole = false;
      }
      out.fAssociations.emplace_back(item, std::move(props));
    }
    whole &= at == m.fEnd;
  }
  if (iref.fEnd - iref.fBegin >= 4) {
    const int idBytes = d[iref.fBegin] == 0 ? 2 : 4;
    whole &= ForBoxes(d, TSpan{iref.fBegin + 4, iref.fEnd}, [&](uint32_t t, TSpan s) {
      uint64_t from = 0, count = 0;
      if (t != Tag("dimg")) return;
      if (!BeN(d, s.fBegin, s.fEnd, idBytes, from) ||
          !BeN(d, s.fBegin + size_t(idBytes), s.fEnd, 2, count)) {
        whole = false;
        return;
      }
      std::vector<uint32_t> to;
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t id = 0;
        if (!BeN(d, s.fBegin + size_t(idBytes) + 2 + size_t(i * idBytes), s.fEnd, idBytes, id)) {
          whole = false;
          return;
        }
        to.push_back(uint32_t(id));
      }
      out.fDerivations.emplace_back(uint32_t(from), std::move(to));
    });
  }
  uint64_t primary = 0;
  if (pitm.fEnd - pitm.fBegin >= 4 &&
      BeN(d, pitm.fBegin + 4, pitm.fEnd, d[pitm.fBegin] == 0 ? 2 : 4, primary))
    out.fPrimary = uint32_t(primary);
  out.fWhole = whole;
  return out;
}

std::string DeclaredSizesFitItems(const std::vector<uint8_t>& d) {
  const THEIFItems items = ReadItems(d);
  // An item's extents may overlap, but joined they cannot hold more than the file unless
  // they repeat it: libheif joins them into one block, so 65535 extents over a file of
  // 100 KB would ask for 6.5 GB.
  for (const TItemData& data : items.fData)
    if (ItemLength(data) > d.size())
      return "the data of item " + std::to_string(data.fItem) + " joins " +
             std::to_string(ItemLength(data)) + " bytes from its extents, more than the file's " +
             std::to_string(d.size()) + ". Possible corrupt input?";
  // An item without a stated size (the format requires one; libheif lets it pass) is held
  // to the largest size any item states.
  uint64_t largest = 0;
  for (const auto& [type, span] : items.fProperties)
    if (type == Tag("ispe") && span.fEnd - span.fBegin >= 12)
      largest = std::max<uint64_t>({largest, Be32(d, span.fBegin + 4), Be32(d, span.fBegin + 8)});

  // "" when what Item declares (in its hvcC or av1C box, in its coded data, in a grid's or
  // an overlay's description) is about the size Ispe states, or without one the largest
  // any item states.
  // Each item's entries, found by binary search: a hostile file may list many thousands.
  std::vector<std::pair<uint32_t, uint32_t>> types = items.fTypes;
  std::sort(types.begin(), types.end());
  std::vector<const TItemData*> located;
  for (const TItemData& data : items.fData) located.push_back(&data);
  std::stable_sort(located.begin(), located.end(),
                   [](const TItemData* a, const TItemData* b) { return a->fItem < b->fItem; });

  auto CheckItem = [&](uint32_t Item, const std::pair<uint32_t, TSpan>* Config,
                       const TSpan* Ispe) -> std::string {
    if (!Ispe && largest == 0) return "";
    const uint64_t sw = Ispe ? Be32(d, Ispe->fBegin + 4) : largest;
    const uint64_t sh = Ispe ? Be32(d, Ispe->fBegin + 8) : largest;
    // A coded picture is the stated one rounded up to whole coding blocks (64 at the
    // most); a turned item may state its sides the other way round.
    const uint64_t side = std::max(sw, sh) + 64;
    auto tooLarge = [&](const std::string& what, uint64_t w, uint64_t h) {
      return what + " of item " + std::to_string(Item) + " declares " + std::to_string(w) + " x " +
             std::to_string(h) + " pixels for " +
             (Ispe ? "an item of " + std::to_string(sw) + " x " + std::to_string(sh)
                   : "a file whose items state at most " + std::to_string(largest) +
                         " pixels a side") +
             ". Possible corrupt input?";
    };
    TDeclared coded;
    if (Config && Config->first == Tag("hvcC")) HvccSize(d, Config->second, coded);
    if (Config && Config->first == Tag("av1C")) {
      const TSpan& c = Config->second;
      if (c.fEnd - c.fBegin > 4)  // marker, version, profile and flags, then configOBUs
        Av1ObusSize(d, TItemData{Item, true, {TSpan{c.fBegin + 4, c.fEnd}}}, coded);
    }
    // Every entry the item has: a file may list one item twice, and which entry a decoder
    // follows is its own choice.
    const auto itemTypes =
        std::equal_range(types.begin(), types.end(), std::pair<uint32_t, uint32_t>(Item, 0),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto itemData = std::equal_range(located.begin(), located.end(), Item, TByItem{});
    for (auto t = itemTypes.first; t != itemTypes.second; ++t) {
      const uint32_t type = t->second;
      const bool derived = type == Tag("grid") || type == Tag("iovl");
      const bool hevc = type == Tag("hvc1"), av1 = type == Tag("av01");
      if (!derived && !hevc && !av1) continue;
      for (auto l = itemData.first; l != itemData.second; ++l) {
        const TItemData& data = **l;
        if (!data.fReadable)
          return "the data of item " + std::to_string(Item) +
                 " is built from other items or lies outside the file, which this reader "
                 "does not follow";
        uint64_t w = 0, h = 0;
        if (derived && DerivedSize(d, data, type == Tag("iovl"), w, h) && (w > side || h > side))
          return tooLarge(type == Tag("grid") ? "the grid" : "the overlay", w, h);
        if (hevc) HevcDataSize(d, data, coded);
        if (av1) Av1ObusSize(d, data, coded);
      }
    }
    if (coded.fFound && (coded.fWidth > side || coded.fHeight > side))
      return tooLarge("the coded picture", coded.fWidth, coded.fHeight);
    // AV1 encoders write the fewest bits that hold the maximum size, so the largest frame
    // a header can state stays below twice it.
    if (coded.fFound && (coded.fCeilingWidth > 2 * side || coded.fCeilingHeight > 2 * side))
      return tooLarge("the sequence header (its frames' bit counts)", coded.fCeilingWidth,
                      coded.fCeilingHeight);
    return "";
  };

  std::vector<uint32_t> associated;
  for (const auto& [item, props] : items.fAssociations) associated.push_back(item);
  std::sort(associated.begin(), associated.end());
  for (const auto& [item, props] : items.fAssociations) {
    const std::pair<uint32_t, TSpan>* config = nullptr;
    const TSpan* ispe = nullptr;
    for (const TAssociation& a : props) {
      const auto& [type, span] = items.fProperties[a.fIndex];
      if (type == Tag("hvcC") || type == Tag("av1C")) config = &items.fProperties[a.fIndex];
      if (type == Tag("ispe") && span.fEnd - span.fBegin >= 12) ispe = &span;
    }
    const std::string why = CheckItem(item, config, ispe);
    if (!why.empty()) return why;
  }
  // Items without any property are held to the largest stated size too.
  for (const auto& [item, type] : items.fTypes)
    if (!std::binary_search(associated.begin(), associated.end(), item)) {
      const std::string why = CheckItem(item, nullptr, nullptr);
      if (!why.empty()) return why;
    }
  // The tiles of a grid and the inputs of an overlay are decoded whole, at the size they
  // state, yet only the derived picture's size is weighed: a 64 x 64 grid of one tile could
  // state 30000 x 30000. Each is held to the derived picture, or to a tile of 4096 pixels a
  // side for small pictures, the larger.
  std::vector<std::pair<uint32_t, const TSpan*>> stated;  // item, one of its ispe boxes
  for (const auto& [item, props] : items.fAssociations)
    for (const TAssociation& a : props)
      if (items.fProperties[a.fIndex].first == Tag("ispe") &&
          items.fProperties[a.fIndex].second.fEnd - items.fProperties[a.fIndex].second.fBegin >= 12)
        stated.emplace_back(item, &items.fProperties[a.fIndex].second);
  std::sort(stated.begin(), stated.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [from, parts] : items.fDerivations) {
    const auto derivedTypes =
        std::equal_range(types.begin(), types.end(), std::pair<uint32_t, uint32_t>(from, 0),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto derivedData = std::equal_range(located.begin(), located.end(), from, TByItem{});
    for (auto t = derivedTypes.first; t != derivedTypes.second; ++t) {
      if (t->second != Tag("grid") && t->second != Tag("iovl")) continue;
      for (auto l = derivedData.first; l != derivedData.second; ++l) {
        uint64_t w = 0, h = 0;
        if (!(*l)->fReadable || !DerivedSize(d, **l, t->second == Tag("iovl"), w, h)) continue;
        const uint64_t side = std::max<uint64_t>(std::max(w, h) + 64, 4096);
        for (uint32_t part : parts) {
          const auto own = std::equal_range(
              stated.begin(), stated.end(), std::pair<uint32_t, const TSpan*>(part, nullptr),
              [](const auto& a, const auto& b) { return a.first < b.first; });
          for (auto s = own.first; s != own.second; ++s) {
            const uint64_t pw = Be32(d, s->second->fBegin + 4), ph = Be32(d, s->second->fBegin + 8);
            if (pw > side || ph > side)
              return "item " + std::to_string(part) + ", part of the " +
                     (t->second == Tag("grid") ? "grid" : "overlay") + " of item " +
                     std::to_string(from) + ", states " + std::to_string(pw) + " x " +
                     std::to_string(ph) + " pixels for a picture of " + std::to_string(w) + " x " +
                     std::to_string(h) + ". Possible corrupt input?";
          }
        }
      }
    }
  }
  return "";
}

namespace {

/// One entry of `Item` in a list of (item, value) pairs; null when there is none or several.
template <typename T>
const T* OnlyEntry(const std::vector<std::pair<uint32_t, T>>& List, uint32_t Item) {
  const T* found = nullptr;
  for (const auto& [id, value] : List)
    if (id == Item) {
      if (found) return nullptr;
      found = &value;
    }
  return found;
}

const TItemData* OnlyData(const THEIFItems& Items, uint32_t Item) {
  const TItemData* found = nullptr;
  for (const TItemData& data : Items.fData)
    if (data.fItem == Item) {
      if (found) return nullptr;
      found = &data;
    }
  return found && found->fReadable ? found : nullptr;
}

/// The stated size of an item whose every property is one of Allowed (and, when Coded is
/// set, one of them its configuration box); false otherwise.
bool PlainItem(const std::vector<uint8_t>& d, const THEIFItems& Items, uint32_t Item,
               uint32_t Coded, uint32_t& Width, uint32_t& Height,
               std::vector<std::pair<uint32_t, int>>* Transforms = nullptr) {
  const std::vector<TAssociation>* props = OnlyEntry(Items.fAssociations, Item);
  if (!props) return false;
  bool ispe = false, config = Coded == 0;
  for (const TAssociation& a : *props) {
    const auto& [type, span] = Items.fProperties[a.fIndex];
    if (type == Tag("ispe") && !ispe && span.fEnd - span.fBegin >= 12) {
      ispe = true;
      Width = Be32(d, span.fBegin + 4);
      Height = Be32(d, span.fBegin + 8);
    } else if (Coded != 0 && type == Coded && !config) {
      config = true;
    } else if (Transforms && (type == Tag("irot") || type == Tag("imir")) &&
               span.fEnd > span.fBegin) {
      // irot: the angle in 90-degree steps counter-clockwise; imir: the axis.
      Transforms->emplace_back(type, d[span.fBegin] & (type == Tag("irot") ? 3 : 1));
    } else if (type != Tag("colr") && type != Tag("pixi") && type != Tag("pasp") &&
               type != Tag("clli") && type != Tag("mdcv")) {
      // A crop (clap) or anything else whose effect on one band is not its effect on the
      // whole.
      return false;
    }
  }
  return ispe && config;
}

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
void PutTag(std::vector<uint8_t>& b, uint32_t t) { Put32(b, t); }
/// A box around Payload; a full box when Version is 0 or more.
std::vector<uint8_t> Box(uint32_t Type, const std::vector<uint8_t>& Payload, int Version = -1,
                         uint32_t Flags = 0) {
  std::vector<uint8_t> b;
  Put32(b, uint32_t(8 + (Version >= 0 ? 4 : 0) + Payload.size()));
  PutTag(b, Type);
  if (Version >= 0) Put32(b, uint32_t(Version) << 24 | Flags);
  b.insert(b.end(), Payload.begin(), Payload.end());
  return b;
}

}  // namespace

bool GridPlan(const std::vector<uint8_t>& d, const THEIFItems& Items, uint32_t Item,
              TGridPlan& Out) {
  if (!Items.fWhole) return false;
  const uint32_t* type = OnlyEntry(Items.fTypes, Item);
  const TItemData* data = OnlyData(Items, Item);
  if (!type || *type != Tag("grid") || !data) return false;
  uint8_t g[12] = {};
  const uint64_t length = ItemLength(*data);
  if ((length != 8 && length != 12) || !ReadItemBytes(d, *data, 0, size_t(length), g)) return false;
  const int bytes = g[1] & 1 ? 4 : 2;
  if (g[0] != 0 || length != 4 + 2 * uint64_t(bytes)) return false;
  TGridPlan p;
  p.fItem = Item;
  p.fRows = g[2] + 1u;
  p.fColumns = g[3] + 1u;
  for (int i = 0; i < bytes; ++i) {
    p.fWidth = p.fWidth << 8 | g[4 + i];
    p.fHeight = p.fHeight << 8 | g[4 + bytes + i];
  }
  uint32_t sw = 0, sh = 0;
  if (!PlainItem(d, Items, Item, 0, sw, sh, &p.fTransforms) || sw != p.fWidth || sh != p.fHeight)
    return false;
  const std::vector<uint32_t>* tiles = OnlyEntry(Items.fDerivations, Item);
  if (!tiles || tiles->size() != size_t(p.fRows) * p.fColumns) return false;
  uint32_t coded = 0;
  for (uint32_t tile : *tiles) {
    const uint32_t* t = OnlyEntry(Items.fTypes, tile);
    if (!t || (*t != Tag("hvc1") && *t != Tag("av01")) || (coded && *t != coded) ||
        !OnlyData(Items, tile))
      return false;
    coded = *t;
    uint32_t w = 0, h = 0;
    if (!PlainItem(d, Items, tile, coded == Tag("hvc1") ? Tag("hvcC") : Tag("av1C"), w, h))
      return false;
    if (p.fTileWidth == 0) p.fTileWidth = w, p.fTileHeight = h;
    if (w != p.fTileWidth || h != p.fTileHeight || w == 0 || h == 0) return false;
  }
  // The tiles cover the output, and the last row and column each keep part of theirs.
  const uint64_t tw = p.fTileWidth, th = p.fTileHeight;
  if (p.fWidth == 0 || p.fHeight == 0 || tw * p.fColumns < p.fWidth ||
      tw * (p.fColumns - 1) >= p.fWidth || th * p.fRows < p.fHeight ||
      th * (p.fRows - 1) >= p.fHeight)
    return false;
  // The band's own stated size is a property added after the file's, indexed in 15 bits.
  if (Items.fProperties.size() + 1 > 0x7FFF) return false;
  p.fTiles = *tiles;
  Out = std::move(p);
  return true;
}

std::vector<uint8_t> GridBandFile(const std::vector<uint8_t>& d, const THEIFItems& Items,
                                  const TGridPlan& Plan, uint32_t Row) {
  if (Row >= Plan.fRows) return {};
  const uint32_t bandHeight = std::min(Plan.fTileHeight, Plan.fHeight - Row * Plan.fTileHeight);
  uint32_t band = 0;  // the band's grid item: an identifier no item of the file has
  for (const auto& [id, type] : Items.fTypes) band = std::max(band, id);
  if (band == UINT32_MAX) return {};
  ++band;
  const auto first = Plan.fTiles.begin() + ptrdiff_t(size_t(Row) * Plan.fColumns);
  const std::vector<uint32_t> cells(first, first + ptrdiff_t(Plan.fColumns));
  std::vector<uint32_t> tiles;  // each once, in the order of first use
  for (uint32_t t : cells)
    if (std::find(tiles.begin(), tiles.end(), t) == tiles.end()) tiles.push_back(t);

  // The data: the band's grid description (32-bit sizes), then each tile's data joined.
  std::vector<uint8_t> mdat = {0, 1, 0, uint8_t(Plan.fColumns - 1)};
  Put32(mdat, Plan.fWidth);
  Put32(mdat, bandHeight);
  std::vector<std::pair<uint32_t, uint32_t>> at = {{0, uint32_t(mdat.size())}};  // offset, length
  for (uint32_t t : tiles) {
    const TItemData* data = OnlyData(Items, t);
    const uint64_t length = data ? ItemLength(*data) : 0;
    // Tiles sharing data are joined once each: a row may not pass the file's size.
    if (!data || length > d.size() - std::min(d.size(), mdat.size()) ||
        length > UINT32_MAX - mdat.size())
      return {};
    const size_t offset = mdat.size();
    mdat.resize(offset + size_t(length));
    if (!ReadItemBytes(d, *data, 0, size_t(length), mdat.data() + offset)) return {};
    at.emplace_back(uint32_t(offset), uint32_t(length));
  }

  std::vector<uint8_t> hdlr(4, 0), pitm, iinf, iref, ipco, ipma;
  PutTag(hdlr, Tag("pict"));
  hdlr.resize(hdlr.size() + 13, 0);  // reserved, and an empty name
  Put32(pitm, band);
  Put32(iinf, uint32_t(1 + tiles.size()));
  auto infe = [&](uint32_t Id, uint32_t Type, uint32_t Flags) {
    std::vector<uint8_t> e;
    Put32(e, Id);
    Put16(e, 0);
    PutTag(e, Type);
    e.push_back(0);
    const std::vector<uint8_t> b = Box(Tag("infe"), e, 3, Flags);
    iinf.insert(iinf.end(), b.begin(), b.end());
  };
  infe(band, Tag("grid"), 0);
  for (uint32_t t : tiles) infe(t, *OnlyEntry(Items.fTypes, t), 1);
  std::vector<uint8_t> dimg;
  Put32(dimg, band);
  Put16(dimg, Plan.fColumns);
  for (uint32_t t : cells) Put32(dimg, t);
  iref = Box(Tag("dimg"), dimg);
  // The file's properties as they stand, so every index stays valid, and the band's size.
  ipco.assign(d.begin() + ptrdiff_t(Items.fPropertyContainer.fBegin),
              d.begin() + ptrdiff_t(Items.fPropertyContainer.fEnd));
  std::vector<uint8_t> ispe;
  Put32(ispe, Plan.fWidth);
  Put32(ispe, bandHeight);
  const std::vector<uint8_t> ispeBox = Box(Tag("ispe"), ispe, 0);
  ipco.insert(ipco.end(), ispeBox.begin(), ispeBox.end());
  const uint32_t bandIspe = uint32_t(Items.fProperties.size() + 1);
  Put32(ipma, uint32_t(1 + tiles.size()));
  // The band's grid takes the grid's properties under its own identifier.
  auto associate = [&](uint32_t Id, uint32_t From, bool Band) {
    const std::vector<TAssociation>& props = *OnlyEntry(Items.fAssociations, From);
    std::vector<uint32_t> indexes;
    for (const TAssociation& a : props) {
      // The band is decoded as it lies in the file: the grid's turns apply to the whole.
      const uint32_t type = Items.fProperties[a.fIndex].first;
      if (Band && (type == Tag("ispe") || type == Tag("irot") || type == Tag("imir"))) continue;
      indexes.push_back(uint32_t(a.fIndex + 1) | (a.fEssential ? 0x8000u : 0));
    }
    if (Band) indexes.push_back(bandIspe);
    Put32(ipma, Id);
    ipma.push_back(uint8_t(indexes.size()));
    for (uint32_t i : indexes) Put16(ipma, i);
  };
  associate(band, Plan.fItem, true);
  for (uint32_t t : tiles) associate(t, t, false);
  std::vector<uint8_t> iprp = Box(Tag("ipco"), ipco);
  const std::vector<uint8_t> ipmaBox = Box(Tag("ipma"), ipma, 1, 1);
  iprp.insert(iprp.end(), ipmaBox.begin(), ipmaBox.end());

  auto meta = [&](uint32_t DataAt) {
    std::vector<uint8_t> iloc = {0x44, 0x00};
    Put32(iloc, uint32_t(at.size()));
    for (size_t i = 0; i < at.size(); ++i) {
      Put32(iloc, i == 0 ? band : tiles[i - 1]);
      Put16(iloc, 0);  // construction method: the file
      Put16(iloc, 0);
      Put16(iloc, 1);
      Put32(iloc, DataAt + at[i].first);
      Put32(iloc, at[i].second);
    }
    std::vector<uint8_t> m;
    for (const std::vector<uint8_t>& b :
         {Box(Tag("hdlr"), hdlr, 0), Box(Tag("pitm"), pitm, 1), Box(Tag("iloc"), iloc, 2),
          Box(Tag("iinf"), iinf, 1), Box(Tag("iref"), iref, 1), Box(Tag("iprp"), iprp)})
      m.insert(m.end(), b.begin(), b.end());
    return Box(Tag("meta"), m, 0);
  };
  const size_t ftypSize = Items.fFileType.fEnd - Items.fFileType.fBegin;
  const size_t dataAt = ftypSize + meta(0).size() + 8;
  if (dataAt + mdat.size() > UINT32_MAX) return {};
  std::vector<uint8_t> out(d.begin() + ptrdiff_t(Items.fFileType.fBegin),
                           d.begin() + ptrdiff_t(Items.fFileType.fEnd));
  const std::vector<uint8_t> m = meta(uint32_t(dataAt)), data = Box(Tag("mdat"), mdat);
  out.insert(out.end(), m.begin(), m.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace ieheif

namespace ieheif {

bool SinglePlan(const std::vector<uint8_t>& File, const THEIFItems& Items, uint32_t Item,
                TSinglePlan& Out) {
  const uint32_t* type = OnlyEntry(Items.fTypes, Item);
  if (!type || (*type != Tag("hvc1") && *type != Tag("av01"))) return false;
  Out = TSinglePlan{};
  Out.fItem = Item;
  Out.fCoded = *type;
  const uint32_t config = *type == Tag("hvc1") ? Tag("hvcC") : Tag("av1C");
  Out.fData = OnlyData(Items, Item);
  if (!Out.fData ||
      !PlainItem(File, Items, Item, config, Out.fWidth, Out.fHeight, &Out.fTransforms))
    return false;
  // An item that a derived image is made of, or that is derived itself, is not a picture
  // of its own.
  for (const auto& [derived, parts] : Items.fDerivations)
    if (derived == Item || std::find(parts.begin(), parts.end(), Item) != parts.end()) return false;
  for (const TAssociation& a : *OnlyEntry(Items.fAssociations, Item))
    if (Items.fProperties[a.fIndex].first == config)
      Out.fConfig = Items.fProperties[a.fIndex].second;
  // av1C: 4 bytes of fields before the configuration OBUs.
  if (Out.fConfig.fEnd < Out.fConfig.fBegin + (config == Tag("av1C") ? 4 : 23) ||
      Out.fConfig.fEnd > File.size())
    return false;
  if (config == Tag("hvcC")) {
    // chromaFormat in the low two bits of byte 16: 1 4:2:0, 2 4:2:2, 3 4:4:4.
    const int format = File[Out.fConfig.fBegin + 16] & 3;
    Out.fShiftX = format == 1 || format == 2 ? 1 : 0;
    Out.fShiftY = format == 1 ? 1 : 0;
  } else {
    // Byte 2: tier, high_bitdepth, twelve_bit, mono_chrome, subsampling x, y, position.
    const uint8_t b = File[Out.fConfig.fBegin + 2];
    Out.fShiftX = (b >> 3) & 1;
    Out.fShiftY = (b >> 2) & 1;
  }
  return true;
}

bool HvccNals(const std::vector<uint8_t>& File, TSpan Config, std::vector<TSpan>& Out) {
  // 22 bytes of fixed fields, the number of arrays, then per array its NAL type, a count
  // and the NAL units, each after a 16-bit length.
  size_t at = Config.fBegin + 22;
  if (Config.fEnd > File.size() || at >= Config.fEnd) return false;
  const int arrays = File[at++];
  for (int a = 0; a < arrays; ++a) {
    if (at + 3 > Config.fEnd) return false;
    const uint32_t count = uint32_t(File[at + 1]) << 8 | File[at + 2];
    at += 3;
    for (uint32_t n = 0; n < count; ++n) {
      if (at + 2 > Config.fEnd) return false;
      const size_t length = size_t(File[at]) << 8 | File[at + 1];
      at += 2;
      if (length > Config.fEnd - at) return false;
      Out.push_back({at, at + length});
      at += length;
    }
  }
  return true;
}

}  // namespace ieheif

namespace ieheif {

std::string DerivedItemsArePictures(const THEIFItems& Items) {
  auto typeOf = [&Items](uint32_t Item) {
    for (const auto& entry : Items.fTypes)
      if (entry.first == Item) return entry.second;
    return uint32_t(0);
  };
  auto coded = [](uint32_t Type) {
    return Type == Tag("hvc1") || Type == Tag("av01") || Type == Tag("grid") ||
           Type == Tag("iden") || Type == Tag("iovl");
  };
  auto name = [](uint32_t Type) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
      const char c = char((Type >> shift) & 0xff);
      s += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return s;
  };
  for (const auto& derivation : Items.fDerivations) {
    const uint32_t type = typeOf(derivation.first);
    if (type != Tag("grid") && type != Tag("iden") && type != Tag("iovl")) continue;
    for (uint32_t part : derivation.second) {
      const uint32_t partType = typeOf(part);
      if (!coded(partType))
        return "item " + std::to_string(part) + ", part of the derived item " +
               std::to_string(derivation.first) + ", is not a picture (" +
               (partType ? "its type is '" + name(partType) + "'" : "it is not listed") +
               "). Possible corrupt input?";
    }
  }
  return "";
}

}  // namespace ieheif
