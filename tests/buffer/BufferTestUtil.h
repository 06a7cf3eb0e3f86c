#pragma once

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"

/// Restores the process-wide settings when a test that changed them ends.
class TSettingsGuard {
 public:
  TSettingsGuard() : fSaved(IEGlobalSettings()) {}
  ~TSettingsGuard() { IEGlobalSettings() = fSaved; }
  TSettingsGuard(const TSettingsGuard&) = delete;
  TSettingsGuard& operator=(const TSettingsGuard&) = delete;

 private:
  TIEGlobalSettings fSaved;
};

inline uint8_t* Row(TIEBitmap& b, int y) { return static_cast<uint8_t*>(b.Scanline(y)); }
