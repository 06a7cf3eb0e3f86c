#pragma once

// The load limits a batch sets on the command line, and the warnings of a load that
// succeeded although its file was damaged.

#include <CLI/CLI.hpp>
#include <string>

class TIOParams;

/// --max-megapixels, --max-memory and --strict as given (0: not given).
struct TCliLoadLimits {
  double MaxMegapixels = 0;
  double MaxMemoryMB = 0;
  bool Strict = false;
};

/// Adds the three options to App.
void AddLoadLimitOptions(CLI::App& App, TCliLoadLimits& Limits);
/// Puts the given limits into the loader's settings; options not given keep the defaults.
void ApplyLoadLimits(const TCliLoadLimits& Limits);
/// Prints one "thumbchain-cli: warning: FILE: REASON" line on stderr for each warning of
/// the load; returns how many it printed.
int PrintLoadWarnings(const char* Program, const std::string& File, const TIOParams& Params);
/// The lines PrintLoadWarnings prints.
std::string LoadWarningText(const char* Program, const std::string& File, const TIOParams& Params);
