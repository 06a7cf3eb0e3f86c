/*
 * Keeps the pixel rows of an image in one memory block, in several equal fragments or in a mapped
 * file, and gives the same row access over the three. Allocate and the resizing, moving and
 * copying methods set the size and format, and AllocateImage then picks the storage. RowAddress
 * turns a row number into an address, and the pixel, fill, copy and alpha code reaches the rows
 * through it. To rebuild storage, the old one is moved into a temporary bitmap, the new one is
 * allocated, and rows are copied across; on failure the old one is moved back. The fFull flag,
 * shared by the setters, the fills and SyncFull, records that the bytes are known to be 255.
 */
#include "imaging/buffer/TIEBitmap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "imaging/buffer/IEPageMap.h"
#include "imaging/buffer/IEParallel.h"
#include "imaging/buffer/IEPixelConvert.h"
#include "imaging/buffer/TIEFileBuffer.h"
#include "imaging/buffer/TIEGlobalSettings.h"

namespace {

// Blocks above this size skip the heap under iemaAuto.
constexpr size_t kHeapLimit = 1048575;
// Extra bytes requested so that the usable start can be moved to a 64-byte boundary.
constexpr size_t kBlockSlack = 128;
// Must stay a power of two, because AllocateImage rounds with a mask. Moving the start costs at
// most 63 bytes, which kBlockSlack covers.
constexpr uintptr_t kBlockAlign = 64;
// Once more than four fragments are needed, each must be at least this large, so that a
// fragmented image never degenerates into thousands of tiny blocks.
constexpr int64_t kMinFragmentSize = 10485760;
// Used when the physical memory cannot be determined.
constexpr int64_t kDefaultMinFileSize = 33554432;
// Given as the FillValue of Allocate, this is not used as a colour: the pixels are filled with
// 16777215 and the alpha channel with 0.
constexpr double kTransparentFill = 536870911;

// A limit of zero or less means no limit. The limit applies to one request, slack included, so an
// image refused as a single block may still be had as fragments that each stay below it.
bool BlockAllowed(size_t size) {
  int64_t limit = IEGlobalSettings().MaxMemoryBlock;
  return limit <= 0 || uint64_t(size) <= uint64_t(limit);
}

// The operating system's allocator: anonymous pages, refused up front by the kernel when
// the request cannot be backed.
//
// Large blocks start on a 2 MB boundary and ask for transparent huge pages: the first
// write into a 24-megapixel image then costs 36 page faults instead of 18 000. The block
// is still exactly size bytes long, so munmap(p, size) releases it.
void* SystemAlloc(size_t size) {
  if (!BlockAllowed(size)) return nullptr;
  constexpr size_t kHuge = size_t(2) << 20;
  // Blocks under 4 MB take the plain path at the end. The second test keeps size + kHuge from
  // wrapping around.
  if (size >= 2 * kHuge && size <= SIZE_MAX - kHuge) {
    void* raw =
        mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    // Rounds up to the next 2 MB boundary: a start of 0x201000 becomes 0x400000, while a start
    // already on a boundary stays. The extra kHuge bytes requested above guarantee that size bytes
    // still follow.
    const uintptr_t aligned = (start + kHuge - 1) & ~uintptr_t(kHuge - 1);
    // Both ends of the raw mapping are given back, since SystemFree later unmaps just size bytes
    // from the aligned start.
    if (aligned > start) munmap(raw, aligned - start);
    // The tail is unmapped from the first whole page after the block: a request that
    // starts inside a page fails, and each such tail would stay mapped, one more of the
    // process's limited count of mappings for every image allocated.
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, a block of 4194432 bytes (4 MB plus the slack) has its tail start
    // 4198400 bytes after aligned, so the page holding the last 128 bytes stays mapped.
    const uintptr_t tail = (aligned + size + page - 1) & ~(page - 1), end = start + size + kHuge;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    (void)madvise(p, size, MADV_HUGEPAGE);  // advice only: without it, small pages
#endif
    // Every byte of a picture is written, so its pages are mapped ahead (IEPageMap.h): by
    // mapper threads while the caller writes, or by the caller itself on one thread.
    const int threads = ieparallel::MaxThreads();
    // The calling thread is part of MaxThreads, so a limit of 8 asks for 7 mappers, and a limit of
    // 1 asks for 0, which leaves the work to the caller.
    iepagemap::MapAhead(p, size, threads > 1 ? threads - 1 : 0);
    return p;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null; callers of SystemAlloc test for null.
  return p == MAP_FAILED ? nullptr : p;
}

// Unmaps a block of SystemAlloc once no page mapping of it is in flight.
void SystemFree(void* p, size_t size) {
  // This has to come before munmap: once the range is unmapped, the kernel may give the same
  // addresses to another mapping, and a mapper still at work would touch that one. Small blocks
  // that were not mapped ahead come through here too.
  iepagemap::Forget(p);
  munmap(p, size);
}

// Obeys the same size limit as SystemAlloc, but the bytes are not zeroed and the block must go
// back through free, which is why AllocateImage records which allocator served.
void* HeapAlloc(size_t size) {
  if (!BlockAllowed(size)) return nullptr;
  return std::malloc(size);
}

// Total physical memory in bytes, 0 when unknown. Read once: it does not change.
int64_t PhysicalMemory() {
  static const int64_t total = [] {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    // Widened before the multiplication, so the product does not overflow where long has 32 bits.
    // A sysconf failure returns -1 and ends up as 0, unknown.
    return pages <= 0 || pageSize <= 0 ? int64_t(0) : int64_t(pages) * pageSize;
  }();
  return total;
}

// Bytes in a row, padded up to a multiple of alignment bits. Five pixels of 24 bits are 120 bits:
// alignment 32 gives 4 words, 16 bytes, and alignment 8 gives 15 bytes. The width must be positive
// and the alignment a positive multiple of 8, which AllocateImage and SetBitAlignment see to.
int64_t ComputeRowLen(int width, int bitCount, int alignment) {
  uint64_t bits = uint64_t(uint32_t(width)) * uint64_t(bitCount);
  if (alignment == 32) return int64_t((bits + 31) / 32 * 4);
  return int64_t((bits + alignment - 1) / alignment * (alignment / 8));
}

}  // namespace

// Construction --------------------------------------------------------------------------

TIEBitmap::TIEBitmap() { InitDefaults(); }

// The result of Allocate is dropped, so a size that cannot be allocated leaves an empty image.
// Allocate ends in Changed, which sets fModified; it is cleared afterwards because a new image
// counts as unmodified.
TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                     double FillValue, int Alpha) {
  InitDefaults();
  (void)Allocate(ImageWidth, ImageHeight, ImagePixelFormat, FillValue, Alpha);
  fModified = false;
}

TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) {
  InitDefaults();
  (void)Allocate(ImageWidth, ImageHeight, FillColor, Alpha);
  fModified = false;
}

TIEBitmap::TIEBitmap(const TIEBitmap& image) {
  InitDefaults();
  Assign(&image);
  fModified = false;
}

TIEBitmap::TIEBitmap(const TIEBitmap& image, TRect Rect) {
  InitDefaults();
  // The right and bottom edges belong to the rectangle: Left 10 and Right 19 give a width of 10.
  // An inverted rectangle gives a size of zero or less, which Allocate refuses, leaving an empty
  // image.
  int w = Rect.Right - Rect.Left + 1, h = Rect.Bottom - Rect.Top + 1;
  if (Allocate(w, h, image.PixelFormat())) {
    // Allocate has just given an ie8p image 256 black entries, so the source's palette has to
    // replace them.
    image.CopyPaletteTo(*this);
    const_cast<TIEBitmap&>(image).CopyRectTo(*this, Rect.Left, Rect.Top, 0, 0, w, h, true);
  }
  fModified = false;
}

TIEBitmap::~TIEBitmap() { FreeImage(true); }

void TIEBitmap::InitDefaults() {
  int64_t def = IEGlobalSettings().DefMinFileSize;
  if (def >= 0) {
    fMinFileSize = def;
  } else {
    int64_t phys = PhysicalMemory();
    // A negative DefMinFileSize derives the threshold from the machine: 16 GB (17179869184 bytes)
    // divided by 1.1 gives 15618062894, and larger images go to a file.
    fMinFileSize = phys > 0 ? int64_t(Trunc((long double)phys / 1.1L)) : kDefaultMinFileSize;
  }
  // AllocateImage calls Create on this object without a null test, so it has to exist before any
  // allocation. The constructors therefore run InitDefaults first, and MoveStorageTo makes a new
  // one for the bitmap it empties.
  fMemMap = std::make_unique<TIEFileBuffer>();
}

std::unique_ptr<TIEBitmap> TIEBitmap::CreateAsAlphaChannel(int ImageWidth, int ImageHeight,
                                                           TIELocation ImageLocation) {
  auto a = std::make_unique<TIEBitmap>();
  a->fIsAlpha = true;
  // The mask is never placed in ieTBitmap; memory is used instead.
  a->fLocation = ImageLocation == ieTBitmap ? ieMemory : ImageLocation;
  if (a->Allocate(ImageWidth, ImageHeight, ie8g)) a->Fill(255);
  a->fModified = false;
  return a;
}

// Storage ---------------------------------------------------------------------------------

bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                         double FillValue, int Alpha) {
  // With the same size and format and no fill wanted, the storage is kept along with its old
  // pixels, palette and alpha channel. A caller that needs known contents has to pass a FillValue.
  // fFullReallocate turns this shortcut off after the storage was moved or rebuilt.
  if (!fFullReallocate && !IsEmpty() && ImageWidth == fWidth && ImageHeight == fHeight &&
      ImagePixelFormat == fPixelFormat && FillValue == -1 && Alpha == 255) {
    Changed();
    return true;
  }
  // This may throw, so it runs before FreeImage and the old image survives a refused format.
  if (fLocation == ieTBitmap) CheckPlatformFormat(ImagePixelFormat);
  FreeImage(true);
  fWidth = ImageWidth;
  fHeight = ImageHeight;
  fPixelFormat = ImagePixelFormat;
  bool ok = AllocateImage();
  fFullReallocate = false;
  if (!ok) {
    // A failed AllocateImage leaves fWidth and fHeight set; clearing them here avoids a size with
    // no rows behind it.
    FreeImage(true);
    return false;
  }
  // A FillValue of -1 means no fill: the rows then hold whatever the allocator delivered.
  if (FillValue == kTransparentFill) {
    Fill(16777215);
    AlphaChannel()->Fill(0);
  } else if (FillValue != -1) {
    Fill(FillValue);
  }
  if (Alpha < 255) AlphaChannel()->Fill(Alpha);
  Changed();
  return true;
}

bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) {
  return Allocate(ImageWidth, ImageHeight, ie24RGB, double(FillColor), Alpha);
}

// Finds storage for the fWidth, fHeight and fPixelFormat that the caller has set, after the old
// storage was released or moved away. The order is the wanted location adjusted for size, then one
// memory block, then fragments, then a file as the last resort. fLocation is changed to where the
// pixels end up. On false the caller still has to clear the width and height.
bool TIEBitmap::AllocateImage() {
  auto fail = [this] {
    fBitCount = fChannelCount = 0;
    fRowLen = 0;
    return false;
  };
  if (fWidth <= 0 || fHeight <= 0 || fPixelFormat == ieNull || fPixelFormat > ie32RGB)
    return fail();
  if (fPixelFormat == ie8p) fRGBPalette.assign(256, TRGB{0, 0, 0});
  fBitCount = IEBitsPerPixel[fPixelFormat];
  fChannelCount = IEChannelsPerPixel[fPixelFormat];
  fRowLen = ComputeRowLen(fWidth, fBitCount, fBitAlignment);
  // Dividing the limit instead of multiplying the size keeps fRowLen * fHeight + kBlockSlack
  // within 64 bits before it is computed.
  if (fRowLen <= 0 || fRowLen > (INT64_MAX - int64_t(kBlockSlack)) / fHeight) return fail();
  const int64_t size = fRowLen * fHeight;

  if (fLocation == ieTBitmap) {
    try {
      CheckPlatformFormat(fPixelFormat);
    } catch (...) {
      // The exception passes by the clean-up that callers do on a false result, so the size is
      // cleared here.
      fWidth = fHeight = 0;
      fail();
      throw;
    }
  }
  // Size overrules the wanted location in both directions; ieTBitmap is left alone. With a
  // threshold of 33554432, a 4000 x 3000 image of 24 bits needs 12000 * 3000 = 36000000 bytes and
  // moves from memory to a file. The else keeps the second test from undoing the first.
  if (fLocation == ieFile && size <= fMinFileSize)
    fLocation = ieMemory;
  else if (fLocation == ieMemory && size > fMinFileSize)
    fLocation = ieFile;

  // A file that cannot be created is not yet a failure: the image is tried in memory below.
  if (fLocation == ieFile && !fMemMap->Create(size)) fLocation = ieMemory;

  // There is no platform bitmap here: ieTBitmap pixels live in memory like ieMemory's.
  if (fLocation == ieMemory || fLocation == ieTBitmap) {
    const size_t request = size_t(size) + kBlockSlack;
    void* block = nullptr;
    bool system = false;
    // Linux overcommits: a block larger than the machine's memory is often granted and
    // the process is killed once the pages are touched. Such an image cannot be had in
    // memory, in one block or in fragments.
    const int64_t phys = PhysicalMemory();
    const bool fits = phys <= 0 || size <= phys;
    // Where size_t has 32 bits, request may already have been cut short. The sum is tested in 64
    // bits so that a block too small for the image is not accepted.
    if (fits && uint64_t(size) + kBlockSlack <= uint64_t(SIZE_MAX)) {
      switch (fMemoryAllocator) {
        case iemaVCL:
          block = HeapAlloc(request);
          break;
        case iemaSystem:
          block = SystemAlloc(request);
          system = true;
          break;
        case iemaAuto:
          // The slack counts: an image of 1048447 bytes makes a request of 1048575 and still goes
          // to the heap, and one byte more goes to the system. A heap failure falls back on the
          // system.
          if (request > kHeapLimit) {
            block = SystemAlloc(request);
            system = true;
          } else {
            block = HeapAlloc(request);
            if (!block) {
              block = SystemAlloc(request);
              system = true;
            }
          }
          break;
      }
    }
    if (block) {
      // Two addresses are kept: fRealMemory is the one to release, fMemory the aligned one where
      // rows start. The flag and the size must match the allocator used, because FreeStorage picks
      // munmap or free by them.
      fRealMemory = block;
      fRealMemorySize = request;
      fRealMemorySystem = system;
      uintptr_t p = reinterpret_cast<uintptr_t>(block);
      // Rounds up to 64 bytes: a block at 0x1010 has its rows start at 0x1040.
      p = (p + kBlockAlign - 1) & ~(kBlockAlign - 1);
      fMemory = reinterpret_cast<uint8_t*>(p);
    } else if (!fits || !AllocateFragments(size)) {
      // Reached when neither a block nor fragments could be had; an image larger than the physical
      // memory comes here without trying fragments. The file is used only if the global setting
      // allows it, and not for ieTBitmap.
      if (!IEGlobalSettings().AutoLocateOnDisk || fLocation == ieTBitmap) return fail();
      fLocation = ieFile;
      if (!fMemMap->Create(size)) {
        fLocation = ieMemory;
        return fail();
      }
    }
  }
  // The contents of new rows are not known, so they cannot be claimed to be 255.
  fFull = false;
  return true;
}

