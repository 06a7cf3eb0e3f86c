#include "cli/ParamsJson.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/ImageWriters.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/IEExifFields.h"
#include "imaging/io/IEFileFormats.h"

using json = nlohmann::ordered_json;

namespace {

// nlohmann would print NaN and infinities as null too, but only by accident of its dumper;
// the contract of --params is explicit about it.
json Real(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json Rgb(TRGB c) { return json::array({c.r, c.g, c.b}); }

// The texts of one file's metadata (PNG text chunks, GIF comments) printed together stay
// within the metadata setting, counted as printed: a byte that JSON escapes as \u0000
// counts six. A megabyte of NUL bytes would otherwise print as a hundred megabytes.
class TTextBudget {
 public:
  TTextBudget() {
    const int64_t limit = IEGlobalSettings().MaxMetadataBytes;
    fLeft = limit > 0 ? size_t(limit) : SIZE_MAX;
  }
  /// The texts, each cut to what is left; once nothing is left, no further entries.
  json Strings(const std::vector<std::string>& v) {
    json a = json::array();
    for (const auto& s : v) {
      if (fLeft == 0) break;
      size_t n = 0, cost = 0;
      for (; n < s.size(); n++) {
        const unsigned char c = static_cast<unsigned char>(s[n]);
        const size_t k = c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
        if (cost + k > fLeft) break;
        cost += k;
      }
      fLeft -= cost;
      if (n < s.size()) fLeft = 0;
      a.push_back(s.substr(0, n));
    }
    return a;
  }

 private:
  size_t fLeft;
};

// The fixed 8-byte code of the user comment ("ASCII\0\0\0"): the padding says nothing.
std::string TrimCode(std::string s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

const char* Name(TIOJPEGColorspace v) {
  static const char* const k[] = {"ioJPEG_RGB", "ioJPEG_GRAYLEV", "ioJPEG_YCbCr", "ioJPEG_CMYK",
                                  "ioJPEG_YCbCrK"};
  return v < std::size(k) ? k[v] : "?";
}
const char* Name(TIOBMPVersion v) {
  static const char* const k[] = {"ioBMP_BM", "ioBMP_BM3", "ioBMP_BMOS2V1", "ioBMP_BMOS2V2",
                                  "ioBMP_V3", "ioBMP_V4",  "ioBMP_V5"};
  return v < std::size(k) ? k[v] : "?";
}
const char* Name(TIOBMPCompression v) {
  static const char* const k[] = {"ioBMP_UNCOMPRESSED", "ioBMP_RLE"};
  return v < std::size(k) ? k[v] : "?";
}
const char* Name(TIEGIFAction v) {
  static const char* const k[] = {"ioGIF_None", "ioGIF_DontRemove", "ioGIF_DrawBackground",
                                  "ioGIF_RestorePrev"};
  return v < std::size(k) ? k[v] : "?";
}

void AddJpeg(json& j, const TIOParams& p) {
  j["JPEG_ColorSpace"] = Name(p.JPEG_ColorSpace);
  j["JPEG_ScaleUsed"] = p.JPEG_ScaleUsed;
  j["JPEG_Progressive"] = p.JPEG_Progressive;
  j["JPEG_WarningTot"] = p.JPEG_WarningTot;
  j["JPEG_WarningCode"] = p.JPEG_WarningCode;
  json markers = json::array();
  for (int i = 0; i < p.JPEG_MarkerList.GetCount(); i++)
    markers.push_back({{"MarkerType", p.JPEG_MarkerList.GetMarkerType(i)},
                       {"Length", p.JPEG_MarkerList.GetMarkerLength(i)}});
  j["JPEG_MarkerList"] = markers;
}

// A GPS field that shows the block has the GPS group.
bool MarksGPS(const TIOParams& p, const TIEExifField& f) {
  if (!f.MarksGPS) return false;
  if (f.Kind == iefkText) return !(p.*f.Text).empty();
  return f.Kind == iefkReal && p.*f.Real != 0;
}

// Each EXIF field goes out only when it differs from the value that stands for "absent",
// in the order of the field table.
void AddExif(json& j, const TIOParams& p) {
  j["EXIF_HasEXIFData"] = p.EXIF_HasEXIFData;
  if (!p.EXIF_HasEXIFData) return;
  // GPS numbers are 0 when absent, but 0 is also a real latitude: the whole group goes out
  // as soon as the block carries any GPS entry.
  bool gps = false;
  for (const TIEExifField& f : IEExifFields()) gps = gps || MarksGPS(p, f);
  // The array accessors take a mutable object; they are only read here.
  TIOParams& fields = const_cast<TIOParams&>(p);
  for (const TIEExifField& f : IEExifFields()) {
    if (f.Directory == iedGPS) {
      if (!gps) continue;
      if (f.Kind == iefkText) j[f.Name] = p.*f.Text;
      if (f.Kind == iefkReal) j[f.Name] = Real(p.*f.Real);
      continue;
    }
    switch (f.Kind) {
      case iefkText:
        if (!(p.*f.Text).empty()) j[f.Name] = p.*f.Text;
        break;
      case iefkWide:
        if (!(p.*f.Wide).empty()) j[f.Name] = WideToUtf8(p.*f.Wide);
        break;
      case iefkInt:
        if (p.*f.Int != int(f.Absent)) j[f.Name] = p.*f.Int;
        break;
      case iefkReal:
        if (p.*f.Real != f.Absent) j[f.Name] = Real(p.*f.Real);
        break;
      case iefkIntArray: {
        const int* v = f.Ints(fields);
        if (std::all_of(v, v + f.Index, [&](int x) { return x == int(f.Absent); })) break;
        json a = json::array();
        for (int k = 0; k < f.Index; k++) a.push_back(v[k]);
        j[f.Name] = a;
        break;
      }
      case iefkRealArray: {
        const double* v = f.Reals(fields);
        if (std::all_of(v, v + f.Index, [&](double x) { return x == f.Absent; })) break;
        json a = json::array();
        for (int k = 0; k < f.Index; k++) a.push_back(Real(v[k]));
        j[f.Name] = a;
        break;
      }
      case iefkOrientation:
        if (p.EXIF_Orientation() != 0) j[f.Name] = p.EXIF_Orientation();
        break;
      case iefkMakerNote:
        if (!p.EXIF_MakerNote.Data.empty())
          j[f.Name] = {{"Length", p.EXIF_MakerNote.Data.size()},
                       {"LittleEndian", p.EXIF_MakerNote.LittleEndian}};
        break;
      case iefkUserComment: {
        // Cameras fill an unused comment with zeros or spaces.
        std::wstring comment = p.EXIF_UserComment;
        while (!comment.empty() && (comment.back() == L'\0' || comment.back() == L' '))
          comment.pop_back();
        if (!comment.empty()) j[f.Name] = WideToUtf8(comment);
        break;
      }
      case iefkUserCommentCode: {
        const std::string code = TrimCode(p.EXIF_UserCommentCode);
        if (!code.empty()) j[f.Name] = code;
        break;
      }
    }
  }
}

void AddPng(json& j, const TIOParams& p) {
  j["PNG_Interlaced"] = p.PNG_Interlaced;
  j["PNG_Background"] = Rgb(p.PNG_Background);
  TTextBudget budget;
  if (!p.PNG_TextKeys.empty()) {
    j["PNG_TextKeys"] = budget.Strings(p.PNG_TextKeys);
    j["PNG_TextValues"] = budget.Strings(p.PNG_TextValues);
  }
  // PNG_Chunks holds "key=text" of the same chunks as the two lists above: each text is
  // printed once, so only the chunks those lists lack go out here.
  std::set<std::string> listed;
  for (size_t i = 0; i < p.PNG_TextKeys.size() && i < p.PNG_TextValues.size(); i++)
    listed.insert(p.PNG_TextKeys[i] + "=" + p.PNG_TextValues[i]);
  std::vector<std::string> chunks;
  for (const std::string& c : p.PNG_Chunks)
    if (!listed.count(c)) chunks.push_back(c);
  if (!chunks.empty()) j["PNG_Chunks"] = budget.Strings(chunks);
}

void AddGif(json& j, const TIOParams& p) {
  j["GIF_Version"] = p.GIF_Version;
  j["GIF_ImageIndex"] = p.GIF_ImageIndex;
  j["GIF_WinWidth"] = p.GIF_WinWidth;
  j["GIF_WinHeight"] = p.GIF_WinHeight;
  j["GIF_Ratio"] = p.GIF_Ratio;
  j["GIF_Background"] = Rgb(p.GIF_Background);
  j["GIF_XPos"] = p.GIF_XPos;
  j["GIF_YPos"] = p.GIF_YPos;
  j["GIF_DelayTime"] = p.GIF_DelayTime;
  j["GIF_FlagTranspColor"] = p.GIF_FlagTranspColor;
  if (p.GIF_FlagTranspColor) j["GIF_TranspColor"] = Rgb(p.GIF_TranspColor);
  j["GIF_Interlaced"] = p.GIF_Interlaced;
  j["GIF_Action"] = Name(p.GIF_Action);
  if (!p.GIF_Comments.empty()) j["GIF_Comments"] = TTextBudget().Strings(p.GIF_Comments);
}

void AddBmp(json& j, const TIOParams& p) {
  j["BMP_Version"] = Name(p.BMP_Version);
  j["BMP_Compression"] = Name(p.BMP_Compression);
  j["BMP_HandleTransparency"] = p.BMP_HandleTransparency;
}

}  // namespace

std::string WideToUtf8(const std::wstring& Text) {
  std::string out;
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < Text.size(); i++) {
    const uint32_t u = uint32_t(Text[i]) & 0xFFFF;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < Text.size()) {
      const uint32_t lo = uint32_t(Text[i + 1]) & 0xFFFF;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i++;
        continue;
      }
    }
    put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

json ParamsToJson(const TIOParams& p, const TIEBitmap& Bitmap) {
  json j;
  j["Filename"] = p.Filename;
  j["FileType"] = p.FileType;
  j["Width"] = p.Width();
  j["Height"] = p.Height();
  j["OriginalWidth"] = p.OriginalWidth;
  j["OriginalHeight"] = p.OriginalHeight;
  j["DpiX"] = p.DpiX();
  j["DpiY"] = p.DpiY();
  j["BitsPerSample"] = p.BitsPerSample;
  j["SamplesPerPixel"] = p.SamplesPerPixel;
  j["ImageCount"] = p.ImageCount;
  j["PixelFormat"] =
      IEPixelFormatNames[Bitmap.PixelFormat() < std::size(IEPixelFormatNames) ? Bitmap.PixelFormat()
                                                                              : ieNull];
  j["HasAlpha"] = ImageHasAlpha(Bitmap);
  const TIEBitmap* thumb = p.EXIF_Bitmap.get();
  j["ExifThumbnail"] =
      thumb && !thumb->IsEmpty() ? json::array({thumb->Width(), thumb->Height()}) : json(nullptr);
  switch (p.FileType) {
    case ioJPEG:
      AddJpeg(j, p);
      AddExif(j, p);
      break;
    case ioPNG:
      AddPng(j, p);
      // PNG files carry EXIF in an eXIf chunk or a raw-profile text.
      if (p.EXIF_HasEXIFData) AddExif(j, p);
      break;
    case ioGIF:
      AddGif(j, p);
      break;
    case ioBMP:
      AddBmp(j, p);
      break;
    default:
      if (p.EXIF_HasEXIFData) AddExif(j, p);
      break;
  }
  return j;
}

std::string JsonText(const json& Value) {
  return Value.dump(2, ' ', false, json::error_handler_t::replace);
}
