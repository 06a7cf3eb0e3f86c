#include "app/LoadWarnings.h"

#include <QFontMetrics>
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

namespace {

// Text cut at a word so that it fits the label's box when wrapped, ending in an ellipsis
// where it was cut (the tooltip holds it whole): a third line would be clipped in half.
QString FitToLabel(const QLabel& Label, const QString& Text) {
  const QFontMetrics fm(Label.font());
  const QRect box(0, 0, Label.width(), 100000);
  auto fits = [&](const QString& t) {
    return fm.boundingRect(box, Qt::TextWordWrap, t).height() <= Label.height();
  };
  if (fits(Text)) return Text;
  const QString ellipsis(QChar(0x2026));
  QString cut = Text;
  while (!cut.isEmpty()) {
    const int space = cut.lastIndexOf(QLatin1Char(' '));
    cut.truncate(space < 0 ? cut.size() - 1 : space);
    if (fits(cut + ellipsis)) return cut + ellipsis;
  }
  return ellipsis;
}

}  // namespace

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
  LabelLoadWarnings1->setText(
      FitToLabel(*LabelLoadWarnings1, QStringLiteral("Damaged file: ") + all.front()));
  LabelLoadWarnings1->setToolTip(list);
  LabelLoadWarnings1->show();
}
