#pragma once

// The buffer's resampling pieces that the processing frame's entry points share (private to
// imaging/).

#include <string>

#include "imaging/buffer/IEDefs.h"
#include "imaging/buffer/TIEBitmap.h"

/// Round (halves to even) into the int range; sizes scaled by an absurd factor saturate
/// instead of overflowing, and the allocation then fails cleanly.
int IERoundToInt(long double v);
/// The target-size rule: a positive side is a size, 0 keeps the current side, -1 derives it
/// from the other one, any other negative value is taken as its absolute value; keep fits
/// W0 x H0 inside the box.
void IETargetSize(int& w, int& h, bool keep, int W0, int H0);
/// Resamples Source into Target, already allocated at the new size, with the nearest-sample
/// kernel (every filter falls back to it), alpha channel included; progress to OnProgress.
void IEResampleDispatch(TIEBitmap* Source, TIEBitmap* Target, TResampleFilter FilterType,
                        void* Sender, const TIEProgressEvent& OnProgress);
/// The message of a working buffer that cannot be allocated.
std::string IENoMemoryMessage(const char* Operation, int Width, int Height, TIEPixelFormat Format);
