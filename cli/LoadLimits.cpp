/*
 * Carries the load limits from the command line into the global loader settings, and formats the
 * warnings of a load. AddLoadLimitOptions binds the options to a TCliLoadLimits; once the
 * arguments are parsed, ApplyLoadLimits copies the limits over, which has to happen before the
 * loads they should govern. Strict is only stored here.
 */
#include "cli/LoadLimits.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/TIOParams.h"

namespace {

// An empty result accepts the text; anything else is the error message. Unparsable text becomes 0
// and so fails the test below.
CLI::Validator Positive(const std::string& What) {
  return CLI::Validator(
      [What](std::string& Text) -> std::string {
        double v = 0;
        try {
          size_t used = 0;
          v = std::stod(Text, &used);
          // stod stops at the first character it cannot use: for "12MB" it reads 2 of 4, so the
          // text is refused. It also accepts "inf" and "nan", which isfinite rejects.
          if (used != Text.size()) v = 0;
        } catch (const std::exception&) {
          v = 0;
        }
        return std::isfinite(v) && v > 0 ? std::string() : "must be " + What + ", not " + Text;
      },
      "");
}

}  // namespace

// Limits is bound by reference and must live until App has parsed the arguments.
void AddLoadLimitOptions(CLI::App& App, TCliLoadLimits& Limits) {
  App.add_option("--max-megapixels", Limits.MaxMegapixels,
                 "refuse pictures larger than N megapixels before anything is allocated for "
                 "them (default 500)")
      ->type_name("N")
      ->check(Positive("a positive number of megapixels"));
  App.add_option("--max-memory", Limits.MaxMemoryMB,
                 "refuse a picture whose load would need more than MB megabytes (its buffer "
                 "and the reader's working memory; default no limit)")
      ->type_name("MB")
      ->check(Positive("a positive number of megabytes"));
  App.add_flag("--strict", Limits.Strict,
               "a load with warnings (damaged data made up or skipped) counts as failed");
}

void ApplyLoadLimits(const TCliLoadLimits& Limits) {
  TIEGlobalSettings& g = IEGlobalSettings();
  // Both at least 1 (pixel, byte): a positive limit never turns into "no limit".
  if (Limits.MaxMegapixels > 0)
    g.MaxImagePixels =
        std::max<int64_t>(1, std::llround(std::min(Limits.MaxMegapixels, 9e12) * 1e6));
  // The caps keep the products within int64_t: 8e12 megabytes is about 8.39e18 bytes, below the
  // maximum of about 9.22e18.
  if (Limits.MaxMemoryMB > 0)
    g.MaxLoadBytes =
        std::max<int64_t>(1, std::llround(std::min(Limits.MaxMemoryMB, 8e12) * 1048576.0));
}

std::string LoadWarningText(const char* Program, const std::string& File, const TIOParams& Params) {
  std::string text;
  for (const std::string& w : Params.LoadWarnings)
    text += std::string(Program) + ": warning: " + File + ": " + w + "\n";
  return text;
}

int PrintLoadWarnings(const char* Program, const std::string& File, const TIOParams& Params) {
  std::fputs(LoadWarningText(Program, File, Params).c_str(), stderr);
  return int(Params.LoadWarnings.size());
}
