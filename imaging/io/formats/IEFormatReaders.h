#pragma once

#include <string>

#include "imaging/io/TIEStream.h"

class TPictureIO;

// The stream loads of the BMP, PNG and GIF readers (one file a format in this folder).
// Each one runs its format's whole stream load on IO: Aborting := false, progress record
// (IO.SetupProgress), PrepareTargetBitmap, NotifyWorkStart(ieLoading), Params.ResetInfo(0),
// decode into *IO.IEBitmap() and IO.Params(), Filename := FileName, FileType, Update,
// and NotifyWorkFinish(1) on every path once started (also when an exception passes).
// The loader opens the file; the readers never do.
//
// A reader makes itself known to the loader's dispatch by registering its entry point
// from a static object in its own .cpp:
//   static const bool kRegistered = IERegisterBMPReader(&LoadFromStreamBMP);
using TIEBoolStreamLoad = bool (*)(TPictureIO& IO, TIEStream& Stream, const std::string& FileName);
using TIEIntStreamLoad = int (*)(TPictureIO& IO, TIEStream& Stream, const std::string& FileName);

/// Result: not Aborting.
bool LoadFromStreamBMP(TPictureIO& IO, TIEStream& Stream, const std::string& FileName);
/// Result: not Aborting.
bool LoadFromStreamPNG(TPictureIO& IO, TIEStream& Stream, const std::string& FileName);
/// Result: the number of images in the file (0 on failure).
int LoadFromStreamGIF(TPictureIO& IO, TIEStream& Stream, const std::string& FileName);

bool IERegisterBMPReader(TIEBoolStreamLoad Load);
bool IERegisterPNGReader(TIEBoolStreamLoad Load);
bool IERegisterGIFReader(TIEIntStreamLoad Load);
