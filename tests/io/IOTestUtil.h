#pragma once

// Fixtures for the loader tests, built in code: JPEG files encoded with libjpeg, TIFF/EXIF
// structures written byte by byte, and an independent libjpeg decode to compare with.

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace iotest {

using Bytes = std::vector<uint8_t>;

struct TMarkerSpec {
  int Type;  // 0xE0 + n, 0xFE
  Bytes Data;
};

struct TJpegLayout {
  int Width = 16, Height = 8;
  int Components = 3;                    // 1 gray, 3 colour, 4 CMYK
  J_COLOR_SPACE InSpace = JCS_RGB;       // pixels given in this space
  J_COLOR_SPACE StoreSpace = JCS_YCbCr;  // colour space written to the file
  bool Progressive = false;
  bool WriteJFIF = true;
  int DensityUnit = 1, XDensity = 72, YDensity = 72;
  int Quality = 95;
  std::vector<TMarkerSpec> Markers;  // written after the JFIF header, in order
  // Sample c of pixel (x, y).
  std::function<uint8_t(int x, int y, int c)> Pixel = [](int x, int y, int c) {
    return uint8_t((x * 37 + y * 91 + c * 53) & 0xFF);
  };
};

inline Bytes EncodeJpeg(const TJpegLayout& s) {
  jpeg_compress_struct ci;
  jpeg_error_mgr jerr;
  ci.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&ci);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&ci, &out, &outSize);
  ci.image_width = JDIMENSION(s.Width);
  ci.image_height = JDIMENSION(s.Height);
  ci.input_components = s.Components;
  ci.in_color_space = s.InSpace;
  jpeg_set_defaults(&ci);
  jpeg_set_colorspace(&ci, s.StoreSpace);
  jpeg_set_quality(&ci, s.Quality, TRUE);
  ci.write_JFIF_header = s.WriteJFIF ? TRUE : FALSE;
  ci.density_unit = UINT8(s.DensityUnit);
  ci.X_density = UINT16(s.XDensity);
  ci.Y_density = UINT16(s.YDensity);
  if (s.Progressive) jpeg_simple_progression(&ci);
  jpeg_start_compress(&ci, TRUE);
  for (const auto& m : s.Markers)
    jpeg_write_marker(&ci, m.Type, m.Data.data(), unsigned(m.Data.size()));
  std::vector<JSAMPLE> row(size_t(s.Width) * s.Components);
  while (ci.next_scanline < ci.image_height) {
    int y = int(ci.next_scanline);
    for (int x = 0; x < s.Width; ++x)
      for (int c = 0; c < s.Components; ++c) row[size_t(x) * s.Components + c] = s.Pixel(x, y, c);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&ci, rows, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  Bytes b(out, out + outSize);
  free(out);
  return b;
}

/// An independent decode with libjpeg's defaults: rows of out_color_space samples.
struct TDecoded {
  int Width = 0, Height = 0, Components = 0;
  Bytes Pixels;
  bool Ok = false;
};

inline TDecoded DecodeReference(const Bytes& file, J_COLOR_SPACE out, int scaleDenom = 1) {
  TDecoded d;
  jpeg_decompress_struct ci;
  jpeg_error_mgr jerr;
  ci.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, file.data(), (unsigned long)file.size());
  jpeg_read_header(&ci, TRUE);
  ci.out_color_space = out;
  ci.scale_num = 1;
  ci.scale_denom = unsigned(scaleDenom);
  jpeg_start_decompress(&ci);
  d.Width = int(ci.output_width);
  d.Height = int(ci.output_height);
  d.Components = ci.output_components;
  d.Pixels.resize(size_t(d.Width) * d.Height * d.Components);
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW r[1] = {d.Pixels.data() + size_t(ci.output_scanline) * d.Width * d.Components};
    jpeg_read_scanlines(&ci, r, 1);
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  d.Ok = true;
  return d;
}

/// A private temporary folder for files a test writes; removed at the end of the test.
class TTempDir {
 public:
  TTempDir() {
    char tmpl[] = "/tmp/thumbchain-io-XXXXXX";
    fPath = mkdtemp(tmpl);
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  std::string Write(const std::string& name, const Bytes& data) const {
    std::string p = fPath + "/" + name;
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }
  std::string Path(const std::string& name) const { return fPath + "/" + name; }

 private:
  std::string fPath;
};

inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---- TIFF / EXIF structures written byte by byte

/// Lays out directories and data blobs after an 8-byte header: each directory is followed
/// by its out-of-line values; blobs come last. Offsets are filled in by Build.
class TTiffWriter {
 public:
  struct TEntry {
    uint16_t Tag, Type;
    uint32_t Count;
    Bytes Raw;               // values in file byte order
    int LinkDir = -1;        // value = offset of that directory
    int LinkBlob = -1;       // value = offset of that blob
    int BlobLen = -1;        // value = length of that blob
    int64_t RawOffset = -1;  // value = this literal offset
  };
  struct TDir {
    std::vector<TEntry> Entries;
    int Next = -1;         // index of the next directory, -1 for none
    int64_t NextRaw = -1;  // a literal next offset instead
  };

  explicit TTiffWriter(bool le) : fLE(le) {}
  bool LE() const { return fLE; }
  int AddDir() {
    fDirs.emplace_back();
    return int(fDirs.size()) - 1;
  }
  int AddBlob(Bytes b) {
    fBlobs.push_back(std::move(b));
    return int(fBlobs.size()) - 1;
  }
  TDir& Dir(int i) { return fDirs[size_t(i)]; }

