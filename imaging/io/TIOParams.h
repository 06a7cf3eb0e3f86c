#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/IEDefs.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/color/TIEICC.h"
#include "imaging/io/IEFileFormats.h"

enum TIOJPEGColorspace : uint8_t {
  ioJPEG_RGB,
  ioJPEG_GRAYLEV,
  ioJPEG_YCbCr,
  ioJPEG_CMYK,
  ioJPEG_YCbCrK
};
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGScale : uint8_t {
  ioJPEG_AUTOCALC,
  ioJPEG_FULLSIZE,
  ioJPEG_HALF,
  ioJPEG_QUARTER,
  ioJPEG_EIGHTH
};
enum TIOJPEGCromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE, ioJPEG_LOW };
enum TIOBMPVersion : uint8_t {
  ioBMP_BM,
  ioBMP_BM3,
  ioBMP_BMOS2V1,
  ioBMP_BMOS2V2,
  ioBMP_V3,
  ioBMP_V4,
  ioBMP_V5
};
enum TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
enum TIEGIFAction : uint8_t {
  ioGIF_None,
  ioGIF_DontRemove,
  ioGIF_DrawBackground,
  ioGIF_RestorePrev
};
/// Row filters of the PNG writer: libpng's own choice (all five weighed row by row for 8- and
/// 16-bit rows), or one filter for every row.
enum TIOPNGFilter : uint8_t {
  ioPNG_FILTER_ADAPTIVE,
  ioPNG_FILTER_NONE,
  ioPNG_FILTER_SUB,
  ioPNG_FILTER_UP,
  ioPNG_FILTER_AVERAGE,
  ioPNG_FILTER_PAETH
};
/// zlib strategy of the PNG writer: libpng's own choice (filtered rows get Z_FILTERED,
/// unfiltered ones Z_DEFAULT_STRATEGY), or one of zlib's.
enum TIOPNGStrategy : uint8_t {
  ioPNG_STRATEGY_AUTO,
  ioPNG_STRATEGY_DEFAULT,
  ioPNG_STRATEGY_FILTERED,
  ioPNG_STRATEGY_HUFFMAN,
  ioPNG_STRATEGY_RLE,
  ioPNG_STRATEGY_FIXED
};
enum TIOTIFFCompression : uint8_t { ioTIFF_UNCOMPRESSED, ioTIFF_LZW, ioTIFF_DEFLATE };
enum TIEDpiUpdate : uint8_t { dpiCheckValidity, dpiResetToDefault };

/// An object owned through a unique_ptr that its owner's copy copies as well (the owner's
/// copy is then the compiler's).
template <typename T>
class TIEOwned : public std::unique_ptr<T> {
 public:
  TIEOwned() = default;
  TIEOwned(std::unique_ptr<T> Object) noexcept : std::unique_ptr<T>(std::move(Object)) {}
  TIEOwned(const TIEOwned& Source)
      : std::unique_ptr<T>(Source ? std::make_unique<T>(*Source) : nullptr) {}
  TIEOwned(TIEOwned&&) noexcept = default;
  TIEOwned& operator=(const TIEOwned& Source) {
    if (this != &Source)
      std::unique_ptr<T>::operator=(Source ? std::make_unique<T>(*Source) : nullptr);
    return *this;
  }
  TIEOwned& operator=(TIEOwned&&) noexcept = default;
  TIEOwned& operator=(std::unique_ptr<T>&& Object) noexcept {
    std::unique_ptr<T>::operator=(std::move(Object));
    return *this;
  }
  TIEOwned& operator=(std::nullptr_t) noexcept {
    this->reset();
    return *this;
  }
};

