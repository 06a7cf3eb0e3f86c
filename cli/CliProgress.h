#pragma once

#include <string>

#include "cli/CliOutput.h"
#include "imaging/buffer/TIEBitmap.h"

/// Shows the progress of every operation on stderr: a "progress N" line per OnProgress and a
/// "finish" line per OnFinishWork (PrintLines), and/or a bar with the operation's name (Bar,
/// drawn only when stderr is a terminal). With both asked for, the lines win: a bar redrawn
/// between them would garble them. Everything goes to stderr through Output.
class TCliProgress {
 public:
  TCliProgress(bool PrintLines, bool Bar, TCliOutput& Output);

  /// Names the operation that the following events belong to.
  void Begin(const std::string& Name);
  void Progress(int per);
  void Finish();
  /// Ends a bar line left open, before other text goes to stderr.
  void Interrupt();

  /// Handlers to connect to a loader's or a frame's events; empty when nothing is shown.
  TIEProgressEvent ProgressEvent();
  TNotifyEvent FinishEvent();

 private:
  void DrawBar(int per);

  TCliOutput& fOutput;
  bool fPrintLines;
  bool fBar;
  bool fBarOpen = false;
  bool fDone = false;
  std::string fName;
};
