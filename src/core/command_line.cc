/*
 * Parses the options before the first plain argument into Flags, or into an exit status with text
 * for standard error. Each option loses its one or two dashes and any "=value". Only "v" is
 * defined. "h" and "help" end with the usage and status 0. Anything else ends with an error line,
 * the usage and status 2.
 */
#include "core/command_line.h"

namespace posnode::core {
namespace {

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -v\toutput log to stdout\n";
}

std::optional<bool> ParseBool(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  const std::string program = args.empty() ? "posnode" : args[0];
  auto fail = [&](const std::string& message) {
    parsed.exit_status = 2;
    parsed.diagnostics = message + "\n" + Usage(program);
    return parsed;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", or any argument not starting with '-', ends the options, as does "--" below.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // "---v" leaves "-v" after two dashes and "-=v" leaves "=v"; both are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "v") {
      if (!value) {
        parsed.flags.verbose = true;
        continue;
      }
      std::optional<bool> flag = ParseBool(*value);
      // "-v=yes" fails, because ParseBool accepts only the listed spellings.
      if (!flag) return fail("invalid boolean value " + Quoted(*value) + " for -v: parse error");
      parsed.flags.verbose = *flag;
      continue;
    }
    if (name == "h" || name == "help") {
      parsed.exit_status = 0;
      parsed.diagnostics = Usage(program);
      return parsed;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return parsed;
}

}  // namespace posnode::core
