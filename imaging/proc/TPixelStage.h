#pragma once

#include <functional>
#include <memory>
#include <span>

#include "imaging/buffer/IEDefs.h"
#include "imaging/buffer/TIEBitmap.h"

class TPictureProc;

/// A per-pixel filter made ready to run: its parameters taken, its frame's arguments known.
/// Once Prepare has seen the image, every pixel's result depends on that pixel alone, so
/// Rows may run for any lines, on any thread, in any order, and several stages may pass
/// over one band after another while it is in cache, with the bytes of running them one
/// after another.
class TPixelStage {
 public:
  virtual ~TPixelStage() = default;

  /// The formats the filter works in: BeginImageProcessing's allowed set.
  virtual TIEPixelFormats Formats() const = 0;
  /// The caption and operation id the frame is given.
  virtual const char* Caption() const = 0;
  virtual int OpID() const = 0;
  /// Builds the tables for ProcBitmap (in one of Formats) and the frame's rectangle
  /// x1..x2, y1..y2, and sets the lines. ProcBitmap must outlive the stage's passes.
  virtual void Prepare(TIEBitmap& ProcBitmap, int x1, int y1, int x2, int y2) = 0;
  /// Lines first..end-1 of the pass. Reads only what Prepare built; safe on many threads.
  virtual void Rows(int First, int End) const = 0;
  /// The filter's own percentage once line Line is done.
  virtual int Percent(int Line) const = 0;
  /// Whether Prepare reads pixels (a histogram) rather than only the format and size: such
  /// a stage may lead a pass but never join one, since the filters before it in the pass
  /// have not yet changed the image when it is prepared.
  virtual bool PrepareReadsPixels() const { return false; }

  /// The pass has Lines() lines of Columns() pixels; line i is row FirstRow() + i. No
  /// lines: no pixel work and no progress.
  int FirstRow() const { return fFirstRow; }
  int Lines() const { return fLines; }
  int Columns() const { return fColumns; }

 protected:
  /// The pass over rows FirstRow..FirstRow+Lines-1 of Columns pixels.
  void SetLines(int FirstRow, int Lines, int Columns) {
    fFirstRow = FirstRow;
    fLines = Lines > 0 ? Lines : 0;
    fColumns = Columns;
  }

 private:
  int fFirstRow = 0, fLines = 0, fColumns = 0;
};

/// Runs Stage on Proc's image as a filter does: the frame (undo, conversion, selection),
/// the tables, the rows in bands with the filter's progress, the end and the finish notice.
void RunPixelStage(TPictureProc& Proc, TPixelStage& Stage);

/// One pass over the lines of Stages (all prepared, with the lines of the first): each band
/// goes through the stages in their order. Report(line) follows each line in order, on the
/// calling thread, as the bands finish.
void RunStageRows(std::span<TPixelStage* const> Stages, const std::function<void(int)>& Report);

// The per-pixel filters as stages, each made in its filter's file. A factory throws what
// its filter throws before the frame (a gamma of 0).
std::unique_ptr<TPixelStage> MakeBrightnessContrastSaturationStage(int Brightness, int Contrast,
                                                                   int Saturation);
std::unique_ptr<TPixelStage> MakeGammaCorrectStage(double Gamma, TIEChannels Channel);
std::unique_ptr<TPixelStage> MakeIntensityRGBAllStage(int R, int G, int B);
std::unique_ptr<TPixelStage> MakeAdjustTemperatureStage(int Temperature);
std::unique_ptr<TPixelStage> MakeAdjustTintStage(int Amount);
std::unique_ptr<TPixelStage> MakeAdjustLumSatHistogramStage(double Saturation, double Luminance);
