#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/TIEStream.h"

class TIEBitmap;
class TIOParams;
struct TProgressRec;

/// The 32-bit code of a file format (3 is JPEG).
using TIOFileType = int32_t;

inline constexpr TIOFileType ioUnknown = 0;
inline constexpr TIOFileType ioTIFF = 1;
inline constexpr TIOFileType ioGIF = 2;
inline constexpr TIOFileType ioJPEG = 3;
inline constexpr TIOFileType ioPCX = 4;
inline constexpr TIOFileType ioBMP = 5;
inline constexpr TIOFileType ioICO = 6;
inline constexpr TIOFileType ioCUR = 7;
inline constexpr TIOFileType ioPNG = 8;
inline constexpr TIOFileType ioWMF = 9;
inline constexpr TIOFileType ioEMF = 10;
inline constexpr TIOFileType ioTGA = 11;
inline constexpr TIOFileType ioPXM = 12;
inline constexpr TIOFileType ioJP2 = 13;
inline constexpr TIOFileType ioJ2K = 14;
inline constexpr TIOFileType ioAVI = 15;
inline constexpr TIOFileType ioWBMP = 16;
inline constexpr TIOFileType ioPDF = 18;
inline constexpr TIOFileType ioDCX = 19;
inline constexpr TIOFileType ioRAW = 20;
inline constexpr TIOFileType ioWMV = 22;
inline constexpr TIOFileType ioMPEG = 23;
inline constexpr TIOFileType ioPSD = 24;
inline constexpr TIOFileType ioIEV = 25;
inline constexpr TIOFileType ioLYR = 26;
inline constexpr TIOFileType ioALL = 27;
inline constexpr TIOFileType ioDICOM = 28;
inline constexpr TIOFileType ioHDP = 29;
inline constexpr TIOFileType ioSVG = 31;
inline constexpr TIOFileType ioWIC1 = 32;
inline constexpr TIOFileType ioWIC2 = 33;
inline constexpr TIOFileType ioWebP = 34;
inline constexpr TIOFileType ioHEIF = 35;
inline constexpr TIOFileType ioAVIF = 36;
inline constexpr TIOFileType ioOtherWIC = 99;
inline constexpr TIOFileType ioZIP = 8292;

/// Stream reader of a plug-in format: fills Bitmap and Params, reports through Progress
/// and signals failure by setting *Progress.Aborting.
using TIEReadFunction = void (*)(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                                 TProgressRec& Progress, bool Preview);
/// Stream writer of a plug-in format (not used on the loading road).
using TIEWriteFunction = void (*)(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                                  TProgressRec& Progress);
/// Content test of a plug-in format; the stream is at its start.
using TIETryFunction = bool (*)(TIEStream& Stream, TIOFileType FileType);

/// One entry of the format registry.
struct TIEFileFormatInfo {
  TIOFileType FileType = 0;
  std::string FullName;
  /// Semicolon-separated, upper case, without dots: "JPG;JPEG;JPE".
  std::string Extensions;
  /// Dispatched to the loader's own per-format loaders.
  bool InternalFormat = false;
  TIEReadFunction ReadFunction = nullptr;
  TIEWriteFunction WriteFunction = nullptr;
  TIETryFunction TryFunction = nullptr;
};

/// The ordered format registry (filled with the built-in formats on first use).
/// Fill it before loads start; it is read without locking.
std::vector<TIEFileFormatInfo>& IEFileFormats();
/// Appends or replaces the entry with Info.FileType.
void IERegisterFileFormat(const TIEFileFormatInfo& Info);
/// The entry of FileType, or none. Entry 99's extensions come from WICFileTypes.
const TIEFileFormatInfo* IEFileFormatGetInfo(TIOFileType FileType);
/// The entry that lists the extension (with or without the dot), or none.
const TIEFileFormatInfo* IEFileFormatGetInfo2(const std::string& Extension);

/// Registry lookup by extension ("jpg", ".JPG"); 0 when no format claims it.
TIOFileType FileTypeFromExtension(const std::string& Extension);
/// Everything from the name's last "." on ("" without one).
std::string IEExtractFileExt(const std::string& FileName);
/// The name whose extension counts: the inner name of "archive.zip/inner.jpg".
std::string IEGetArchiveAwareName(const std::string& FileName);
/// Format by content alone; the stream is left where it was; never raises.
TIOFileType IdentifyStreamFormat(TIEStream& Stream);
/// Format by content and extension; 0 for an empty name or a missing file; never raises.
TIOFileType IdentifyFileFormat(const std::string& FileName, int Mode = 0);
/// Position of the first FF D8 FF at the current position, or (Search) at one of the
/// next 150 positions; -1 when none. The stream is put back.
int64_t FindJpegStart(TIEStream& Stream, bool Search);
