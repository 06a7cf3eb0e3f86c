#include "app/LoadWarnings.h"

#include <QLabel>
#include <QString>
#include <QStringList>

#include "app/Unit1.h"

QLabel* MakeLoadWarningsLabel(QWidget* Parent) {
  auto* label = new QLabel(Parent);
  // Between the thumbnail (down to 177) and "Available Filters" (from 211).
  label->setGeometry(10, 180, 260, 30);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setStyleSheet(QStringLiteral("color: rgb(176, 0, 0);"));
  label->hide();
  return label;
}

void TForm1::ShowLoadWarnings(const std::vector<std::string>& Warnings) {
  if (Warnings.empty()) {
    StatusBar1->SetNote(QString());
    StatusBar1->setToolTip(QString());
    LabelLoadWarnings1->clear();
    LabelLoadWarnings1->setToolTip(QString());
    LabelLoadWarnings1->hide();
    return;
  }
  QStringList all;
  for (const std::string& w : Warnings) all << QString::fromStdString(w);
  const QString list = all.join(QLatin1Char('\n'));
  StatusBar1->SetNote(Warnings.size() == 1
                          ? QStringLiteral("Loaded with a warning")
                          : QStringLiteral("Loaded with %1 warnings").arg(Warnings.size()));
  StatusBar1->setToolTip(list);
  // The first warning says the most; the tooltip holds them all.
  LabelLoadWarnings1->setText(QStringLiteral("Damaged file: ") + all.front());
  LabelLoadWarnings1->setToolTip(list);
  LabelLoadWarnings1->show();
}
