#pragma once

#include <QString>
#include <functional>

class QWidget;

/// The open-picture dialog: a file chooser with a file-type filter.
class TOpenPictureDialog {
 public:
  QString Filter() const { return fFilter; }
  void SetFilter(const QString& Value) { fFilter = Value; }
  /// The chosen file (absolute path) after Execute returned true.
  QString FileName() const { return fFileName; }
  void SetFileName(const QString& Value) { fFileName = Value; }
  /// Shows the dialog; false when the user cancels.
  bool Execute(QWidget* Parent);

  /// Replaces the dialog of every Execute (tests): it sets FileName and returns the choice.
  using TExecuteHook = std::function<bool(TOpenPictureDialog& Dialog)>;
  static void SetExecuteHook(TExecuteHook Hook);

 private:
  QString fFilter;
  QString fFileName;
  QString fDirectory;
};
