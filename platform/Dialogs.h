#pragma once

#include <QMessageBox>
#include <QString>
#include <exception>
#include <functional>

/// Shows a modal message box without owner window. Runs the hook instead when one is set.
void ShowMessageBox(const QString& Text, const QString& Caption, QMessageBox::Icon Icon);

/// Shows a message box without owner window that is modal to nothing: the caller waits
/// until it is closed while every window stays usable, and it opens in front. Runs the
/// hook instead when one is set.
void ShowOwnerlessMessageBox(const QString& Text, const QString& Caption, QMessageBox::Icon Icon);

/// Replaces every message box by Hook (tests); an empty hook restores the real boxes.
using TMessageBoxHook =
    std::function<void(const QString& Text, const QString& Caption, QMessageBox::Icon Icon)>;
void SetMessageBoxHook(TMessageBoxHook Hook);

/// The application's standard error display: the exception's message in an error box.
void ShowException(const std::exception& E);
/// Shows the exception held by Error: a std::exception with ShowException, anything else
/// by its kind in a simple box.
void ShowException(std::exception_ptr Error);

/// Runs Handler and shows any exception that leaves it with the standard error display,
/// so that an error in an event handler never unwinds into the toolkit.
void CallHandler(const std::function<void()>& Handler);