/// The APPn and comment markers kept from a JPEG file, in file order.
class TIEMarkerList {
 public:
  struct TMarker {
    uint8_t MarkerType = 0;
    std::vector<uint8_t> Data;
  };
  void Clear() { fMarkers.clear(); }
  /// Removes every marker whose type is not in Types.
  void ClearExcept(const std::vector<uint8_t>& Types);
  /// Appends a copy of the payload (without marker and length bytes).
  void AddMarker(uint8_t MarkerType, const void* Data, int DataLength);
  int GetCount() const { return int(fMarkers.size()); }
  uint8_t GetMarkerType(int i) const { return fMarkers.at(i).MarkerType; }
  const uint8_t* GetMarkerData(int i) const { return fMarkers.at(i).Data.data(); }
  int GetMarkerLength(int i) const { return int(fMarkers.at(i).Data.size()); }
  void DeleteMarker(int i);
  void DeleteMarkerInstances(uint8_t MarkerType);
  /// Index of the first marker of MarkerType, or -1.
  int IndexOf(uint8_t MarkerType) const;

 private:
  std::vector<TMarker> fMarkers;
};

/// IPTC-IIM records (record number, dataset number, raw value).
class TIEIPTCInfoList {
 public:
  struct TItem {
    int RecordNumber = 0;
    int DataSet = 0;
    std::string Value;
  };
  void Clear() { fItems.clear(); }
  int Count() const { return int(fItems.size()); }
  const TItem& Item(int i) const { return fItems.at(i); }
  void Add(int Record, int DataSet, std::string Value);
  /// Index of the first item with Record:DataSet, or -1.
  int IndexOf(int Record, int DataSet) const;
  /// Parses a Photoshop image-resource block (APP13 payload, "Photoshop 3.0" header
  /// or bare "8BIM" resources) and takes the IPTC records of resource 0x0404.
  /// False when the buffer holds no IPTC resource; the list is unchanged then.
  [[nodiscard]] bool LoadFromStandardBuffer(const uint8_t* Buffer, int64_t BufferLength);
  /// Parses bare IPTC-IIM datasets (0x1C tagged).
  [[nodiscard]] bool LoadFromIIM(const uint8_t* Buffer, int64_t BufferLength);

 private:
  std::vector<TItem> fItems;
};

/// The EXIF maker note, kept raw.
struct TIETagsHandler {
  std::vector<uint8_t> Data;
  bool LittleEndian = true;
  void Clear() { Data.clear(); }
};

/// The colour description of a HEIF/AVIF file (its nclx box: ITU-T H.273 code points).
struct TIEHEIFColorDescription {
  bool Present = false;
  int ColorPrimaries = 2;  // 2 = unspecified
  int TransferCharacteristics = 2;
  int MatrixCoefficients = 2;
  bool FullRange = false;
  constexpr bool operator==(const TIEHEIFColorDescription&) const = default;
};

/// Parameters of a loaded image: size, resolution, format and metadata. A buffer can
/// carry one (TIEBitmapParams). Plain fields are public; fields whose setters have rules
/// (Width, Height, DpiX, DpiY, the orientations) go through their setters.
class TIOParams : public TIEBitmapParams {
 public:
  TIOParams();
  /// Copies every field, the owned profile and thumbnail included.
  TIOParams(const TIOParams& Source) = default;
  TIOParams& operator=(const TIOParams& Source) = default;
  ~TIOParams() override;
  std::unique_ptr<TIEBitmapParams> Clone() const override;

