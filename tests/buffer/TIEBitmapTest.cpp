/*
 * Exercises an image buffer from raw storage up to pixel semantics. The first tests check where
 * rows lie in one memory block, in fragments and in a temporary file, and the later ones check
 * filling, copying, palettes, alpha channels and state flags. A test steers an image towards a
 * storage kind through the block cap in the global settings or the buffer's own minimum file size,
 * then writes through row pointers or pixel setters and reads back. What the buffer cannot report
 * about itself, such as pages still mapped or a file already unlinked, is asked of the kernel
 * through mincore and the /proc/self listings. Tests that change the global settings declare a
 * TSettingsGuard first.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "buffer/BufferTestUtil.h"
#include "imaging/buffer/IEPageMap.h"
#include "imaging/buffer/IETeam.h"

namespace {

// Width is in pixels, alignment in bits and rowLen in bytes.
struct TRowLenCase {
  const char* name;
  int width;
  TIEPixelFormat pf;
  int alignment;
  int64_t rowLen;
};

TEST(TIEBitmapRows, RowLenFollowsWidthFormatAndAlignment) {
  // Hand computed: ((width * bits + A - 1) div A) * (A div 8).
  const TRowLenCase cases[] = {
      {"1 px ie24RGB pads to 4", 1, ie24RGB, 32, 4},
      {"33 px ie1g is 2 dwords", 33, ie1g, 32, 8},
      {"3 px ie8g pads to 4", 3, ie8g, 32, 4},
      {"5 px ie48RGB: 30 -> 32", 5, ie48RGB, 32, 32},
      {"3 px ie32f", 3, ie32f, 32, 12},
      {"3 px ie24RGB byte aligned", 3, ie24RGB, 8, 9},
      {"3 px ie8g word aligned", 3, ie8g, 16, 4},
      {"9 px ie1g byte aligned", 9, ie1g, 8, 2},
      {"2 px ie24RGB 64-bit aligned", 2, ie24RGB, 64, 8},
  };
  // Two cases traced: 33 pixels of 1 bit give (33 + 31) div 32 = 2 units of 4 bytes, so 8. Five
  // pixels of 48 bits give (240 + 31) div 32 = 8 units, so 32.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b;
    b.SetBitAlignment(c.alignment);
    ASSERT_TRUE(b.Allocate(c.width, 2, c.pf));
    EXPECT_EQ(b.RowLen(), c.rowLen);
    EXPECT_EQ(b.BitCount(), IEBitsPerPixel[c.pf]);
    EXPECT_EQ(b.ChannelCount(), IEChannelsPerPixel[c.pf]);
    EXPECT_EQ(b.BitAlignment(), c.alignment);
  }
}

// By the row length formula above, 0 would divide by zero, and 12 would count only 12 div 8 = 1
// byte for each 12-bit unit. Both calls must leave the default of 32 bits in place.
TEST(TIEBitmapRows, InvalidAlignmentIsIgnored) {
  TIEBitmap b;
  b.SetBitAlignment(0);
  b.SetBitAlignment(12);
  EXPECT_EQ(b.BitAlignment(), 32);
}

// Writes the row number into the first byte of every row and checks it reads back.
void CheckRowsDistinct(TIEBitmap& b) {
  // All rows are filled before the first is read, so a row that overlaps another is overwritten
  // and shows up below. The fill covers the padding too. The value wraps at 256, so row 256 holds
  // 0 again.
  for (int y = 0; y < b.Height(); ++y) std::memset(Row(b, y), y & 0xFF, size_t(b.RowLen()));
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* p = Row(b, y);
    // A failed ASSERT in a helper ends only the helper; the calling test goes on.
    ASSERT_EQ(p[0], y & 0xFF) << "row " << y;
    // The last byte proves that the full RowLen belongs to this row and does not run into a
    // neighbour.
    ASSERT_EQ(p[b.RowLen() - 1], y & 0xFF) << "row " << y;
  }
}

// Five pixels of 3 bytes pad to 16, so row 6 lies at offset 0 of the block and row 0 at offset 96.
TEST(TIEBitmapRows, OneBlockBottomLeftKeepsTopRowAtTheEnd) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(5, 7, ie24RGB));
  EXPECT_EQ(b.Location(), ieMemory);
  // A count of 0 means one undivided block; it is also what a file location reports.
  EXPECT_EQ(b.FragmentsCount(), 0);
  EXPECT_EQ(b.Origin(), ieboBOTTOMLEFT);
  const int64_t rl = b.RowLen();
  for (int y = 0; y + 1 < b.Height(); ++y) EXPECT_EQ(Row(b, y) - Row(b, y + 1), rl);
  // The bottom row opens the block on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Row(b, 6)) % 64, 0u);
  CheckRowsDistinct(b);
}

TEST(TIEBitmapRows, LargeBlockLeavesNothingMappedAfterItsLastPage) {
  // 1001 rows of 4504 bytes (1501 pixels, padded to 4 bytes) and the block's 128 bytes of
  // slack end 3032 bytes into a page; a block of 4 MB and more starts on a 2 MB boundary cut
  // out of a larger mapping, whose tail past the block's last page must be given back.
  TIEBitmap b;
  // With the top row first, row 1000 has the highest address, so its end is the end of the pixel
  // data.
  b.SetOrigin(ieboTOPLEFT);
  ASSERT_TRUE(b.Allocate(1501, 1001, ie24RGB));
  ASSERT_EQ(b.Location(), ieMemory);
  const long page = sysconf(_SC_PAGESIZE);
  const uintptr_t end = reinterpret_cast<uintptr_t>(Row(b, 1000)) + uintptr_t(b.RowLen());
  ASSERT_NE(end % uintptr_t(page), 0u);
  // Rounds up to the first page boundary past the pixels. With 4096-byte pages the rows end 2904
  // bytes into a page, and the 128 bytes of slack still fit in it, so no part of the block reaches
  // this address.
  const uintptr_t next = (end + uintptr_t(page) - 1) / uintptr_t(page) * uintptr_t(page);
  // mincore fails with ENOMEM on an address range that is not mapped.
  unsigned char resident = 0;
  // The block's own last page must still be mapped; otherwise the trimming would have cut too
  // much.
  EXPECT_EQ(mincore(reinterpret_cast<void*>(next - uintptr_t(page)), size_t(page), &resident), 0);
  errno = 0;
  const int after = mincore(reinterpret_cast<void*>(next), size_t(page), &resident);
  // Saved at once, because the assertions that follow may make calls that change errno.
  const int why = errno;
  EXPECT_EQ(after, -1);
  EXPECT_EQ(why, ENOMEM);
}

// The mirror image of the bottom-left case: addresses grow with the row number, here by 8 bytes
// for 5 padded pixels, and it is row 0 that sits on the 64-byte boundary.
TEST(TIEBitmapRows, OneBlockTopLeftKeepsTopRowFirst) {
  TIEBitmap b;
  b.SetOrigin(ieboTOPLEFT);
  ASSERT_TRUE(b.Allocate(5, 7, ie8g));
  for (int y = 0; y + 1 < b.Height(); ++y) EXPECT_EQ(Row(b, y + 1) - Row(b, y), b.RowLen());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Row(b, 0)) % 64, 0u);
  CheckRowsDistinct(b);
}

TEST(TIEBitmapRows, ChangingOriginKeepsThePicture) {
  TIEBitmap b(3, 4, ie8g);
  for (int y = 0; y < 4; ++y) b.SetPixels_ie8(0, y, uint8_t(10 + y));
  // Kept only for comparison. An origin change moves the rows, so a row pointer taken before it
  // must not be used afterwards.
  uint8_t* top = Row(b, 0);
  b.SetOrigin(ieboTOPLEFT);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(b.Pixels_ie8(0, y), 10 + y);
  EXPECT_NE(Row(b, 0), top);
}

// Both origins are tried because the direction of the rows inside a fragment depends on the
// origin.
TEST(TIEBitmapRows, ForcedFragmentsAddressEveryRow) {
  for (TIEBitmapOrigin origin : {ieboBOTTOMLEFT, ieboTOPLEFT}) {
    SCOPED_TRACE(origin == ieboTOPLEFT ? "top-left" : "bottom-left");
    TSettingsGuard guard;
    // 300 bytes a row x 1000 rows = 300,000 bytes; blocks are capped at 100,000, so one
    // block fails and four fragments of 250 rows (75,000 bytes) succeed.
    IEGlobalSettings().MaxMemoryBlock = 100000;
    TIEBitmap b;
    b.SetOrigin(origin);
    ASSERT_TRUE(b.Allocate(100, 1000, ie24RGB));
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_EQ(b.FragmentsCount(), 4);
    EXPECT_EQ(b.RowsPerFragment(), 250);
    // Within a fragment rows are contiguous, in storage order.
    const int64_t step = origin == ieboBOTTOMLEFT ? b.RowLen() : -b.RowLen();
    // Rows 0 and 1 share a fragment. The fixed step holds only inside one: from row 249 to row 250
    // the address may jump, so callers need a fresh row pointer there.
    EXPECT_EQ(Row(b, 1) - Row(b, 0), step);
    CheckRowsDistinct(b);
  }
}

// Eight fragments of 125 rows would take 37,500 bytes each and fit the cap, so it is the minimum
// fragment size that rules them out here.
TEST(TIEBitmapRows, SmallFragmentsBeyondFourAreRefused) {
  TSettingsGuard guard;
  // Four fragments of 75,000 bytes exceed the cap; eight would be under 10 MiB each,
  // which is refused, so the image goes to the file or fails.
  IEGlobalSettings().MaxMemoryBlock = 50000;
  {
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(100, 1000, ie24RGB));
    EXPECT_EQ(b.FragmentsCount(), 0);
    EXPECT_EQ(b.Location(), ieFile);
    CheckRowsDistinct(b);
  }
  // With the file closed off as well, no storage is left. Allocate then reports false rather than
  // throwing, and the buffer ends up empty.
  IEGlobalSettings().AutoLocateOnDisk = false;
  TIEBitmap b;
  EXPECT_FALSE(b.Allocate(100, 1000, ie24RGB));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
  EXPECT_TRUE(b.IsEmpty());
}

TEST(TIEBitmapRows, FragmentsCanBeSwitchedOff) {
  TSettingsGuard guard;
  IEGlobalSettings().MaxMemoryBlock = 100000;
  IEGlobalSettings().AutoFragmentBitmap = false;
  IEGlobalSettings().AutoLocateOnDisk = false;
  // Starts with a valid 4 x 4 image to show that a failed request also discards the earlier
  // picture and its size.
  TIEBitmap b(4, 4, ie8g);
  EXPECT_FALSE(b.Allocate(100, 1000, ie24RGB));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
}

// Leaves out the "." and ".." entries. A directory that cannot be opened gives an empty list, just
// like an empty one, so the caller has to make sure that it exists.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

TEST(TIEBitmapRows, FileLocationIsPrivateAndLeavesNoName) {
  TSettingsGuard guard;
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/found-fileloc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  IEGlobalSettings().TempDirectory = tmpl;
  for (TIEBitmapOrigin origin : {ieboBOTTOMLEFT, ieboTOPLEFT}) {
    TIEBitmap b;
    b.SetOrigin(origin);
    // A threshold of 0 sends even this image of 9 rows of 24 bytes to the file.
    b.SetMinFileSize(0);
    ASSERT_TRUE(b.Allocate(7, 9, ie24RGB));
    EXPECT_EQ(b.Location(), ieFile);
    EXPECT_EQ(b.FragmentsCount(), 0);
    // Unlinked at once: nothing of it is left in the directory.
    EXPECT_TRUE(ListDir(tmpl).empty());
    CheckRowsDistinct(b);
    // Several rows held at once through GetRow stay valid until FreeRow.
    uint8_t* r0 = static_cast<uint8_t*>(b.GetRow(0));
    uint8_t* r5 = static_cast<uint8_t*>(b.GetRow(5));
    r0[0] = 0xA0;
    r5[0] = 0xA5;
    (void)b.Scanline(3);
    // Fetching row 3 in between must not reuse or move the memory behind the two rows still held.
    EXPECT_EQ(r0[0], 0xA0);
    b.FreeRow(0);
    b.FreeRow(5);
    // Read through a fresh pointer, which shows that the writes made through the held rows reached
    // the image itself.
    EXPECT_EQ(Row(b, 0)[0], 0xA0);
    EXPECT_EQ(Row(b, 5)[0], 0xA5);
  }
  // rmdir removes only an empty directory, so the buffers, which end with each pass of the loop,
  // must have left no file behind.
  rmdir(tmpl);
}

/// The resident kB of the mapping that holds Address, as /proc/self/smaps lists it; -1 if none.
long ResidentKbOfMapping(const void* Address) {
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return -1;
  char line[4096];
  bool inside = false;
  long kb = -1;
  const uintptr_t a = uintptr_t(Address);
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    // Only a line that opens a mapping begins with two hex addresses joined by a dash. An address
    // has at most 16 digits, so the dash must come early in the line.
    if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && std::strchr(line, '-') < line + 20) {
      // The upper address is exclusive. Each new header sets the flag afresh, so an Rss line
      // counts only for the mapping listed just above it.
      inside = a >= lo && a < hi;
    } else if (inside && std::sscanf(line, "Rss: %ld kB", &kb) == 1) {
      break;
    }
  }
  std::fclose(f);
  return inside ? kb : -1;
}

TEST(TIEBitmapRows, LargeBlocksHaveTheirPagesMappedAheadWithoutTouchingTheirBytes) {
  // A one-page trial at run time: the headers may define MADV_POPULATE_WRITE while the running
  // kernel still refuses it.
  void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
#ifdef MADV_POPULATE_WRITE
  const bool populates = madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
#else
  const bool populates = false;
#endif
  munmap(probe, 4096);
  if (!populates) GTEST_SKIP() << "the kernel maps no pages ahead";

  // One thread and four are both tried, since with more than one the pages may be mapped by
  // separate threads while the test continues.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    ieparallel::SetMaxThreads(threads);
    // Buffers freed at once, while their mapping may still run, and one kept.
    for (int i = 0; i < 8; ++i) {
      TIEBitmap scratch;
      ASSERT_TRUE(scratch.Allocate(2000, 1500, ie24RGB, -1));
      // Each round touches a different row and then frees the buffer, so releasing it has to cope
      // with mapping work still under way.
      Row(scratch, i)[0] = 1;
    }
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(2000, 1500, ie24RGB, -1));
    ASSERT_EQ(b.Location(), ieMemory);
    Row(b, 0)[0] = 0xC3;
    Row(b, 1499)[5999] = 0x3C;
    // 1500 rows of 6000 bytes: about 8.8 MB resident without the test writing them.
    long kb = 0;
    // Polls for up to 500 x 10 ms = 5 seconds, as the mapping may finish after Allocate returns.
    // 9,000,000 bytes are 8789 kB, and the limit of 8700 leaves some room below that.
    for (int wait = 0; wait < 500 && (kb = ResidentKbOfMapping(Row(b, 750))) < 8700; ++wait)
      usleep(10000);
    EXPECT_GE(kb, 8700);
    if (threads > 1) {
      EXPECT_GE(iepagemap::MapperThreads(), 1);
    }
    // The pages were mapped, not written: fresh zeros around the two bytes written.
    for (int y = 0; y < b.Height(); y += 97) {
      for (int x = 0; x < 6000; x += 601) {
        if (!((y == 0 && x == 0) || (y == 1499 && x == 5999))) {
          ASSERT_EQ(Row(b, y)[x], 0) << "x " << x << " y " << y;
        }
      }
    }
    EXPECT_EQ(Row(b, 0)[0], 0xC3);
    EXPECT_EQ(Row(b, 1499)[5999], 0x3C);
  }
  // No settings guard is held in this test, so the thread limit is set back by hand for the tests
  // that follow.
  ieparallel::SetMaxThreads(0);
}

TEST(TIEBitmapRows, ReleasedFilePagesLeaveTheProcessAndComeBackWithTheirBytes) {
  TIEBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(301, 207, ie24RGB));
  ASSERT_EQ(b.Location(), ieFile);
  // The alpha channel is a buffer of its own; its last byte is checked after the release too.
  b.AlphaChannel()->Fill(77);
  // The value depends on both coordinates, so zeroed or shifted rows are noticed. For x = 10 and y
  // = 8 it is (70 + 104) ^ 2 = 172.
  auto pattern = [](int x, int y) { return uint8_t((x * 7 + y * 13) ^ (y >> 2)); };
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width() * 3; ++x) Row(b, y)[x] = pattern(x, y);
  // 207 rows of 904 bytes: about 183 kB written through the mapping.
  ASSERT_GE(ResidentKbOfMapping(Row(b, 100)), 180);

  b.ReleaseFilePages();
  // Has to come before the comparison, because reading the rows brings their pages back into the
  // process.
  EXPECT_EQ(ResidentKbOfMapping(Row(b, 100)), 0);
  // The bytes come back from the file, not as zeros.
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width() * 3; ++x)
      ASSERT_EQ(Row(b, y)[x], pattern(x, y)) << "x " << x << " y " << y;
  EXPECT_EQ(static_cast<uint8_t*>(b.AlphaChannel()->Scanline(206))[300], 77);

  // A buffer in memory keeps its pages and bytes.
  TIEBitmap m;
  m.SetLocation(ieMemory);
  ASSERT_TRUE(m.Allocate(5, 5, ie8g));
  m.Fill(9);
  m.ReleaseFilePages();
  EXPECT_EQ(static_cast<uint8_t*>(m.Scanline(4))[4], 9);
}

// The mapping of a file location as the kernel lists it, or "".
std::string MappedFileIn(const std::string& dir) {
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return "";
  char line[4096];
  std::string found;
  // The slash added to the directory keeps a longer name with the same beginning from matching. If
  // several lines match, the last one is returned.
  while (std::fgets(line, sizeof line, f))
    if (std::strstr(line, (dir + "/").c_str())) found = line;
  std::fclose(f);
  return found;
}

TEST(TIEBitmapRows, FileLocationUsesTMPDIRAndThePrefix) {
  TSettingsGuard guard;
  char tmpl[] = "/tmp/found-tmpdir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const char* saved = std::getenv("TMPDIR");
  // The text is copied because setenv may invalidate the pointer from getenv. Afterwards that
  // pointer only tells whether the variable was set.
  const std::string savedValue = saved ? saved : "";
  // Cleared so that the directory has to come from TMPDIR.
  IEGlobalSettings().TempDirectory.clear();
  setenv("TMPDIR", tmpl, 1);
  {
    TIEBitmap b;
    b.SetMinFileSize(0);
    ASSERT_TRUE(b.Allocate(8, 8, ie8g));
    ASSERT_EQ(b.Location(), ieFile);
    const std::string map = MappedFileIn(tmpl);
    EXPECT_NE(map.find(std::string(tmpl) + "/IMG"), std::string::npos) << map;
    // Linux adds this mark to the path of a mapped file whose name has been removed, which proves
    // that the file was unlinked while still in use.
    EXPECT_NE(map.find("(deleted)"), std::string::npos) << map;
  }
  // Freed with the buffer.
  EXPECT_EQ(MappedFileIn(tmpl), "");
  // A variable that was not set before is removed again, as an empty value is not the same as
  // none.
  if (saved)
    setenv("TMPDIR", savedValue.c_str(), 1);
  else
    unsetenv("TMPDIR");
  rmdir(tmpl);
}

// The threshold of 0 asks for a file, but none can be created there. Allocate must still succeed,
// and Location reports the storage really used.
TEST(TIEBitmapRows, UnusableTempDirectoryFallsBackToMemory) {
  TSettingsGuard guard;
  IEGlobalSettings().TempDirectory = "/nonexistent/found-no-such-dir";
  TIEBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(4, 4, ie8g));
  EXPECT_EQ(b.Location(), ieMemory);
}

TEST(TIEBitmapRows, MinFileSizeComesFromPhysicalMemoryOrTheSetting) {
  TSettingsGuard guard;
  const int64_t phys = int64_t(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
  ASSERT_GT(phys, 0);
  TIEBitmap def;
  // The expectation divides in long double and then truncates, as the result must match to the
  // byte. With 11 GB of memory the threshold is about 10 GB.
  EXPECT_EQ(def.MinFileSize(), int64_t(phys / 1.1L));
  // The setting is read when a buffer is constructed, so it must be in place before the next one
  // is declared.
  IEGlobalSettings().DefMinFileSize = 12345;
  TIEBitmap set;
  EXPECT_EQ(set.MinFileSize(), 12345);
  // A new buffer starts in the file location and moves to memory when the image is small.
  EXPECT_EQ(set.Location(), ieFile);
  // 10 rows of 12 bytes stay below 12345, while the 200 x 200 image after it takes 40,000 bytes.
  // Landing in memory once does not pin the buffer there.
  ASSERT_TRUE(set.Allocate(10, 10, ie8g));
  EXPECT_EQ(set.Location(), ieMemory);
  ASSERT_TRUE(set.Allocate(200, 200, ie8g));
  EXPECT_EQ(set.Location(), ieFile);
}

TEST(TIEBitmapAllocate, ImpossibleSizesFailAndLeaveNoSize) {
  // A live image first, so that the zero sizes below come from the failed call and not from a
  // fresh buffer.
  TIEBitmap b(4, 4, ie24RGB);
  EXPECT_FALSE(b.Allocate(0, 10, ie24RGB));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
  EXPECT_FALSE(b.Allocate(10, -1, ie24RGB));
  EXPECT_FALSE(b.Allocate(10, 10, ieNull));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Scanline(0), nullptr);
}

TEST(TIEBitmapAllocate, PlatformBitmapLocationRefusesFourFormats) {
  const struct {
    TIEPixelFormat pf;
    const char* msg;
  } cases[] = {
      {ie32f, "ie32f pixel format not allowed when IEBitmap.Location=ieTBitmap"},
      {ieCMYK, "ieCMYK pixel format not allowed when IEBitmap.Location=ieTBitmap"},
      {ie48RGB, "ieRGB48 pixel format not allowed when IEBitmap.Location=ieTBitmap"},
      {ieCIELab, "ieCIELab pixel format not allowed when IEBitmap.Location=ieTBitmap"},
  };
  for (const auto& c : cases) {
    TIEBitmap b;
    b.SetLocation(ieTBitmap);
    // A permitted format first, so there is an image to preserve. Unlike an impossible size, which
    // empties the buffer, a refused format throws and changes nothing.
    ASSERT_TRUE(b.Allocate(2, 2, ie24RGB, 0));
    try {
      (void)b.Allocate(2, 2, c.pf);
      ADD_FAILURE() << "no exception for " << IEPixelFormatNames[c.pf];
    } catch (const EIEException& e) {
      // The text is compared exactly, including "ieRGB48" where the constant is spelled ie48RGB.
      EXPECT_STREQ(e.what(), c.msg);
    }
    // The refused request leaves the image as it was.
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(b.Width(), 2);
    EXPECT_THROW(b.SetPixelFormat(c.pf), EIEException);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
  }
  TIEBitmap b;
  b.SetLocation(ieTBitmap);
  // A format outside the refused four keeps the ieTBitmap location and takes the fill value.
  ASSERT_TRUE(b.Allocate(3, 2, ie8g, 5));
  EXPECT_EQ(b.Location(), ieTBitmap);
  EXPECT_EQ(b.Pixels_ie8(2, 1), 5);
}

TEST(TIEBitmapAllocate, ImageBeyondMemoryAndDiskFails) {
  TSettingsGuard guard;
  IEGlobalSettings().TempDirectory = "/nonexistent/found-no-such-dir";
  // 200,000 x 200,000 x 6 bytes = 240 GB: more than this machine's memory, and the file
  // cannot be created, so every fallback fails without touching a page.
  TIEBitmap b(2, 2, ie8g);
  // The request replaces a valid 2 x 2 image, which must be gone after the failure.
  EXPECT_FALSE(b.Allocate(200000, 200000, ie48RGB));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
  EXPECT_TRUE(b.IsEmpty());
}

TEST(TIEBitmapAllocate, UnchangedGeometryKeepsPixelsAndAlpha) {
  TIEBitmap b(4, 3, ie24RGB, 0x000000FF);
  b.SetAlpha(1, 1, 7);
  b.SetPixels_ie24RGB(2, 2, TRGB{1, 2, 3});
  // Same width, height and format, and no fill value: the call succeeds but keeps the storage, so
  // callers must not count on it to clear the image.
  ASSERT_TRUE(b.Allocate(4, 3, ie24RGB));
  EXPECT_EQ(b.Pixels_ie24RGB(2, 2), (TRGB{1, 2, 3}));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(1, 1), 7);
  // A changed size or a fill value reallocates and drops the alpha channel.
  ASSERT_TRUE(b.Allocate(5, 3, ie24RGB));
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.Width(), 5);
}

TEST(TIEBitmapAllocate, TransparentFillGivesWhiteAndZeroAlpha) {
  TIEBitmap b;
  // This fill value overrides the alpha argument: 255 is passed, yet each pixel ends up white with
  // alpha 0.
  ASSERT_TRUE(b.Allocate(3, 2, ie24RGB, 536870911, 255));
  ASSERT_TRUE(b.HasAlphaChannel());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(b.Pixels_ie24RGB(x, y), (TRGB{255, 255, 255}));
      EXPECT_EQ(b.Alpha(x, y), 0);
    }
  EXPECT_FALSE(b.AlphaChannel()->Full());
  // An ordinary fill value takes the alpha argument as given. Filling during construction does not
  // count as a modification.
  TIEBitmap c(2, 2, ie8g, 40, 100);
  EXPECT_EQ(c.Pixels_ie8(1, 1), 40);
  EXPECT_EQ(c.Alpha(1, 1), 100);
  EXPECT_FALSE(c.Modified());
}

// Fill updates the Full flag along with the pixels: it is true after 1 in ie1g, 65535 in ie16g and
// 0xFFFFFF in ie24RGB, and false after 0 or 0x332211.
TEST(TIEBitmapFill, EachFormatGetsTheValue) {
  TIEBitmap g1(10, 2, ie1g, 1);
  EXPECT_TRUE(g1.Pixels_ie1g(9, 1));
  EXPECT_TRUE(g1.Full());
  g1.Fill(0);
  EXPECT_FALSE(g1.Pixels_ie1g(3, 0));
  EXPECT_FALSE(g1.Full());

  TIEBitmap g16(3, 2, ie16g, 65535);
  EXPECT_EQ(g16.Pixels_ie16g(2, 1), 65535);
  EXPECT_TRUE(g16.Full());

  // 00BBGGRR: red in the lowest byte.
  TIEBitmap rgb(3, 2, ie24RGB, double(0x00332211));
  // TRGB lists blue, green, red, so the fill value's highest used byte comes first.
  EXPECT_EQ(rgb.Pixels_ie24RGB(2, 1), (TRGB{0x33, 0x22, 0x11}));
  EXPECT_FALSE(rgb.Full());
  rgb.Fill(0xFFFFFF);
  EXPECT_TRUE(rgb.Full());

  TIEBitmap f(2, 2, ie32f, 0.25);
  // 0.25 has an exact float representation, so plain equality is enough.
  EXPECT_EQ(f.Pixels_ie32f(1, 1), 0.25f);

  // Pure red as stored, inverted CMYK: no cyan ink, full magenta and yellow.
  TIEBitmap cmyk(2, 1, ieCMYK, double(0x000000FF));
  EXPECT_EQ(cmyk.Pixels_ieCMYK(1, 0), (TCMYK{255, 0, 0, 255}));
}

TEST(TIEBitmapFill, FillRectIsInclusiveAndClamped) {
  TIEBitmap b(5, 4, ie8g, 0);
  // Clamps to columns 3 to 4 and rows 2 to 3. The next call, which starts at negative coordinates,
  // is left with the single pixel (0, 0).
  b.FillRect(3, 2, 10, 10, 9);
  b.FillRect(-3, -3, 0, 0, 7);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      int expected = (x >= 3 && y >= 2) ? 9 : (x == 0 && y == 0 ? 7 : 0);
      EXPECT_EQ(b.Pixels_ie8(x, y), expected) << x << "," << y;
    }
  TIEBitmap bits(12, 1, ie1g, 0);
  // Pixels 2 to 9 cross from the first byte into the second, so both partial bytes have to keep
  // their other bits.
  bits.FillRect(2, 0, 9, 0, 1);
  for (int x = 0; x < 12; ++x) EXPECT_EQ(bits.Pixels_ie1g(x, 0), x >= 2 && x <= 9) << x;
}

TEST(TIEBitmapPalette, OutOfRangeIndicesAreIgnored) {
  TIEBitmap b(2, 2, ie8p);
  EXPECT_EQ(b.PaletteLength(), 256);
  EXPECT_EQ(b.PaletteUsed(), 256);
  b.SetPalette(5, TRGB{1, 2, 3});
  b.SetPalette(300, TRGB{9, 9, 9});
  b.SetPalette(-1, TRGB{9, 9, 9});
  EXPECT_EQ(b.Palette(5), (TRGB{1, 2, 3}));
  // Reading outside the palette gives black, and the earlier write to 300 must not have enlarged
  // it.
  EXPECT_EQ(b.Palette(300), (TRGB{0, 0, 0}));
  EXPECT_EQ(b.PaletteLength(), 256);
  b.SetPixels_ie8(0, 0, 5);
  // Pixels looks the stored index up in the palette, whereas Pixels_ie8 deals with the index
  // itself.
  EXPECT_EQ(b.Pixels(0, 0), (TRGB{1, 2, 3}));
}

// A minimal parameter block with one recognisable value. Clone returns a separate object, which
// lets the copy tests tell a deep copy from a shared pointer.
class TTestParams : public TIEBitmapParams {
 public:
  explicit TTestParams(int v) : Value(v) {}
  std::unique_ptr<TIEBitmapParams> Clone() const override {
    return std::make_unique<TTestParams>(Value);
  }
  int Value;
};

TEST(TIEBitmapCopy, CopyConstructorIsIndependentOfItsSource) {
  for (bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "file" : "memory");
    TIEBitmap src;
    if (inFile) src.SetMinFileSize(0);
    src.SetOrigin(ieboTOPLEFT);
    ASSERT_TRUE(src.Allocate(6, 5, ie8p, 3));
    src.SetPalette(3, TRGB{10, 20, 30});
    src.SetPaletteUsed(16);
    src.SetAlpha(2, 2, 77);
    src.SetParams(std::make_unique<TTestParams>(42));
    src.SetModified(true);

    TIEBitmap copy(src);
    EXPECT_EQ(copy.Width(), 6);
    EXPECT_EQ(copy.Height(), 5);
    EXPECT_EQ(copy.PixelFormat(), ie8p);
    EXPECT_EQ(copy.Origin(), ieboTOPLEFT);
    // The copy starts unmodified although its source was marked as modified.
    EXPECT_FALSE(copy.Modified());
    EXPECT_EQ(copy.Pixels_ie8(4, 4), 3);
    EXPECT_EQ(copy.Palette(3), (TRGB{10, 20, 30}));
    EXPECT_EQ(copy.PaletteUsed(), 16);
    EXPECT_EQ(copy.Alpha(2, 2), 77);
    ASSERT_TRUE(copy.ParamsEnabled());
    EXPECT_EQ(static_cast<TTestParams*>(copy.ParamsOpt())->Value, 42);
    EXPECT_NE(copy.ParamsOpt(), src.ParamsOpt());

    // Every part is changed in the copy and then read from the source, so any storage the two
    // still shared would show up.
    copy.SetPixels_ie8(4, 4, 9);
    copy.SetPalette(3, TRGB{0, 0, 0});
    copy.SetAlpha(2, 2, 1);
    static_cast<TTestParams*>(copy.ParamsOpt())->Value = 1;
    EXPECT_EQ(src.Pixels_ie8(4, 4), 3);
    EXPECT_EQ(src.Palette(3), (TRGB{10, 20, 30}));
    EXPECT_EQ(src.Alpha(2, 2), 77);
    EXPECT_EQ(static_cast<TTestParams*>(src.ParamsOpt())->Value, 42);
  }
}

TEST(TIEBitmapCopy, AssignExWithoutParamsAndFromAnImageWithoutAlpha) {
  TIEBitmap src(3, 3, ie24RGB, 0);
  src.SetParams(std::make_unique<TTestParams>(1));
  TIEBitmap dst(2, 2, ie8g);
  dst.SetAlpha(0, 0, 3);
  // The target's old alpha channel must go because the source has none; keeping it would leave a
  // channel sized for the former 2 x 2 image.
  dst.AssignEx(&src, false);
  EXPECT_FALSE(dst.ParamsEnabled());
  EXPECT_FALSE(dst.HasAlphaChannel());
  EXPECT_EQ(dst.PixelFormat(), ie24RGB);
  // A null source is ignored and leaves the target as it was.
  dst.AssignEx(nullptr, true);
  EXPECT_EQ(dst.Width(), 3);
}

// A bitmap class of another kind than TIEBitmap.
class TOtherBitmap : public TIEBaseBitmap {
 public:
  // The overrides hold no image and return null, zero, false or an empty value. What matters to
  // the test is that the object is not a TIEBitmap.
  void* GetScanline(int) override { return nullptr; }
  int BitCount() const override { return 0; }
  int Height() const override { return 0; }
  int Width() const override { return 0; }
  void SetWidth(int) override {}
  void SetHeight(int) override {}
  TIEPixelFormat PixelFormat() const override { return ieNull; }
  int64_t RowLen() const override { return 0; }
  TRGB* PaletteBuffer() override { return nullptr; }
  TRGB GetPalette(int) const override { return TRGB{}; }
  void SetPalette(int, TRGB) override {}
  int PaletteLength() const override { return 0; }
  int PaletteUsed() const override { return 0; }
  void SetPaletteUsed(int) override {}
  bool Allocate(int, int, TIEPixelFormat, double, int) override { return false; }
  bool Allocate(int, int, TColor, int) override { return false; }
  void Assign(const TIEBitmap*) override {}
  void AssignImage(TIEBitmap*) override {}
  void CopyPaletteTo(TIEBitmap&) const override {}
};

TEST(TIEBitmapCopy, AssignFromAnotherKindOfBitmapRaises) {
  TIEBitmap b(2, 2, ie8g, 9);
  TOtherBitmap other;
  try {
    b.Assign(other);
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Invalid Source");
  }
  // The refusal comes before anything is overwritten, so the old pixels survive.
  EXPECT_EQ(b.Pixels_ie8(1, 1), 9);
  TIEBitmap src(3, 1, ie8g, 4);
  // The cast selects the overload that takes the base class, which therefore has to recognise the
  // real type at run time.
  b.Assign(static_cast<const TIEBaseBitmap&>(src));
  EXPECT_EQ(b.Width(), 3);
}

TEST(TIEBitmapCopy, RectConstructorTakesTheInclusiveRectangle) {
  TIEBitmap src(5, 5, ie8g);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) src.SetPixels_ie8(x, y, uint8_t(y * 10 + x));
  // Right and bottom belong to the rectangle: 3 - 1 + 1 = 3 columns. Pixel (0, 0) comes from
  // source (1, 2), value 21, and pixel (2, 2) from source (3, 4), value 43.
  TIEBitmap part(src, TRect{1, 2, 3, 4});
  ASSERT_EQ(part.Width(), 3);
  ASSERT_EQ(part.Height(), 3);
  EXPECT_EQ(part.Pixels_ie8(0, 0), 21);
  EXPECT_EQ(part.Pixels_ie8(2, 2), 43);
}

TEST(TIEBitmapCopy, SwitchToMovesTheStorage) {
  TIEBitmap a(4, 2, ie24RGB, 0x00112233);
  a.SetAlpha(0, 0, 5);
  int changed = 0;
  a.OnChanged = [&](void*) { ++changed; };
  TIEBitmap b(1, 1, ie8g);
  a.SwitchTo(b);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.Origin(), ieboBOTTOMLEFT);
  EXPECT_FALSE(a.HasAlphaChannel());
  EXPECT_EQ(b.Width(), 4);
  EXPECT_EQ(b.Pixels_ie24RGB(3, 1), ColorToTRGB(0x00112233));
  EXPECT_EQ(b.Alpha(0, 0), 5);
  b.Changed();
  // The handler travelled to b with the pixels. A count of exactly 1 also shows that SwitchTo
  // itself raised no event.
  EXPECT_EQ(changed, 1);
}

TEST(TIEBitmapCopy, AlignmentAndLocationChangesKeepRows) {
  TIEBitmap b(3, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) b.SetPixels_ie24RGB(x, y, TRGB{uint8_t(x), uint8_t(y), 9});
  b.SetAlpha(1, 1, 50);
  // Repacks the existing rows from 12 bytes to 9.
  b.SetBitAlignment(8);
  EXPECT_EQ(b.RowLen(), 9);
  // Lowered before the move, since an image below the threshold is placed in memory even when the
  // location is ieFile.
  b.SetMinFileSize(0);
  b.SetLocation(ieFile);
  EXPECT_EQ(b.Location(), ieFile);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(b.Pixels_ie24RGB(x, y), (TRGB{uint8_t(x), uint8_t(y), 9}));
  EXPECT_EQ(b.Alpha(1, 1), 50);
}

TEST(TIEBitmapAlpha, ChannelIsCreatedOpaqueAndFull) {
  TIEBitmap b(3, 2, ie24RGB);
  EXPECT_FALSE(b.HasAlphaChannel());
  // Reading alpha without a channel yields 255 and must not create one; AlphaChannel() is the call
  // that does.
  EXPECT_EQ(b.Alpha(0, 0), 255);
  EXPECT_FALSE(b.HasAlphaChannel());
  TIEBitmap* a = b.AlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsAlpha());
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_EQ(a->Width(), 3);
  EXPECT_EQ(a->Pixels_ie8(2, 1), 255);
  EXPECT_TRUE(a->Full());
  // An alpha channel has no alpha channel of its own, which ends the nesting here.
  EXPECT_EQ(a->AlphaChannel(), nullptr);
}

TEST(TIEBitmapAlpha, ValidateDropsOnlyAFullyOpaqueChannel) {
  TIEBitmap b(3, 2, ie24RGB);
  b.AlphaChannel();
  // With false the call only reports. With true it inspects the values and deletes a channel that
  // is opaque throughout.
  EXPECT_TRUE(b.HasAlphaChannel(false));
  EXPECT_FALSE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);

  // Values written straight into the rows do not clear Full; the bytes still decide.
  TIEBitmap c(3, 2, ie24RGB);
  static_cast<uint8_t*>(c.AlphaChannel()->Scanline(1))[2] = 10;
  EXPECT_TRUE(c.HasAlphaChannel(true));
  EXPECT_EQ(c.Alpha(2, 1), 10);
}

TEST(TIEBitmapAlpha, MergeBlendsTowardsTheBackground) {
  // bg + (c - bg) * a / 256, rounded down, with bg = (r 10, g 20, b 30).
  struct {
    uint8_t c, a;
    uint8_t r, g, b;
  } cases[] = {
      {200, 128, 105, 110, 115},  // 10 + 190*128/256 = 105; 20 + 90 = 110; 30 + 85 = 115
      {200, 0, 10, 20, 30},       // transparent: the background
      {200, 255, 199, 199, 199},  // 10 + floor(190*255/256) = 10 + 189
      {0, 1, 9, 19, 29},          // 10 + floor(-10/256) = 9
  };
  // The rounding goes down, not towards zero: for c = 0 and a = 1, -10/256 becomes -1 and red ends
  // at 9, where truncation would give 10. Alpha 255 does not quite reach the source colour either:
  // 200 becomes 199.
  for (const auto& k : cases) {
    TIEBitmap b(1, 1, ie24RGB);
    b.SetPixels_ie24RGB(0, 0, TRGB{k.c, k.c, k.c});
    b.SetAlpha(0, 0, k.a);
    b.RemoveAlphaChannel(true, RGBToColor(10, 20, 30));
    EXPECT_FALSE(b.HasAlphaChannel());
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{k.b, k.g, k.r})) << int(k.c) << " a " << int(k.a);
  }
  TIEBitmap keep(1, 1, ie24RGB, double(0x00404040));
  keep.SetAlpha(0, 0, 0);
  // Without merging, the channel is dropped and the colours stay, even under alpha 0.
  keep.RemoveAlphaChannel(false, 0);
  EXPECT_EQ(keep.Pixels_ie24RGB(0, 0), (TRGB{0x40, 0x40, 0x40}));
}

TEST(TIEBitmapAlpha, DetachAndReplaceHandOverOwnership) {
  TIEBitmap b(2, 2, ie24RGB);
  b.SetAlpha(1, 0, 33);
  std::unique_ptr<TIEBitmap> a = b.DetachAlphaChannel(false);
  ASSERT_TRUE(a);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(a->Pixels_ie8(1, 0), 33);
  b.ReplaceAlphaChannel(std::move(a));
  EXPECT_EQ(b.Alpha(1, 0), 33);
  EXPECT_TRUE(b.AlphaChannelOpt()->IsAlpha());
  // Handing back the channel it already owns changes nothing (and frees nothing).
  TIEBitmap* same = b.AlphaChannelOpt();
  // For a moment two owners hold the same pointer. This works only because the method recognises
  // its own channel and lets go of the argument without deleting it.
  b.ReplaceAlphaChannel(std::unique_ptr<TIEBitmap>(same));
  EXPECT_EQ(b.AlphaChannelOpt(), same);
  EXPECT_EQ(b.Alpha(1, 0), 33);
  EXPECT_TRUE(b.DetachAlphaChannel(true));
  // With true, a bitmap that never had a channel still hands one over.
  EXPECT_TRUE(TIEBitmap(2, 2, ie8g).DetachAlphaChannel(true));
}

TEST(TIEBitmapAlpha, RGBALocationMovesAlphaIntoTheFourthByte) {
  TIEBitmap b(2, 1, ie24RGB, double(0x00030201));
  b.SetAlpha(1, 0, 99);
  // Switches the format to ie32RGB. A pixel whose alpha was never set gets 255 in the fourth byte,
  // and Alpha() then reads from there.
  b.SetAlphaLocation(iaRGBA);
  EXPECT_EQ(b.PixelFormat(), ie32RGB);
  EXPECT_EQ(b.AlphaLocation(), iaRGBA);
  EXPECT_EQ(b.Pixels_ie32RGB(1, 0), (TRGBA{3, 2, 1, 99}));
  EXPECT_EQ(b.Pixels_ie32RGB(0, 0).a, 255);
  EXPECT_EQ(b.Alpha(1, 0), 99);
  b.SetPixels_ie32RGB(0, 0, TRGBA{3, 2, 1, 12});
  // The way back rebuilds a separate channel from the fourth bytes, including the 12 written just
  // before, and its Full flag must reflect those values.
  b.SetAlphaLocation(iaAlphaChannel);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel()->Pixels_ie8(0, 0), 12);
  EXPECT_EQ(b.AlphaChannel()->Pixels_ie8(1, 0), 99);
  EXPECT_FALSE(b.AlphaChannel()->Full());
}

TEST(TIEBitmapState, SyncFullScansOnlyThePixelBytes) {
  // 3 pixels of ie8g in a 4-byte row: the padding byte must not count.
  TIEBitmap b(3, 2, ie8g, 255);
  Row(b, 0)[3] = 0;
  // Clears the stored flag, so a true result can only come from scanning the bytes.
  b.SetFull(false);
  EXPECT_TRUE(b.SyncFull());
  // A write through the row pointer bypasses the flag, so SyncFull has to find the 254 itself.
  Row(b, 1)[2] = 254;
  EXPECT_FALSE(b.SyncFull());
  b.SetPixels_ie8(2, 1, 255);
  EXPECT_TRUE(b.SyncFull());
  b.SetPixels_ie8(0, 0, 1);
  // No SyncFull here: the pixel setter clears the flag on its own when the value is not 255.
  EXPECT_FALSE(b.Full());
}

TEST(TIEBitmapState, ChangedSetsModifiedAndRaisesOnChanged) {
  TIEBitmap b(2, 2, ie8g);
  EXPECT_FALSE(b.Modified());
  std::vector<void*> senders;
  b.OnChanged = [&](void* s) { senders.push_back(s); };
  b.Fill(3);
  EXPECT_TRUE(b.Modified());
  ASSERT_EQ(senders.size(), 1u);
  EXPECT_EQ(senders[0], &b);
  b.SetAlpha(0, 0, 200);
  // SetAlpha raises a single event, although it also has to create the channel first.
  EXPECT_EQ(senders.size(), 2u);
}

TEST(TIEBitmapState, AlphaChannelBufferIsFilledWithOpaque) {
  auto a = TIEBitmap::CreateAsAlphaChannel(4, 3, ieTBitmap);
  EXPECT_TRUE(a->IsAlpha());
  // The ieTBitmap location asked for is not used for an alpha channel; it ends up in ordinary
  // memory.
  EXPECT_EQ(a->Location(), ieMemory);
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_EQ(a->Pixels_ie8(3, 2), 255);
  EXPECT_TRUE(a->Full());
}

TEST(TIEBitmapState, FreeImageKeepsTheFormat) {
  TIEBitmap b(3, 3, ie16g);
  b.AlphaChannel();
  // The argument decides about the alpha channel: false frees only the pixels, and true, further
  // down, removes the channel as well.
  b.FreeImage(false);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.PixelFormat(), ie16g);
  EXPECT_EQ(b.RowLen(), 0);
  EXPECT_NE(b.AlphaChannelOpt(), nullptr);
  b.FreeImage(true);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
}

}  // namespace
