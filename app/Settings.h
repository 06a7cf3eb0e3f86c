#pragma once

#include <QSettings>
#include <QString>
#include <memory>

/// The window's settings: an INI file in the user's configuration folder
/// (thumbchain/thumbchain.ini; QSettings::setPath moves it, as the tests do).
std::unique_ptr<QSettings> OpenSettings();

/// How many "Apply" steps Undo keeps ("UndoLimit", default 10, 0 keeps none).
int UndoLimitSetting();

/// Settings keys.
inline constexpr const char* kRecentFilesKey = "RecentFiles";
inline constexpr const char* kUndoLimitKey = "UndoLimit";
/// Loader settings of the window, both on unless the file says "false".
inline constexpr const char* kAutoOrientationKey = "AutoOrientation";
inline constexpr const char* kConvertToSRGBKey = "ConvertToSRGB";
/// Entries in "Open Recent".
inline constexpr int kMaxRecentFiles = 10;
