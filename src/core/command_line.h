// The service's command line: single-dash options, "-v" only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace posnode::core {

struct Flags {
  bool verbose = false;  // "-v": log to standard output
};

struct ParsedCommandLine {
  Flags flags;
  // Set when the process must end at once: 0 after "-h" or "-help", 2 after
  // an undefined or malformed option.
  std::optional<int> exit_status;
  // What to print on standard error: an error line and the usage, or the
  // usage alone.
  std::string diagnostics;
};

// Parses `args` (the program name first). Options take one or two dashes;
// a boolean option takes "=value" (1, t, true, 0, f, false and their
// capitalised forms). Parsing stops at the first argument that is not an
// option, or after "--".
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace posnode::core
