#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/buffer/IEDefs.h"

class TIEBitmap;
class TIEFileBuffer;

/// Progress of a long operation: Sender and an integer percentage.
using TIEProgressEvent = std::function<void(void* Sender, int per)>;
using TNotifyEvent = std::function<void(void* Sender)>;

/// Image parameters attached to a buffer. The loader's TIOParams derives from it;
/// the buffer only needs to copy and free them.
class TIEBitmapParams {
 public:
  virtual ~TIEBitmapParams() = default;
  virtual std::unique_ptr<TIEBitmapParams> Clone() const = 0;
};

/// Geometry, row access and palette, as virtual operations.
class TIEBaseBitmap {
 public:
  virtual ~TIEBaseBitmap() = default;
  virtual void* GetScanline(int Row) = 0;
  virtual int BitCount() const = 0;
  virtual int Height() const = 0;
  virtual int Width() const = 0;
  virtual void SetWidth(int Value) = 0;
  virtual void SetHeight(int Value) = 0;
  virtual TIEPixelFormat PixelFormat() const = 0;
  virtual int64_t RowLen() const = 0;
  virtual TRGB* PaletteBuffer() = 0;
  virtual TRGB GetPalette(int index) const = 0;
  virtual void SetPalette(int index, TRGB Value) = 0;
  virtual int PaletteLength() const = 0;
  virtual int PaletteUsed() const = 0;
  virtual void SetPaletteUsed(int Value) = 0;
  virtual bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                        double FillValue = -1, int Alpha = 255) = 0;
  virtual bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) = 0;
  virtual void Assign(const TIEBitmap* Source) = 0;
  virtual void AssignImage(TIEBitmap* Source) = 0;
  virtual void CopyPaletteTo(TIEBitmap& Dest) const = 0;

  TIEDataAccess Access() const { return fAccess; }
  void SetAccess(TIEDataAccess Value) { fAccess = Value; }

 protected:
  TIEDataAccess fAccess{iedRead, iedWrite};
};