  Bytes U16(uint32_t v) const {
    return fLE ? Bytes{uint8_t(v), uint8_t(v >> 8)} : Bytes{uint8_t(v >> 8), uint8_t(v)};
  }
  Bytes U32(uint32_t v) const {
    return fLE ? Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}
               : Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  void Short(int d, uint16_t tag, std::vector<uint16_t> v) {
    Bytes r;
    for (auto x : v) Append(r, U16(x));
    Dir(d).Entries.push_back({tag, 3, uint32_t(v.size()), r});
  }
  void Long(int d, uint16_t tag, std::vector<uint32_t> v) {
    Bytes r;
    for (auto x : v) Append(r, U32(x));
    Dir(d).Entries.push_back({tag, 4, uint32_t(v.size()), r});
  }
  void Rational(int d, uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> v,
                uint16_t type = 5) {
    Bytes r;
    for (auto [n, dd] : v) {
      Append(r, U32(n));
      Append(r, U32(dd));
    }
    Dir(d).Entries.push_back({tag, type, uint32_t(v.size()), r});
  }
  void Ascii(int d, uint16_t tag, const std::string& s) {
    Bytes r(s.begin(), s.end());
    r.push_back(0);
    Dir(d).Entries.push_back({tag, 2, uint32_t(r.size()), r});
  }
  void Undefined(int d, uint16_t tag, Bytes r, uint16_t type = 7) {
    Dir(d).Entries.push_back({tag, type, uint32_t(r.size()), r});
  }
  /// An entry whose header says Count but whose values are whatever Raw holds.
  void RawEntry(int d, uint16_t tag, uint16_t type, uint32_t count, Bytes raw) {
    Dir(d).Entries.push_back({tag, type, count, raw});
  }
  void LinkDir(int d, uint16_t tag, int target) {
    Dir(d).Entries.push_back({tag, 4, 1, {}, target});
  }
  void LinkBlob(int d, uint16_t tag, int blob) {
    Dir(d).Entries.push_back({tag, 4, 1, {}, -1, blob});
  }
  void BlobLength(int d, uint16_t tag, int blob) {
    Dir(d).Entries.push_back({tag, 4, 1, {}, -1, -1, blob});
  }

  /// The TIFF structure; IFD0 is directory 0.
  Bytes Build() const {
    std::vector<int64_t> dirOff(fDirs.size()), blobOff(fBlobs.size());
    int64_t pos = 8;
    for (size_t i = 0; i < fDirs.size(); ++i) {
      dirOff[i] = pos;
      pos += 2 + int64_t(fDirs[i].Entries.size()) * 12 + 4;
      for (auto& e : fDirs[i].Entries)
        if (e.Raw.size() > 4) pos += int64_t(e.Raw.size()) + (e.Raw.size() & 1);
    }
    for (size_t i = 0; i < fBlobs.size(); ++i) {
      blobOff[i] = pos;
      pos += int64_t(fBlobs[i].size());
    }
    Bytes out;
    if (fLE)
      out = {'I', 'I'};
    else
      out = {'M', 'M'};
    Append(out, U16(42));
    Append(out, U32(fDirs.empty() ? 0 : uint32_t(dirOff[0])));
    for (size_t i = 0; i < fDirs.size(); ++i) {
      const TDir& d = fDirs[i];
      Append(out, U16(uint32_t(d.Entries.size())));
      int64_t data = dirOff[i] + 2 + int64_t(d.Entries.size()) * 12 + 4;
      Bytes tail;
      for (auto& e : d.Entries) {
        Append(out, U16(e.Tag));
        Append(out, U16(e.Type));
        Append(out, U32(e.Count));
        if (e.LinkDir >= 0)
          Append(out, U32(uint32_t(dirOff[size_t(e.LinkDir)])));
        else if (e.LinkBlob >= 0)
          Append(out, U32(uint32_t(blobOff[size_t(e.LinkBlob)])));
        else if (e.BlobLen >= 0)
          Append(out, U32(uint32_t(fBlobs[size_t(e.BlobLen)].size())));
        else if (e.Raw.size() > 4) {
          Append(out, U32(uint32_t(data + int64_t(tail.size()))));
          Append(tail, e.Raw);
          if (e.Raw.size() & 1) tail.push_back(0);
        } else {
          Bytes v = e.Raw;
          v.resize(4, 0);
          Append(out, v);
        }
      }
      uint32_t next = d.NextRaw >= 0 ? uint32_t(d.NextRaw)
                      : d.Next >= 0  ? uint32_t(dirOff[size_t(d.Next)])
                                     : 0;
      Append(out, U32(next));
      Append(out, tail);
    }
    for (auto& b : fBlobs) Append(out, b);
    return out;
  }

  static void Append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

 private:
  bool fLE;
  std::vector<TDir> fDirs;
  std::vector<Bytes> fBlobs;
};

/// "Exif\0\0" + the structure: the payload of an APP1 marker.
inline Bytes ExifPayload(const Bytes& tiff) {
  Bytes p = {'E', 'x', 'i', 'f', 0, 0};
  p.insert(p.end(), tiff.begin(), tiff.end());
  return p;
}

}  // namespace iotest
