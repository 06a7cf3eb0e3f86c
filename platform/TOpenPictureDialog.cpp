/*
 * Runs the file chooser, or the hook in its place, and remembers the chosen folder so that the
 * same dialog object opens there next time.
 */
#include "platform/TOpenPictureDialog.h"

#include <QFileDialog>
#include <QFileInfo>

namespace {
TOpenPictureDialog::TExecuteHook& Hook() {
  static TOpenPictureDialog::TExecuteHook hook;
  return hook;
}
}  // namespace

void TOpenPictureDialog::SetExecuteHook(TExecuteHook Value) { Hook() = std::move(Value); }

bool TOpenPictureDialog::Execute(QWidget* Parent) {
  if (Hook()) return Hook()(*this);
  const QString name =
      QFileDialog::getOpenFileName(Parent, QStringLiteral("Open"), fDirectory, fFilter);
  // Cancelling keeps the previous file name and folder.
  if (name.isEmpty()) return false;
  fFileName = QFileInfo(name).absoluteFilePath();
  fDirectory = QFileInfo(name).absolutePath();
  return true;
}
