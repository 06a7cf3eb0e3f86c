#pragma once

// The boxes of a HEIF/AVIF file as the reader's own checks read them, without libheif:
// items, their types, properties and data, and the pictures the items declare inside
// their data. Private to imaging/io/formats.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ieheif {

/// A span of the file: [fBegin, fEnd).
struct TSpan {
  size_t fBegin = 0, fEnd = 0;
};

/// Where one iloc entry puts an item's data: its extents in order, as spans of the file.
/// fReadable is false for data built from other items (construction method 2) or placed
/// outside the file; such data cannot be read here.
struct TItemData {
  uint32_t fItem = 0;
  bool fReadable = true;
  std::vector<TSpan> fExtents;
};

/// A property ipma gives an item: its index in fProperties and its essential flag.
struct TAssociation {
  size_t fIndex = 0;
  bool fEssential = false;
};

/// The items of a file as its meta box lists them. A hostile file may list one item
/// several times, in iinf, in iloc or in ipma: every entry is kept.
struct THEIFItems {
  std::vector<std::pair<uint32_t, uint32_t>> fTypes;  // item, four-character type
  std::vector<TItemData> fData;
  std::vector<std::pair<uint32_t, TSpan>> fProperties;  // ipco, in order (ipma counts from 1)
  /// item, the properties ipma associates with it
  std::vector<std::pair<uint32_t, std::vector<TAssociation>>> fAssociations;
  /// The dimg references: a derived item and the items it is made of, in order.
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> fDerivations;
  uint32_t fPrimary = 0;
  TSpan fFileType;           // the ftyp box, whole
  TSpan fPropertyContainer;  // the ipco box's payload
  /// Each of meta, iinf, iloc, ipco, ipma, iref and the property boxes was read whole, and
  /// the meta box holds one of each of them.
  bool fWhole = false;
};

/// A grid item as band files decode it: Rows x Columns tiles of TileWidth x TileHeight,
/// row by row, cut to Width x Height.
struct TGridPlan {
  uint32_t fItem = 0;
  uint32_t fRows = 0, fColumns = 0, fWidth = 0, fHeight = 0, fTileWidth = 0, fTileHeight = 0;
  std::vector<uint32_t> fTiles;
  /// The grid's irot (angle) and imir (axis) properties in the order libheif applies them.
  std::vector<std::pair<uint32_t, int>> fTransforms;
};

/// True when the grid Item can be decoded one row of tiles at a time, each row a grid file
/// of its own (GridBandFile) that libheif decodes to the very bytes of that band of the
/// whole grid: the boxes are read whole and each item listed once, the tiles are coded
/// HEVC or AV1 of one stated size that covers the output, and the grid is not cropped
/// (clap); its turns and mirrors (fTransforms) are the caller's to apply.
bool GridPlan(const std::vector<uint8_t>& File, const THEIFItems& Items, uint32_t Item,
              TGridPlan& Out);

/// A file whose primary item is tile row Row of the grid: a grid of 1 x Columns tiles of
/// the output's width and the row's height (the last row is cut to what the output
/// keeps), with the tiles' data and every property of the original file, so the band is
/// converted to RGB exactly as the whole grid is; the grid's turns and mirrors are left
/// out. Empty when it cannot be made.
std::vector<uint8_t> GridBandFile(const std::vector<uint8_t>& File, const THEIFItems& Items,
                                  const TGridPlan& Plan, uint32_t Row);

/// A single coded picture (not a grid, not an overlay) as the reader decodes it itself.
struct TSinglePlan {
  uint32_t fItem = 0;
  uint32_t fCoded = 0;               // hvc1 or av01
  uint32_t fWidth = 0, fHeight = 0;  // its ispe: the picture before the turns
  TSpan fConfig;                     // the hvcC or av1C box's payload
  const TItemData* fData = nullptr;
  /// Its irot and imir properties in the order libheif applies them.
  std::vector<std::pair<uint32_t, int>> fTransforms;
  /// The chroma subsampling the configuration box states: 1 for half the samples.
  int fShiftX = 0, fShiftY = 0;
};

/// True when Item is an HEVC or AV1 picture listed once, with one configuration box (hvcC,
/// av1C) and one ispe box, no crop
/// (clap) and no property beyond the colour, pixel and display ones and irot/imir, that is
/// neither part of a derived image nor derived itself.
bool SinglePlan(const std::vector<uint8_t>& File, const THEIFItems& Items, uint32_t Item,
                TSinglePlan& Out);

/// The NAL units of an hvcC box's arrays, in order, as spans of File; false when the box
/// ends inside one.
bool HvccNals(const std::vector<uint8_t>& File, TSpan Config, std::vector<TSpan>& Out);

constexpr uint32_t Tag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 |
         uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}

/// The items of the meta box of File; boxes that do not fit are left out.
THEIFItems ReadItems(const std::vector<uint8_t>& File);

/// Copies Size bytes of an item's data from logical position At (its extents joined, as
/// a decoder receives them); false when the data ends first or cannot be read.
bool ReadItemBytes(const std::vector<uint8_t>& File, const TItemData& Data, uint64_t At,
                   size_t Size, uint8_t* Out);

/// The length of an item's data, its extents joined.
uint64_t ItemLength(const TItemData& Data);

/// "" when every item a grid, an identity (iden) or an overlay is made of is a coded picture
/// or a derived one, else why not: libheif 1.15 aborts the process (an assertion) on an iden
/// item made of an item of another type.
std::string DerivedItemsArePictures(const THEIFItems& Items);

/// "" when the pictures the items declare inside their data (an HEVC item's parameter
/// sets, an AV1 item's sequence headers, a grid's or an overlay's output) are about the
/// sizes their ispe boxes state, else why not.
std::string DeclaredSizesFitItems(const std::vector<uint8_t>& File);

}  // namespace ieheif
