#include "platform/Dialogs.h"

#include <QApplication>
#include <typeinfo>

namespace {
TMessageBoxHook& Hook() {
  static TMessageBoxHook hook;
  return hook;
}
}  // namespace

void SetMessageBoxHook(TMessageBoxHook Value) { Hook() = std::move(Value); }

void ShowMessageBox(const QString& Text, const QString& Caption, QMessageBox::Icon Icon) {
  if (Hook()) {
    Hook()(Text, Caption, Icon);
    return;
  }
  QMessageBox box(Icon, Caption, Text, QMessageBox::Ok);
  box.exec();
}

void ShowException(const std::exception& E) {
  QString caption = QApplication::applicationName();
  if (caption.isEmpty()) caption = QStringLiteral("Error");
  ShowMessageBox(QString::fromStdString(E.what()), caption, QMessageBox::Critical);
}

void ShowException(std::exception_ptr Error) {
  if (!Error) return;
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    ShowMessageBox(QStringLiteral("Unknown exception"), QStringLiteral("Error"),
                   QMessageBox::Critical);
  }
}

void CallHandler(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (...) {
    ShowException(std::current_exception());
  }
}
