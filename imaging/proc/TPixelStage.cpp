/*
 * Runs per-pixel stages over an image in bands of lines, possibly on several threads: either
 * several prepared stages in one pass, or a single stage inside the engine's begin and end calls.
 */
#include "imaging/proc/TPixelStage.h"

#include "imaging/buffer/IEParallel.h"
#include "imaging/proc/TPictureProc.h"

void RunStageRows(std::span<TPixelStage* const> Stages, const std::function<void(int)>& Report) {
  if (Stages.empty()) return;
  const TPixelStage& lead = *Stages.front();
  const int lines = lead.Lines();
  ieparallel::ForBands(
      lines, ieparallel::LinesPerBand(lead.Columns()),
      ieparallel::UseThreads(int64_t(lead.Columns()) * lines),
      [&](int, int first, int end) {
        // A stage finishes the band before the next one starts, so later stages read the earlier
        // ones' output.
        for (const TPixelStage* s : Stages) s->Rows(first, end);
      },
      [&](int line) {
        if (Report) Report(line);
      });
}

void RunPixelStage(TPictureProc& Proc, TPixelStage& Stage) {
  int x1, y1, x2, y2;
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* mask = nullptr;
  if (!Proc.BeginImageProcessing(Stage.Formats(), x1, y1, x2, y2, Stage.Caption(), ProcBitmap, mask,
                                 Stage.OpID(), true))
    return;
  Stage.Prepare(*ProcBitmap, x1, y1, x2, y2);
  // Starts at -1 so that a first value of 0 counts as a change and is reported.
  int last = -1;
  TPixelStage* const stages[] = {&Stage};
  RunStageRows(stages, [&](int line) {
    TPictureProc::ReportProgress(&Proc, Stage.Percent(line), last, Proc.OnProgress);
  });
  Proc.EndImageProcessing(ProcBitmap, mask);
  Proc.SignalFinishWork();
}
