#pragma once

#include <QString>
#include <QStringList>

class TForm1;

/// What the window's command line asks for.
struct TCommandLine {
  bool Help = false;
  QString File;   // the picture to open at start, or none
  QString Error;  // a message naming what was wrong, or none
};

/// The usage text of `thumbchain --help`.
QString UsageText();
/// Reads the arguments left after the toolkit took its own (Arguments[0] is the program).
/// With several files the first is opened, as a drop of several does.
TCommandLine ParseCommandLine(const QStringList& Arguments);
/// Whether argv asks for the usage alone; checked before the toolkit starts, so that
/// `--help` works without a display.
bool AsksForHelp(int argc, char** argv);
/// Opens the command line's file once the event loop runs (the window is shown by then).
void OpenAtStart(TForm1& Form, const TCommandLine& CommandLine);
