#pragma once

// The EXIF fields of TIOParams as data: where each comes from (directory, tag, element),
// how it is stored and which value stands for "absent". The EXIF parser, ResetEXIF,
// AssignEXIFFields and the command line's --params JSON all walk this one table, in its
// order; a new field is one row here plus its member in TIOParams.

#include <cstdint>
#include <span>
#include <string>

class TIOParams;

/// How a field is stored, and so read, reset, copied and printed.
enum TIEExifFieldKind : uint8_t {
  iefkText,            ///< std::string: ReadString
  iefkWide,            ///< std::wstring: ReadWideString
  iefkInt,             ///< int: ReadInteger of element Index
  iefkReal,            ///< double: ReadRational of element Index (unsigned for GPS)
  iefkIntArray,        ///< int[Count]: elements 0 to Count - 1
  iefkRealArray,       ///< double[Count]: elements 0 to Count - 1
  iefkOrientation,     ///< EXIF_Orientation with its TIFF twin (through their setters)
  iefkMakerNote,       ///< EXIF_MakerNote, kept raw
  iefkUserComment,     ///< EXIF_UserComment: trailing zeros and spaces are not printed
  iefkUserCommentCode  ///< EXIF_UserCommentCode: its 8 bytes, printed without padding
};

/// The directory a field's tag lives in.
enum TIEExifDirectory : uint8_t { iedMain, iedExif, iedGPS, iedInterop };

struct TIEExifField {
  /// The TIOParams member and its --params JSON key.
  const char* Name;
  TIEExifDirectory Directory;
  uint16_t Tag;
  TIEExifFieldKind Kind;
  /// The value that stands for "absent": what ResetEXIF stores, what a missing tag reads
  /// as, and what --params leaves out (GPS fields are printed as a group).
  double Absent = 0;
  /// The element of the tag's values, or the element count of an array.
  int Index = 0;
  /// GPS: a non-empty or non-zero value shows that the block has the GPS group.
  bool MarksGPS = false;
  /// GPS: an unsigned rational (minutes and seconds).
  bool Unsigned = false;
  /// Read by the parser itself, not from the table.
  bool ByHand = false;
  std::string TIOParams::*Text = nullptr;
  std::wstring TIOParams::*Wide = nullptr;
  int TIOParams::*Int = nullptr;
  double TIOParams::*Real = nullptr;
  /// The first element of an array field.
  int* (*Ints)(TIOParams&) = nullptr;
  double* (*Reals)(TIOParams&) = nullptr;
};

/// Every EXIF field of TIOParams, in the order of the --params JSON.
std::span<const TIEExifField> IEExifFields();
