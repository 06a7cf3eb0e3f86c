#include "imaging/chain/TFilterChain.h"

#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "imaging/proc/TPictureProc.h"
#include "imaging/proc/TPixelStage.h"

TFilterChain::TFilterChain() {
  for (size_t i = 0; i < Count(); i++) fRows[i].Values = DefaultValues(Filter(i));
}

void TFilterChain::ResetRow(size_t i) { fRows[i].Values = DefaultValues(Filter(i)); }

bool TFilterChain::RowAtDefaults(size_t i) const {
  return fRows[i].Values == DefaultValues(Filter(i));
}

bool TFilterChain::AnyActive() const {
  for (const TChainRow& r : fRows)
    if (r.Active) return true;
  return false;
}

namespace {

/// The frame of a filter that runs inside a pass: BeginImageProcessing at its turn must
/// give back the buffer and rectangle its stage was prepared for.
struct TFrame {
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* Mask = nullptr;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const TFrame&) const = default;
};

bool Begin(TPictureProc& Proc, const TPixelStage& Stage, TFrame& f) {
  return Proc.BeginImageProcessing(Stage.Formats(), f.x1, f.y1, f.x2, f.y2, Stage.Caption(),
                                   f.ProcBitmap, f.Mask, Stage.OpID(), true);
}

/// Whether a pass can be made at all: nothing between two filters may see the image, and
/// the frame must do the same for every filter. A subclass may answer the frame's questions
/// (the selection) differently from one filter to the next, so only the engine itself is
/// trusted.
bool CanFuse(const TPictureProc& Proc, const TChainRunHooks& Hooks) {
  return !Hooks.StepByStep && !Proc.AutoUndo() && !Proc.PictureView() &&
         typeid(Proc) == typeid(TPictureProc);
}

/// The filter of one row inside a pass.
struct TPassMember {
  size_t Row;
  std::unique_ptr<TPixelStage> Stage;
};

}  // namespace

bool RunChain(const TFilterChain& Chain, TPictureProc& Proc, const TChainRunHooks& Hooks) {
  const bool fuse = CanFuse(Proc, Hooks);
  auto start = [&](size_t i) {
    if (Hooks.OnFilterStart) Hooks.OnFilterStart(i, TFilterChain::Filter(i));
  };
  auto done = [&](size_t i) {
    if (Hooks.OnFilterDone) Hooks.OnFilterDone(i, TFilterChain::Filter(i));
  };
  auto stop = [&] { return Hooks.StopRequested && Hooks.StopRequested(); };

  for (size_t i = 0; i < Chain.Count(); i++) {
    const TChainRow& row = Chain.Row(i);
    if (!row.Active) continue;
    if (stop()) return false;
    const TFilterDef& def = TFilterChain::Filter(i);
    start(i);
    std::unique_ptr<TPixelStage> lead = fuse && def.Stage ? def.Stage(row.Values) : nullptr;
    if (!lead) {
      def.Run(Proc, row.Values);
      done(i);
      continue;
    }

    // The first filter of the pass takes its frame as it would alone (a conversion
    // included); the next ones join while they take the image as it then is.
    TFrame frame;
    if (!Begin(Proc, *lead, frame)) {
      done(i);
      continue;
    }
    lead->Prepare(*frame.ProcBitmap, frame.x1, frame.y1, frame.x2, frame.y2);
    std::vector<TPassMember> members;
    for (size_t j = i + 1; j < Chain.Count(); j++) {
      if (!Chain.Row(j).Active) continue;
      const TFilterDef& next = TFilterChain::Filter(j);
      if (!next.Stage || frame.Mask) break;
      std::unique_ptr<TPixelStage> stage = next.Stage(Chain.Row(j).Values);
      if (!stage || stage->PrepareReadsPixels() ||
          !stage->Formats().Contains(frame.ProcBitmap->PixelFormat()))
        break;
      stage->Prepare(*frame.ProcBitmap, frame.x1, frame.y1, frame.x2, frame.y2);
      if (stage->FirstRow() != lead->FirstRow() || stage->Lines() != lead->Lines()) break;
      members.push_back({j, std::move(stage)});
    }

    std::vector<TPixelStage*> stages{lead.get()};
    for (const TPassMember& m : members) stages.push_back(m.Stage.get());
    int last = -1;
    RunStageRows(stages, [&](int line) {
      TPictureProc::ReportProgress(&Proc, lead->Percent(line), last, Proc.OnProgress);
    });
    Proc.EndImageProcessing(frame.ProcBitmap, frame.Mask);
    Proc.SignalFinishWork();
    done(i);

    // The later filters of the pass have done their pixel work: what is left of each is
    // what it raises, at its turn.
    for (const TPassMember& m : members) {
      if (stop()) return false;
      start(m.Row);
      TFrame again;
      if (!Begin(Proc, *m.Stage, again) || !(again == frame))
        throw std::logic_error("the frame of a fused filter changed during the pass");
      int memberLast = -1;
      for (int line = 0; line < m.Stage->Lines(); ++line)
        TPictureProc::ReportProgress(&Proc, m.Stage->Percent(line), memberLast, Proc.OnProgress);
      Proc.EndImageProcessing(again.ProcBitmap, again.Mask);
      Proc.SignalFinishWork();
      done(m.Row);
      i = m.Row;
    }
  }
  return true;
}
