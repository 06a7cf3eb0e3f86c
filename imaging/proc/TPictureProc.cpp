/*
 * Frames image edits so that they can be undone, limited to a selection and reported as progress.
 * BeginImageProcessing stores an undo copy, converts the format and hands out either the image or
 * an extracted copy of the masked box; the filter writes there, and EndImageProcessing puts an
 * extracted copy back through the mask before SignalFinishWork raises the closing events. The
 * mask's bounding box ties both halves together, so it must be synced beforehand and stay
 * unchanged in between. Undo and redo are two lists of image copies that share one save and one
 * restore routine.
 */
#include "imaging/proc/TPictureProc.h"

#include <algorithm>
#include <cstring>

// TIEMask -----------------------------------------------------------------------------------

TIEMask::TIEMask(int Width, int Height, int BitsPerPixel) {
  // A size of zero or less leaves both dimensions 0 and no storage, so reads give 0 and writes are
  // dropped.
  if (Width <= 0 || Height <= 0) return;
  fWidth = Width;
  fHeight = Height;
  fBitsPerPixel = BitsPerPixel == 8 ? 8 : 1;
  // Rows of a 1-bit mask are rounded up to whole bytes: a width of 10 takes (10 + 7) / 8 = 2.
  fRowLen = fBitsPerPixel == 8 ? int64_t(Width) : (int64_t(Width) + 7) / 8;
  fBits.assign(size_t(fRowLen * Height), 0);
}

// Goes by the stored bytes, not the bounding box, so pixels set without a later SyncRect make the
// mask non-empty while its box is still empty. Padding bits stay 0 because SetPixel rejects x
// beyond the width.
bool TIEMask::IsEmpty() const {
  return std::none_of(fBits.begin(), fBits.end(), [](uint8_t b) { return b != 0; });
}

int TIEMask::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return 0;
  const uint8_t* row = fBits.data() + int64_t(y) * fRowLen;
  if (fBitsPerPixel == 8) return row[x];
  // The leftmost pixel is the high bit: x = 10 reads byte 1 with 0x80 >> 2 = 0x20.
  return (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
}

// Leaves the bounding box alone; call SyncRect after the last change, since GetReSel and
// CopyIEBitmap rely on the box.
void TIEMask::SetPixel(int x, int y, int Value) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return;
  uint8_t* row = fBits.data() + int64_t(y) * fRowLen;
  if (fBitsPerPixel == 8) {
    row[x] = ClampByte(Value);
  } else if (Value != 0) {
    row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  } else {
    row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
  }
}

void TIEMask::SyncRect() {
  // The box starts inside out so that the first set pixel replaces all four edges.
  X1 = fWidth;
  Y1 = fHeight;
  X2 = -1;
  Y2 = -1;
  for (int y = 0; y < fHeight; ++y)
    for (int x = 0; x < fWidth; ++x)
      if (GetPixel(x, y) != 0) {
        X1 = std::min(X1, x);
        X2 = std::max(X2, x);
        Y1 = std::min(Y1, y);
        Y2 = std::max(Y2, y);
      }
  if (X2 < 0) {
    // An empty mask gets 0..-1, so the width X2 - X1 + 1 comes out as 0 and inclusive loops do not
    // run.
    X1 = Y1 = 0;
    X2 = Y2 = -1;
  }
}

