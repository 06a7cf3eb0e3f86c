#pragma once

#include <QString>
#include <string>
#include <vector>

/// One entry of the toolkit's picture-format registry.
struct TPictureFormatEntry {
  QString Extension;  // without dot, as registered
  QString Description;
  std::string ClassName;  // the picture class that reads it
};

/// The process-wide picture-format registry behind the open-picture dialog. It starts
/// with the formats the toolkit knows by itself (bitmaps, icons, metafiles).
/// User-interface thread only.
class TPictureFormats {
 public:
  static void Register(const QString& Extension, const QString& Description,
                       const std::string& ClassName);
  /// Removes every entry of ClassName (none is no error).
  static void Unregister(const std::string& ClassName);
  static const std::vector<TPictureFormatEntry>& Entries();
  /// True when the loader has a reader for files of the extension (without dot).
  static bool Opens(const QString& Extension);
  /// The dialog filter: one entry for all registered formats that open, then one per
  /// extension with its description, as "Description (*.ext)" items joined by ";;". An
  /// extension registered twice is listed once, with its first description.
  static QString DialogFilter();
};