// Tries 4, 8, 16 and so on equal fragments until the system grants a complete set. A fragment
// holds whole rows, so a row never crosses from one to the next and RowAddress finds it with one
// division.
bool TIEBitmap::AllocateFragments(int64_t /*size*/) {
  if (!IEGlobalSettings().AutoFragmentBitmap) return false;
  for (int64_t n = 4;; n *= 2) {
    // Rounding up may lower the number needed: 9 rows with n = 8 give 2 rows per fragment, and 5
    // fragments cover them. The last fragment has full size even if fewer rows use it.
    const int64_t rows = (fHeight + n - 1) / n;
    const int64_t fragSize = fRowLen * rows;
    if (fragSize < kMinFragmentSize && n > 4) return false;
    // Fewer fragments than n may cover the image once rows are rounded up.
    const int64_t count = (fHeight + rows - 1) / rows;
    if (uint64_t(fragSize) <= uint64_t(SIZE_MAX)) {
      std::vector<void*> got;
      for (int64_t i = 0; i < count; ++i) {
        void* p = SystemAlloc(size_t(fragSize));
        if (!p) break;
        got.push_back(p);
      }
      if (int64_t(got.size()) == count) {
        fFragments = std::move(got);
        fFragmentSize = size_t(fragSize);
        fRowsPerFragment = int(rows);
        return true;
      }
      // A partial set is useless, so it is returned before the next round asks for smaller pieces.
      for (void* p : got) SystemFree(p, size_t(fragSize));
    }
    // At this point a fragment is already a single row and cannot be divided further.
    if (n >= fHeight) return false;
  }
}

// Releases whichever storage is held and may be called when there is none. The fields are reset as
// well, so a second call releases nothing. The file buffer object is closed but kept, ready for
// the next Create.
void TIEBitmap::FreeStorage() {
  if (fRealMemory) {
    if (fRealMemorySystem)
      SystemFree(fRealMemory, fRealMemorySize);
    else
      std::free(fRealMemory);
  }
  fRealMemory = nullptr;
  fRealMemorySize = 0;
  fRealMemorySystem = false;
  fMemory = nullptr;
  for (void* p : fFragments) SystemFree(p, fFragmentSize);
  fFragments.clear();
  fFragmentSize = 0;
  fRowsPerFragment = 0;
  if (fMemMap) fMemMap->Close();
}

// Pixel format, location, alignment and origin are left as they are, so a later allocation can
// start from them.
void TIEBitmap::FreeImage(bool freeAlpha) {
  fRGBPalette.clear();
  FreeStorage();
  fWidth = fHeight = 0;
  fBitCount = fChannelCount = 0;
  fRowLen = 0;
  fFull = false;
  if (freeAlpha) fAlphaChannel.reset();
}

// Hands ownership over by copying pointers; no pixel moves. What Target held before is released
// first, so Target must not be this bitmap, which SwitchTo checks.
void TIEBitmap::MoveStorageTo(TIEBitmap& Target) {
  Target.FreeImage(true);
  Target.fWidth = fWidth;
  Target.fHeight = fHeight;
  Target.fBitCount = fBitCount;
  Target.fChannelCount = fChannelCount;
  Target.fRowLen = fRowLen;
  Target.fPixelFormat = fPixelFormat;
  Target.fRGBPalette = std::move(fRGBPalette);
  Target.fPaletteUsed = fPaletteUsed;
  Target.fAlphaChannel = std::move(fAlphaChannel);
  Target.fMemory = fMemory;
  Target.fRealMemory = fRealMemory;
  Target.fRealMemorySize = fRealMemorySize;
  Target.fRealMemorySystem = fRealMemorySystem;
  Target.fFragments = std::move(fFragments);
  Target.fFragmentSize = fFragmentSize;
  Target.fRowsPerFragment = fRowsPerFragment;
  std::swap(Target.fMemMap, fMemMap);
  Target.fFullReallocate = fFullReallocate;

  fRGBPalette.clear();
  fAlphaChannel.reset();
  // Both bitmaps hold the same raw pointers until these lines run. If they were left in place,
  // both destructors would release the same block.
  fMemory = nullptr;
  fRealMemory = nullptr;
  fRealMemorySize = 0;
  fRealMemorySystem = false;
  fFragments.clear();
  fFragmentSize = 0;
  fRowsPerFragment = 0;
  // The swap left Target's closed buffer here; a new one replaces it.
  fMemMap = std::make_unique<TIEFileBuffer>();
  fWidth = fHeight = 0;
  fBitCount = fChannelCount = 0;
  fRowLen = 0;
  fFull = false;
  fFullReallocate = true;
}

