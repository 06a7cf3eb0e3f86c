#include "cli/ParamsJson.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/ImageWriters.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/IEFileFormats.h"

using json = nlohmann::ordered_json;

namespace {

// nlohmann would print NaN and infinities as null too, but only by accident of its dumper;
// the contract of --params is explicit about it.
json Real(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json Rgb(TRGB c) { return json::array({c.r, c.g, c.b}); }

template <size_t N>
json RealArray(const double (&v)[N]) {
  json a = json::array();
  for (double x : v) a.push_back(Real(x));
  return a;
}

template <size_t N>
bool AllEqual(const double (&v)[N], double Value) {
  for (double x : v)
    if (x != Value) return false;
  return true;
}

json Strings(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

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

// Each EXIF field goes out only when it differs from the value that stands for "absent".
void AddExif(json& j, const TIOParams& p) {
  j["EXIF_HasEXIFData"] = p.EXIF_HasEXIFData;
  if (!p.EXIF_HasEXIFData) return;
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
  };
  auto wide = [&](const char* name, const std::wstring& v) {
    if (!v.empty()) j[name] = WideToUtf8(v);
  };
  auto integer = [&](const char* name, int v, int absent) {
    if (v != absent) j[name] = v;
  };
  auto real = [&](const char* name, double v, double absent) {
    if (v != absent) j[name] = Real(v);
  };
  text("EXIF_ImageDescription", p.EXIF_ImageDescription);
  text("EXIF_Make", p.EXIF_Make);
  text("EXIF_Model", p.EXIF_Model);
  integer("EXIF_Orientation", p.EXIF_Orientation(), 0);
  real("EXIF_XResolution", p.EXIF_XResolution, 0);
  real("EXIF_YResolution", p.EXIF_YResolution, 0);
  integer("EXIF_ResolutionUnit", p.EXIF_ResolutionUnit, 0);
  text("EXIF_Software", p.EXIF_Software);
  text("EXIF_DateTime", p.EXIF_DateTime);
  text("EXIF_Artist", p.EXIF_Artist);
  if (!AllEqual(p.EXIF_WhitePoint, -1)) j["EXIF_WhitePoint"] = RealArray(p.EXIF_WhitePoint);
  if (!AllEqual(p.EXIF_PrimaryChromaticities, -1))
    j["EXIF_PrimaryChromaticities"] = RealArray(p.EXIF_PrimaryChromaticities);
  if (!AllEqual(p.EXIF_YCbCrCoefficients, -1))
    j["EXIF_YCbCrCoefficients"] = RealArray(p.EXIF_YCbCrCoefficients);
  integer("EXIF_YCbCrPositioning", p.EXIF_YCbCrPositioning, -1);
  if (!AllEqual(p.EXIF_ReferenceBlackWhite, -1))
    j["EXIF_ReferenceBlackWhite"] = RealArray(p.EXIF_ReferenceBlackWhite);
  text("EXIF_Copyright", p.EXIF_Copyright);
  bool subjectArea = false;
  for (int v : p.EXIF_SubjectArea) subjectArea |= v != -1;
  if (subjectArea)
    j["EXIF_SubjectArea"] = {p.EXIF_SubjectArea[0], p.EXIF_SubjectArea[1], p.EXIF_SubjectArea[2],
                             p.EXIF_SubjectArea[3]};
  integer("EXIF_XPRating", p.EXIF_XPRating, -1);
  wide("EXIF_XPTitle", p.EXIF_XPTitle);
  wide("EXIF_XPComment", p.EXIF_XPComment);
  wide("EXIF_XPAuthor", p.EXIF_XPAuthor);
  wide("EXIF_XPKeywords", p.EXIF_XPKeywords);
  wide("EXIF_XPSubject", p.EXIF_XPSubject);
  real("EXIF_ExposureTime", p.EXIF_ExposureTime, -1);
  real("EXIF_FNumber", p.EXIF_FNumber, -1);
  integer("EXIF_ExposureProgram", p.EXIF_ExposureProgram, -1);
  if (p.EXIF_ISOSpeedRatings[0] != 0 || p.EXIF_ISOSpeedRatings[1] != 0)
    j["EXIF_ISOSpeedRatings"] = {p.EXIF_ISOSpeedRatings[0], p.EXIF_ISOSpeedRatings[1]};
  text("EXIF_ExifVersion", p.EXIF_ExifVersion);
  text("EXIF_DateTimeOriginal", p.EXIF_DateTimeOriginal);
  text("EXIF_DateTimeDigitized", p.EXIF_DateTimeDigitized);
  real("EXIF_CompressedBitsPerPixel", p.EXIF_CompressedBitsPerPixel, 0);
  real("EXIF_ShutterSpeedValue", p.EXIF_ShutterSpeedValue, -1);
  real("EXIF_ApertureValue", p.EXIF_ApertureValue, -1);
  real("EXIF_BrightnessValue", p.EXIF_BrightnessValue, -1000);
  real("EXIF_ExposureBiasValue", p.EXIF_ExposureBiasValue, -1000);
  real("EXIF_MaxApertureValue", p.EXIF_MaxApertureValue, -1000);
  real("EXIF_SubjectDistance", p.EXIF_SubjectDistance, -1);
  integer("EXIF_MeteringMode", p.EXIF_MeteringMode, -1);
  integer("EXIF_LightSource", p.EXIF_LightSource, -1);
  integer("EXIF_Flash", p.EXIF_Flash, -1);
  real("EXIF_FocalLength", p.EXIF_FocalLength, -1);
  if (!p.EXIF_MakerNote.Data.empty())
    j["EXIF_MakerNote"] = {{"Length", p.EXIF_MakerNote.Data.size()},
                           {"LittleEndian", p.EXIF_MakerNote.LittleEndian}};
  // Cameras fill an unused comment with zeros or spaces.
  std::wstring comment = p.EXIF_UserComment;
  while (!comment.empty() && (comment.back() == L'\0' || comment.back() == L' '))
    comment.pop_back();
  wide("EXIF_UserComment", comment);
  text("EXIF_UserCommentCode", TrimCode(p.EXIF_UserCommentCode));
  text("EXIF_SubsecTime", p.EXIF_SubsecTime);
  text("EXIF_SubsecTimeOriginal", p.EXIF_SubsecTimeOriginal);
  text("EXIF_SubsecTimeDigitized", p.EXIF_SubsecTimeDigitized);
  text("EXIF_FlashPixVersion", p.EXIF_FlashPixVersion);
  integer("EXIF_ColorSpace", p.EXIF_ColorSpace, -1);
  integer("EXIF_ExifImageWidth", p.EXIF_ExifImageWidth, 0);
  integer("EXIF_ExifImageHeight", p.EXIF_ExifImageHeight, 0);
  text("EXIF_RelatedSoundFile", p.EXIF_RelatedSoundFile);
  real("EXIF_FocalPlaneXResolution", p.EXIF_FocalPlaneXResolution, -1);
  real("EXIF_FocalPlaneYResolution", p.EXIF_FocalPlaneYResolution, -1);
  integer("EXIF_FocalPlaneResolutionUnit", p.EXIF_FocalPlaneResolutionUnit, -1);
  integer("EXIF_SubjectLocationX", p.EXIF_SubjectLocationX, -1);
  integer("EXIF_SubjectLocationY", p.EXIF_SubjectLocationY, -1);
  real("EXIF_ExposureIndex", p.EXIF_ExposureIndex, -1);
  integer("EXIF_SensingMethod", p.EXIF_SensingMethod, -1);
  integer("EXIF_FileSource", p.EXIF_FileSource, -1);
  integer("EXIF_SceneType", p.EXIF_SceneType, -1);
  integer("EXIF_ExposureMode", p.EXIF_ExposureMode, -1);
  integer("EXIF_WhiteBalance", p.EXIF_WhiteBalance, -1);
  real("EXIF_DigitalZoomRatio", p.EXIF_DigitalZoomRatio, -1);
  integer("EXIF_FocalLengthIn35mmFilm", p.EXIF_FocalLengthIn35mmFilm, -1);
  integer("EXIF_SceneCaptureType", p.EXIF_SceneCaptureType, -1);
  integer("EXIF_GainControl", p.EXIF_GainControl, -1);
  integer("EXIF_Contrast", p.EXIF_Contrast, -1);
  integer("EXIF_Saturation", p.EXIF_Saturation, -1);
  integer("EXIF_Sharpness", p.EXIF_Sharpness, -1);
  integer("EXIF_SubjectDistanceRange", p.EXIF_SubjectDistanceRange, -1);
  text("EXIF_ImageUniqueID", p.EXIF_ImageUniqueID);
  text("EXIF_CameraOwnerName", p.EXIF_CameraOwnerName);
  text("EXIF_BodySerialNumber", p.EXIF_BodySerialNumber);
  text("EXIF_LensMake", p.EXIF_LensMake);
  text("EXIF_LensModel", p.EXIF_LensModel);
  text("EXIF_LensSerialNumber", p.EXIF_LensSerialNumber);
  real("EXIF_Gamma", p.EXIF_Gamma, -1);
  text("EXIF_InteropIndex", p.EXIF_InteropIndex);
  text("EXIF_InteropVersion", p.EXIF_InteropVersion);

  // GPS numbers are 0 when absent, but 0 is also a real latitude: the whole group goes out
  // as soon as the block carries any GPS entry.
  const bool gps = !p.EXIF_GPSVersionID.empty() || !p.EXIF_GPSLatitudeRef.empty() ||
                   !p.EXIF_GPSLongitudeRef.empty() || !p.EXIF_GPSAltitudeRef.empty() ||
                   !p.EXIF_GPSSatellites.empty() || !p.EXIF_GPSStatus.empty() ||
                   !p.EXIF_GPSMeasureMode.empty() || !p.EXIF_GPSSpeedRef.empty() ||
                   !p.EXIF_GPSTrackRef.empty() || !p.EXIF_GPSImgDirectionRef.empty() ||
                   !p.EXIF_GPSMapDatum.empty() || !p.EXIF_GPSDestLatitudeRef.empty() ||
                   !p.EXIF_GPSDestLongitudeRef.empty() || !p.EXIF_GPSDestBearingRef.empty() ||
                   !p.EXIF_GPSDestDistanceRef.empty() || !p.EXIF_GPSDateStamp.empty() ||
                   p.EXIF_GPSLatitudeDegrees != 0 || p.EXIF_GPSLongitudeDegrees != 0 ||
                   p.EXIF_GPSAltitude != 0 || p.EXIF_GPSTimeStampHour != 0 ||
                   p.EXIF_GPSTimeStampMinute != 0 || p.EXIF_GPSTimeStampSecond != 0;
  if (!gps) return;
  j["EXIF_GPSVersionID"] = p.EXIF_GPSVersionID;
  j["EXIF_GPSLatitudeRef"] = p.EXIF_GPSLatitudeRef;
  j["EXIF_GPSLatitudeDegrees"] = Real(p.EXIF_GPSLatitudeDegrees);
  j["EXIF_GPSLatitudeMinutes"] = Real(p.EXIF_GPSLatitudeMinutes);
  j["EXIF_GPSLatitudeSeconds"] = Real(p.EXIF_GPSLatitudeSeconds);
  j["EXIF_GPSLongitudeRef"] = p.EXIF_GPSLongitudeRef;
  j["EXIF_GPSLongitudeDegrees"] = Real(p.EXIF_GPSLongitudeDegrees);
  j["EXIF_GPSLongitudeMinutes"] = Real(p.EXIF_GPSLongitudeMinutes);
  j["EXIF_GPSLongitudeSeconds"] = Real(p.EXIF_GPSLongitudeSeconds);
  j["EXIF_GPSAltitudeRef"] = p.EXIF_GPSAltitudeRef;
  j["EXIF_GPSAltitude"] = Real(p.EXIF_GPSAltitude);
  j["EXIF_GPSTimeStampHour"] = Real(p.EXIF_GPSTimeStampHour);
  j["EXIF_GPSTimeStampMinute"] = Real(p.EXIF_GPSTimeStampMinute);
  j["EXIF_GPSTimeStampSecond"] = Real(p.EXIF_GPSTimeStampSecond);
  j["EXIF_GPSSatellites"] = p.EXIF_GPSSatellites;
  j["EXIF_GPSStatus"] = p.EXIF_GPSStatus;
  j["EXIF_GPSMeasureMode"] = p.EXIF_GPSMeasureMode;
  j["EXIF_GPSDOP"] = Real(p.EXIF_GPSDOP);
  j["EXIF_GPSSpeedRef"] = p.EXIF_GPSSpeedRef;
  j["EXIF_GPSSpeed"] = Real(p.EXIF_GPSSpeed);
  j["EXIF_GPSTrackRef"] = p.EXIF_GPSTrackRef;
  j["EXIF_GPSTrack"] = Real(p.EXIF_GPSTrack);
  j["EXIF_GPSImgDirectionRef"] = p.EXIF_GPSImgDirectionRef;
  j["EXIF_GPSImgDirection"] = Real(p.EXIF_GPSImgDirection);
  j["EXIF_GPSMapDatum"] = p.EXIF_GPSMapDatum;
  j["EXIF_GPSDestLatitudeRef"] = p.EXIF_GPSDestLatitudeRef;
  j["EXIF_GPSDestLatitudeDegrees"] = Real(p.EXIF_GPSDestLatitudeDegrees);
  j["EXIF_GPSDestLatitudeMinutes"] = Real(p.EXIF_GPSDestLatitudeMinutes);
  j["EXIF_GPSDestLatitudeSeconds"] = Real(p.EXIF_GPSDestLatitudeSeconds);
  j["EXIF_GPSDestLongitudeRef"] = p.EXIF_GPSDestLongitudeRef;
  j["EXIF_GPSDestLongitudeDegrees"] = Real(p.EXIF_GPSDestLongitudeDegrees);
  j["EXIF_GPSDestLongitudeMinutes"] = Real(p.EXIF_GPSDestLongitudeMinutes);
  j["EXIF_GPSDestLongitudeSeconds"] = Real(p.EXIF_GPSDestLongitudeSeconds);
  j["EXIF_GPSDestBearingRef"] = p.EXIF_GPSDestBearingRef;
  j["EXIF_GPSDestBearing"] = Real(p.EXIF_GPSDestBearing);
  j["EXIF_GPSDestDistanceRef"] = p.EXIF_GPSDestDistanceRef;
  j["EXIF_GPSDestDistance"] = Real(p.EXIF_GPSDestDistance);
  j["EXIF_GPSDateStamp"] = p.EXIF_GPSDateStamp;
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
