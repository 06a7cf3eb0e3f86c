/*
 * Defines the shared row converter pointer, null until one is registered.
 */
#include "imaging/buffer/IEColorHook.h"

TIECMYKToRGBRowProc IECMYKToRGBRow = nullptr;
