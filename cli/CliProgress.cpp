#include "cli/CliProgress.h"

#include <unistd.h>

#include <cstdio>

#include "imaging/buffer/IEDefs.h"

TCliProgress::TCliProgress(bool PrintLines, bool Bar, TCliOutput& Output)
    : fOutput(Output),
      fPrintLines(PrintLines),
      fBar(Bar && !PrintLines && ::isatty(STDERR_FILENO) == 1) {}

void TCliProgress::Begin(const std::string& Name) {
  Interrupt();
  fName = Name;
  fDone = false;
}

void TCliProgress::Progress(int per) {
  if (fPrintLines) fOutput.Err("progress " + std::to_string(per) + "\n");
  if (fBar) {
    fDone = false;
    DrawBar(per);
  }
}

void TCliProgress::Finish() {
  if (fPrintLines) fOutput.Err("finish\n");
  // Some operations finish twice (a resample ends its inner pass, then itself): one full
  // bar is enough.
  if (fBar && !fDone) {
    DrawBar(100);
    Interrupt();
    fDone = true;
  }
}

void TCliProgress::Interrupt() {
  if (fBarOpen) {
    fOutput.Err("\n");
    fBarOpen = false;
  }
}

void TCliProgress::DrawBar(int per) {
  constexpr int kCells = 30;
  const int p = IEClamp(per, 0, 100);
  const int filled = p * kCells / 100;
  std::string cells(size_t(filled), '#');
  cells.append(size_t(kCells - filled), '.');
  // The name is cut so that the line fits an 80-column terminal and \r redraws it in place.
  char line[128];
  std::snprintf(line, sizeof line, "\r%-40.40s [%s] %3d%%", fName.c_str(), cells.c_str(), p);
  fOutput.Err(line);
  fBarOpen = true;
}

TIEProgressEvent TCliProgress::ProgressEvent() {
  if (!fPrintLines && !fBar) return nullptr;
  return [this](void*, int per) { Progress(per); };
}

TNotifyEvent TCliProgress::FinishEvent() {
  if (!fPrintLines && !fBar) return nullptr;
  return [this](void*) { Finish(); };
}