  // General.
  std::string Filename;
  TIOFileType FileType = 0;
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  /// Also sets LoadToWidth.
  void SetWidth(int Value);
  /// Also sets LoadToHeight.
  void SetHeight(int Value);
  int OriginalWidth = 0;
  int OriginalHeight = 0;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int DpiX() const { return fDpiX; }
  int DpiY() const { return fDpiY; }
  /// UpdateDpi(Value, -1).
  void SetDpiX(int Value);
  /// UpdateDpi(-1, Value).
  void SetDpiY(int Value);
  /// -1 stands for no new value; values below 2 become the defaults; new values also go
  /// into EXIF_XResolution / EXIF_YResolution (and so do the DPIs when those are <= 0).
  void UpdateDpi(double XRes, double YRes);
  void UpdateDpi(TIEDpiUpdate Mode);
  /// Stores both resolutions as given, without the rules (a JPEG header's density).
  void StoreDpi(int X, int Y) {
    fDpiX = X;
    fDpiY = Y;
  }
  int ImageIndex = 0;
  int ImageCount = 0;
  int LoadToWidth = 0;
  int LoadToHeight = 0;
  bool AutoScaleImport = false;
  bool GetMetaData = true;
  bool GetThumbnail = false;
  bool EnableAdjustOrientation = false;
  bool NativePixelFormat = false;
  bool IsResource = false;
  /// The file's colour profile, or none.
  TIEOwned<TIEICC> InputICCProfile;
  /// The loader converted the pixels to sRGB (from InputICCProfile, or from the HEIF
  /// colour description): the profile, kept for reference, no longer describes them, and
  /// writers embed none.
  bool InputICCProfileApplied = false;
  /// The profile, created empty when missing.
  TIEICC& InputICCProfileCreate();
  std::vector<TRGB> ColorMap;
  int ColorMapCount = 0;
  void FreeColorMap();
  /// Why the last load failed, for the caller's message; empty after success.
  std::string LastErrorMessage;
  /// What the last load had to make up or skip although it succeeded (data cut short,
  /// corrupt segments passed over, a checksum error tolerated), one text each, first
  /// seen first. Readers clear it when they start.
  std::vector<std::string> LoadWarnings;
  /// Adds a warning once: a text already listed is not repeated, and past
  /// kMaxLoadWarnings a last entry says that more were left out.
  void AddLoadWarning(const std::string& Text);
  static constexpr size_t kMaxLoadWarnings = 16;

  /// Clears the metadata groups of the 9-bit mask (0 = all): 1 annotations, 2 DICOM,
  /// 4 EXIF, 8 input profile, 16 IPTC, 32 JPEG markers (all with 8, else all but APP2),
  /// 64 XMP, 128 texts of other formats, 256 Photoshop resources.
  void ResetInfo(int ResetItems = 0);
  /// EXIF fields to their absent values; frees EXIF_Bitmap; drops the first Exif APP1 marker.
  void ResetEXIF();
  /// Normalises the four GPS positions (decimal value, sign into the reference).
  void AdjustGPSCoordinates();

  // Metadata of several formats.
  TIEIPTCInfoList IPTC_Info;
  std::string XMP_Info;
  std::vector<uint8_t> ImagingAnnot;    // the pack's own annotation block, kept raw
  std::vector<uint8_t> IPTC_Photoshop;  // Photoshop image resources kept from TIFF
  std::vector<uint8_t> TIFF_PhotoshopImageSourceData;

  // JPEG.
  TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_YCbCr;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  int JPEG_ScaleUsed = 1;
  bool JPEG_Progressive = false;
  TIEMarkerList JPEG_MarkerList;
  int JPEG_WarningTot = 0;
  int JPEG_WarningCode = 0;
  bool JPEG_EnableAdjustOrientation = false;
  bool JPEG_GetExifThumbnail = false;
  int JPEG_Quality = 80;
  TIOJPEGCromaSubsampling JPEG_CromaSubsampling = ioJPEG_HIGH;
  bool JPEG_OptimalHuffman = false;
  int JPEG_Smooth = 0;

  // TIFF fields the EXIF reader shares.
  int TIFF_ImageIndex = 0;
  int TIFF_Orientation() const { return fTIFF_Orientation; }
  /// Sets TIFF_Orientation and EXIF_Orientation.
  void SetTIFF_Orientation(int Value);
  std::string TIFF_DocumentName, TIFF_ImageDescription, TIFF_PageName;
  /// The writer's compression: ioTIFF_UNCOMPRESSED, ioTIFF_LZW or ioTIFF_DEFLATE.
  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;

