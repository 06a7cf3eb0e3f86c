/*
 * Runs a small inverting filter through TPictureProc and checks what surrounds the pixel work:
 * progress and finish events, format conversion, selection, undo and redo stores, and masks.
 * InvertOp asks BeginImageProcessing for a bitmap, a mask and a rectangle, changes the rows in it,
 * then calls EndImageProcessing and SignalFinishWork in that order. The bitmap reaches the engine
 * either directly or through TFakeView, which can also supply a mask. Because inverting twice
 * restores a pixel, the colour left behind tells how many runs took effect and which state an undo
 * entry holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/proc/TPictureProc.h"

namespace {

// A one-pass operation written the way every filter is: Begin, a row loop reporting
// (rows done) * 100 / rows, End, SignalFinishWork. It inverts the processed pixels.
void InvertOp(TPictureProc& proc, TIEPixelFormats allowed, int OpID = 77) {
  int x1, y1, x2, y2;
  TIEBitmap* bmp = nullptr;
  TIEMask* mask = nullptr;
  // A false result leaves before the loop, so neither EndImageProcessing nor SignalFinishWork runs
  // for a refused format and no event is raised.
  if (!proc.BeginImageProcessing(allowed, x1, y1, x2, y2, "Invert", bmp, mask, OpID, true)) return;
  // Starts below every percentage so that a first value of 0 still counts as new; with 300 rows
  // the first row gives 100 / 300 = 0.
  int last = -1;
  for (int y = y1; y < y2; ++y) {
    // The row comes from the bitmap that Begin handed back, and its depth is read afterwards too,
    // because Begin may have converted an 8-bit gray image to 24 bits.
    uint8_t* row = static_cast<uint8_t*>(bmp->Scanline(y));
    const int bpp = bmp->BitCount() / 8;
    // x1 and x2 count pixels and x2 is exclusive, so both are scaled to bytes. Each byte is
    // inverted by itself, which suits formats with 8-bit channels.
    for (int x = x1 * bpp; x < x2 * bpp; ++x) row[x] = uint8_t(255 - row[x]);
    TPictureProc::ReportProgress(&proc, (y - y1 + 1) * 100 / (y2 - y1), last, proc.OnProgress);
  }
  proc.EndImageProcessing(bmp, mask);
  proc.SignalFinishWork();
}

// Records events in the order they arrive. The handlers capture this, so the log must stay at its
// address for as long as the engine can raise events.
struct TEventLog {
  std::vector<int> progress;
  int finishedAfter = -1;  // number of progress events seen when OnFinishWork came
  void Connect(TPictureProc& proc) {
    proc.OnProgress = [this](void*, int per) { progress.push_back(per); };
    // Storing the count at this moment shows the order: a progress event raised after the finish
    // would leave finishedAfter smaller than the final size of progress.
    proc.OnFinishWork = [this](void*) { finishedAfter = int(progress.size()); };
  }
};

TEST(TPictureProcFrame, ProgressRisesWithoutRepeatsThenHundredThenFinish) {
  // 300 rows give each percentage (rows done * 100 div 300 = 0 .. 100) up to three times;
  // the helper reports each once, then SignalFinishWork adds 100.
  TIEBitmap img(4, 300, ie24RGB, 0);
  auto proc = TPictureProc::CreateFromBitmap(&img);
  TEventLog log;
  log.Connect(*proc);
  InvertOp(*proc, {ie24RGB});
  // 101 distinct values from 0 to 100, plus the closing 100 from SignalFinishWork.
  ASSERT_EQ(log.progress.size(), 102u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(log.progress[size_t(i)], i);
  EXPECT_EQ(log.progress.back(), 100);
  EXPECT_EQ(log.finishedAfter, 102);
  EXPECT_EQ(proc->ProgressTask(), ietUnknown);
  EXPECT_EQ(img.Pixels_ie24RGB(3, 299), (TRGB{255, 255, 255}));
}

TEST(TPictureProcFrame, SmallImageReportsEachRowOnce) {
  TIEBitmap img(2, 4, ie24RGB, 0);
  auto proc = TPictureProc::CreateFromBitmap(&img);
  TEventLog log;
  log.Connect(*proc);
  InvertOp(*proc, {ie24RGB});
  // Row 1 of 4 gives 1 * 100 / 4 = 25. The last row already reports 100, and SignalFinishWork
  // still adds its own.
  EXPECT_EQ(log.progress, (std::vector<int>{25, 50, 75, 100, 100}));
  EXPECT_EQ(log.finishedAfter, 5);
}

TEST(TPictureProcFrame, GrayIsConvertedAndStaysConverted) {
  TIEBitmap img(3, 2, ie8g, 40);
  {
    auto proc = TPictureProc::CreateFromBitmap(&img);
    InvertOp(*proc, {ie24RGB});
  }
  // The engine is gone; the buffer keeps the result.
  EXPECT_EQ(img.PixelFormat(), ie24RGB);
  // Gray 40 becomes 40 in all three channels on conversion, and 255 - 40 = 215.
  EXPECT_EQ(img.Pixels_ie24RGB(2, 1), (TRGB{215, 215, 215}));
}

TEST(TPictureProcFrame, RefusedFormatDoesNothingAndRaisesNoEvents) {
  TIEBitmap img(3, 2, ie8g, 40);
  auto proc = TPictureProc::CreateFromBitmap(&img);
  proc->SetAutoConvertFormat(false);
  TEventLog log;
  log.Connect(*proc);
  int changed = 0;
  // Counts change notices, so the test also catches a refusal that left the pixels alone but still
  // announced a change.
  img.OnChanged = [&](void*) { ++changed; };
  InvertOp(*proc, {ie24RGB});
  EXPECT_TRUE(log.progress.empty());
  EXPECT_EQ(log.finishedAfter, -1);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(img.PixelFormat(), ie8g);
  EXPECT_EQ(img.Pixels_ie8(2, 1), 40);
  EXPECT_EQ(proc->ProgressTask(), ietUnknown);
}

TEST(TPictureProcFrame, MissingBufferRaises) {
  // Attaching null is accepted here; the error appears only when an operation begins.
  auto proc = TPictureProc::CreateFromBitmap(nullptr);
  TEventLog log;
  log.Connect(*proc);
  try {
    InvertOp(*proc, {ie24RGB});
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Active layer does not contain bitmap");
  }
  EXPECT_TRUE(log.progress.empty());
}

TEST(TPictureProcFrame, OwnBufferIsReplacedByTheAttachedOne) {
  TPictureProc proc;
  ASSERT_NE(proc.AttachedIEBitmap(), nullptr);
  EXPECT_FALSE(proc.AutoUndo());
  EXPECT_TRUE(proc.AutoConvertFormat());
  EXPECT_EQ(proc.UndoLimit(), 1);
  EXPECT_EQ(proc.UndoLocation(), ieFile);
  TIEBitmap img(2, 2, ie24RGB, 0);
  proc.SetAttachedIEBitmap(&img);
  EXPECT_EQ(proc.AttachedIEBitmap(), &img);
}

TEST(TPictureProcFrame, SelectedRectIsClampedIntoTheImage) {
  TIEBitmap img(4, 4, ie24RGB, 0);
  auto proc = TPictureProc::CreateFromBitmap(&img);
  proc->SetSelected(true);
  // Cut to the 4 x 4 image, this leaves columns 2 and 3 of row 0, since the right and bottom edges
  // are exclusive.
  proc->SetSelectedRect(TRect{2, -3, 10, 1});
  InvertOp(*proc, {ie24RGB});
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(img.Pixels_ie24RGB(x, y).r, (x >= 2 && y < 1) ? 255 : 0) << x << "," << y;
}

TEST(TPictureProcUndo, EntriesOnlyWithAutoUndo) {
  TIEBitmap img(3, 3, ie24RGB, 0);
  auto worker = TPictureProc::CreateFromBitmap(&img);
  EXPECT_FALSE(worker->AutoUndo());
  // This run turns the black image white, which is why the first undo entry below holds 255 and
  // the run after it brings back 0.
  InvertOp(*worker, {ie24RGB});
  EXPECT_EQ(worker->UndoCount(), 0);
  EXPECT_FALSE(worker->CanUndo());

  TPictureProc owned(true);
  EXPECT_TRUE(owned.AutoUndo());
  owned.SetAttachedIEBitmap(&img);
  std::vector<TIEUndoSource> saved;
  owned.OnSaveUndo = [&](void*, TIEUndoSource s) { saved.push_back(s); };
  InvertOp(owned, {ie24RGB}, 12);
  ASSERT_EQ(owned.UndoCount(), 1);
  EXPECT_EQ(owned.UndoCaption(0), "Invert");
  EXPECT_EQ(saved, std::vector<TIEUndoSource>{ieuImage});
  // The entry holds the image as it was before the operation, in a temporary file.
  const TIEBitmap* before = owned.UndoBitmap(0);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->Location(), ieFile);
  EXPECT_EQ(const_cast<TIEBitmap*>(before)->Pixels_ie24RGB(1, 1), (TRGB{255, 255, 255}));
  EXPECT_EQ(img.Pixels_ie24RGB(1, 1), (TRGB{0, 0, 0}));

  // The limit of one keeps the newest entry only; OpID -1 saves nothing.
  InvertOp(owned, {ie24RGB}, 13);
  EXPECT_EQ(owned.UndoCount(), 1);
  // The image was black before this second run. Had the older entry been kept instead, the pixel
  // would read 255.
  EXPECT_EQ(const_cast<TIEBitmap*>(owned.UndoBitmap(0))->Pixels_ie24RGB(1, 1), (TRGB{0, 0, 0}));
  InvertOp(owned, {ie24RGB}, -1);
  EXPECT_EQ(owned.UndoCount(), 1);
  // Two events for three runs: the one with OpID -1 raises no OnSaveUndo either.
  EXPECT_EQ(saved.size(), 2u);
}

TEST(TPictureProcUndo, TinyImagesAndZeroLimitSaveNothing) {
  TIEBitmap line(5, 1, ie24RGB, 0);
  // The engine starts with automatic undo on, so the zero counts below come from the one-row image
  // and from the limit, not from that setting.
  TPictureProc proc(true);
  proc.SetAttachedIEBitmap(&line);
  InvertOp(proc, {ie24RGB});
  EXPECT_EQ(proc.UndoCount(), 0);
  TIEBitmap img(3, 3, ie24RGB, 0);
  proc.SetAttachedIEBitmap(&img);
  proc.SetUndoLimit(0);
  InvertOp(proc, {ie24RGB});
  EXPECT_EQ(proc.UndoCount(), 0);
  proc.SetUndoLimit(3);
  proc.SetUndoLocation(ieMemory);
  // Four runs against a limit of three show that the store fills up to the limit and then stops
  // growing.
  for (int i = 0; i < 4; ++i) InvertOp(proc, {ie24RGB});
  EXPECT_EQ(proc.UndoCount(), 3);
  EXPECT_EQ(proc.UndoBitmap(0)->Location(), ieMemory);
}

TEST(TPictureProcUndo, RedoStoreFollowsTheUndoRules) {
  TIEBitmap img(3, 3, ie24RGB, 0);
  TPictureProc proc(true);
  proc.SetAttachedIEBitmap(&img);
  proc.SetUndoLimit(2);
  auto red = [&] { return img.Pixels_ie24RGB(1, 1).r; };
  // The pack's shape of an undo step: save redo, restore the undo entry, drop it.
  proc.SaveUndo("black", ieuImage, true, 10, nullptr);
  // The third value is the one red() reads. The change must come after SaveUndo and before
  // SaveRedo, so that the undo entry holds 0 and the redo entry 200.
  img.SetPixels_ie24RGB(1, 1, TRGB{0, 0, 200});
  proc.SaveRedo("red", 11);
  proc.Undo();
  proc.ClearUndo();
  EXPECT_EQ(red(), 0);
  EXPECT_EQ(proc.UndoCount(), 0);
  ASSERT_EQ(proc.RedoCount(), 1);
  EXPECT_EQ(proc.RedoCaption(0), "red");
  EXPECT_EQ(proc.RedoOperation(0), 11);
  EXPECT_EQ(proc.RedoBitmap(0)->Location(), ieFile);  // as the undo entries
  // And of a redo step: save undo keeping the redo store, restore, drop.
  proc.SaveUndo("black", ieuImage, false, 10, nullptr);
  proc.Redo();
  proc.ClearRedo();
  // The image held 0 after the undo step, so 200 can only have come from the redo entry.
  EXPECT_EQ(red(), 200);
  EXPECT_EQ(proc.UndoOperation(0), 10);
  EXPECT_FALSE(proc.CanRedo());
  // The limit holds for redo as for undo; an ordinary save empties the redo store.
  for (int op : {1, 2, 3}) proc.SaveRedo("", op);
  ASSERT_EQ(proc.RedoCount(), 2);
  // Of operations 1, 2 and 3 the oldest is dropped, and index 0 is the oldest one left.
  EXPECT_EQ(proc.RedoOperation(0), 2);
  proc.SaveUndo(ieuImage, false);
  EXPECT_EQ(proc.RedoCount(), 2);
  proc.SaveUndo(ieuImage, true);
  EXPECT_EQ(proc.RedoCount(), 0);
  // Outside the stores: nothing, and Undo or Redo of an empty store changes nothing.
  EXPECT_EQ(proc.RedoBitmap(0), nullptr);
  EXPECT_EQ(proc.UndoOperation(-1), -1);
  // The redo store is already empty from the save above; this empties the undo store too, so both
  // calls below meet nothing to restore.
  proc.ClearAllUndo();
  proc.Undo();
  proc.Redo();
  EXPECT_EQ(red(), 200);
}

TEST(TPictureProcProgress, StageProgressRepeatsValuesSwallowsErrorsAndReportsAbort) {
  std::vector<int> seen;
  TProgressRec rec;
  rec.OnProgress = [&](void*, int per) {
    seen.push_back(per);
    // The value is recorded before the throw, so 50 appears in seen, and the call must still
    // return true.
    if (per == 50) throw std::runtime_error("display failed");
  };
  EXPECT_TRUE(TPictureProc::ReportStageProgress(rec, 10));
  EXPECT_TRUE(TPictureProc::ReportStageProgress(rec, 10));
  EXPECT_TRUE(TPictureProc::ReportStageProgress(rec, 50));
  bool aborting = true;
  // The flag is read through the pointer on each call, so changing the variable is enough. The
  // handler still gets 60 although the call reports the abort.
  rec.Aborting = &aborting;
  EXPECT_FALSE(TPictureProc::ReportStageProgress(rec, 60));
  aborting = false;
  EXPECT_TRUE(TPictureProc::ReportStageProgress(rec, 70));
  EXPECT_EQ(seen, (std::vector<int>{10, 10, 50, 60, 70}));
  // With neither a handler nor an abort flag the answer is to carry on.
  TProgressRec none;
  EXPECT_TRUE(TPictureProc::ReportStageProgress(none, 5));
}

TEST(TPictureProcProgress, ReportProgressStoresTheValueEvenWithoutAHandler) {
  int last = -1;
  TPictureProc::ReportProgress(nullptr, 5, last, TIEProgressEvent());
  EXPECT_EQ(last, 5);
  std::vector<int> seen;
  TIEProgressEvent ev = [&](void*, int per) { seen.push_back(per); };
  // The earlier call already stored 5 in last, so this one stays silent; of the two calls with 6
  // only the first reaches the handler.
  TPictureProc::ReportProgress(nullptr, 5, last, ev);
  TPictureProc::ReportProgress(nullptr, 6, last, ev);
  TPictureProc::ReportProgress(nullptr, 6, last, ev);
  EXPECT_EQ(seen, std::vector<int>{6});
}

// A view with a selection mask, as the window's image view provides it.
class TFakeView : public TIEProcViewLink {
 public:
  // Bitmap and Mask are borrowed from the test, which must keep them alive. The overrides return
  // the current pointers, so a test can swap them between runs.
  TIEBitmap* Bitmap = nullptr;
  TIEMask* Mask = nullptr;
  int Updates = 0;
  std::vector<TIETask> Tasks;
  TIEBitmap* ProcViewBitmap() override { return Bitmap; }
  TIEMask* ProcViewMask() override { return Mask; }
  void ProcViewUpdate() override { ++Updates; }
  void ProcViewTask(TIETask t) override { Tasks.push_back(t); }
};

TEST(TPictureProcMask, EightBitMaskWeightsTheExtractedSelection) {
  TIEBitmap img(4, 3, ie24RGB, 0);
  TIEMask mask(4, 3, 8);
  mask.SetPixel(1, 1, 255);
  mask.SetPixel(2, 1, 128);
  mask.SetPixel(2, 2, 1);
  // SyncRect works out the bounds from the pixels set so far. X2 and Y2 are the last selected
  // column and row, unlike the exclusive x2 and y2 in InvertOp.
  mask.SyncRect();
  EXPECT_EQ(mask.X1, 1);
  EXPECT_EQ(mask.Y1, 1);
  EXPECT_EQ(mask.X2, 2);
  EXPECT_EQ(mask.Y2, 2);
  TFakeView view;
  view.Bitmap = &img;
  view.Mask = &mask;
  TPictureProc proc(true);
  proc.SetAutoUndo(false);
  proc.SetPictureView(&view);
  InvertOp(proc, {ie24RGB});
  // d + (s - d) * m / 256 rounded down with d = 0, s = 255:
  // m 255 -> 254, m 128 -> 127, m 1 -> 0; unselected pixels stay 0.
  EXPECT_EQ(img.Pixels_ie24RGB(1, 1).g, 254);
  EXPECT_EQ(img.Pixels_ie24RGB(2, 1).g, 127);
  EXPECT_EQ(img.Pixels_ie24RGB(2, 2).g, 0);
  // Pixel (1,2) lies within the mask's bounds but has weight 0, so it checks the weighting of
  // single pixels; (0,0) lies outside the bounds.
  EXPECT_EQ(img.Pixels_ie24RGB(1, 2).g, 0);
  EXPECT_EQ(img.Pixels_ie24RGB(0, 0).g, 0);
  EXPECT_EQ(view.Updates, 1);
  // One operation sets the task to processing and then back to unknown, and refreshes the view
  // once.
  EXPECT_EQ(view.Tasks, (std::vector<TIETask>{ietProcessing, ietUnknown}));
}

TEST(TPictureProcMask, OneBitMaskReplacesSelectedPixels) {
  TIEBitmap img(10, 2, ie8g, 10);
  TIEMask mask(10, 2, 1);
  for (int x : {3, 9}) mask.SetPixel(x, 0, 1);
  mask.SyncRect();
  TFakeView view;
  view.Bitmap = &img;
  view.Mask = &mask;
  TPictureProc proc;
  proc.SetPictureView(&view);
  InvertOp(proc, {ie8g});
  // 255 - 10 = 245. Pixels 4 to 8 lie between the two selected ones, so they show that the mask
  // decides and not merely its bounds.
  for (int x = 0; x < 10; ++x) EXPECT_EQ(img.Pixels_ie8(x, 0), (x == 3 || x == 9) ? 245 : 10) << x;
  EXPECT_EQ(img.Pixels_ie8(3, 1), 10);
}

TEST(TPictureProcMask, EmptyMaskProcessesTheWholeImage) {
  TIEBitmap img(2, 2, ie8g, 0);
  TIEMask mask(2, 2, 1);
  EXPECT_TRUE(mask.IsEmpty());
  TFakeView view;
  view.Bitmap = &img;
  view.Mask = &mask;
  TPictureProc proc;
  proc.SetPictureView(&view);
  InvertOp(proc, {ie8g});
  EXPECT_EQ(img.Pixels_ie8(1, 1), 255);
  // The engine is not attached again, so the exception shows that it asks the view for its bitmap
  // at the start of each operation.
  view.Bitmap = nullptr;
  EXPECT_THROW(InvertOp(proc, {ie8g}), EIEException);
}

}  // namespace
