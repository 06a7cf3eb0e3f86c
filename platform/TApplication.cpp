#include "platform/TApplication.h"

#include <exception>

#include "platform/Dialogs.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Not the display name: Qt would append that to every window caption.
void TApplication::SetTitle(const QString& Value) { setApplicationName(Value); }

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowException(std::current_exception());
    return false;
  }
}