// Turns Target into this image, with its layout settings and event handlers, and leaves this one
// empty. MoveStorageTo hands over the storage first, and the settings follow.
void TIEBitmap::SwitchTo(TIEBitmap& Target) {
  if (&Target == this) return;
  MoveStorageTo(Target);
  Target.fLocation = fLocation;
  Target.fOrigin = fOrigin;
  Target.fAlphaLocation = fAlphaLocation;
  Target.fFull = fFull;
  Target.fMemoryAllocator = fMemoryAllocator;
  Target.fBitAlignment = fBitAlignment;
  Target.OnChanged = std::move(OnChanged);
  Target.OnProgress = std::move(OnProgress);
  Target.fModified = fModified;
  Target.fFull = fFull;
  // A moved-from handler need not be empty, so both are cleared explicitly.
  OnChanged = nullptr;
  OnProgress = nullptr;
  fOrigin = ieboBOTTOMLEFT;
  fFull = false;
}

// Copies the settings that SwitchTo hands over back from Other, so that storage rebuilt
// after a SwitchTo keeps this buffer's layout and events.
void TIEBitmap::TakeSettingsFrom(const TIEBitmap& Other) {
  fLocation = Other.fLocation;
  fOrigin = Other.fOrigin;
  fAlphaLocation = Other.fAlphaLocation;
  fMemoryAllocator = Other.fMemoryAllocator;
  fBitAlignment = Other.fBitAlignment;
  fModified = Other.fModified;
}

// Moves the storage into Old, so that it can be rebuilt here from Old's rows; this buffer
// keeps its layout settings and its events.
void TIEBitmap::MoveStorageAside(TIEBitmap& Old) {
  SwitchTo(Old);
  // SwitchTo has reset fOrigin here to bottom-left and given the handlers away. Both are put back,
  // so the rebuilt image has the layout it had and the temporary one fires no events.
  TakeSettingsFrom(Old);
  OnChanged = std::move(Old.OnChanged);
  OnProgress = std::move(Old.OnProgress);
}

// Rebuilds the storage in another location or alignment, keeping rows, palette and alpha.
void TIEBitmap::Relayout(TIELocation NewLocation, int NewAlignment) {
  // With no rows to move, the new settings are just recorded for the next allocation.
  if (IsEmpty()) {
    fLocation = NewLocation;
    fBitAlignment = NewAlignment;
    fFullReallocate = true;
    return;
  }
  TIEBitmap old;
  MoveStorageAside(old);
  fLocation = NewLocation;
  fBitAlignment = NewAlignment;
  fWidth = old.fWidth;
  fHeight = old.fHeight;
  fPixelFormat = old.fPixelFormat;
  if (!AllocateImage()) {
    // Keep the image as it was rather than lose it.
    fWidth = fHeight = 0;
    TIELocation keepLoc = old.fLocation;
    int keepAlign = old.fBitAlignment;
    // SwitchTo overwrites the handlers of its target with those of old, which gave its own back
    // earlier. They are held aside here and restored afterwards.
    auto onChanged = std::move(OnChanged);
    auto onProgress = std::move(OnProgress);
    old.SwitchTo(*this);
    fLocation = keepLoc;
    fBitAlignment = keepAlign;
    OnChanged = std::move(onChanged);
    OnProgress = std::move(onProgress);
    throw EIEException("Not enough memory to move the image");
  }
  // Width and format are unchanged, so the two row lengths differ in padding alone and the shorter
  // one still holds the pixels: five 24-bit pixels take 15 bytes at alignment 8 and 16 at
  // alignment 32.
  const size_t n = size_t(std::min(fRowLen, old.fRowLen));
  CopyRows(old, fHeight, n);
  fRGBPalette = std::move(old.fRGBPalette);
  fPaletteUsed = old.fPaletteUsed;
  fAlphaChannel = std::move(old.fAlphaChannel);
  fFull = old.fFull;
  fFullReallocate = true;
}

void TIEBitmap::CheckPlatformFormat(TIEPixelFormat Format) {
  switch (Format) {
    case ie32f:
      throw EIEException("ie32f pixel format not allowed when IEBitmap.Location=ieTBitmap");
    case ieCMYK:
      throw EIEException("ieCMYK pixel format not allowed when IEBitmap.Location=ieTBitmap");
    case ie48RGB:
      throw EIEException("ieRGB48 pixel format not allowed when IEBitmap.Location=ieTBitmap");
    case ieCIELab:
      throw EIEException("ieCIELab pixel format not allowed when IEBitmap.Location=ieTBitmap");
    default:
      break;
  }
}

void TIEBitmap::SetLocation(TIELocation Value) {
  if (Value == fLocation) return;
  // Checked before Relayout, because the same check in AllocateImage comes after the storage has
  // been moved aside.
  if (Value == ieTBitmap && !IsEmpty()) CheckPlatformFormat(fPixelFormat);
  // The location reached may differ from Value: an image no larger than fMinFileSize that is sent
  // to ieFile ends in memory again.
  Relayout(Value, fBitAlignment);
}

void TIEBitmap::SetBitAlignment(int Value) {
  // Row lengths are whole bytes: an alignment that is not a positive multiple of 8 bits
  // would give empty or unaddressable rows.
  if (Value <= 0 || Value % 8 != 0 || Value == fBitAlignment) return;
  Relayout(fLocation, Value);
}

void TIEBitmap::SetOrigin(TIEBitmapOrigin Value) {
  if (Value == fOrigin) return;
  // Callers number rows from the top whatever the origin, so the rows are moved with it
  // and the picture seen through Scanline stays the same.
  if (IsEmpty()) {
    fOrigin = Value;
    return;
  }
  // Each line of the loop swaps a row of the top half with its mirror in the bottom half.
  const int pairs = fHeight / 2;
  // A pair costs two rows of pixels, and the thread and band counts are based on that. An odd
  // height leaves its middle row in place: 5 rows give the pairs 0-4 and 1-3.
  const int64_t pairPixels = int64_t(fWidth) * 2;
  ieparallel::ForBands(pairs, ieparallel::LinesPerBand(pairPixels),
                       ieparallel::UseThreads(pairs * pairPixels), [&](int, int first, int end) {
                         // One buffer per band, since bands may run on different threads at the
                         // same time.
                         std::vector<uint8_t> tmp(static_cast<size_t>(fRowLen));
                         for (int y = first; y < end; ++y) {
                           uint8_t* a = RowAddress(y);
                           uint8_t* b = RowAddress(fHeight - 1 - y);
                           std::memcpy(tmp.data(), a, tmp.size());
                           std::memcpy(a, b, tmp.size());
                           std::memcpy(b, tmp.data(), tmp.size());
                         }
                       });
  fOrigin = Value;
}