// Walks the bounding box in destination coordinates and subtracts the box origin to find the
// source pixel when UseSrcOrigin is set. Differing or unsupported formats return without a copy
// and without Dest.Changed.
void TIEMask::CopyIEBitmap(TIEBitmap& Dest, TIEBitmap& Source, bool DstHasAlpha, bool UseSrcOrigin,
                           bool CheckAlpha) {
  const TIEPixelFormat pf = Dest.PixelFormat();
  if (Source.PixelFormat() != pf || Dest.IsEmpty() || Source.IsEmpty() || fBits.empty()) return;
  if (pf != ie24RGB && pf != ie32RGB && pf != ie8g && pf != ie8p && pf != ie1g) return;
  // The source is either the bounding-box buffer placed at (X1, Y1) or a buffer laid
  // over the destination.
  const int offX = UseSrcOrigin ? X1 : 0, offY = UseSrcOrigin ? Y1 : 0;
  // Intersects the box with the mask, the destination and the placed source, because the loops
  // index scanlines directly. With offX = 10 and a source 5 wide, x ends at 14 at the latest.
  const int x1 = std::max({X1, 0, offX}), y1 = std::max({Y1, 0, offY});
  const int x2 = std::min({X2, Dest.Width() - 1, fWidth - 1, offX + Source.Width() - 1});
  const int y2 = std::min({Y2, Dest.Height() - 1, fHeight - 1, offY + Source.Height() - 1});
  TIEBitmap* srcAlpha = CheckAlpha && Source.HasAlphaChannel() ? Source.AlphaChannel() : nullptr;
  TIEBitmap* dstAlpha = nullptr;
  TIEBitmap* srcAlphaCopy = nullptr;
  if (DstHasAlpha && Source.HasAlphaChannel()) {
    dstAlpha = Dest.AlphaChannel();
    srcAlphaCopy = Source.AlphaChannel();
    if (dstAlpha) dstAlpha->SetFull(false);
  }
  // d + (s - d) * m / 256, rounded down.
  auto blend = [](int d, int s, int m) { return uint8_t(d + ((int64_t(s - d) * m * 1024) >> 18)); };
  const int channels = pf == ie24RGB ? 3 : pf == ie32RGB ? 4 : 1;
  for (int y = y1; y <= y2; ++y) {
    uint8_t* d = static_cast<uint8_t*>(Dest.Scanline(y));
    const uint8_t* s = static_cast<const uint8_t*>(Source.Scanline(y - offY));
    const uint8_t* sa =
        srcAlpha ? static_cast<const uint8_t*>(srcAlpha->Scanline(y - offY)) : nullptr;
    uint8_t* da = dstAlpha ? static_cast<uint8_t*>(dstAlpha->Scanline(y)) : nullptr;
    const uint8_t* sac =
        srcAlphaCopy ? static_cast<const uint8_t*>(srcAlphaCopy->Scanline(y - offY)) : nullptr;
    for (int x = x1; x <= x2; ++x) {
      const int m = GetPixel(x, y);
      if (m == 0) continue;
      const int sx = x - offX;
      // With CheckAlpha, fully transparent source pixels leave the destination as it was.
      if (sa && sa[sx] == 0) continue;
      if (pf == ie1g) {
        const uint8_t mask = uint8_t(0x80 >> (x & 7));
        if (s[sx >> 3] & (0x80 >> (sx & 7)))
          d[x >> 3] |= mask;
        else
          d[x >> 3] &= uint8_t(~mask);
      } else if (pf == ie8p || fBitsPerPixel == 1) {
        // Palette indices cannot be blended: any weight selects the pixel.
        std::memcpy(d + int64_t(x) * channels, s + int64_t(sx) * channels, size_t(channels));
      } else {
        for (int c = 0; c < channels; ++c) {
          uint8_t& dv = d[int64_t(x) * channels + c];
          // For d = 100, s = 200 and m = 128 this gives 100 + 12800 / 256 = 150.
          dv = blend(dv, s[int64_t(sx) * channels + c], m);
        }
      }
      // Under an 8-bit mask alpha is blended even for palette pixels, whose indices were copied
      // whole.
      if (da && sac) da[x] = fBitsPerPixel == 1 ? sac[sx] : blend(da[x], sac[sx], m);
    }
  }
  Dest.Changed();
}

// TPictureProc ------------------------------------------------------------------------------