  // EXIF.
  bool EXIF_HasEXIFData = false;
  /// The embedded thumbnail; created by the first accepted EXIF block, freed by ResetEXIF.
  TIEOwned<TIEBitmap> EXIF_Bitmap;
  std::vector<uint16_t> EXIF_Tags;
  TIETagsHandler EXIF_MakerNote;
  int EXIF_Orientation() const { return fEXIF_Orientation; }
  /// Sets EXIF_Orientation and TIFF_Orientation.
  void SetEXIF_Orientation(int Value);
  std::string EXIF_ImageDescription, EXIF_Make, EXIF_Model, EXIF_Software, EXIF_DateTime,
      EXIF_Artist, EXIF_Copyright;
  double EXIF_XResolution = 0, EXIF_YResolution = 0;
  int EXIF_ResolutionUnit = 0;
  double EXIF_WhitePoint[2];
  double EXIF_PrimaryChromaticities[6];
  double EXIF_YCbCrCoefficients[3];
  int EXIF_YCbCrPositioning = -1;
  double EXIF_ReferenceBlackWhite[6];
  int EXIF_SubjectArea[4];
  int EXIF_XPRating = -1;
  std::wstring EXIF_XPTitle, EXIF_XPComment, EXIF_XPAuthor, EXIF_XPKeywords, EXIF_XPSubject;
  double EXIF_ExposureTime = -1, EXIF_FNumber = -1;
  int EXIF_ExposureProgram = -1;
  int EXIF_ISOSpeedRatings[2] = {0, 0};
  std::string EXIF_ExifVersion, EXIF_DateTimeOriginal, EXIF_DateTimeDigitized;
  double EXIF_CompressedBitsPerPixel = 0;
  double EXIF_ShutterSpeedValue = -1, EXIF_ApertureValue = -1;
  double EXIF_BrightnessValue = -1000, EXIF_ExposureBiasValue = -1000,
         EXIF_MaxApertureValue = -1000;
  double EXIF_SubjectDistance = -1;
  int EXIF_MeteringMode = -1, EXIF_LightSource = -1, EXIF_Flash = -1;
  double EXIF_FocalLength = -1;
  std::wstring EXIF_UserComment;
  std::string EXIF_UserCommentCode;  // 8 bytes
  std::string EXIF_SubsecTime, EXIF_SubsecTimeOriginal, EXIF_SubsecTimeDigitized;
  std::string EXIF_FlashPixVersion;
  int EXIF_ColorSpace = -1;
  int EXIF_ExifImageWidth = 0, EXIF_ExifImageHeight = 0;
  std::string EXIF_RelatedSoundFile;
  double EXIF_FocalPlaneXResolution = -1, EXIF_FocalPlaneYResolution = -1;
  int EXIF_FocalPlaneResolutionUnit = -1;
  int EXIF_SubjectLocationX = -1, EXIF_SubjectLocationY = -1;
  double EXIF_ExposureIndex = -1;
  int EXIF_SensingMethod = -1, EXIF_FileSource = -1, EXIF_SceneType = -1;
  int EXIF_ExposureMode = -1, EXIF_WhiteBalance = -1;
  double EXIF_DigitalZoomRatio = -1;
  int EXIF_FocalLengthIn35mmFilm = -1, EXIF_SceneCaptureType = -1, EXIF_GainControl = -1,
      EXIF_Contrast = -1, EXIF_Saturation = -1, EXIF_Sharpness = -1, EXIF_SubjectDistanceRange = -1;
  std::string EXIF_ImageUniqueID, EXIF_CameraOwnerName, EXIF_BodySerialNumber, EXIF_LensMake,
      EXIF_LensModel, EXIF_LensSerialNumber;
  double EXIF_Gamma = -1;
  std::string EXIF_InteropIndex, EXIF_InteropVersion;
  // GPS.
  std::string EXIF_GPSVersionID, EXIF_GPSLatitudeRef, EXIF_GPSLongitudeRef, EXIF_GPSAltitudeRef;
  double EXIF_GPSLatitudeDegrees = 0, EXIF_GPSLatitudeMinutes = 0, EXIF_GPSLatitudeSeconds = 0;
  double EXIF_GPSLongitudeDegrees = 0, EXIF_GPSLongitudeMinutes = 0, EXIF_GPSLongitudeSeconds = 0;
  double EXIF_GPSAltitude = 0;
  double EXIF_GPSTimeStampHour = 0, EXIF_GPSTimeStampMinute = 0, EXIF_GPSTimeStampSecond = 0;
  std::string EXIF_GPSSatellites, EXIF_GPSStatus, EXIF_GPSMeasureMode;
  double EXIF_GPSDOP = 0;
  std::string EXIF_GPSSpeedRef, EXIF_GPSTrackRef, EXIF_GPSImgDirectionRef, EXIF_GPSMapDatum;
  double EXIF_GPSSpeed = 0, EXIF_GPSTrack = 0, EXIF_GPSImgDirection = 0;
  std::string EXIF_GPSDestLatitudeRef, EXIF_GPSDestLongitudeRef;
  double EXIF_GPSDestLatitudeDegrees = 0, EXIF_GPSDestLatitudeMinutes = 0,
         EXIF_GPSDestLatitudeSeconds = 0;
  double EXIF_GPSDestLongitudeDegrees = 0, EXIF_GPSDestLongitudeMinutes = 0,
         EXIF_GPSDestLongitudeSeconds = 0;
  std::string EXIF_GPSDestBearingRef, EXIF_GPSDestDistanceRef, EXIF_GPSDateStamp;
  double EXIF_GPSDestBearing = 0, EXIF_GPSDestDistance = 0;
  /// Copies every EXIF field, the tag list and the maker note (not EXIF_Bitmap).
  void AssignEXIFFields(const TIOParams& Source);
  /// The EXIF block as read (its TIFF structure, without "Exif\0\0"), which the writers
  /// carry into their files; cleared by ResetEXIF.
  std::vector<uint8_t> EXIF_RawData;

