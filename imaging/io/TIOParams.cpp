#include "imaging/io/TIOParams.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/io/IEExifFields.h"
#include "imaging/io/IEIOSettings.h"

// ---- TIEMarkerList

void TIEMarkerList::ClearExcept(const std::vector<uint8_t>& Types) {
  std::erase_if(fMarkers, [&](const TMarker& m) {
    return std::find(Types.begin(), Types.end(), m.MarkerType) == Types.end();
  });
}

void TIEMarkerList::AddMarker(uint8_t MarkerType, const void* Data, int DataLength) {
  TMarker m;
  m.MarkerType = MarkerType;
  if (Data && DataLength > 0) {
    auto p = static_cast<const uint8_t*>(Data);
    m.Data.assign(p, p + DataLength);
  }
  fMarkers.push_back(std::move(m));
}

void TIEMarkerList::DeleteMarker(int i) {
  if (i >= 0 && i < GetCount()) fMarkers.erase(fMarkers.begin() + i);
}

void TIEMarkerList::DeleteMarkerInstances(uint8_t MarkerType) {
  std::erase_if(fMarkers, [&](const TMarker& m) { return m.MarkerType == MarkerType; });
}

int TIEMarkerList::IndexOf(uint8_t MarkerType) const {
  for (int i = 0; i < GetCount(); ++i)
    if (fMarkers[i].MarkerType == MarkerType) return i;
  return -1;
}

// ---- TIEIPTCInfoList

void TIEIPTCInfoList::Add(int Record, int DataSet, std::string Value) {
  fItems.push_back(TItem{Record, DataSet, std::move(Value)});
}

int TIEIPTCInfoList::IndexOf(int Record, int DataSet) const {
  for (int i = 0; i < Count(); ++i)
    if (fItems[i].RecordNumber == Record && fItems[i].DataSet == DataSet) return i;
  return -1;
}

bool TIEIPTCInfoList::LoadFromIIM(const uint8_t* b, int64_t n) {
  std::vector<TItem> items;
  int64_t p = 0;
  while (p + 5 <= n && b[p] == 0x1C) {
    int rec = b[p + 1], ds = b[p + 2];
    uint64_t len = uint64_t(b[p + 3]) << 8 | b[p + 4];
    p += 5;
    if (len & 0x8000) {  // extended dataset: the low 15 bits count the length bytes
      int lenBytes = int(len & 0x7FFF);
      if (lenBytes > 8 || p + lenBytes > n) break;
      len = 0;
      for (int i = 0; i < lenBytes; ++i) len = len << 8 | b[p + i];
      p += lenBytes;
    }
    if (len > uint64_t(n - p)) break;
    items.push_back(TItem{rec, ds, std::string(reinterpret_cast<const char*>(b + p), size_t(len))});
    p += int64_t(len);
  }
  if (items.empty()) return false;
  fItems = std::move(items);
  return true;
}

bool TIEIPTCInfoList::LoadFromStandardBuffer(const uint8_t* b, int64_t n) {
  if (!b || n <= 0) return false;
  int64_t p = 0;
  static const char kPS[] = "Photoshop 3.0";
  if (n >= 14 && std::memcmp(b, kPS, 14) == 0) p = 14;
  // 8BIM resources: signature, id, even-padded Pascal name, size, even-padded data.
  while (p + 12 <= n) {
    if (std::memcmp(b + p, "8BIM", 4) != 0) return false;
    int id = b[p + 4] << 8 | b[p + 5];
    int64_t q = p + 6;
    int nameLen = b[q];
    q += 1 + nameLen;
    if ((1 + nameLen) & 1) ++q;
    if (q + 4 > n) return false;
    uint64_t size =
        uint64_t(b[q]) << 24 | uint64_t(b[q + 1]) << 16 | uint64_t(b[q + 2]) << 8 | b[q + 3];
    q += 4;
    if (size > uint64_t(n - q)) return false;
    if (id == 0x0404) return LoadFromIIM(b + q, int64_t(size));
    p = q + int64_t(size) + int64_t(size & 1);
  }
  return false;
}

// ---- TIOParams

namespace {
// A resolution is a count of dots per inch in a 32-bit field; values far beyond any
// device come only from hostile rationals and are clamped instead of overflowing.
int RoundDpi(double v) {
  long double c = IEClamp<long double>(v, -2147483648.0L, 2147483647.0L);
  return int(IEClamp<int64_t>(Round(c), INT32_MIN, INT32_MAX));
}
}  // namespace

