// Resampling: the target-size rule, the frame's and the buffer's entry points, and the
// nearest-sample kernel on every pixel format.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PointFilterTestUtil.h"
#include "imaging/buffer/TIEGlobalSettings.h"

using namespace pft;

namespace {

/// A W x 1 ie8g image whose pixel x holds x (a map of the sampled columns).
std::unique_ptr<TIEBitmap> ColumnRamp(int W) {
  auto bmp = std::make_unique<TIEBitmap>(W, 1, ie8g);
  // The level is a byte, so columns past 255 would wrap and no longer name their position. W must
  // stay at 256 or less.
  for (int x = 0; x < W; ++x) bmp->SetPixels_ie8(x, 0, uint8_t(x));
  return bmp;
}

/// A 1 x H ie8g image whose row y holds y.
std::unique_ptr<TIEBitmap> RowRamp(int H) {
  auto bmp = std::make_unique<TIEBitmap>(1, H, ie8g);
  for (int y = 0; y < H; ++y) bmp->SetPixels_ie8(0, y, uint8_t(y));
  return bmp;
}

std::vector<int> Row0(TIEBitmap& Bmp) {
  // The levels are widened to int so that they compare with the int tables and a failure prints
  // numbers, not characters.
  std::vector<int> out;
  for (int x = 0; x < Bmp.Width(); ++x) out.push_back(Bmp.Pixels_ie8(x, 0));
  return out;
}

std::vector<int> Column0(TIEBitmap& Bmp) {
  // Reading column 0 is enough, since the images passed here are one pixel wide.
  std::vector<int> out;
  for (int y = 0; y < Bmp.Height(); ++y) out.push_back(Bmp.Pixels_ie8(0, y));
  return out;
}

struct TSizeCase {
  // W0 x H0 is the source, and w and h are passed to Resample as they stand. 0 keeps a side, -1
  // derives it from the other one, and another negative value counts as its absolute size.
  const char* name;
  int W0, H0, w, h;
  int expectedW, expectedH;
};

// Derived sides are cut to whole pixels and then raised to at least 1. For 6 x 4 with (-5, -1),
// the width is 5 and the height 5 * 4 div 6 = 3.
const TSizeCase kSizeCases[] = {
    {"thumbnail 4000x3000", 4000, 3000, 500, -1, 500, 375},
    {"thumbnail 1001x7 raised to one row", 1001, 7, 125, -1, 125, 1},  // 125*7 div 1001 = 0
    {"thumbnail 8x3", 8, 3, 1, -1, 1, 1},                              // 3 div 8 = 0 -> 1
    {"zero keeps a side", 6, 4, 0, 10, 6, 10},
    {"derived width truncates", 6, 4, -1, 7, 10, 7},  // 7*6 div 4 = 10.5 -> 10
    {"derived height truncates", 6, 4, 5, -1, 5, 3},  // 5*4 div 6 = 3.3 -> 3
    {"negative height is a size", 6, 4, 5, -7, 5, 7},
    {"negative width is a size", 6, 4, -9, 2, 9, 2},
    // Both negative: a side other than -1 is a size, and -1 is derived from it.
    {"both negative, width derived", 6, 4, -1, -3, 4, 3},  // 3*6 div 4 = 4.5 -> 4
    {"both negative, height derived", 6, 4, -5, -1, 5, 3},
    {"both negative sizes", 6, 4, -2, -3, 2, 3},
    {"both -1 keeps the size", 6, 4, -1, -1, 6, 4},
    {"zero width raised to one", 6, 4, -1, 1, 1, 1},  // 1*6 div 4 = 1
};

TEST(ResampleSize, FrameAppliesTheSizeRule) {
  for (const auto& c : kSizeCases) {
    SCOPED_TRACE(c.name);
    TIEBitmap bmp(c.W0, c.H0, ie8g, 0);
    auto proc = TPictureProc::CreateFromBitmap(&bmp);
    proc->Resample(c.w, c.h, rfNone, false);
    EXPECT_EQ(bmp.Width(), c.expectedW);
    EXPECT_EQ(bmp.Height(), c.expectedH);
    // A new size must not change the pixel format.
    EXPECT_EQ(bmp.PixelFormat(), ie8g);
  }
}

TEST(ResampleSize, BufferAppliesTheSizeRule) {
  for (const auto& c : kSizeCases) {
    SCOPED_TRACE(c.name);
    TIEBitmap bmp(c.W0, c.H0, ie8g, 0);
    // The last argument is the shrink-only switch. It has to be off, because some cases enlarge a
    // side, such as 6 x 4 to 6 x 10.
    bmp.Resample(c.w, c.h, rfNone, false, false);
    EXPECT_EQ(bmp.Width(), c.expectedW);
    EXPECT_EQ(bmp.Height(), c.expectedH);
  }
}

TEST(ResampleSize, NarrowImageKeepsItsSizeWithoutUndoOrEvents) {
  // The thumbnail request for a 7 x 5 image is (7 div 8, -1) = (0, -1): the same size.
  TIEBitmap bmp(7, 5, ie24RGB, 0);
  TPictureProc proc(true);
  proc.SetAttachedIEBitmap(&bmp);
  // Without automatic undo, the zero undo count checked below would prove nothing.
  ASSERT_TRUE(proc.AutoUndo());
  std::vector<int> events;
  Record(proc, events);
  proc.Resample(bmp.Width() / 8, -1, rfNone, false);
  EXPECT_EQ(bmp.Width(), 7);
  EXPECT_EQ(bmp.Height(), 5);
  // No undo entry and no event, not even a finish, shows that the call returns before any work
  // once the size comes out unchanged.
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_TRUE(events.empty());
}

TEST(ResampleFrame, SavesUndoAndFinishesTwice) {
  auto bmp = MakeRandom(10, 4, ie24RGB);
  TPictureProc proc(true);
  proc.SetAttachedIEBitmap(bmp.get());
  std::vector<int> events;
  Record(proc, events);
  proc.Resample(5, 2, rfNone, false);
  EXPECT_EQ(bmp->Width(), 5);
  EXPECT_EQ(bmp->Height(), 2);
  // The next two checks read undo entry 0, so the test must stop here if there is none.
  ASSERT_EQ(proc.UndoCount(), 1);
  EXPECT_EQ(proc.UndoCaption(0), "Resize Image");
  // The entry holds the image as it was before the call, still 10 pixels wide.
  EXPECT_EQ(proc.UndoBitmap(0)->Width(), 10);
  // Two target rows: trunc(0 * 100 / 2.5) = 0, trunc(1 * 40) = 40; then ResampleTo's
  // finish and Resample's own.
  EXPECT_EQ(events, (std::vector<int>{0, 40, 100, kFinish, 100, kFinish}));
  // The task marker must be back at its idle value once the call has returned.
  EXPECT_EQ(proc.ProgressTask(), ietUnknown);
}

TEST(ResampleFrame, ScaleByRoundsHalvesToEven) {
  // 5 x 0.5 = 2.5 -> 2 and 3 x 0.5 = 1.5 -> 2; 7 x 0.5 = 3.5 -> 4.
  TIEBitmap a(5, 3, ie8g, 0);
  // The 1.5 and 2.5 cases together pin the rule: always rounding halves up would make the width 3,
  // and always rounding them down would make the height 1.
  TPictureProc::CreateFromBitmap(&a)->Resample(0.5, rfNone);
  EXPECT_EQ(a.Width(), 2);
  EXPECT_EQ(a.Height(), 2);
  TIEBitmap b(7, 3, ie8g, 0);
  b.Resample(0.5, rfNone);
  EXPECT_EQ(b.Width(), 4);
  EXPECT_EQ(b.Height(), 2);
  TIEBitmap c(7, 3, ie8g, 0);
  // A factor of 0 keeps the size. Both entry points run on the same bitmap, so the checks below
  // would catch a change made by either.
  TPictureProc::CreateFromBitmap(&c)->Resample(0.0, rfNone);
  c.Resample(0.0, rfNone);
  EXPECT_EQ(c.Width(), 7);
  EXPECT_EQ(c.Height(), 3);
}

TEST(ResampleFrame, NoBufferRaises) {
  auto proc = TPictureProc::CreateFromBitmap(nullptr);
  TIEBitmap target;
  // A try block is used instead of EXPECT_THROW because the message is compared as well. FAIL
  // returns from the test, so it does not end up in the handler.
  try {
    proc->Resample(10, 10, rfNone, false);
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Active layer does not contain bitmap");
  }
  EXPECT_THROW(proc->ResampleTo(&target, 10, 10, rfNone, false), EIEException);
  EXPECT_THROW(proc->Resample(2.0, rfNone), EIEException);
}

TEST(ResampleFrame, EmptyImageChangesNothingAndRaisesNothing) {
  TIEBitmap bmp;
  // An attached bitmap without pixels is a different case from no bitmap at all: the calls return
  // quietly, and the recorder does not even see a finish.
  auto proc = TPictureProc::CreateFromBitmap(&bmp);
  std::vector<int> events;
  Record(*proc, events);
  proc->Resample(10, 10, rfNone, false);
  TIEBitmap target;
  proc->ResampleTo(&target, 10, 10, rfNone, false);
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_TRUE(target.IsEmpty());
  EXPECT_TRUE(events.empty());
}

TEST(ResampleFrame, ResampleToLeavesTheSourceAndCopiesAtSameSize) {
  auto bmp = MakeRandom(6, 3, ie24RGB);
  // A single marked alpha value at (1, 1) tells apart a copy that sampled column 1 from one that
  // skipped it.
  bmp->AlphaChannel()->SetPixels_ie8(1, 1, 77);
  const auto before = Bytes(*bmp);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  Record(*proc, events);

  TIEBitmap smaller;
  // Height 0 keeps the three source rows, so only the columns are thinned out.
  proc->ResampleTo(&smaller, 3, 0, rfNone, false);
  EXPECT_EQ(Bytes(*bmp), before);
  EXPECT_EQ(smaller.Width(), 3);
  EXPECT_EQ(smaller.Height(), 3);
  // Columns 0, 2, 4 (ratio 2); pixel (0, 1) of the copy is source pixel (0, 1).
  EXPECT_EQ(smaller.Pixels_ie24RGB(2, 1), bmp->Pixels_ie24RGB(4, 1));
  // Target column 0 comes from source column 0, where alpha is still 255; the 77 in column 1 is
  // not sampled.
  EXPECT_EQ(smaller.AlphaChannel()->Pixels_ie8(0, 1), 255);

  TIEBitmap same;
  // Both sides are kept, so the whole image is copied along with its alpha, and the 77 arrives at
  // (1, 1).
  proc->ResampleTo(&same, 0, 0, rfNone, false);
  EXPECT_EQ(Bytes(same), before);
  ASSERT_NE(same.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(same.AlphaChannelOpt()->Pixels_ie8(1, 1), 77);
  // Each ResampleTo finishes once: three rows of the first (0, 28, 57), none of the copy.
  EXPECT_EQ(events, (std::vector<int>{0, 28, 57, 100, kFinish, 100, kFinish}));
}

TEST(ResampleFrame, StaleAlphaOfAReusedTargetIsDropped) {
  auto withAlpha = MakeRandom(4, 2, ie24RGB);
  withAlpha->AlphaChannel()->SetPixels_ie8(0, 0, 5);
  auto plain = MakeRandom(4, 2, ie24RGB, 2);
  TIEBitmap target;
  TPictureProc::CreateFromBitmap(withAlpha.get())->ResampleTo(&target, 2, 2, rfNone, false);
  // The first run must really leave an alpha channel in the target, or the second run would have
  // nothing to drop.
  ASSERT_NE(target.AlphaChannelOpt(), nullptr);
  // The same target is filled again, now from an image without alpha, and must not keep the
  // channel of the earlier picture.
  TPictureProc::CreateFromBitmap(plain.get())->ResampleTo(&target, 2, 2, rfNone, false);
  EXPECT_EQ(target.AlphaChannelOpt(), nullptr);
}

TEST(ResampleFrame, ImageSurvivesAFailedAllocation) {
  // With fragments and the disk fallback off and one block capped, a large target cannot
  // be allocated: the frame's image must stay as it was.
  TIEGlobalSettings saved = IEGlobalSettings();
  auto bmp = MakeRandom(8, 8, ie24RGB);
  const auto before = Bytes(*bmp);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  IEGlobalSettings().AutoFragmentBitmap = false;
  IEGlobalSettings().AutoLocateOnDisk = false;
  // 3000 x 3000 pixels of 3 bytes need 27,000,000 bytes, far above this limit, while the 8 x 8
  // images fit in it.
  IEGlobalSettings().MaxMemoryBlock = 4096;
  IEGlobalSettings().DefMinFileSize = int64_t(1) << 40;  // keep new buffers in memory
  try {
    proc->Resample(3000, 3000, rfNone, false);
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_NE(std::string(e.what()).find("not enough memory for a 3000 x 3000 ie24RGB"),
              std::string::npos)
        << e.what();
  }
  TIEBitmap alone(8, 8, ie24RGB, 0);
  // The buffer's own Resample must fail in the same way and leave its image at 8 x 8.
  EXPECT_THROW(alone.Resample(3000, 3000, rfNone, false, false), EIEException);
  IEGlobalSettings() = saved;
  EXPECT_EQ(bmp->Width(), 8);
  EXPECT_EQ(bmp->Height(), 8);
  EXPECT_EQ(Bytes(*bmp), before);
  EXPECT_EQ(alone.Width(), 8);
  EXPECT_EQ(proc->ProgressTask(), ietUnknown);
}

TEST(ResampleKernel, SampledColumnsAndRows) {
  struct {
    int from, to;
    std::vector<int> expected;
  } cases[] = {
      {10, 4, {0, 2, 5, 7}},  // ratio 2.5, truncated
      {2, 5, {0, 0, 0, 1, 1}},
      // The Double nearest 1/3 lies below it: 3 x r = 0.99999999999999994 truncates to 0.
      {2, 6, {0, 0, 0, 0, 1, 1}},
      {7, 3, {0, 2, 4}},  // 2.33.., 4.67..
      {3, 7, {0, 0, 0, 1, 1, 2, 2}},
      {1, 4, {0, 0, 0, 0}},
      {5, 1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    auto cols = ColumnRamp(c.from);
    // Columns go through the frame and rows through the buffer, so each case tests both axes and
    // both entry points. For 10 to 4 the positions 0, 2.5, 5 and 7.5 are cut to 0, 2, 5 and 7.
    TPictureProc::CreateFromBitmap(cols.get())->Resample(c.to, 1, rfNone, false);
    EXPECT_EQ(Row0(*cols), c.expected);
    auto rows = RowRamp(c.from);
    rows->Resample(1, c.to, rfNone, false, false);
    EXPECT_EQ(Column0(*rows), c.expected);
  }
  // The Double nearest 1000/6 lies below 500/3, so column 3 samples 499, not 500.
  TIEBitmap wide(1000, 1, ie16g);
  // Positions up to 999 do not fit in a byte, hence the 16-bit grey format.
  for (int x = 0; x < 1000; ++x) wide.SetPixels_ie16g(x, 0, uint16_t(x));
  wide.Resample(6, 1, rfNone, false, false);
  std::vector<int> got;
  for (int x = 0; x < 6; ++x) got.push_back(wide.Pixels_ie16g(x, 0));
  EXPECT_EQ(got, (std::vector<int>{0, 166, 333, 499, 666, 833}));
}

TEST(ResampleKernel, EveryByteFormatCopiesWholePixels) {
  // 5 x 2 -> 3 x 3: columns trunc(i * 5/3) = 0, 1, 3; rows trunc(j * 2/3) = 0, 0, 1.
  const int colMap[3] = {0, 1, 3};
  const int rowMap[3] = {0, 0, 1};
  for (TIEPixelFormat pf :
       {ie8g, ie8p, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB}) {
    SCOPED_TRACE(IEPixelFormatNames[pf]);
    auto bmp = MakeRandom(5, 2, pf, 1000 + pf);
    // The copy is needed because Resample replaces the pixels of bmp itself.
    auto source = std::make_unique<TIEBitmap>(*bmp);
    // Dividing by 8 is exact only for formats with whole bytes per pixel; the one-bit format has
    // its own test.
    const int bpp = IEBitsPerPixel[pf] / 8;
    TPictureProc::CreateFromBitmap(bmp.get())->Resample(3, 3, rfNone, false);
    ASSERT_EQ(bmp->PixelFormat(), pf);
    ASSERT_EQ(bmp->Width(), 3);
    ASSERT_EQ(bmp->Height(), 3);
    for (int j = 0; j < 3; ++j) {
      // Only the 5 * bpp pixel bytes are copied, so any padding at the end of the row stays out of
      // the comparison.
      std::vector<uint8_t> srcRow(static_cast<uint8_t*>(source->Scanline(rowMap[j])),
                                  static_cast<uint8_t*>(source->Scanline(rowMap[j])) + 5 * bpp);
      auto* dst = static_cast<uint8_t*>(bmp->Scanline(j));
      // Whole pixels are compared as bytes, whatever the sample type: target pixel (2, 2) must
      // equal source pixel (3, 1).
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::memcmp(dst + i * bpp, srcRow.data() + colMap[i] * bpp, bpp), 0)
            << "pixel " << i << "," << j;
    }
  }
}

TEST(ResampleKernel, PaletteImageKeepsItsPalette) {
  TIEBitmap bmp(4, 2, ie8p);
  for (int i = 0; i < 256; ++i) bmp.SetPalette(i, RGB(i, 255 - i, i / 2));
  bmp.SetPaletteUsed(16);
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 2; ++y) bmp.SetPixels_ie8(x, y, uint8_t(x + 4 * y));
  bmp.Resample(2, 1, rfNone, false, false);
  ASSERT_EQ(bmp.PixelFormat(), ie8p);
  // The sampled columns are 0 and 2 of row 0, which hold the indices 0 and 2. Indices are copied,
  // never averaged, as a mean of two indices could name an unrelated colour.
  EXPECT_EQ(bmp.Pixels_ie8(0, 0), 0);
  EXPECT_EQ(bmp.Pixels_ie8(1, 0), 2);
  // The used count stays at 16 although the pixels hold only eight different indices, and the loop
  // below also compares the entries past that count.
  EXPECT_EQ(bmp.PaletteUsed(), 16);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(bmp.Palette(i), RGB(i, 255 - i, i / 2)) << i;
}

TEST(ResampleKernel, OneBitImageStaysOneBit) {
  // 20 -> 7 columns: trunc(i * 20/7) = 0, 2, 5, 8, 11, 14, 17. Source bits 2, 8, 14, 15 and
  // 17 are set, so target bits 1, 3, 5 and 6 are: 0101 011x from the most significant bit.
  for (TResampleFilter filter : {rfNone, rfBilinear, rfProjectBW}) {
    // The three filters must give the same bits: a one-bit image is sampled by position whichever
    // of them is asked for.
    SCOPED_TRACE(int(filter));
    TIEBitmap bmp(20, 2, ie1g);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 20; ++x)
        bmp.SetPixels_ie1g(x, y, x == 2 || x == 8 || x == 14 || x == 15 || x == 17);
    bmp.Resample(7, 2, filter, false, false);
    ASSERT_EQ(bmp.PixelFormat(), ie1g);
    ASSERT_EQ(bmp.Width(), 7);
    for (int y = 0; y < 2; ++y) {
      // Seven columns fill only the top seven bits. The mask drops the eighth, whose value is not
      // fixed, and 0101 0110 is 0x56.
      EXPECT_EQ(static_cast<uint8_t*>(bmp.Scanline(y))[0] & 0xFE, 0x56);
      std::vector<bool> bits;
      for (int x = 0; x < 7; ++x) bits.push_back(bmp.Pixels_ie1g(x, y));
      EXPECT_EQ(bits, (std::vector<bool>{0, 1, 0, 1, 0, 1, 1}));
    }
  }
}