// Cuts or extends the image at the right and bottom without scaling it; pixels that are added are
// not filled. Going from 100 x 100 to 150 x 80 in 24 bits with alignment 32 copies 80 rows of 300
// bytes into rows of 452.
void TIEBitmap::ResizeStorage(int NewWidth, int NewHeight) {
  if (NewWidth == fWidth && NewHeight == fHeight) return;
  if (NewWidth < 0 || NewHeight < 0) throw EIEException("Invalid size");
  TIEPixelFormat pf = fPixelFormat;
  if (IsEmpty() || NewWidth == 0 || NewHeight == 0) {
    // Allocate starts by freeing palette and alpha channel, so both are taken out first and put
    // back once it succeeds.
    std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
    std::vector<TRGB> pal = fRGBPalette;
    if (!Allocate(NewWidth, NewHeight, pf)) {
      fPixelFormat = pf;
      return;
    }
    if (pf == ie8p && !pal.empty()) fRGBPalette = pal;
    if (alpha && !fIsAlpha) {
      alpha->ResizeStorage(NewWidth, NewHeight);
      fAlphaChannel = std::move(alpha);
    }
    return;
  }
  TIEBitmap old;
  MoveStorageAside(old);
  fWidth = NewWidth;
  fHeight = NewHeight;
  fPixelFormat = pf;
  if (!AllocateImage()) {
    fWidth = fHeight = 0;
    // As in Relayout, the handlers are kept out of the way while SwitchTo brings the old image
    // back.
    auto onChanged = std::move(OnChanged);
    auto onProgress = std::move(OnProgress);
    old.SwitchTo(*this);
    OnChanged = std::move(onChanged);
    OnProgress = std::move(onProgress);
    throw EIEException("Not enough memory to resize the image");
  }
  fFullReallocate = false;
  CopyRows(old, std::min(fHeight, old.fHeight), size_t(std::min(fRowLen, old.fRowLen)));
  if (pf == ie8p) {
    fRGBPalette = std::move(old.fRGBPalette);
    fPaletteUsed = old.fPaletteUsed;
  }
  if (old.fAlphaChannel) {
    fAlphaChannel = std::move(old.fAlphaChannel);
    // The channel is read with the same coordinates as the image, so it has to follow the new
    // size.
    fAlphaChannel->ResizeStorage(NewWidth, NewHeight);
  }
  Changed();
}

void TIEBitmap::SetWidth(int Value) { ResizeStorage(Value, fHeight); }
void TIEBitmap::SetHeight(int Value) { ResizeStorage(fWidth, Value); }

// Copying ---------------------------------------------------------------------------------

void TIEBitmap::AssignEx(const TIEBitmap* Source, bool AssignParams) {
  if (!Source || Source == this) return;
  if (fLocation == ieTBitmap && Source->IsEmpty()) return;
  TIEBitmap& src = const_cast<TIEBitmap&>(*Source);
  FreeImage(!fIsAlpha);
  fWidth = src.fWidth;
  fHeight = src.fHeight;
  fPixelFormat = src.fPixelFormat;
  fBitAlignment = src.fBitAlignment;
  fAlphaLocation = src.fAlphaLocation;
  fOrigin = src.fOrigin;
  fFullReallocate = true;
  if (!src.IsEmpty()) {
    if (!AllocateImage()) {
      FreeImage(true);
      throw EIEException("Not enough memory to copy the image");
    }
    fFullReallocate = false;
    TIEDataAccess srcAccess = src.fAccess, dstAccess = fAccess;
    src.fAccess = TIEDataAccess{iedRead};
    fAccess = TIEDataAccess{iedWrite};
    // Row by row whatever the two storages: the same bytes as one block copy of two
    // file mappings, and bands of rows can go to a team.
    CopyRows(src, fHeight, size_t(std::min(fRowLen, src.fRowLen)));
    src.fAccess = srcAccess;
    fAccess = dstAccess;
  } else {
    fWidth = fHeight = 0;
  }
  fFull = src.fFull;
  if (!fIsAlpha) {
    if (src.fAlphaChannel) {
      if (!fAlphaChannel) {
        fAlphaChannel = std::make_unique<TIEBitmap>();
        fAlphaChannel->fIsAlpha = true;
        fAlphaChannel->fLocation = fLocation;
        fAlphaChannel->fMinFileSize = fMinFileSize;
      }
      // The recursion ends after one level, because the channel has fIsAlpha set and skips this
      // part.
      fAlphaChannel->AssignEx(src.fAlphaChannel.get(), false);
    } else {
      fAlphaChannel.reset();
    }
  }
  // Copied after the allocation, which fills an ie8p palette with black.
  fRGBPalette = src.fRGBPalette;
  fPaletteUsed = src.fPaletteUsed;
  fDefaultDitherMethod = src.fDefaultDitherMethod;
  fBlackValue = src.fBlackValue;
  fWhiteValue = src.fWhiteValue;
  // The parameters are cloned, so the two bitmaps do not share them. If the source has none, those
  // already here stay.
  if (AssignParams && src.fIOParams) fIOParams = src.fIOParams->Clone();
  Changed();
}

void TIEBitmap::ReleaseFilePages() {
  if (fMemMap && fMemMap->Active()) fMemMap->ReleasePages();
  // The channel has its own location and may lie in a file even when the image does not.
  if (fAlphaChannel) fAlphaChannel->ReleaseFilePages();
}

void TIEBitmap::Assign(const TIEBaseBitmap& Source) {
  const TIEBitmap* bitmap = dynamic_cast<const TIEBitmap*>(&Source);
  if (!bitmap) throw EIEException("Invalid Source");
  AssignEx(bitmap, true);
}

// Copies the bytes of the common top left part into the storage that is already here. Size, format
// and palette stay, and nothing is converted between formats.
void TIEBitmap::AssignImage(TIEBitmap* Source) {
  if (!Source || Source == this || IsEmpty() || Source->IsEmpty()) return;
  CopyRows(*Source, std::min(fHeight, Source->fHeight), size_t(std::min(fRowLen, Source->fRowLen)));
  Changed();
}

// Rows must not exceed the height of either image, nor Bytes either row length; the callers pass
// the smaller of the two. Both sides go through RowAddress, so the two images may differ in
// storage kind and origin. Dividing by 3 expresses the work in 24-bit pixels: 12000 bytes count as
// 4000.
void TIEBitmap::CopyRows(const TIEBitmap& Source, int Rows, size_t Bytes) {
  // Bytes, not pixels, decide the bands: the copy costs what it moves.
  ieparallel::ForLines(Rows, int64_t(std::max<size_t>(Bytes / 3, 1)),
                       [&](int y) { std::memcpy(RowAddress(y), Source.RowAddress(y), Bytes); });
}

// Rows --------------------------------------------------------------------------------------

