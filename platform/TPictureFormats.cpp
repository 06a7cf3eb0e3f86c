/*
 * Keeps the list of picture formats and turns it into the filter text of a file dialog. The list
 * is created with its built-in entries on first use, and every method works on that one vector.
 * The filter is built anew at each call, asking the loader about each entry, so it follows later
 * registrations.
 */
#include "platform/TPictureFormats.h"

#include <QSet>
#include <QStringList>
#include <algorithm>

#include "imaging/io/IEFileFormats.h"

namespace {
std::vector<TPictureFormatEntry>& Registry() {
  static std::vector<TPictureFormatEntry> entries = {
      {QStringLiteral("bmp"), QStringLiteral("Bitmaps"), "TBitmap"},
      {QStringLiteral("ico"), QStringLiteral("Icons"), "TIcon"},
      {QStringLiteral("emf"), QStringLiteral("Enhanced Metafiles"), "TMetafile"},
      {QStringLiteral("wmf"), QStringLiteral("Metafiles"), "TMetafile"},
  };
  return entries;
}
}  // namespace

void TPictureFormats::Register(const QString& Extension, const QString& Description,
                               const std::string& ClassName) {
  // DialogFilter compares extensions exactly, so the lower case makes "JPG" and "jpg" count as one
  // there.
  Registry().push_back({Extension.toLower(), Description, ClassName});
}

void TPictureFormats::Unregister(const std::string& ClassName) {
  auto& entries = Registry();
  // remove_if keeps the remaining entries in order, and that order decides which description a
  // doubly registered extension shows.
  const auto it = std::remove_if(entries.begin(), entries.end(),
                                 [&](const auto& e) { return e.ClassName == ClassName; });
  entries.erase(it, entries.end());
}

const std::vector<TPictureFormatEntry>& TPictureFormats::Entries() { return Registry(); }

bool TPictureFormats::Opens(const QString& Extension) {
  const TIEFileFormatInfo* info = IEFileFormatGetInfo2(Extension.toStdString());
  return info && info->ReadFunction;
}

QString TPictureFormats::DialogFilter() {
  QStringList all, items;
  QSet<QString> listed;
  for (const auto& e : Registry()) {
    // Only what the loader reads, each extension once (the toolkit's own icons and
    // bitmaps come back in the loader's registry).
    if (!Opens(e.Extension) || listed.contains(e.Extension)) continue;
    listed.insert(e.Extension);
    const QString lower = QStringLiteral("*.") + e.Extension;
    // The dialog matches patterns with the file system's case rules; camera files are
    // often named .JPG.
    const QString patterns = lower + QLatin1Char(' ') + lower.toUpper();
    all << patterns;
    items << QStringLiteral("%1 (%2)").arg(e.Description, patterns);
  }
  // With bmp alone this gives "All (*.bmp *.BMP);;Bitmaps (*.bmp *.BMP)".
  return QStringLiteral("All (%1)").arg(all.join(QLatin1Char(' '))) + QStringLiteral(";;") +
         items.join(QStringLiteral(";;"));
}
