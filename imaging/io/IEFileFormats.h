#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/buffer/IEDefs.h"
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

// A reader is a pure decode function: it reads the stream from its position, fills Bitmap
// and Params, reports through Progress and signals failure by setting *Progress.Aborting
// with the reason in Params.LastErrorMessage ("FORMAT: why"). The loader around it
// (TPictureIO) opens the file, resets the parameters, sends the notices, applies the
// resolution rules and names the file in the message; a reader does none of that and never
// includes TPictureIO.h.
//
// Adding a reader: write its decode function in imaging/io/formats/<Format>.cpp (either
// shape below), declare it in a header of that folder, and name it in the format's row of
// the built-in table in IEFileFormats.cpp. Nothing else registers it.

/// Stream reader of a format: Preview asks for the parameters without the pixels.
using TIEReadFunction = void (*)(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                                 TProgressRec& Progress, bool Preview);

/// State a reader keeps in its loader between loads (the GIF reader's last composed
/// frame); the reader defines what derives from it.
struct TIEReaderState {
  virtual ~TIEReaderState() = default;
};

/// What the loader hands a reader beyond the stream, the buffer and the parameters.
struct TIEReadContext {
  bool Preview = false;
  /// The file's name as the caller gave it ("" for a stream without one).
  std::string FileName;
  /// The loader's background colour; a reader that defines one replaces it.
  TColor Background = 0xFFFFFF;
  /// Each image is preceded by a 12-byte block header ("JFIF", then the length at 8).
  bool StreamHeaders = false;
  /// This format's slot for state kept between loads; none without a loader.
  std::unique_ptr<TIEReaderState>* State = nullptr;
};

/// Stream reader of a format that needs the loader's context.
using TIEContextReadFunction = void (*)(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                                        TProgressRec& Progress, TIEReadContext& Context);

/// A registry entry's reader, of either shape.
class TIEReader {
 public:
  constexpr TIEReader() = default;
  constexpr TIEReader(std::nullptr_t) {}
  constexpr TIEReader(TIEReadFunction Read) : fRead(Read) {}
  constexpr TIEReader(TIEContextReadFunction Read) : fReadWithContext(Read) {}
  explicit operator bool() const { return fRead || fReadWithContext; }
  void operator()(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                  TIEReadContext& Context) const {
    if (fReadWithContext)
      fReadWithContext(Stream, Bitmap, Params, Progress, Context);
    else if (fRead)
      fRead(Stream, Bitmap, Params, Progress, Context.Preview);
  }

 private:
  TIEReadFunction fRead = nullptr;
  TIEContextReadFunction fReadWithContext = nullptr;
};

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
  /// A format of this program's own table (identified by its built-in content test).
  bool InternalFormat = false;
  TIEReader ReadFunction;
  TIEWriteFunction WriteFunction = nullptr;
  TIETryFunction TryFunction = nullptr;
  /// Bytes of read-ahead the loader puts between a file and the reader (0: none), for a
  /// reader whose library asks the stream for a few bytes at a time.
  int ReadAhead = 0;
  /// The loader adds " in 'file'" to the reader's message.
  bool NameInMessage = true;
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
