/*
 * Turns the program's arguments into a help request, a file to open or an error text, and opens
 * the file through the event loop. AsksForHelp works on the raw argv, while ParseCommandLine takes
 * a ready list and only records what it finds.
 */
#include "app/CommandLine.h"

#include <QTimer>
#include <cstring>

#include "app/Unit1.h"
#include "platform/Dialogs.h"

QString UsageText() {
  return QStringLiteral(
      "Usage: thumbchain [OPTIONS] [FILE]\n"
      "Judges a chain of image filters on a thumbnail, then applies it to the picture.\n"
      "\n"
      "  FILE        the picture to open at start (of several, the first)\n"
      "  -h, --help  show this text and exit\n"
      "\n"
      "Qt's own options (-platform, -style, ...) are accepted too.\n");
}

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // After "--" everything is a file name, even "--help".
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

TCommandLine ParseCommandLine(const QStringList& Arguments) {
  TCommandLine result;
  bool optionsEnded = false;
  for (qsizetype i = 1; i < Arguments.size(); ++i) {
    const QString& a = Arguments[i];
    if (!optionsEnded && a == QLatin1String("--")) {
      optionsEnded = true;
    } else if (!optionsEnded && (a == QLatin1String("--help") || a == QLatin1String("-h"))) {
      // A lone "-" is too short for an option and counts as a file; of several unknown options the
      // first is reported.
      result.Help = true;
    } else if (!optionsEnded && a.startsWith(QLatin1Char('-')) && a.size() > 1) {
      if (result.Error.isEmpty()) result.Error = QStringLiteral("unknown option '%1'").arg(a);
    } else if (result.File.isEmpty()) {
      result.File = a;
    }
  }
  return result;
}

void OpenAtStart(TForm1& Form, const TCommandLine& CommandLine) {
  if (CommandLine.File.isEmpty()) return;
  const QString file = CommandLine.File;
  TForm1* form = &Form;
  // The file name is captured by value, as CommandLine may be gone when the timer fires.
  QTimer::singleShot(0, form, [form, file] { CallHandler([&] { form->OpenFile(file); }); });
}