uint8_t* TIEBitmap::RowAddress(int Row) const {
  // Null is returned for a row outside the image or when there is no image. The pixel accessors
  // below use the address untested, so their coordinates must lie inside the image.
  if (Row < 0 || Row >= fHeight || fRowLen == 0) return nullptr;
  const int64_t s = StoredRow(Row);
  // A single block holds the stored rows in reverse: with 100 rows of 16 bytes, stored row 0
  // begins at byte 1584 and stored row 99 at byte 0. Fragments and files hold them in ascending
  // order.
  if (fMemory) return fMemory + (fHeight - 1 - s) * fRowLen;
  // With 3 rows per fragment, stored row 7 is row 1 of fragment 2.
  if (!fFragments.empty())
    return static_cast<uint8_t*>(fFragments[size_t(s / fRowsPerFragment)]) +
           (s % fRowsPerFragment) * fRowLen;
  if (fMemMap && fMemMap->Active()) return fMemMap->Data() + s * fRowLen;
  return nullptr;
}

void* TIEBitmap::GetScanline(int Row) { return RowAddress(Row); }

// The whole file is mapped, so a row handed out stays valid until the storage is released:
// stronger than the one-row-at-a-time contract of Scanline and GetRow.
void* TIEBitmap::GetRow(int Row) { return RowAddress(Row); }

// GetRow hands out an address inside the storage and no buffer of its own, so there is nothing to
// release.
void TIEBitmap::FreeRow(int Row) { (void)Row; }

void* TIEBitmap::GetSegment(int Row, int Col, int Width) {
  (void)Width;
  uint8_t* p = RowAddress(Row);
  return p ? p + int64_t(Col) * (fBitCount / 8) : nullptr;
}

// Pixels ------------------------------------------------------------------------------------

bool TIEBitmap::Pixels_ie1g(int x, int y) {
  // The leftmost pixel is the highest bit: x = 10 is byte 1 with mask 0x20.
  return (RowAddress(y)[x >> 3] & (0x80 >> (x & 7))) != 0;
}

// Like the other typed setters, this may clear fFull but does not set it, since one pixel says
// nothing about the rest. It does not call Changed either, so a caller that wants the event or
// fModified has to see to that.
void TIEBitmap::SetPixels_ie1g(int x, int y, bool Value) {
  uint8_t* p = RowAddress(y) + (x >> 3);
  uint8_t mask = uint8_t(0x80 >> (x & 7));
  if (Value)
    *p |= mask;
  else {
    *p &= uint8_t(~mask);
    fFull = false;
  }
}

uint8_t TIEBitmap::Pixels_ie8(int x, int y) { return RowAddress(y)[x]; }

void TIEBitmap::SetPixels_ie8(int x, int y, uint8_t Value) {
  RowAddress(y)[x] = Value;
  if (Value != 255) fFull = false;
}

uint16_t TIEBitmap::Pixels_ie16g(int x, int y) {
  // Copied with memcpy rather than read through a cast pointer, which would assume alignment and
  // type for the row's bytes.
  uint16_t v;
  std::memcpy(&v, RowAddress(y) + int64_t(x) * 2, 2);
  return v;
}

void TIEBitmap::SetPixels_ie16g(int x, int y, uint16_t Value) {
  std::memcpy(RowAddress(y) + int64_t(x) * 2, &Value, 2);
  if (Value != 65535) fFull = false;
}

TRGB TIEBitmap::Pixels_ie24RGB(int x, int y) { return *PPixels_ie24RGB(x, y); }

void TIEBitmap::SetPixels_ie24RGB(int x, int y, TRGB Value) {
  *PPixels_ie24RGB(x, y) = Value;
  if (Value.r != 255 || Value.g != 255 || Value.b != 255) fFull = false;
}

TRGBA TIEBitmap::Pixels_ie32RGB(int x, int y) { return *PPixels_ie32RGB(x, y); }

void TIEBitmap::SetPixels_ie32RGB(int x, int y, TRGBA Value) {
  *PPixels_ie32RGB(x, y) = Value;
  if (Value.r != 255 || Value.g != 255 || Value.b != 255 || Value.a != 255) fFull = false;
}

float TIEBitmap::Pixels_ie32f(int x, int y) {
  float v;
  std::memcpy(&v, RowAddress(y) + int64_t(x) * 4, 4);
  return v;
}

void TIEBitmap::SetPixels_ie32f(int x, int y, float Value) {
  std::memcpy(RowAddress(y) + int64_t(x) * 4, &Value, 4);
  fFull = false;
}

TCMYK TIEBitmap::Pixels_ieCMYK(int x, int y) { return reinterpret_cast<TCMYK*>(RowAddress(y))[x]; }

void TIEBitmap::SetPixels_ieCMYK(int x, int y, TCMYK Value) {
  reinterpret_cast<TCMYK*>(RowAddress(y))[x] = Value;
  fFull = false;
}

TCIELab TIEBitmap::Pixels_ieCIELab(int x, int y) {
  return reinterpret_cast<TCIELab*>(RowAddress(y))[x];
}

void TIEBitmap::SetPixels_ieCIELab(int x, int y, TCIELab Value) {
  reinterpret_cast<TCIELab*>(RowAddress(y))[x] = Value;
  fFull = false;
}

TRGB48 TIEBitmap::Pixels_ie48RGB(int x, int y) { return *PPixels_ie48RGB(x, y); }

void TIEBitmap::SetPixels_ie48RGB(int x, int y, TRGB48 Value) {
  *PPixels_ie48RGB(x, y) = Value;
  fFull = false;
}

TRGB* TIEBitmap::PPixels_ie24RGB(int x, int y) {
  return reinterpret_cast<TRGB*>(RowAddress(y)) + x;
}

TRGBA* TIEBitmap::PPixels_ie32RGB(int x, int y) {
  return reinterpret_cast<TRGBA*>(RowAddress(y)) + x;
}

TRGB48* TIEBitmap::PPixels_ie48RGB(int x, int y) {
  return reinterpret_cast<TRGB48*>(RowAddress(y)) + x;
}

// Runs the row converter for one pixel, so that each format and the palette are handled by the
// same code as whole rows.
TRGB TIEBitmap::Pixels(int x, int y) {
  TIERowSource src;
  src.Format = fPixelFormat;
  src.Palette = PaletteBuffer();
  src.PaletteLength = PaletteLength();
  TRGB c{0, 0, 0};
  IERowToRGB(src, RowAddress(y), x, 1, &c);
  return c;
}

