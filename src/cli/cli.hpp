// The command line: chooses the command, parses its flags and returns the exit status
// (0 success, 1 failure, 2 usage error).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vantrel::cli {

struct Streams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

int Main(const std::vector<std::string>& args, Streams streams = {});

// The usage text with the version filled in.
std::string UsageText();

}  // namespace vantrel::cli