TEST(ResampleKernel, AlphaIsSampledAtTheSamePositions) {
  // 4 x 2 -> 2 x 2: columns 0 and 2, rows 0 and 1.
  auto bmp = MakeRandom(4, 2, ie24RGB);
  TIEBitmap* alpha = bmp->AlphaChannel();
  // Each value names its position: 21 is column 2 of row 0, and 121 is column 2 of row 1.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) alpha->SetPixels_ie8(x, y, uint8_t(10 * x + 100 * y + 1));
  // The channel is marked as not opaque, and the resampled channel must carry the same mark.
  alpha->SetFull(false);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  Record(*proc, events);
  proc->Resample(2, 2, rfNone, false);
  TIEBitmap* out = bmp->AlphaChannelOpt();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->Width(), 2);
  EXPECT_EQ(out->Pixels_ie8(0, 0), 1);
  EXPECT_EQ(out->Pixels_ie8(1, 0), 21);
  EXPECT_EQ(out->Pixels_ie8(0, 1), 101);
  EXPECT_EQ(out->Pixels_ie8(1, 1), 121);
  EXPECT_FALSE(out->Full());
  // The alpha pass reports nothing of its own.
  EXPECT_EQ(events, (std::vector<int>{0, 40, 100, kFinish, 100, kFinish}));

  // An opaque channel stays known as opaque.
  auto opaque = MakeRandom(4, 2, ie24RGB);
  // The opposite case: the mark for opaque must also survive, now through the buffer's entry
  // point.
  opaque->AlphaChannel()->SetFull(true);
  opaque->Resample(3, 1, rfNone, false, false);
  ASSERT_NE(opaque->AlphaChannelOpt(), nullptr);
  EXPECT_TRUE(opaque->AlphaChannelOpt()->Full());
  EXPECT_EQ(opaque->AlphaChannelOpt()->Width(), 3);
}

