#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TIOParams;

enum TIEImagingEngine : uint8_t { ieenAuto, ieenNative, ieenDLL, ieenWIC, ieenLegacy, ieenNone };
enum TIEEXIFInteroperabilityIndexUsage : uint8_t { ieiiNone, ieiiApplyOnly, ieiiApplyAndReset };
enum TIEEXIFMakerNotesHandling : uint8_t {
  iemhDisabled,
  iemhDecodeOnly,
  iemhDecodeOrDiscardRaw,
  iemhRawOnly
};
enum TIEGIFFrameCaching : uint8_t { iefcNever, iefcAuto, iefcAlways, iefcAllFrames };
enum TIECMSColorSpace : uint8_t {
  iecmsRGB,
  iecmsBGR,
  iecmsCMYK,
  iecmsCMYK6,
  iecmsCIELab,
  iecmsGray8,
  iecmsGray16,
  iecmsRGB48,
  iecmsRGB48_SE,
  iecmsYCBCR
};

/// Replaceable row converter: Width pixels from InputScanline to OutputScanline.
using TIEConvertColorFunction = std::function<void(
    const void* InputScanline, TIECMSColorSpace InputColorSpace, void* OutputScanline,
    TIECMSColorSpace OutputColorSpace, int ImageWidth, TIOParams* IOParams)>;

/// The loader's process-wide settings (the buffer's are in TIEGlobalSettings).
/// Set them before loads start; loads only read them.
struct TIEIOSettings {
  /// Resolution given to images whose file states none (or less than 2).
  int DefaultDpiX = 300;
  int DefaultDpiY = 300;
  /// Apply the file's colour profile to the pixels while loading.
  bool EnableCMS = false;
  /// Turn the picture upright by its EXIF (or TIFF) orientation once loaded ("turn by
  /// EXIF orientation"); the orientation then reads 1.
  bool AutoOrientation = false;
  /// Convert a picture with an RGB or gray colour profile, or a HEIF colour description,
  /// to sRGB once loaded; CMYK keeps its own road.
  bool ConvertToSRGB = false;
  TIEEXIFInteroperabilityIndexUsage EXIFInteroperabilityIndexUsage = ieiiApplyAndReset;
  TIEEXIFMakerNotesHandling EXIFMakerNotesHandling = iemhDecodeOrDiscardRaw;
  TIEImagingEngine ActiveJPEGEngine = ieenAuto;
  TIEImagingEngine ActivePNGEngine = ieenAuto;
  TIEGIFFrameCaching GIFFrameCaching = iefcAuto;
  /// Wildcard extensions decoded by the operating system's codecs; "-" switches them off.
  std::string WICFileTypes;
  /// Background of metafile imports; IETransparentColor stands for none.
  int32_t EMFBackgroundColor = 0x1FFFFFFF;
  /// Row converter for CMYK rows and colour-managed rows; empty uses the default one.
  TIEConvertColorFunction ConvertColorFunction;
};

/// The one loader settings object.
TIEIOSettings& IEIOSettings();
/// The default row converter (the profile transform, else the CMYK formula).
void IEDefaultConvertColorFunction(const void* InputScanline, TIECMSColorSpace InputColorSpace,
                                   void* OutputScanline, TIECMSColorSpace OutputColorSpace,
                                   int ImageWidth, TIOParams* IOParams);