TPictureProc::TPictureProc(bool HasOwner) : fAutoUndo(HasOwner) {
  fOwnBitmap = std::make_unique<TIEBitmap>();
  fIEBitmap = fOwnBitmap.get();
}

std::unique_ptr<TPictureProc> TPictureProc::CreateFromBitmap(TIEBitmap* Bitmap) {
  auto proc = std::make_unique<TPictureProc>(false);
  proc->SetAutoUndo(false);
  // Frees the empty buffer the constructor made; a null Bitmap leaves the engine with none, and
  // CheckBitmap then throws.
  proc->SetAttachedIEBitmap(Bitmap);
  return proc;
}

TPictureProc::~TPictureProc() {
  ClearAllUndo();
  ClearAllRedo();
  fROIBitmap.reset();
}

void TPictureProc::SetAttachedIEBitmap(TIEBitmap* Bitmap) {
  // While a view is bound, null is ignored; any other bitmap unbinds the view, which would
  // otherwise override it in CheckBitmap.
  if (!Bitmap && fPictureView) return;
  fPictureView = nullptr;
  if (fOwnBitmap && fOwnBitmap.get() != Bitmap) fOwnBitmap.reset();
  fIEBitmap = Bitmap;
}

// Stores the link only; the view's buffer is fetched by the next CheckBitmap, and until then
// AttachedIEBitmap returns the earlier one.
void TPictureProc::SetPictureView(TIEProcViewLink* Link) { fPictureView = Link; }

std::string TPictureProc::UndoCaption(int i) const {
  if (i < 0 || i >= int(fUndoList.size())) return std::string();
  return fUndoList[size_t(i)].Caption;
}

// The pointer belongs to the list and dies with its entry, on ClearUndo, ClearAllUndo or a save at
// the limit.
const TIEBitmap* TPictureProc::UndoBitmap(int i) const {
  if (i < 0 || i >= int(fUndoList.size())) return nullptr;
  return fUndoList[size_t(i)].Bitmap.get();
}

int TPictureProc::UndoOperation(int i) const {
  if (i < 0 || i >= int(fUndoList.size())) return -1;
  return fUndoList[size_t(i)].Operation;
}

std::string TPictureProc::RedoCaption(int i) const {
  if (i < 0 || i >= int(fRedoList.size())) return std::string();
  return fRedoList[size_t(i)].Caption;
}

const TIEBitmap* TPictureProc::RedoBitmap(int i) const {
  if (i < 0 || i >= int(fRedoList.size())) return nullptr;
  return fRedoList[size_t(i)].Bitmap.get();
}

int TPictureProc::RedoOperation(int i) const {
  if (i < 0 || i >= int(fRedoList.size())) return -1;
  return fRedoList[size_t(i)].Operation;
}

// Asks the view anew on each call and keeps the answer in fIEBitmap, which GetReSel,
// EndImageProcessing and Update then use without asking again.
TIEBitmap* TPictureProc::CheckBitmap() {
  if (fPictureView) fIEBitmap = fPictureView->ProcViewBitmap();
  if (!fIEBitmap) throw EIEException("Active layer does not contain bitmap");
  return fIEBitmap;
}

// CheckBitmap must have run, as fIEBitmap is used unchecked. The result excludes x2 and y2: a mask
// box of 2..5 becomes x1 = 2, x2 = 6. With a view bound, fSelected and fSelectedRect are ignored.
void TPictureProc::GetReSel(int& x1, int& y1, int& x2, int& y2, TIEMask*& mask) {
  TIEBitmap* bmp = fIEBitmap;
  x1 = 0;
  y1 = 0;
  x2 = bmp->Width();
  y2 = bmp->Height();
  mask = nullptr;
  if (fPictureView) {
    TIEMask* m = fPictureView->ProcViewMask();
    if (m && !m->IsEmpty()) {
      mask = m;
      x1 = m->X1;
      y1 = m->Y1;
      x2 = m->X2 + 1;
      y2 = m->Y2 + 1;
    }
  } else if (fSelected && fSelectedRect.Right > 0 && fSelectedRect.Bottom > 0) {
    // Left -5 and Right 40 on an image 30 wide become 0 and 30.
    x1 = IEClamp(fSelectedRect.Left, 0, bmp->Width());
    y1 = IEClamp(fSelectedRect.Top, 0, bmp->Height());
    x2 = IEClamp(fSelectedRect.Right, 0, bmp->Width());
    y2 = IEClamp(fSelectedRect.Bottom, 0, bmp->Height());
  }
}