/// The image buffer: one image of any pixel format, optionally with an 8-bit
/// alpha channel, in one memory block, in memory fragments or in a temporary file.
/// Not thread-safe: one thread uses a buffer at a time. Rows are numbered from the top.
class TIEBitmap : public TIEBaseBitmap {
 public:
  /// An empty buffer (ieNull, 0 x 0).
  TIEBitmap();
  /// Allocate(ImageWidth, ImageHeight, ImagePixelFormat, FillValue, Alpha); Modified false.
  TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue = -1,
            int Alpha = 255);
  /// The same with an integer fill value (keeps TIEBitmap(w, h, ie8g, 0) unambiguous).
  TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, int FillValue,
            int Alpha = 255)
      : TIEBitmap(ImageWidth, ImageHeight, ImagePixelFormat, double(FillValue), Alpha) {}
  /// An ie24RGB image filled with FillColor.
  TIEBitmap(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha);
  /// The copy constructor: size, format, rows, alpha, palette and parameters.
  TIEBitmap(const TIEBitmap& image);
  /// Copy of the inclusive rectangle Rect of image.
  TIEBitmap(const TIEBitmap& image, TRect Rect);
  TIEBitmap& operator=(const TIEBitmap&) = delete;
  ~TIEBitmap() override;

  /// A buffer that serves as an alpha channel: ie8g, filled with 255.
  static std::unique_ptr<TIEBitmap> CreateAsAlphaChannel(int ImageWidth, int ImageHeight,
                                                         TIELocation ImageLocation);

  // Geometry and state.
  int Width() const override { return fWidth; }
  int Height() const override { return fHeight; }
  /// Change the size keeping the top-left part of every row (and of the alpha channel);
  /// new pixels are left as allocated. A negative size raises "Invalid size".
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  int BitCount() const override { return fBitCount; }
  int ChannelCount() const { return fChannelCount; }
  int64_t RowLen() const override { return fRowLen; }
  TIEPixelFormat PixelFormat() const override { return fPixelFormat; }
  /// Converts the image to Value, keeping size, alpha channel, location and origin. Raises
  /// EIEException when the pair has no conversion (colour to ie8p) or memory runs out;
  /// the image is then unchanged.
  void SetPixelFormat(TIEPixelFormat Value);
  int BitAlignment() const { return fBitAlignment; }
  /// Row alignment in bits; values that are not a positive multiple of 8 are ignored.
  void SetBitAlignment(int Value);
  /// ieTBitmap is kept as a label only: its pixels live in one memory block, and the
  /// formats a platform bitmap cannot hold (ie32f, ieCMYK, ie48RGB, ieCIELab) are refused.
  TIELocation Location() const { return fLocation; }
  void SetLocation(TIELocation Value);
  TIEBitmapOrigin Origin() const { return fOrigin; }
  /// Changes the storage order; the rows are moved so that Scanline(0) stays the top row.
  void SetOrigin(TIEBitmapOrigin Value);
  int64_t MinFileSize() const { return fMinFileSize; }
  /// When the pixels (and the alpha channel's) live in a temporary file, lets go of their
  /// resident pages; the next access reads them back. Nothing for memory storage.
  void ReleaseFilePages();
  void SetMinFileSize(int64_t Value) { fMinFileSize = Value; }
  TIEMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  void SetMemoryAllocator(TIEMemoryAllocator Value) { fMemoryAllocator = Value; }
  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod Value) { fDefaultDitherMethod = Value; }
  bool IsAlpha() const { return fIsAlpha; }
  void SetIsAlpha(bool Value) { fIsAlpha = Value; }
  bool Full() const { return fFull; }
  void SetFull(bool Value) { fFull = Value; }
  bool Modified() const { return fModified; }
  void SetModified(bool Value) { fModified = Value; }
  double BlackValue() const { return fBlackValue; }
  void SetBlackValue(double Value) { fBlackValue = Value; }
  double WhiteValue() const { return fWhiteValue; }
  void SetWhiteValue(double Value) { fWhiteValue = Value; }
  bool IsEmpty() const { return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0; }
  /// Number of memory fragments (0 for one block or another location).
  int FragmentsCount() const { return int(fFragments.size()); }
  int RowsPerFragment() const { return fRowsPerFragment; }

  TNotifyEvent OnChanged;
  TIEProgressEvent OnProgress;

  // Image parameters (TIOParams; see imaging/io). Created on demand by the loader side.
  bool ParamsEnabled() const { return fIOParams != nullptr; }
  TIEBitmapParams* ParamsOpt() const { return fIOParams.get(); }
  void SetParams(std::unique_ptr<TIEBitmapParams> Value) { fIOParams = std::move(Value); }

  // Storage.
  [[nodiscard]] bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                              double FillValue = -1, int Alpha = 255) override;
  [[nodiscard]] bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor,
                              int Alpha) override;
  /// Allocate with an integer fill value (keeps Allocate(w, h, ie8g, 0) unambiguous).
  [[nodiscard]] bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                              int FillValue, int Alpha = 255) {
    return Allocate(ImageWidth, ImageHeight, ImagePixelFormat, double(FillValue), Alpha);
  }
  void FreeImage(bool freeAlpha);
  /// Moves the whole storage into Target and leaves this buffer empty.
  void SwitchTo(TIEBitmap& Target);
  void Assign(const TIEBitmap* Source) override { AssignEx(Source, true); }
  /// Assign from any bitmap: a TIEBitmap is copied, anything else raises "Invalid Source".
  void Assign(const TIEBaseBitmap& Source);
  /// Copies Source as the copy constructor does (parameters only with AssignParams); raises
  /// EIEException when memory for the copy cannot be had, leaving this buffer empty.
  void AssignEx(const TIEBitmap* Source, bool AssignParams);
  /// Copies the pixels of Source (same size and format expected) into this buffer's rows.
  void AssignImage(TIEBitmap* Source) override;

  // Rows and pixels.
  /// Address of row Row (0 = top), RowLen bytes; none for a row outside the image.
  /// The file location is mapped whole, so the address stays valid until the storage
  /// changes (the contract promises only until the next Scanline).
  void* GetScanline(int Row) override;
  void* Scanline(int Row) { return GetScanline(Row); }
  /// Like Scanline, but in the file location the row stays mapped until FreeRow.
  virtual void* GetRow(int Row);
  virtual void FreeRow(int Row);
  virtual void* GetSegment(int Row, int Col, int Width);

  bool Pixels_ie1g(int x, int y);
  void SetPixels_ie1g(int x, int y, bool Value);
  uint8_t Pixels_ie8(int x, int y);
  void SetPixels_ie8(int x, int y, uint8_t Value);
  uint16_t Pixels_ie16g(int x, int y);
  void SetPixels_ie16g(int x, int y, uint16_t Value);
  TRGB Pixels_ie24RGB(int x, int y);
  void SetPixels_ie24RGB(int x, int y, TRGB Value);
  TRGBA Pixels_ie32RGB(int x, int y);
  void SetPixels_ie32RGB(int x, int y, TRGBA Value);
  float Pixels_ie32f(int x, int y);
  void SetPixels_ie32f(int x, int y, float Value);
  TCMYK Pixels_ieCMYK(int x, int y);
  void SetPixels_ieCMYK(int x, int y, TCMYK Value);
  TCIELab Pixels_ieCIELab(int x, int y);
  void SetPixels_ieCIELab(int x, int y, TCIELab Value);
  TRGB48 Pixels_ie48RGB(int x, int y);
  void SetPixels_ie48RGB(int x, int y, TRGB48 Value);
  TRGB* PPixels_ie24RGB(int x, int y);
  TRGBA* PPixels_ie32RGB(int x, int y);
  TRGB48* PPixels_ie48RGB(int x, int y);
  /// Any format read or written as TRGB.
  TRGB Pixels(int x, int y);
  void SetPixels(int x, int y, TRGB Value);
  uint8_t Alpha(int x, int y);
  void SetAlpha(int x, int y, uint8_t Value);

  // Palette.
  TRGB* PaletteBuffer() override { return fRGBPalette.empty() ? nullptr : fRGBPalette.data(); }
  TRGB GetPalette(int index) const override;
  void SetPalette(int index, TRGB Value) override;
  TRGB Palette(int index) const { return GetPalette(index); }
  int PaletteLength() const override { return int(fRGBPalette.size()); }
  int PaletteUsed() const override { return fPaletteUsed; }
  void SetPaletteUsed(int Value) override { fPaletteUsed = Value; }
  /// Resizes the palette to Count entries (new entries black).
  void SetPaletteLength(int Count);
  void CopyPaletteTo(TIEBitmap& Dest) const override;

  // Alpha.
  /// The alpha channel, created on first use (ie8g, filled with 255).
  virtual TIEBitmap* AlphaChannel();
  /// The alpha channel or none, never creating one.
  virtual TIEBitmap* AlphaChannelOpt() const { return fAlphaChannel.get(); }
  bool HasAlphaChannel(bool Validate = false);
  void RemoveAlphaChannel(bool Merge = false, TColor BackgroundColor = 0);
  /// Frees the current channel and takes ownership of Value.
  void ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Value);
  /// Hands the alpha channel (created first when asked) to the caller.
  std::unique_ptr<TIEBitmap> DetachAlphaChannel(bool CreateIfNotExists);
  TIEAlphaLocation AlphaLocation() const;
  void SetAlphaLocation(TIEAlphaLocation Value);
  bool SyncFull();

  // Filling and change notification.
  void Fill(double Value);
  void FillRect(int x1, int y1, int x2, int y2, double Value);
  void Changed();

  // Format conversion and rectangle operations.
  [[nodiscard]] bool CheckFormat(TIEPixelFormats AllowedFormats, bool AutoConvert);
  void CopyRectTo(TIEBitmap& Dest, int SrcX, int SrcY, int DstX, int DstY, int RectWidth,
                  int RectHeight, bool CopyAlpha = false);
  void CopyToEx(TIEBitmap& Dest, int SrcX, int SrcY, int DstX, int DstY, int RectWidth,
                int RectHeight, bool CopyAlpha, TIEMergeMethod AlphaMerge, bool EllipticalCopy);
  void Resize(int NewWidth, int NewHeight, double BackgroundValue = 0, int FillAlpha = 255,
              TIEHAlign HorizAlign = iehLeft, TIEVAlign VertAlign = ievTop);

  // Resampling (the kernels live with the processing frame).
  void Resample(int NewWidth, int NewHeight, TResampleFilter FilterType = rfNone,
                bool MaintainAspectRatio = false, bool ShrinkOnly = false);
  void Resample(double ScaleBy, TResampleFilter FilterType = rfNone);

 private:
  void InitDefaults();
  bool AllocateImage();
  bool AllocateFragments(int64_t size);
  void FreeStorage();
  void MoveStorageTo(TIEBitmap& Target);
  void TakeSettingsFrom(const TIEBitmap& Other);
  void MoveStorageAside(TIEBitmap& Old);
  void Relayout(TIELocation NewLocation, int NewAlignment);
  uint8_t* RowAddress(int Row) const;
  static void CheckPlatformFormat(TIEPixelFormat Format);
  int StoredRow(int Row) const { return fOrigin == ieboBOTTOMLEFT ? Row : fHeight - 1 - Row; }
  void ConvertFrom(TIEBitmap& src);
  /// Copies the first Bytes of rows 0..Rows-1 of Source into the same rows here.
  void CopyRows(const TIEBitmap& Source, int Rows, size_t Bytes);
  void ResizeStorage(int NewWidth, int NewHeight);

  std::unique_ptr<TIEFileBuffer> fMemMap;
  std::vector<TRGB> fRGBPalette;
  int fPaletteUsed = 256;
  std::unique_ptr<TIEBitmap> fAlphaChannel;
  uint8_t* fMemory = nullptr;
  void* fRealMemory = nullptr;
  size_t fRealMemorySize = 0;
  bool fRealMemorySystem = false;
  TIEBitmapOrigin fOrigin = ieboBOTTOMLEFT;
  int fWidth = 0, fHeight = 0;
  int fBitCount = 0, fChannelCount = 0;
  int64_t fRowLen = 0;
  TIEPixelFormat fPixelFormat = ieNull;
  bool fIsAlpha = false;
  TIELocation fLocation = ieFile;
  bool fFull = false;
  int64_t fMinFileSize = 0;
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  double fBlackValue = 0, fWhiteValue = 0;
  int fBitAlignment = 32;
  TIEMemoryAllocator fMemoryAllocator = iemaAuto;
  bool fFullReallocate = true;
  bool fModified = false;
  std::vector<void*> fFragments;  // from the system allocator, fFragmentSize bytes each
  size_t fFragmentSize = 0;
  int fRowsPerFragment = 0;
  std::unique_ptr<TIEBitmapParams> fIOParams;
  TIEAlphaLocation fAlphaLocation = iaAlphaChannel;
};