TEST(ResampleKernel, OtherFiltersFallBackToNearestSample) {
  auto a = MakeRandom(13, 9, ie24RGB, 5);
  // Both images must start with the same pixels, since each is resampled in place.
  auto b = std::make_unique<TIEBitmap>(*a);
  a->Resample(5, 4, rfNone, false, false);
  b->Resample(5, 4, rfLanczos3, false, false);
  // Equal bytes show that asking for rfLanczos3 here still takes the nearest sample.
  EXPECT_EQ(Bytes(*a), Bytes(*b));
}

TEST(ResampleKernel, FileBackedBuffersGiveTheSameResult) {
  auto mem = MakeRandom(17, 11, ie24RGB, 8);
  TIEBitmap file;
  file.SetMinFileSize(0);
  file.SetLocation(ieFile);
  file.AssignEx(mem.get(), false);
  // This confirms that the pixels really are in a file; otherwise the test would compare two
  // memory buffers.
  ASSERT_EQ(file.Location(), ieFile);
  ASSERT_EQ(Bytes(file), Bytes(*mem));
  // The width shrinks while the height grows, and the two buffers go through different entry
  // points, so these must agree too.
  mem->Resample(6, 23, rfNone, false, false);
  TPictureProc::CreateFromBitmap(&file)->Resample(6, 23, rfNone, false);
  EXPECT_EQ(Bytes(file), Bytes(*mem));
}