// On false no task was announced and ProcBitmap is not set, so the caller just returns; an undo
// entry saved on the way stays in the list.
bool TPictureProc::BeginImageProcessing(TIEPixelFormats allowedFormats, int& x1, int& y1, int& x2,
                                        int& y2, const std::string& OpName, TIEBitmap*& ProcBitmap,
                                        TIEMask*& mask, int OpID, bool ExtractROI) {
  CheckBitmap();
  // Saved before CheckFormat may convert the image, so the entry keeps the earlier format. An OpID
  // of -1 skips the save.
  if (fAutoUndo && OpID != -1) SaveUndo(OpName, ieuImage, true, OpID, nullptr);
  // Fetched again because the OnSaveUndo handler may have run in between and changed the view's
  // buffer.
  TIEBitmap* bmp = CheckBitmap();
  if (!bmp->CheckFormat(allowedFormats, fAutoConvertFormat)) return false;
  GetReSel(x1, y1, x2, y2, mask);
  fROIBitmap.reset();
  // The filter gets coordinates from 0 in the copy, while the mask keeps image coordinates for the
  // way back. Without ExtractROI it works in the image itself, and nothing applies the mask
  // afterwards.
  if (ExtractROI && mask && !mask->IsEmpty()) {
    const int w = mask->X2 - mask->X1 + 1, h = mask->Y2 - mask->Y1 + 1;
    fROIBitmap = std::make_unique<TIEBitmap>();
    if (!fROIBitmap->Allocate(w, h, bmp->PixelFormat()))
      throw EIEException("Not enough memory for the selection");
    bmp->CopyPaletteTo(*fROIBitmap);
    bmp->CopyRectTo(*fROIBitmap, mask->X1, mask->Y1, 0, 0, w, h, true);
    ProcBitmap = fROIBitmap.get();
    x1 = 0;
    y1 = 0;
    x2 = w;
    y2 = h;
  } else {
    ProcBitmap = bmp;
  }
  fProgressTask = ietProcessing;
  if (fPictureView) fPictureView->ProcViewTask(ietProcessing);
  return true;
}

void TPictureProc::EndImageProcessing(TIEBitmap* ProcBitmap, TIEMask* mask) {
  if (ProcBitmap && ProcBitmap != fIEBitmap && fIEBitmap) {
    if (mask) {
      // The filter changed the whole box; going through the mask keeps the unselected pixels in it
      // as they were.
      mask->CopyIEBitmap(*fIEBitmap, *ProcBitmap, false, true, false);
      if (ProcBitmap->HasAlphaChannel() && !ProcBitmap->AlphaChannel()->SyncFull()) {
        TIEBitmap* da = fIEBitmap->AlphaChannel();
        if (da) {
          mask->CopyIEBitmap(*da, *ProcBitmap->AlphaChannel(), false, true, false);
          da->SetFull(false);
        }
      }
    }
    // ProcBitmap dangles from here on, so the caller must not use it after this call.
    if (ProcBitmap == fROIBitmap.get()) fROIBitmap.reset();
  }
  Update();
}

// The events come before the reset, so their handlers still see the running task in ProgressTask.
void TPictureProc::SignalFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
  fProgressTask = ietUnknown;
  if (fPictureView) fPictureView->ProcViewTask(ietUnknown);
}

