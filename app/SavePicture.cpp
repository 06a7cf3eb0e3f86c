// "Save As...": the file chooser for the writable formats, the options dialog and the
// questions the window asks before a picture's unsaved result or an existing file is lost.

#include "app/SavePicture.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {
// Puts every question of the save step behind a replaceable hook. Execute, ExecuteSaveOptions and
// AskQuestion each look at their own hook first and build a real Qt dialog only when it is empty.
// The hooks are function-local statics, created on first use and shared by the whole process, so a
// hook stays in force until its setter is called again.
TSavePictureDialog::TExecuteHook& ExecuteHook() {
  static TSavePictureDialog::TExecuteHook hook;
  return hook;
}
TSaveOptionsHook& OptionsHook() {
  static TSaveOptionsHook hook;
  return hook;
}
TQuestionHook& QuestionHook() {
  static TQuestionHook hook;
  return hook;
}

// Decides by the last suffix alone, ignoring case: "a.b.JPG" counts, a name without a dot does
// not. WebP counts although it can also be lossless, so its quality box exists.
bool Lossy(const QString& FileName) {
  const QString ext = QFileInfo(FileName).suffix().toLower();
  return ext == QLatin1String("jpg") || ext == QLatin1String("jpeg") ||
         ext == QLatin1String("webp");
}
}  // namespace

QStringList SaveExtensions() {
  return {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
          QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("webp")};
}

void TSavePictureDialog::SetExecuteHook(TExecuteHook Hook) { ExecuteHook() = std::move(Hook); }

bool TSavePictureDialog::Execute(QWidget* Parent) {
  if (ExecuteHook()) return ExecuteHook()(*this);
  const QString filter =
      QStringLiteral("JPEG (*.jpg *.jpeg);;PNG (*.png);;TIFF (*.tif *.tiff);;WebP (*.webp)");
  // Must match one entry of the filter string exactly to preselect it. "scan.TIFF" gives "tiff"
  // and starts on TIFF; "scan.bmp" or an empty name falls through to JPEG.
  QString selected;
  const QString ext = QFileInfo(fFileName).suffix().toLower();
  if (ext == QLatin1String("png"))
    selected = QStringLiteral("PNG (*.png)");
  else if (ext.startsWith(QLatin1String("tif")))
    selected = QStringLiteral("TIFF (*.tif *.tiff)");
  else if (ext == QLatin1String("webp"))
    selected = QStringLiteral("WebP (*.webp)");
  else
    selected = QStringLiteral("JPEG (*.jpg *.jpeg)");
  const QString name =
      QFileDialog::getSaveFileName(Parent, QStringLiteral("Save As"), fFileName, filter, &selected,
                                   QFileDialog::DontConfirmOverwrite);
  // Cancelling returns an empty name; fFileName then keeps its earlier value.
  if (name.isEmpty()) return false;
  fFileName = name;
  return true;
}

void SetSaveOptionsHook(TSaveOptionsHook Hook) { OptionsHook() = std::move(Hook); }

bool ExecuteSaveOptions(QWidget* Parent, const QString& FileName, TSaveOptions& Options) {
  if (OptionsHook()) return OptionsHook()(FileName, Options);
  QDialog dialog(Parent);
  dialog.setWindowTitle(QStringLiteral("Save Options"));
  auto* form = new QFormLayout;
  const QString ext = QFileInfo(FileName).suffix().toLower();
  const bool webp = ext == QLatin1String("webp");
  QSpinBox* quality = nullptr;
  QCheckBox* lossless = nullptr;
  if (Lossy(FileName)) {
    quality = new QSpinBox;
    // The range comes before the value, because a spin box clamps what it is given to its current
    // range.
    quality->setRange(1, 100);
    quality->setValue(Options.Quality);
    form->addRow(QStringLiteral("&Quality:"), quality);
  }
  // Lossy is true for "webp" too, so quality is never null in this block.
  if (webp) {
    lossless = new QCheckBox(QStringLiteral("&Lossless"));
    lossless->setChecked(Options.Lossless);
    form->addRow(QString(), lossless);
    QObject::connect(lossless, &QCheckBox::toggled, quality,
                     [quality](bool on) { quality->setEnabled(!on); });
    // The initial state is set by hand: the box was checked before the connection existed, so no
    // toggled signal reached the lambda.
    quality->setEnabled(!Options.Lossless);
  }
  auto* keep = new QCheckBox(QStringLiteral("Keep &metadata (EXIF, colour profile, XMP)"));
  keep->setChecked(Options.KeepMetadata);
  form->addRow(QString(), keep);
  auto* edge = new QSpinBox;
  edge->setRange(0, 65500);
  // Shown in place of the number at the minimum, here 0.
  edge->setSpecialValueText(QStringLiteral("original size"));
  edge->setSuffix(QStringLiteral(" px"));
  edge->setValue(Options.LongEdge);
  form->addRow(QStringLiteral("Long &edge:"), edge);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  // Hands the form's widgets to the dialog as children; they are freed with it when the function
  // returns.
  layout->addLayout(form);
  layout->addWidget(buttons);
  // Options is written only after this point, so a cancel leaves it as it came in.
  if (dialog.exec() != QDialog::Accepted) return false;
  // Null for PNG and TIFF: Quality then keeps the value it had on entry.
  if (quality) Options.Quality = quality->value();
  if (lossless) Options.Lossless = lossless->isChecked();
  Options.KeepMetadata = keep->isChecked();
  Options.LongEdge = edge->value();
  return true;
}

void SetQuestionHook(TQuestionHook Hook) { QuestionHook() = std::move(Hook); }

QMessageBox::StandardButton AskQuestion(QWidget* Parent, const QString& Text,
                                        const QString& Caption,
                                        QMessageBox::StandardButtons Buttons,
                                        QMessageBox::StandardButton Default) {
  // The hook gets neither Parent nor Default, so it must choose a button itself.
  if (QuestionHook()) return QuestionHook()(Text, Caption, Buttons);
  return QMessageBox::question(Parent, Caption, Text, Buttons, Default);
}