void TIOParams::AddLoadWarning(const std::string& Text) {
  if (Text.empty() ||
      std::find(LoadWarnings.begin(), LoadWarnings.end(), Text) != LoadWarnings.end())
    return;
  // A broken file can warn once a row; the list stays a summary.
  static const std::string kMore = "further warnings left out";
  if (LoadWarnings.size() > kMaxLoadWarnings) return;
  LoadWarnings.push_back(LoadWarnings.size() == kMaxLoadWarnings ? kMore : Text);
}

TIOParams::TIOParams() {
  fDpiX = IEIOSettings().DefaultDpiX;
  fDpiY = IEIOSettings().DefaultDpiY;
  ResetEXIF();
}

TIOParams::~TIOParams() = default;

std::unique_ptr<TIEBitmapParams> TIOParams::Clone() const {
  return std::make_unique<TIOParams>(*this);
}

void TIOParams::SetWidth(int Value) {
  fWidth = Value;
  LoadToWidth = Value;
}

void TIOParams::SetHeight(int Value) {
  fHeight = Value;
  LoadToHeight = Value;
}

void TIOParams::SetDpiX(int Value) { UpdateDpi(Value, -1); }
void TIOParams::SetDpiY(int Value) { UpdateDpi(-1, Value); }

void TIOParams::UpdateDpi(double XRes, double YRes) {
  if (XRes > -1) fDpiX = RoundDpi(XRes);
  if (YRes > -1) fDpiY = RoundDpi(YRes);
  if (fDpiX < 2) fDpiX = IEIOSettings().DefaultDpiX;
  if (fDpiY < 2) fDpiY = IEIOSettings().DefaultDpiY;
  if (XRes > -1 || EXIF_XResolution <= 0) EXIF_XResolution = fDpiX;
  if (YRes > -1 || EXIF_YResolution <= 0) EXIF_YResolution = fDpiY;
}

void TIOParams::UpdateDpi(TIEDpiUpdate Mode) {
  if (Mode == dpiResetToDefault)
    UpdateDpi(IEIOSettings().DefaultDpiX, IEIOSettings().DefaultDpiY);
  else
    UpdateDpi(-1, -1);
}

TIEICC& TIOParams::InputICCProfileCreate() {
  if (!InputICCProfile) InputICCProfile = std::make_unique<TIEICC>();
  return *InputICCProfile;
}

void TIOParams::FreeColorMap() {
  ColorMap.clear();
  ColorMapCount = 0;
}

void TIOParams::SetTIFF_Orientation(int Value) {
  fTIFF_Orientation = Value;
  fEXIF_Orientation = Value;
}

void TIOParams::SetEXIF_Orientation(int Value) {
  fEXIF_Orientation = Value;
  fTIFF_Orientation = Value;
}

void TIOParams::ResetInfo(int ResetItems) {
  int r = ResetItems == 0 ? 511 : ResetItems;
  if (r & 16) IPTC_Info.Clear();
  if (r & 1) ImagingAnnot.clear();
  if (r & 32) {
    if (r & 8)
      JPEG_MarkerList.Clear();
    else
      JPEG_MarkerList.ClearExcept({0xE2});
  }
  if (r & 4) ResetEXIF();
  if (r & 2) {
    DICOM_Tags.clear();
    DICOM_RescaleIntercept = 0;
    DICOM_RescaleSlope = 1.0;
    DICOM_WindowCenter = 0;
    DICOM_WindowWidth = 0;
  }
  if (r & 128) {
    GIF_Comments.clear();
    PNG_TextKeys.clear();
    PNG_TextValues.clear();
    PNG_Chunks.clear();
    TIFF_DocumentName.clear();
    TIFF_ImageDescription.clear();
    TIFF_PageName.clear();
    TGA_Descriptor.clear();
    TGA_Author.clear();
    TGA_ImageName.clear();
    PXM_Comments.clear();
    IEN_Description.clear();
    PS_Title.clear();
    for (std::string* s : {&PDF_Title, &PDF_Author, &PDF_Subject, &PDF_Keywords, &PDF_Creator,
                           &PDF_Producer, &PDF_CreationDate, &PDF_ModDate, &PDF_Trapped})
      s->clear();
    RAW_Camera.clear();
    WIC_CodecName.clear();
    WIC_Author.clear();
    WIC_Version.clear();
  }
  if (r & 64) XMP_Info.clear();
  if (r & 8) {
    InputICCProfile.reset();
    InputICCProfileApplied = false;
    HEIF_ColorDescription = {};
  }
  if (r & 256) {
    IPTC_Photoshop.clear();
    TIFF_PhotoshopImageSourceData.clear();
  }
}

