#include "app/Settings.h"

#include <algorithm>

std::unique_ptr<QSettings> OpenSettings() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QStringLiteral("thumbchain"), QStringLiteral("thumbchain"));
}

int UndoLimitSetting() {
  bool ok = false;
  const int value = OpenSettings()->value(QString::fromLatin1(kUndoLimitKey), 10).toInt(&ok);
  // Each step of a 24-megapixel picture is a 72 MB temporary file: a typing error of a
  // few digits must not fill the disk.
  return ok ? std::clamp(value, 0, 1000) : 10;
}
