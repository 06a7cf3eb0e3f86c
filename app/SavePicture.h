#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

/// What the save options dialog asks for.
struct TSaveOptions {
  int Quality = 92;          // JPEG and lossy WebP
  bool Lossless = false;     // WebP
  bool KeepMetadata = true;  // EXIF, ICC profile, XMP
  int LongEdge = 0;          // resample so the longer side has this many pixels; 0 keeps the size
};

/// The save dialog: a file chooser for the writable formats. It does not ask about an
/// existing file itself; the window asks, so the question can be answered in tests.
class TSavePictureDialog {
 public:
  /// The chosen file after Execute returned true.
  QString FileName() const { return fFileName; }
  void SetFileName(const QString& Value) { fFileName = Value; }
  /// Shows the dialog starting at FileName; false when the user cancels.
  bool Execute(QWidget* Parent);

  /// Replaces the dialog of every Execute (tests): it sets FileName and returns the choice.
  using TExecuteHook = std::function<bool(TSavePictureDialog& Dialog)>;
  static void SetExecuteHook(TExecuteHook Hook);

 private:
  QString fFileName;
};

/// The small options dialog of "Save As...": quality (JPEG, WebP), lossless (WebP),
/// metadata kept or stripped, an optional long edge. Options holds the defaults on entry
/// and the choice on return; false when cancelled.
bool ExecuteSaveOptions(QWidget* Parent, const QString& FileName, TSaveOptions& Options);
/// Replaces the options dialog (tests): it edits Options and returns the choice.
using TSaveOptionsHook = std::function<bool(const QString& FileName, TSaveOptions& Options)>;
void SetSaveOptionsHook(TSaveOptionsHook Hook);

/// Asks Text with Buttons and returns the button chosen. Runs the hook instead when one
/// is set.
QMessageBox::StandardButton AskQuestion(QWidget* Parent, const QString& Text,
                                        const QString& Caption,
                                        QMessageBox::StandardButtons Buttons,
                                        QMessageBox::StandardButton Default);
/// Replaces every question (tests); an empty hook restores the real boxes.
using TQuestionHook = std::function<QMessageBox::StandardButton(
    const QString& Text, const QString& Caption, QMessageBox::StandardButtons Buttons)>;
void SetQuestionHook(TQuestionHook Hook);

/// The extensions "Save As..." writes, lower case without dots.
QStringList SaveExtensions();