void TIEBitmap::SetPixels(int x, int y, TRGB Value) {
  if (fPixelFormat == ie32RGB) {
    // Keep the pixel's own alpha byte.
    TRGBA* p = PPixels_ie32RGB(x, y);
    p->b = Value.b;
    p->g = Value.g;
    p->r = Value.r;
  } else {
    IERGBToRow(fPixelFormat, &Value, 1, RowAddress(y), x, PaletteBuffer(), PaletteLength());
  }
  if (Value.r != 255 || Value.g != 255 || Value.b != 255) fFull = false;
}

uint8_t TIEBitmap::Alpha(int x, int y) {
  if (AlphaLocation() == iaRGBA) return PPixels_ie32RGB(x, y)->a;
  // Reading never creates a channel: without one every pixel is opaque.
  if (!fAlphaChannel) return 255;
  return fAlphaChannel->Pixels_ie8(x, y);
}

void TIEBitmap::SetAlpha(int x, int y, uint8_t Value) {
  if (AlphaLocation() == iaRGBA) {
    PPixels_ie32RGB(x, y)->a = Value;
    if (Value != 255) fFull = false;
  } else {
    // The first write creates an opaque channel, so the pixels not set keep an alpha of 255.
    TIEBitmap* a = AlphaChannel();
    a->SetPixels_ie8(x, y, Value);
    if (Value != 255) a->fFull = false;
  }
  Changed();
}

// Palette -----------------------------------------------------------------------------------

TRGB TIEBitmap::GetPalette(int index) const {
  // An index outside the palette reads as black, and SetPalette ignores it.
  if (index < 0 || index >= int(fRGBPalette.size())) return TRGB{0, 0, 0};
  return fRGBPalette[size_t(index)];
}

void TIEBitmap::SetPalette(int index, TRGB Value) {
  if (index < 0 || index >= int(fRGBPalette.size())) return;
  fRGBPalette[size_t(index)] = Value;
}

void TIEBitmap::SetPaletteLength(int Count) {
  if (Count < 0) Count = 0;
  fRGBPalette.resize(size_t(Count), TRGB{0, 0, 0});
}

void TIEBitmap::CopyPaletteTo(TIEBitmap& Dest) const {
  if (&Dest == this) return;
  Dest.fRGBPalette = fRGBPalette;
  Dest.fPaletteUsed = fPaletteUsed;
}

// Alpha -------------------------------------------------------------------------------------

TIEBitmap* TIEBitmap::AlphaChannel() {
  if (fIsAlpha) return nullptr;
  if (fAlphaLocation == iaRGBA) SetAlphaLocation(iaAlphaChannel);
  if (!fAlphaChannel) {
    fAlphaChannel = std::make_unique<TIEBitmap>();
    fAlphaChannel->fIsAlpha = true;
    fAlphaChannel->fLocation = fLocation;
    fAlphaChannel->fMinFileSize = fMinFileSize;
    if (fAlphaChannel->Allocate(fWidth, fHeight, ie8g)) fAlphaChannel->Fill(255);
    fAlphaChannel->fModified = false;
  }
  return fAlphaChannel.get();
}

// With Validate, a channel whose bytes are all 255 is deleted, and pointers obtained from
// AlphaChannel earlier are then no longer valid.
bool TIEBitmap::HasAlphaChannel(bool Validate) {
  if (AlphaLocation() == iaRGBA) return true;
  if (!fAlphaChannel) return false;
  // Rows written through Scanline do not clear Full, so the bytes themselves decide.
  if (Validate && fAlphaChannel->SyncFull()) {
    fAlphaChannel.reset();
    return false;
  }
  return true;
}

void TIEBitmap::RemoveAlphaChannel(bool Merge, TColor BackgroundColor) {
  if (fIsAlpha || !fAlphaChannel) return;
  // Blending with the background is done for ie24RGB; other formats lose the channel with their
  // colours unchanged.
  if (Merge && fPixelFormat == ie24RGB && !IsEmpty()) {
    TIEBitmap* a = fAlphaChannel.get();
    if (a->Width() != fWidth || a->Height() != fHeight) a->ResizeStorage(fWidth, fHeight);
    const int bgR = GetRValue(BackgroundColor), bgG = GetGValue(BackgroundColor),
              bgB = GetBValue(BackgroundColor);
    // bg + (c - bg) * a / 256, rounded down (an arithmetic shift floors negatives too).
    auto blend = [](int c, int bg, int al) {
      // Multiplying by 1024 and shifting by 18 divides by 256. With c = 200, bg = 100 and al =
      // 128, 100 * 128 / 256 = 50 is added to 100, giving 150.
      return uint8_t(bg + ((int64_t(c - bg) * al * 1024) >> 18));
    };
    ieparallel::ForLines(fHeight, fWidth, [&](int y) {
      TRGB* p = reinterpret_cast<TRGB*>(RowAddress(y));
      const uint8_t* al = a->RowAddress(y);
      for (int x = 0; x < fWidth; ++x) {
        p[x].r = blend(p[x].r, bgR, al[x]);
        p[x].g = blend(p[x].g, bgG, al[x]);
        p[x].b = blend(p[x].b, bgB, al[x]);
      }
    });
  }
  fAlphaChannel.reset();
  Changed();
}

void TIEBitmap::ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Value) {
  if (Value && Value.get() == fAlphaChannel.get()) {
    // Already ours: the second owner must not free it.
    (void)Value.release();
    return;
  }
  if (fIsAlpha) return;
  // The previous channel is freed here, and a null Value simply removes it.
  fAlphaChannel = std::move(Value);
  if (fAlphaChannel) fAlphaChannel->fIsAlpha = true;
}

// The caller becomes the owner, and the image is left without a channel. The result is null when
// there was no alpha and none was asked for.
std::unique_ptr<TIEBitmap> TIEBitmap::DetachAlphaChannel(bool CreateIfNotExists) {
  if (CreateIfNotExists) AlphaChannel();
  // Fourth-byte alpha is moved into a channel even when CreateIfNotExists is false, because it is
  // alpha that already exists.
  if (fAlphaLocation == iaRGBA && fPixelFormat == ie32RGB) SetAlphaLocation(iaAlphaChannel);
  return std::move(fAlphaChannel);
}

// A stored iaRGBA counts only while the format has a fourth byte; with another format the alpha is
// in the channel.
TIEAlphaLocation TIEBitmap::AlphaLocation() const {
  return fPixelFormat == ie32RGB ? fAlphaLocation : iaAlphaChannel;
}

