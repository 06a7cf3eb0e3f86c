/*
 * Prints usage for a help request, or an error and usage for a bad command line, and ends;
 * otherwise shows the main window, opens what the command line names and runs the event loop.
 */
#include <cstdio>
#include <memory>

#include "app/CommandLine.h"
#include "app/Unit1.h"
#include "platform/TApplication.h"

int main(int argc, char** argv) {
  // Tested on the raw arguments, before the application object exists.
  if (AsksForHelp(argc, argv)) {
    std::fputs(UsageText().toLocal8Bit().constData(), stdout);
    return 0;
  }
  TApplication Application(argc, argv);
  const TCommandLine commandLine = ParseCommandLine(Application.arguments());
  if (!commandLine.Error.isEmpty()) {
    std::fprintf(stderr, "thumbchain: %s\n%s", commandLine.Error.toLocal8Bit().constData(),
                 UsageText().toLocal8Bit().constData());
    return 2;
  }
  Application.SetMainFormOnTaskBar(true);
  Application.SetTitle(QStringLiteral("Image Processing In A Secondary Thread Using BackBuffer"));
  auto form = std::make_unique<TForm1>();
  form->show();
  OpenAtStart(*form, commandLine);
  return Application.exec();
}
