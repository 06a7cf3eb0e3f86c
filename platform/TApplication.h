#pragma once

#include <QApplication>
#include <QString>

/// The application object: catches what an event handler lets escape and shows it with
/// the standard error display instead of ending the program.
class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);

  /// The task-bar text of the program.
  void SetTitle(const QString& Value);
  /// On a desktop toolkit the main window always has its task-bar button.
  void SetMainFormOnTaskBar(bool Value) { fMainFormOnTaskBar = Value; }
  bool MainFormOnTaskBar() const { return fMainFormOnTaskBar; }

  bool notify(QObject* receiver, QEvent* event) override;

 private:
  bool fMainFormOnTaskBar = true;
};
