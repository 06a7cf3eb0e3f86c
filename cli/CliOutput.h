#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

/// Where the messages of one input go: straight to stdout and stderr, or kept in the order
/// written and put out as a whole by Flush, so that inputs processed at the same time never
/// mix their lines.
class TCliOutput {
 public:
  explicit TCliOutput(bool Buffered = false) : fBuffered(Buffered) {}

  void Out(const std::string& Text) { Write(stdout, Text); }
  void Err(const std::string& Text) { Write(stderr, Text); }
  /// Puts out what was kept, in order, and forgets it.
  void Flush();

 private:
  void Write(std::FILE* Stream, const std::string& Text);

  bool fBuffered;
  std::vector<std::pair<std::FILE*, std::string>> fKept;
};
