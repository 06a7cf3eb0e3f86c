#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "imaging/buffer/IEOrientation.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"

/// Parses one EXIF block into IOParams' EXIF fields and decodes its thumbnail into
/// EXIF_Bitmap. With HasHeader the data starts with "Exif\0\0", else it is the TIFF
/// structure itself. False (nothing changed) only when the header is missing; a block
/// whose directories are unreadable is still taken. Never raises for malformed data.
[[nodiscard]] bool LoadExifBlock(const uint8_t* Data, int64_t Length, TIOParams& IOParams,
                                 bool HasHeader);

/// One TIFF directory read from a stream; offsets count from StreamBase.
class TIETIFFIFDReader {
 public:
  struct TEntry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint64_t Count = 0;
    uint8_t Value[8] = {};  // in place values or the offset of the values
  };

  bool LittleEndian = true;
  TIEStream* Stream = nullptr;  // not owned
  std::vector<TEntry> IFD;
  int NumTags = 0;
  int64_t StreamBase = 0;
  bool IsBigTIFF = false;
  int DataPosSize = 4;

  /// Walks the chain from Offset; reads directory ImageIndex. ImageCount receives the
  /// number of directories. True when the wanted directory was found.
  [[nodiscard]] bool ReadIFD(int ImageIndex, int64_t Offset, int& ImageCount);
  int FindTAG(int tagID) const;
  int64_t GetDataNum(int tagIndex) const;
  int GetDataType(int tagIndex) const;
  /// Stream position of the values, or -1 when stored in place.
  int64_t GetDataPos(int tagIndex) const;
  /// Count x type size, 0 for unknown types.
  uint64_t GetDataLengthInBytes(int tagIndex) const;
  /// The k-th value as raw bits (RATIONALs: numerator in the low half); 0 when absent.
  uint64_t GetItem(int tagIndex, int64_t dataIndex) const;
  int64_t ReadInteger(int tagID, int64_t defaultValue, int index = 0) const;
  double ReadRational(int tagID, int index, double defaultValue) const;
  double ReadURational(int tagID, int index, double defaultValue) const;
  std::string ReadString(int tagID, bool truncToEZ = true) const;
  std::wstring ReadWideString(int tagID) const;
  std::string ReadRawBytes(int tagID) const;
  std::vector<int64_t> ReadArrayIntegers(int tagID) const;
  void Assign(const TIETIFFIFDReader& Source);
  void Clear();

  /// Type sizes of types 1 to 18; 0 for any other type.
  static int TypeSize(int Type);

 private:
  /// Reads Count bytes at Pos; bytes past the end of the stream read as zero.
  void ReadAt(int64_t Pos, void* Buffer, int64_t Count) const;
};
