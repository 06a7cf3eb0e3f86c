#include "cli/CliOutput.h"

void TCliOutput::Write(std::FILE* Stream, const std::string& Text) {
  if (!fBuffered) {
    // What went to stdout comes before a following message on stderr, as on a terminal.
    if (Stream == stderr) std::fflush(stdout);
    std::fputs(Text.c_str(), Stream);
    if (Stream == stdout) std::fflush(stdout);
    return;
  }
  if (!fKept.empty() && fKept.back().first == Stream)
    fKept.back().second += Text;
  else
    fKept.emplace_back(Stream, Text);
}

void TCliOutput::Flush() {
  for (const auto& [stream, text] : fKept) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
  }
  fKept.clear();
}
