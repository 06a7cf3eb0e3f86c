// The window's loader settings: pictures come upright and in sRGB unless the user turns
// that off in the View menu; the choice is kept in the settings file and applies from the
// next load on.

#include <QAction>
#include <QMenu>

#include "app/Settings.h"
#include "app/Unit1.h"
#include "imaging/io/IEIOSettings.h"

void TForm1::CreateLoadSettingsActions() {
  const std::unique_ptr<QSettings> settings = OpenSettings();
  auto toggle = [&](const QString& Text, const char* Key, bool TIEIOSettings::*Field) {
    QAction* a = ViewMenu->addAction(Text);
    a->setCheckable(true);
    const bool on = settings->value(QString::fromLatin1(Key), true).toBool();
    a->setChecked(on);
    IEIOSettings().*Field = on;
    connect(a, &QAction::toggled, this, [Key, Field](bool Checked) {
      IEIOSettings().*Field = Checked;
      OpenSettings()->setValue(QString::fromLatin1(Key), Checked);
    });
    return a;
  };
  AutoOrientationAction = toggle(QStringLiteral("Turn by EXIF &Orientation"), kAutoOrientationKey,
                                 &TIEIOSettings::AutoOrientation);
  ConvertToSRGBAction =
      toggle(QStringLiteral("Convert to &sRGB"), kConvertToSRGBKey, &TIEIOSettings::ConvertToSRGB);
}