void TIOParams::ResetEXIF() {
  EXIF_HasEXIFData = false;
  EXIF_RawData.clear();
  EXIF_Bitmap.reset();
  EXIF_Tags.clear();
  for (const TIEExifField& f : IEExifFields()) {
    switch (f.Kind) {
      case iefkText:
        (this->*f.Text).clear();
        break;
      case iefkWide:
        (this->*f.Wide).clear();
        break;
      case iefkInt:
        this->*f.Int = int(f.Absent);
        break;
      case iefkReal:
        this->*f.Real = f.Absent;
        break;
      case iefkIntArray:
        std::fill_n(f.Ints(*this), f.Index, int(f.Absent));
        break;
      case iefkRealArray:
        std::fill_n(f.Reals(*this), f.Index, f.Absent);
        break;
      case iefkOrientation:
        fEXIF_Orientation = 0;
        break;
      case iefkMakerNote:
        EXIF_MakerNote.Clear();
        break;
      case iefkUserComment:
        EXIF_UserComment.clear();
        break;
      case iefkUserCommentCode:
        EXIF_UserCommentCode.clear();
        break;
    }
  }
  for (int i = 0; i < JPEG_MarkerList.GetCount(); ++i) {
    if (JPEG_MarkerList.GetMarkerType(i) != 0xE1) continue;
    const uint8_t* d = JPEG_MarkerList.GetMarkerData(i);
    int len = JPEG_MarkerList.GetMarkerLength(i);
    if (len >= 5 && std::memcmp(d, "Exif", 4) == 0 && d[4] == 0) {
      JPEG_MarkerList.DeleteMarker(i);
      break;
    }
  }
}

void TIOParams::AssignEXIFFields(const TIOParams& s) {
  EXIF_HasEXIFData = s.EXIF_HasEXIFData;
  EXIF_Tags = s.EXIF_Tags;
  // The array accessors take a mutable object; the source is only read through them.
  TIOParams& src = const_cast<TIOParams&>(s);
  for (const TIEExifField& f : IEExifFields()) {
    switch (f.Kind) {
      case iefkText:
        this->*f.Text = s.*f.Text;
        break;
      case iefkWide:
        this->*f.Wide = s.*f.Wide;
        break;
      case iefkInt:
        this->*f.Int = s.*f.Int;
        break;
      case iefkReal:
        this->*f.Real = s.*f.Real;
        break;
      case iefkIntArray:
        std::copy_n(f.Ints(src), f.Index, f.Ints(*this));
        break;
      case iefkRealArray:
        std::copy_n(f.Reals(src), f.Index, f.Reals(*this));
        break;
      case iefkOrientation:
        fEXIF_Orientation = s.fEXIF_Orientation;
        fTIFF_Orientation = s.fTIFF_Orientation;
        break;
      case iefkMakerNote:
        EXIF_MakerNote = s.EXIF_MakerNote;
        break;
      case iefkUserComment:
        EXIF_UserComment = s.EXIF_UserComment;
        break;
      case iefkUserCommentCode:
        EXIF_UserCommentCode = s.EXIF_UserCommentCode;
        break;
    }
  }
}

namespace {
void AdjustOne(double& deg, double& min, double& sec, std::string& ref, const char* neg,
               const char* pos) {
  long double v = (long double)deg + (long double)min / 60 + (long double)sec / 3600;
  if (ref == neg) v = -v;
  ref = v < 0 ? neg : pos;
  long double a = std::fabs(v);
  long double f = a - std::truncl(a);
  deg = double(std::truncl(a));
  long double m = f * 60;
  min = double(std::truncl(m));
  sec = double((m - std::truncl(m)) * 60);
}
}  // namespace

void TIOParams::AdjustGPSCoordinates() {
  AdjustOne(EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds,
            EXIF_GPSLatitudeRef, "S", "N");
  AdjustOne(EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds,
            EXIF_GPSLongitudeRef, "W", "E");
  AdjustOne(EXIF_GPSDestLatitudeDegrees, EXIF_GPSDestLatitudeMinutes, EXIF_GPSDestLatitudeSeconds,
            EXIF_GPSDestLatitudeRef, "S", "N");
  AdjustOne(EXIF_GPSDestLongitudeDegrees, EXIF_GPSDestLongitudeMinutes,
            EXIF_GPSDestLongitudeSeconds, EXIF_GPSDestLongitudeRef, "W", "E");
}