  // BMP.
  TIOBMPVersion BMP_Version = ioBMP_BM3;
  TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
  bool BMP_HandleTransparency = false;

  // PNG.
  bool PNG_Interlaced = false;
  TRGB PNG_Background{0, 0, 0};
  std::vector<std::string> PNG_TextKeys, PNG_TextValues;
  std::vector<std::string> PNG_Chunks;
  /// zlib level of the writer, 0 (none) to 9; 6 is zlib's own default.
  int PNG_Compression = 6;
  TIOPNGFilter PNG_Filter = ioPNG_FILTER_ADAPTIVE;
  TIOPNGStrategy PNG_Strategy = ioPNG_STRATEGY_AUTO;
  /// Bands of rows filtered and deflated on the filters' threads at once, joined into one
  /// zlib stream: the same pixels in a file of about the size of libpng's own road.
  bool PNG_ParallelDeflate = false;

  // GIF.
  int GIF_ImageIndex = 0;
  std::string GIF_Version = "GIF89a";
  int GIF_WinWidth = 0, GIF_WinHeight = 0;
  int GIF_Ratio = 0;
  TRGB GIF_Background{0, 0, 0};
  int GIF_XPos = 0, GIF_YPos = 0;
  int GIF_DelayTime = 0;
  bool GIF_FlagTranspColor = false;
  TRGB GIF_TranspColor{0, 0, 0};
  bool GIF_Interlaced = false;
  TIEGIFAction GIF_Action = ioGIF_None;
  std::vector<std::string> GIF_Comments;
  bool GIF_RAWLoad = false;

  // Text metadata of the formats not read here (cleared by ResetInfo bit 128).
  std::string TGA_Descriptor, TGA_Author, TGA_ImageName;
  std::vector<std::string> PXM_Comments;
  std::string IEN_Description, PS_Title;
  std::string PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer,
      PDF_CreationDate, PDF_ModDate, PDF_Trapped;
  std::string RAW_Camera;
  std::string WIC_CodecName, WIC_Author, WIC_Version;

  // HEIF and AVIF: the nclx colour description (cleared with the input profile).
  TIEHEIFColorDescription HEIF_ColorDescription;

  // WebP writer.
  /// Lossy quality, 0 to 100.
  int WebP_Quality = 75;
  bool WebP_Lossless = false;

  // DICOM.
  std::vector<std::string> DICOM_Tags;
  double DICOM_RescaleIntercept = 0, DICOM_RescaleSlope = 1.0;
  double DICOM_WindowCenter = 0, DICOM_WindowWidth = 0;

 private:
  int fWidth = 0, fHeight = 0;
  int fDpiX = 300, fDpiY = 300;
  int fEXIF_Orientation = 0;
  int fTIFF_Orientation = 1;
};