void TPictureProc::ReportProgress(void* Sender, int per, int& last,
                                  const TIEProgressEvent& OnProgress) {
  if (OnProgress && per != last) OnProgress(Sender, per);
  last = per;
}

bool TPictureProc::ReportStageProgress(TProgressRec& Rec, int per) {
  if (Rec.OnProgress) {
    try {
      Rec.OnProgress(Rec.Sender, per);
    } catch (...) {
      // A failing progress display must not stop the work it reports on.
    }
  }
  // Read after the handler, so a handler that sets the flag stops the work at this same step; a
  // null Aborting means no cancelling.
  return !(Rec.Aborting && *Rec.Aborting);
}

void TPictureProc::SaveUndo(TIEUndoSource Source, bool ClearRedo) {
  SaveUndo(std::string(), Source, ClearRedo, 0, nullptr);
}

void TPictureProc::SaveUndo(const std::string& Caption, TIEUndoSource Source, bool ClearRedo,
                            int Operation, const TIEBitmap* UndoBmp) {
  // When nothing was stored, the redo list is kept and no event is raised.
  if (!SaveEntry(fUndoList, UndoBmp ? UndoBmp : CheckBitmap(), Caption, Operation)) return;
  if (ClearRedo) ClearAllRedo();
  if (OnSaveUndo) OnSaveUndo(this, Source);
}

// The copy is complete before old entries are dropped, so an exception while copying leaves the
// list intact. Dropping in a loop serves a lowered limit: with 5 entries and a limit of 2, four go
// and the new one makes 2.
bool TPictureProc::SaveEntry(std::vector<TUndoEntry>& Store, const TIEBitmap* Source,
                             const std::string& Caption, int Operation) {
  if (fUndoLimit <= 0) return false;
  if (Source->Width() < 2 || Source->Height() < 2) return false;
  auto copy = std::make_unique<TIEBitmap>();
  // MinFileSize 0 sends the copy to a temporary file; an undo store asked to stay in
  // memory keeps the ordinary threshold, or ieMemory would move to the file as well.
  if (fUndoLocation == ieFile) copy->SetMinFileSize(0);
  copy->SetLocation(fUndoLocation);
  copy->AssignEx(Source, false);
  // An entry is read only when the user undoes: in the meantime it stays on disk.
  copy->ReleaseFilePages();
  while (int(Store.size()) >= fUndoLimit) Store.erase(Store.begin());
  TUndoEntry entry;
  entry.Bitmap = std::move(copy);
  entry.Operation = Operation;
  entry.Caption = Caption;
  Store.push_back(std::move(entry));
  return true;
}

// Copies the newest entry and leaves it in place, so a second Undo without ClearUndo brings back
// the same image.
void TPictureProc::Restore(const std::vector<TUndoEntry>& Store) {
  if (Store.empty()) return;
  CheckBitmap()->AssignEx(Store.back().Bitmap.get(), false);
  Update();
}

void TPictureProc::ClearUndo() {
  if (!fUndoList.empty()) fUndoList.pop_back();
}

void TPictureProc::ClearAllUndo() { fUndoList.clear(); }

void TPictureProc::Undo() { Restore(fUndoList); }

// Unlike SaveUndo, this leaves the other list alone and raises no event. A full step back is
// SaveRedo, Undo, ClearUndo.
void TPictureProc::SaveRedo(const std::string& Caption, int Operation) {
  SaveEntry(fRedoList, CheckBitmap(), Caption, Operation);
}

void TPictureProc::Redo() { Restore(fRedoList); }

void TPictureProc::ClearRedo() {
  if (!fRedoList.empty()) fRedoList.pop_back();
}

void TPictureProc::ClearAllRedo() { fRedoList.clear(); }

void TPictureProc::Update() {
  if (fIEBitmap) fIEBitmap->Changed();
  if (fPictureView) fPictureView->ProcViewUpdate();
}