/// The kernel's progress for a target of Rows rows.
std::vector<int> KernelProgress(int Rows) {
  // The source has three rows throughout; the share depends on the target rows alone.
  auto bmp = RowRamp(3);
  auto proc = TPictureProc::CreateFromBitmap(bmp.get());
  std::vector<int> events;
  Record(*proc, events);
  TIEBitmap target;
  // ResampleTo finishes once, where the frame's Resample finishes twice, so the lists end in a
  // single 100 and kFinish.
  proc->ResampleTo(&target, 1, Rows, rfNone, false);
  return events;
}

TEST(ResampleKernel, ProgressDividesByRowsPlusAHalf) {
  // The share is 100 / 10.5 = 9.52 and rows count from 0, so the last row gives 85.7, cut to 85,
  // and stays below the closing 100.
  EXPECT_EQ(KernelProgress(10),
            (std::vector<int>{0, 9, 19, 28, 38, 47, 57, 66, 76, 85, 100, kFinish}));
  EXPECT_EQ(KernelProgress(1), (std::vector<int>{0, 100, kFinish}));
  // 100 / 27.5 stays in extended precision: 11 x 40/11 is exactly 40 (a Double share
  // would land below it and give 39).
  const std::vector<int> p27 = KernelProgress(27);
  ASSERT_GT(p27.size(), 12u);
  // The share of 3.6 gives each row a new percentage, so the index in the list is also the row
  // number.
  EXPECT_EQ(p27[11], 40);
  EXPECT_EQ(p27[22], 80);
}