void TIEBitmap::SetAlphaLocation(TIEAlphaLocation Value) {
  if (fIsAlpha) return;
  if (Value == iaRGBA) {
    if (AlphaLocation() == iaRGBA) return;
    if (fPixelFormat != ie32RGB) {
      // Without this, AlphaLocation would report iaRGBA as soon as the format becomes ie32RGB,
      // before the channel has been copied into the fourth bytes.
      fAlphaLocation = iaAlphaChannel;
      SetPixelFormat(ie32RGB);
    }
    if (fAlphaChannel && !fAlphaChannel->SyncFull() && !IsEmpty()) {
      const TIEBitmap& ch = *fAlphaChannel;
      ieparallel::ForLines(fHeight, fWidth, [&](int y) {
        TRGBA* p = reinterpret_cast<TRGBA*>(RowAddress(y));
        const uint8_t* a = ch.RowAddress(y);
        for (int x = 0; x < fWidth; ++x) p[x].a = a[x];
      });
    }
    // The fourth bytes are the alpha from now on; a second copy would drift apart.
    fAlphaChannel.reset();
    fAlphaLocation = iaRGBA;
    SyncFull();
  } else {
    if (AlphaLocation() != iaRGBA) {
      fAlphaLocation = iaAlphaChannel;
      return;
    }
    // Must precede the AlphaChannel call, which calls back here while fAlphaLocation is iaRGBA and
    // would recurse without end.
    fAlphaLocation = iaAlphaChannel;
    TIEBitmap* ch = AlphaChannel();
    if (!IsEmpty() && ch && !ch->IsEmpty()) {
      ieparallel::ForLines(fHeight, fWidth, [&](int y) {
        const TRGBA* p = reinterpret_cast<const TRGBA*>(RowAddress(y));
        uint8_t* a = ch->RowAddress(y);
        for (int x = 0; x < fWidth; ++x) a[x] = p[x].a;
      });
      // The loop wrote the channel's rows directly, past the setters that maintain its flag, so
      // the flag is worked out from the bytes.
      ch->SyncFull();
    }
  }
}

// Recomputes fFull from the stored bytes and returns it; an empty image counts as full.
bool TIEBitmap::SyncFull() {
  fFull = true;
  if (IsEmpty()) return fFull;
  // Bytes that hold pixels, rounded up: 10 pixels of ie1g need 2. Row padding is left out, since
  // its contents do not matter.
  const int64_t n = (int64_t(fWidth) * fBitCount + 7) / 8;
  // Bands stop looking once any band has found a byte below 255.
  std::atomic<bool> below{false};
  ieparallel::ForLines(fHeight, std::max<int64_t>(n / 3, 1), [&](int y) {
    // Relaxed order is enough: the flag only goes from false to true and guards no other data. A
    // late sight of it merely costs an extra row.
    if (below.load(std::memory_order_relaxed)) return;
    const uint8_t* p = RowAddress(y);
    if (std::find_if(p, p + n, [](uint8_t b) { return b != 255; }) != p + n)
      below.store(true, std::memory_order_relaxed);
  });
  fFull = !below.load();
  return fFull;
}

// Filling -----------------------------------------------------------------------------------

void TIEBitmap::Fill(double Value) {
  if (IsEmpty()) return;
  FillRect(0, 0, fWidth - 1, fHeight - 1, Value);
}

// Both corners belong to the rectangle and may come in either order; parts outside the image are
// cut off. The meaning of Value depends on the format: a bit, a grey level, a float or a colour.
void TIEBitmap::FillRect(int x1, int y1, int x2, int y2, double Value) {
  if (IsEmpty()) return;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, fWidth - 1);
  y2 = std::min(y2, fHeight - 1);
  // A rectangle wholly outside comes out inverted after clipping: columns -5 to -1 become 0 to -1.
  if (x1 > x2 || y1 > y2) return;
  const bool whole = x1 == 0 && y1 == 0 && x2 == fWidth - 1 && y2 == fHeight - 1;
  // Out-of-range values are clamped before the integer conversion, which would be undefined.
  const int64_t v =
      std::isnan(Value)
          ? 0
          : int64_t(Trunc(IEClamp<long double>(Value, (long double)INT64_MIN, 9.2e18L)));
  TIEDataAccess saved = fAccess;
  fAccess = TIEDataAccess{iedWrite};
  const int count = x2 - x1 + 1;
  // Body(row address) for rows y1..y2, in bands on a team when the rectangle is large.
  auto rows = [&](auto&& body) {
    ieparallel::ForLines(y2 - y1 + 1, count, [&](int i) { body(RowAddress(y1 + i)); });
  };
  bool full = false;
  switch (fPixelFormat) {
    case ie1g: {
      rows([&](uint8_t* p) {
        if (whole) {
          std::memset(p, v != 0 ? 255 : 0, size_t(fRowLen));
        } else {
          for (int x = x1; x <= x2; ++x) {
            uint8_t mask = uint8_t(0x80 >> (x & 7));
            if (v != 0)
              p[x >> 3] |= mask;
            else
              p[x >> 3] &= uint8_t(~mask);
          }
        }
      });
      full = v != 0;
      break;
    }
    case ie8p:
    case ie8g:
      // Just the low byte is used, so a Value of 300 fills with 44.
      rows([&](uint8_t* p) { std::memset(p + x1, uint8_t(v), size_t(count)); });
      full = uint8_t(v) == 255;
      break;
    case ie16g: {
      uint16_t w = uint16_t(v);
      rows([&](uint8_t* row) {
        uint16_t* p = reinterpret_cast<uint16_t*>(row) + x1;
        std::fill(p, p + count, w);
      });
      full = w == 65535;
      break;
    }
    case ie32f: {
      // Taken from Value and not from v, which has lost the fraction.
      float f = float(Value);
      rows([&](uint8_t* row) {
        float* p = reinterpret_cast<float*>(row) + x1;
        std::fill(p, p + count, f);
      });
      full = f == 1.0f;
      break;
    }
    default: {
      // Colour formats: v is a colour 00BBGGRR.
      TRGB c = ColorToTRGB(TColor(v & 0xFFFFFF));
      // One run of count pixels is converted once and then copied into each row at the offset of
      // x1. Its pixels are identical, so testing the bytes of the first one tells whether the run
      // is all 255.
      std::vector<uint8_t> row(static_cast<size_t>(fRowLen));
      std::vector<TRGB> src(size_t(count), c);
      IERGBToRow(fPixelFormat, src.data(), count, row.data(), 0);
      const size_t bytes = size_t(int64_t(count) * fBitCount / 8);
      full = std::all_of(row.begin(), row.begin() + int64_t(fBitCount / 8),
                         [](uint8_t b) { return b == 255; });
      rows([&](uint8_t* p) { std::memcpy(p + int64_t(x1) * fBitCount / 8, row.data(), bytes); });
      break;
    }
  }
  fAccess = saved;
  // A fill of the whole image decides fFull either way. A partial fill can only clear it, because
  // the pixels outside the rectangle are not looked at.
  if (whole)
    fFull = full;
  else if (!full)
    fFull = false;
  Changed();
}

void TIEBitmap::Changed() {
  // Set before the handler runs, so the handler already sees the image as modified.
  fModified = true;
  if (OnChanged) OnChanged(this);
}
