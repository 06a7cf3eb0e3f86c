/*
 * Holds the settings object as a function-local static built on first use.
 */
#include "imaging/buffer/TIEGlobalSettings.h"

TIEGlobalSettings& IEGlobalSettings() {
  static TIEGlobalSettings settings;
  return settings;
}