TEST(ResampleBuffer, ReportsToItsOwnHandlersAndKeepsThem) {
  auto bmp = RowRamp(8);
  std::vector<int> progress;
  int changed = 0;
  // The handler compares the sender with this pointer, to show that the buffer reports itself and
  // not a temporary one.
  TIEBitmap* self = bmp.get();
  bmp->OnProgress = [&](void* Sender, int per) {
    EXPECT_EQ(Sender, self);
    progress.push_back(per);
  };
  bmp->OnChanged = [&](void*) { ++changed; };
  bmp->Resample(1, 4, rfNone, false, false);
  EXPECT_EQ(bmp->Height(), 4);
  // The buffer's handler gets the row reports only; the closing 100 and the finish belong to the
  // frame.
  EXPECT_EQ(progress, (std::vector<int>{0, 22, 44, 66}));  // trunc(j * 100 / 4.5)
  // At least one notice is required; how many the call sends is left open.
  EXPECT_GE(changed, 1);
  EXPECT_TRUE(bmp->Modified());
  // The handlers survive the storage switch.
  ASSERT_TRUE(bmp->OnProgress);
  ASSERT_TRUE(bmp->OnChanged);
  progress.clear();
  bmp->Resample(1, 2, rfNone, false, false);
  // Two target rows give a share of 100 / 2.5 = 40, reported through the handler set before the
  // first resize.
  EXPECT_EQ(progress, (std::vector<int>{0, 40}));
}

TEST(ResampleBuffer, ShrinkOnlyAndUnchangedRequests) {
  auto bmp = RowRamp(8);
  int changed = 0;
  // The counter is attached after the ramp has been written, so it counts only what the Resample
  // calls cause.
  bmp->OnChanged = [&](void*) { ++changed; };
  bmp->Resample(1, 8, rfNone, false, false);  // the current size: nothing at all
  EXPECT_EQ(changed, 0);
  // The height would shrink from 8 to 4, but the width would grow from 1 to 2; one growing side is
  // enough to refuse the whole request.
  bmp->Resample(2, 4, rfNone, false, true);  // wider: ShrinkOnly refuses, but Changed
  EXPECT_EQ(bmp->Width(), 1);
  EXPECT_EQ(bmp->Height(), 8);
  EXPECT_EQ(changed, 1);
  bmp->Resample(0, 0, rfNone, false, false);  // maps to the current size: Changed only
  EXPECT_EQ(bmp->Height(), 8);
  // The counter is never reset, so 2 means one notice from the refused request and one from this
  // call.
  EXPECT_EQ(changed, 2);
}

}  // namespace
