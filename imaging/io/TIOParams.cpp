#include "imaging/io/TIOParams.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

TIOParams::TIOParams(const TIOParams& Source) : TIEBitmapParams() { CopyFrom(Source); }

TIOParams& TIOParams::operator=(const TIOParams& Source) {
  if (this != &Source) CopyFrom(Source);
  return *this;
}

TIOParams::~TIOParams() = default;

std::unique_ptr<TIEBitmapParams> TIOParams::Clone() const {
  return std::make_unique<TIOParams>(*this);
}

void TIOParams::CopyFrom(const TIOParams& s) {
  // Copy everything member-wise, then deep-copy the owned objects.
  std::unique_ptr<TIEBitmap> bmp;
  std::unique_ptr<TIEICC> icc;
  if (s.EXIF_Bitmap) bmp = std::make_unique<TIEBitmap>(*s.EXIF_Bitmap);
  if (s.InputICCProfile) icc = std::make_unique<TIEICC>(*s.InputICCProfile);
  Filename = s.Filename;
  FileType = s.FileType;
  fWidth = s.fWidth;
  fHeight = s.fHeight;
  OriginalWidth = s.OriginalWidth;
  OriginalHeight = s.OriginalHeight;
  BitsPerSample = s.BitsPerSample;
  SamplesPerPixel = s.SamplesPerPixel;
  fDpiX = s.fDpiX;
  fDpiY = s.fDpiY;
  ImageIndex = s.ImageIndex;
  ImageCount = s.ImageCount;
  LoadToWidth = s.LoadToWidth;
  LoadToHeight = s.LoadToHeight;
  AutoScaleImport = s.AutoScaleImport;
  GetMetaData = s.GetMetaData;
  GetThumbnail = s.GetThumbnail;
  EnableAdjustOrientation = s.EnableAdjustOrientation;
  NativePixelFormat = s.NativePixelFormat;
  IsResource = s.IsResource;
  InputICCProfile = std::move(icc);
  InputICCProfileApplied = s.InputICCProfileApplied;
  ColorMap = s.ColorMap;
  ColorMapCount = s.ColorMapCount;
  LastErrorMessage = s.LastErrorMessage;
  LoadWarnings = s.LoadWarnings;
  HEIF_ColorDescription = s.HEIF_ColorDescription;
  IPTC_Info = s.IPTC_Info;
  XMP_Info = s.XMP_Info;
  ImagingAnnot = s.ImagingAnnot;
  IPTC_Photoshop = s.IPTC_Photoshop;
  TIFF_PhotoshopImageSourceData = s.TIFF_PhotoshopImageSourceData;
  JPEG_ColorSpace = s.JPEG_ColorSpace;
  JPEG_DCTMethod = s.JPEG_DCTMethod;
  JPEG_Scale = s.JPEG_Scale;
  JPEG_ScaleUsed = s.JPEG_ScaleUsed;
  JPEG_Progressive = s.JPEG_Progressive;
  JPEG_MarkerList = s.JPEG_MarkerList;
  JPEG_WarningTot = s.JPEG_WarningTot;
  JPEG_WarningCode = s.JPEG_WarningCode;
  JPEG_EnableAdjustOrientation = s.JPEG_EnableAdjustOrientation;
  JPEG_GetExifThumbnail = s.JPEG_GetExifThumbnail;
  JPEG_Quality = s.JPEG_Quality;
  PNG_Compression = s.PNG_Compression;
  TIFF_Compression = s.TIFF_Compression;
  WebP_Quality = s.WebP_Quality;
  WebP_Lossless = s.WebP_Lossless;
  EXIF_RawData = s.EXIF_RawData;
  JPEG_CromaSubsampling = s.JPEG_CromaSubsampling;
  JPEG_OptimalHuffman = s.JPEG_OptimalHuffman;
  JPEG_Smooth = s.JPEG_Smooth;
  TIFF_ImageIndex = s.TIFF_ImageIndex;
  TIFF_DocumentName = s.TIFF_DocumentName;
  TIFF_ImageDescription = s.TIFF_ImageDescription;
  TIFF_PageName = s.TIFF_PageName;
  AssignEXIFFields(s);
  EXIF_Bitmap = std::move(bmp);
  BMP_Version = s.BMP_Version;
  BMP_Compression = s.BMP_Compression;
  BMP_HandleTransparency = s.BMP_HandleTransparency;
  PNG_Interlaced = s.PNG_Interlaced;
  PNG_Background = s.PNG_Background;
  PNG_TextKeys = s.PNG_TextKeys;
  PNG_TextValues = s.PNG_TextValues;
  PNG_Chunks = s.PNG_Chunks;
  GIF_ImageIndex = s.GIF_ImageIndex;
  GIF_Version = s.GIF_Version;
  GIF_WinWidth = s.GIF_WinWidth;
  GIF_WinHeight = s.GIF_WinHeight;
  GIF_Ratio = s.GIF_Ratio;
  GIF_Background = s.GIF_Background;
  GIF_XPos = s.GIF_XPos;
  GIF_YPos = s.GIF_YPos;
  GIF_DelayTime = s.GIF_DelayTime;
  GIF_FlagTranspColor = s.GIF_FlagTranspColor;
  GIF_TranspColor = s.GIF_TranspColor;
  GIF_Interlaced = s.GIF_Interlaced;
  GIF_Action = s.GIF_Action;
  GIF_Comments = s.GIF_Comments;
  GIF_RAWLoad = s.GIF_RAWLoad;
  TGA_Descriptor = s.TGA_Descriptor;
  TGA_Author = s.TGA_Author;
  TGA_ImageName = s.TGA_ImageName;
  PXM_Comments = s.PXM_Comments;
  IEN_Description = s.IEN_Description;
  PS_Title = s.PS_Title;
  PDF_Title = s.PDF_Title;
  PDF_Author = s.PDF_Author;
  PDF_Subject = s.PDF_Subject;
  PDF_Keywords = s.PDF_Keywords;
  PDF_Creator = s.PDF_Creator;
  PDF_Producer = s.PDF_Producer;
  PDF_CreationDate = s.PDF_CreationDate;
  PDF_ModDate = s.PDF_ModDate;
  PDF_Trapped = s.PDF_Trapped;
  RAW_Camera = s.RAW_Camera;
  WIC_CodecName = s.WIC_CodecName;
  WIC_Author = s.WIC_Author;
  WIC_Version = s.WIC_Version;
  DICOM_Tags = s.DICOM_Tags;
  DICOM_RescaleIntercept = s.DICOM_RescaleIntercept;
  DICOM_RescaleSlope = s.DICOM_RescaleSlope;
  DICOM_WindowCenter = s.DICOM_WindowCenter;
  DICOM_WindowWidth = s.DICOM_WindowWidth;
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
  EXIF_MakerNote.Clear();
  for (std::string* s : {&EXIF_ImageDescription,
                         &EXIF_Make,
                         &EXIF_Model,
                         &EXIF_Software,
                         &EXIF_DateTime,
                         &EXIF_Artist,
                         &EXIF_Copyright,
                         &EXIF_ExifVersion,
                         &EXIF_DateTimeOriginal,
                         &EXIF_DateTimeDigitized,
                         &EXIF_UserCommentCode,
                         &EXIF_SubsecTime,
                         &EXIF_SubsecTimeOriginal,
                         &EXIF_SubsecTimeDigitized,
                         &EXIF_FlashPixVersion,
                         &EXIF_RelatedSoundFile,
                         &EXIF_ImageUniqueID,
                         &EXIF_CameraOwnerName,
                         &EXIF_BodySerialNumber,
                         &EXIF_LensMake,
                         &EXIF_LensModel,
                         &EXIF_LensSerialNumber,
                         &EXIF_InteropIndex,
                         &EXIF_InteropVersion,
                         &EXIF_GPSVersionID,
                         &EXIF_GPSLatitudeRef,
                         &EXIF_GPSLongitudeRef,
                         &EXIF_GPSAltitudeRef,
                         &EXIF_GPSSatellites,
                         &EXIF_GPSStatus,
                         &EXIF_GPSMeasureMode,
                         &EXIF_GPSSpeedRef,
                         &EXIF_GPSTrackRef,
                         &EXIF_GPSImgDirectionRef,
                         &EXIF_GPSMapDatum,
                         &EXIF_GPSDestLatitudeRef,
                         &EXIF_GPSDestLongitudeRef,
                         &EXIF_GPSDestBearingRef,
                         &EXIF_GPSDestDistanceRef,
                         &EXIF_GPSDateStamp})
    s->clear();
  for (std::wstring* s : {&EXIF_XPTitle, &EXIF_XPComment, &EXIF_XPAuthor, &EXIF_XPKeywords,
                          &EXIF_XPSubject, &EXIF_UserComment})
    s->clear();
  fEXIF_Orientation = 0;
  EXIF_XResolution = EXIF_YResolution = 0;
  EXIF_ResolutionUnit = 0;
  std::fill(std::begin(EXIF_WhitePoint), std::end(EXIF_WhitePoint), -1.0);
  std::fill(std::begin(EXIF_PrimaryChromaticities), std::end(EXIF_PrimaryChromaticities), -1.0);
  std::fill(std::begin(EXIF_YCbCrCoefficients), std::end(EXIF_YCbCrCoefficients), -1.0);
  std::fill(std::begin(EXIF_ReferenceBlackWhite), std::end(EXIF_ReferenceBlackWhite), -1.0);
  std::fill(std::begin(EXIF_SubjectArea), std::end(EXIF_SubjectArea), -1);
  EXIF_YCbCrPositioning = -1;
  EXIF_ExposureTime = EXIF_FNumber = -1;
  EXIF_ExposureProgram = -1;
  EXIF_ISOSpeedRatings[0] = EXIF_ISOSpeedRatings[1] = 0;
  EXIF_CompressedBitsPerPixel = 0;
  EXIF_ShutterSpeedValue = EXIF_ApertureValue = -1;
  EXIF_BrightnessValue = EXIF_ExposureBiasValue = EXIF_MaxApertureValue = -1000;
  EXIF_SubjectDistance = -1;
  EXIF_MeteringMode = EXIF_LightSource = EXIF_Flash = -1;
  EXIF_FocalLength = -1;
  EXIF_ColorSpace = -1;
  EXIF_ExifImageWidth = EXIF_ExifImageHeight = 0;
  EXIF_FocalPlaneXResolution = EXIF_FocalPlaneYResolution = -1;
  EXIF_FocalPlaneResolutionUnit = EXIF_SensingMethod = EXIF_FileSource = EXIF_SceneType = -1;
  EXIF_SubjectLocationX = EXIF_SubjectLocationY = -1;
  EXIF_ExposureIndex = -1;
  EXIF_XPRating = -1;
  EXIF_ExposureMode = EXIF_WhiteBalance = -1;
  EXIF_DigitalZoomRatio = -1;
  EXIF_FocalLengthIn35mmFilm = EXIF_SceneCaptureType = EXIF_GainControl = EXIF_Contrast =
      EXIF_Saturation = EXIF_Sharpness = EXIF_SubjectDistanceRange = -1;
  EXIF_Gamma = -1;
  for (double* d : {&EXIF_GPSLatitudeDegrees,
                    &EXIF_GPSLatitudeMinutes,
                    &EXIF_GPSLatitudeSeconds,
                    &EXIF_GPSLongitudeDegrees,
                    &EXIF_GPSLongitudeMinutes,
                    &EXIF_GPSLongitudeSeconds,
                    &EXIF_GPSAltitude,
                    &EXIF_GPSTimeStampHour,
                    &EXIF_GPSTimeStampMinute,
                    &EXIF_GPSTimeStampSecond,
                    &EXIF_GPSDOP,
                    &EXIF_GPSSpeed,
                    &EXIF_GPSTrack,
                    &EXIF_GPSImgDirection,
                    &EXIF_GPSDestLatitudeDegrees,
                    &EXIF_GPSDestLatitudeMinutes,
                    &EXIF_GPSDestLatitudeSeconds,
                    &EXIF_GPSDestLongitudeDegrees,
                    &EXIF_GPSDestLongitudeMinutes,
                    &EXIF_GPSDestLongitudeSeconds,
                    &EXIF_GPSDestBearing,
                    &EXIF_GPSDestDistance})
    *d = 0;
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
  EXIF_MakerNote = s.EXIF_MakerNote;
  fEXIF_Orientation = s.fEXIF_Orientation;
  fTIFF_Orientation = s.fTIFF_Orientation;
  EXIF_ImageDescription = s.EXIF_ImageDescription;
  EXIF_Make = s.EXIF_Make;
  EXIF_Model = s.EXIF_Model;
  EXIF_Software = s.EXIF_Software;
  EXIF_DateTime = s.EXIF_DateTime;
  EXIF_Artist = s.EXIF_Artist;
  EXIF_Copyright = s.EXIF_Copyright;
  EXIF_XResolution = s.EXIF_XResolution;
  EXIF_YResolution = s.EXIF_YResolution;
  EXIF_ResolutionUnit = s.EXIF_ResolutionUnit;
  std::copy(std::begin(s.EXIF_WhitePoint), std::end(s.EXIF_WhitePoint), EXIF_WhitePoint);
  std::copy(std::begin(s.EXIF_PrimaryChromaticities), std::end(s.EXIF_PrimaryChromaticities),
            EXIF_PrimaryChromaticities);
  std::copy(std::begin(s.EXIF_YCbCrCoefficients), std::end(s.EXIF_YCbCrCoefficients),
            EXIF_YCbCrCoefficients);
  EXIF_YCbCrPositioning = s.EXIF_YCbCrPositioning;
  std::copy(std::begin(s.EXIF_ReferenceBlackWhite), std::end(s.EXIF_ReferenceBlackWhite),
            EXIF_ReferenceBlackWhite);
  std::copy(std::begin(s.EXIF_SubjectArea), std::end(s.EXIF_SubjectArea), EXIF_SubjectArea);
  EXIF_XPRating = s.EXIF_XPRating;
  EXIF_XPTitle = s.EXIF_XPTitle;
  EXIF_XPComment = s.EXIF_XPComment;
  EXIF_XPAuthor = s.EXIF_XPAuthor;
  EXIF_XPKeywords = s.EXIF_XPKeywords;
  EXIF_XPSubject = s.EXIF_XPSubject;
  EXIF_ExposureTime = s.EXIF_ExposureTime;
  EXIF_FNumber = s.EXIF_FNumber;
  EXIF_ExposureProgram = s.EXIF_ExposureProgram;
  EXIF_ISOSpeedRatings[0] = s.EXIF_ISOSpeedRatings[0];
  EXIF_ISOSpeedRatings[1] = s.EXIF_ISOSpeedRatings[1];
  EXIF_ExifVersion = s.EXIF_ExifVersion;
  EXIF_DateTimeOriginal = s.EXIF_DateTimeOriginal;
  EXIF_DateTimeDigitized = s.EXIF_DateTimeDigitized;
  EXIF_CompressedBitsPerPixel = s.EXIF_CompressedBitsPerPixel;
  EXIF_ShutterSpeedValue = s.EXIF_ShutterSpeedValue;
  EXIF_ApertureValue = s.EXIF_ApertureValue;
  EXIF_BrightnessValue = s.EXIF_BrightnessValue;
  EXIF_ExposureBiasValue = s.EXIF_ExposureBiasValue;
  EXIF_MaxApertureValue = s.EXIF_MaxApertureValue;
  EXIF_SubjectDistance = s.EXIF_SubjectDistance;
  EXIF_MeteringMode = s.EXIF_MeteringMode;
  EXIF_LightSource = s.EXIF_LightSource;
  EXIF_Flash = s.EXIF_Flash;
  EXIF_FocalLength = s.EXIF_FocalLength;
  EXIF_UserComment = s.EXIF_UserComment;
  EXIF_UserCommentCode = s.EXIF_UserCommentCode;
  EXIF_SubsecTime = s.EXIF_SubsecTime;
  EXIF_SubsecTimeOriginal = s.EXIF_SubsecTimeOriginal;
  EXIF_SubsecTimeDigitized = s.EXIF_SubsecTimeDigitized;
  EXIF_FlashPixVersion = s.EXIF_FlashPixVersion;
  EXIF_ColorSpace = s.EXIF_ColorSpace;
  EXIF_ExifImageWidth = s.EXIF_ExifImageWidth;
  EXIF_ExifImageHeight = s.EXIF_ExifImageHeight;
  EXIF_RelatedSoundFile = s.EXIF_RelatedSoundFile;
  EXIF_FocalPlaneXResolution = s.EXIF_FocalPlaneXResolution;
  EXIF_FocalPlaneYResolution = s.EXIF_FocalPlaneYResolution;
  EXIF_FocalPlaneResolutionUnit = s.EXIF_FocalPlaneResolutionUnit;
  EXIF_SubjectLocationX = s.EXIF_SubjectLocationX;
  EXIF_SubjectLocationY = s.EXIF_SubjectLocationY;
  EXIF_ExposureIndex = s.EXIF_ExposureIndex;
  EXIF_SensingMethod = s.EXIF_SensingMethod;
  EXIF_FileSource = s.EXIF_FileSource;
  EXIF_SceneType = s.EXIF_SceneType;
  EXIF_ExposureMode = s.EXIF_ExposureMode;
  EXIF_WhiteBalance = s.EXIF_WhiteBalance;
  EXIF_DigitalZoomRatio = s.EXIF_DigitalZoomRatio;
  EXIF_FocalLengthIn35mmFilm = s.EXIF_FocalLengthIn35mmFilm;
  EXIF_SceneCaptureType = s.EXIF_SceneCaptureType;
  EXIF_GainControl = s.EXIF_GainControl;
  EXIF_Contrast = s.EXIF_Contrast;
  EXIF_Saturation = s.EXIF_Saturation;
  EXIF_Sharpness = s.EXIF_Sharpness;
  EXIF_SubjectDistanceRange = s.EXIF_SubjectDistanceRange;
  EXIF_ImageUniqueID = s.EXIF_ImageUniqueID;
  EXIF_CameraOwnerName = s.EXIF_CameraOwnerName;
  EXIF_BodySerialNumber = s.EXIF_BodySerialNumber;
  EXIF_LensMake = s.EXIF_LensMake;
  EXIF_LensModel = s.EXIF_LensModel;
  EXIF_LensSerialNumber = s.EXIF_LensSerialNumber;
  EXIF_Gamma = s.EXIF_Gamma;
  EXIF_InteropIndex = s.EXIF_InteropIndex;
  EXIF_InteropVersion = s.EXIF_InteropVersion;
  EXIF_GPSVersionID = s.EXIF_GPSVersionID;
  EXIF_GPSLatitudeRef = s.EXIF_GPSLatitudeRef;
  EXIF_GPSLongitudeRef = s.EXIF_GPSLongitudeRef;
  EXIF_GPSAltitudeRef = s.EXIF_GPSAltitudeRef;
  EXIF_GPSLatitudeDegrees = s.EXIF_GPSLatitudeDegrees;
  EXIF_GPSLatitudeMinutes = s.EXIF_GPSLatitudeMinutes;
  EXIF_GPSLatitudeSeconds = s.EXIF_GPSLatitudeSeconds;
  EXIF_GPSLongitudeDegrees = s.EXIF_GPSLongitudeDegrees;
  EXIF_GPSLongitudeMinutes = s.EXIF_GPSLongitudeMinutes;
  EXIF_GPSLongitudeSeconds = s.EXIF_GPSLongitudeSeconds;
  EXIF_GPSAltitude = s.EXIF_GPSAltitude;
  EXIF_GPSTimeStampHour = s.EXIF_GPSTimeStampHour;
  EXIF_GPSTimeStampMinute = s.EXIF_GPSTimeStampMinute;
  EXIF_GPSTimeStampSecond = s.EXIF_GPSTimeStampSecond;
  EXIF_GPSSatellites = s.EXIF_GPSSatellites;
  EXIF_GPSStatus = s.EXIF_GPSStatus;
  EXIF_GPSMeasureMode = s.EXIF_GPSMeasureMode;
  EXIF_GPSDOP = s.EXIF_GPSDOP;
  EXIF_GPSSpeedRef = s.EXIF_GPSSpeedRef;
  EXIF_GPSTrackRef = s.EXIF_GPSTrackRef;
  EXIF_GPSImgDirectionRef = s.EXIF_GPSImgDirectionRef;
  EXIF_GPSMapDatum = s.EXIF_GPSMapDatum;
  EXIF_GPSSpeed = s.EXIF_GPSSpeed;
  EXIF_GPSTrack = s.EXIF_GPSTrack;
  EXIF_GPSImgDirection = s.EXIF_GPSImgDirection;
  EXIF_GPSDestLatitudeRef = s.EXIF_GPSDestLatitudeRef;
  EXIF_GPSDestLongitudeRef = s.EXIF_GPSDestLongitudeRef;
  EXIF_GPSDestLatitudeDegrees = s.EXIF_GPSDestLatitudeDegrees;
  EXIF_GPSDestLatitudeMinutes = s.EXIF_GPSDestLatitudeMinutes;
  EXIF_GPSDestLatitudeSeconds = s.EXIF_GPSDestLatitudeSeconds;
  EXIF_GPSDestLongitudeDegrees = s.EXIF_GPSDestLongitudeDegrees;
  EXIF_GPSDestLongitudeMinutes = s.EXIF_GPSDestLongitudeMinutes;
  EXIF_GPSDestLongitudeSeconds = s.EXIF_GPSDestLongitudeSeconds;
  EXIF_GPSDestBearingRef = s.EXIF_GPSDestBearingRef;
  EXIF_GPSDestDistanceRef = s.EXIF_GPSDestDistanceRef;
  EXIF_GPSDateStamp = s.EXIF_GPSDateStamp;
  EXIF_GPSDestBearing = s.EXIF_GPSDestBearing;
  EXIF_GPSDestDistance = s.EXIF_GPSDestDistance;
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
