/*
 * Shows message boxes and turns exceptions into them. Both box functions first offer the message
 * to an installed hook, which replaces the box entirely; ShowException and CallHandler end in
 * ShowMessageBox, so the hook receives their errors too.
 */
#include "platform/Dialogs.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <typeinfo>

namespace {
// A function-local static is built on first use, so the hook can be set even during static
// initialization.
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

void ShowOwnerlessMessageBox(const QString& Text, const QString& Caption, QMessageBox::Icon Icon) {
  if (Hook()) {
    Hook()(Text, Caption, Icon);
    return;
  }
  // exec() would make the box application-modal; a local loop waits without blocking
  // the other windows.
  QPointer<QMessageBox> box = new QMessageBox(Icon, Caption, Text, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  QEventLoop loop;
  // Either signal ends the wait, so a box deleted without being answered does not leave the loop
  // running.
  QObject::connect(box, &QMessageBox::finished, &loop, &QEventLoop::quit);
  QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
  box->show();
  box->raise();
  box->activateWindow();
  loop.exec();
}

void ShowException(const std::exception& E) {
  QString caption = QApplication::applicationName();
  if (caption.isEmpty()) caption = QStringLiteral("Error");
  ShowMessageBox(QString::fromStdString(E.what()), caption, QMessageBox::Critical);
}

void ShowException(std::exception_ptr Error) {
  // Rethrowing a null exception_ptr is undefined behaviour.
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

// What Handler throws becomes a message instead of reaching the caller; an empty Handler is
// reported too, as std::bad_function_call.
void CallHandler(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (...) {
    ShowException(std::current_exception());
  }
}
