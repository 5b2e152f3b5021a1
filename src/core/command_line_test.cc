/*
 * Table-driven test of ParseCommandLine. Each case gives the arguments after the program name, the
 * expected verbose flag, the exit status and the exact diagnostics text. The test puts "posnode"
 * in front, so the usage names that program. Each case's name becomes its test name and is what a
 * failure prints.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

namespace posnode::core {
namespace {

constexpr char kUsage[] = "Usage of posnode:\n  -v\toutput log to stdout\n";

struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program name
  bool verbose;
  std::optional<int> exit_status;
  std::string diagnostics;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, Parses) {
  const Case& c = GetParam();
  std::vector<std::string> args = {"posnode"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ParsedCommandLine got = ParseCommandLine(args);
  EXPECT_EQ(got.exit_status, c.exit_status);
  EXPECT_EQ(got.diagnostics, c.diagnostics);
  // Flags are compared only when parsing did not end the process: in help_double_dash, "-v" sets
  // verbose before "--help" returns, yet the case lists false.
  if (!c.exit_status) {
    EXPECT_EQ(got.flags.verbose, c.verbose);
  }
}

// In options_then_arguments, parsing stops at "extra", so "-nope" is never read. In three_dashes,
// the name left after two dashes starts with '-'; in empty_name, it starts with '='.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        Case{"none", {}, false, std::nullopt, ""}, Case{"v", {"-v"}, true, std::nullopt, ""},
        Case{"double_dash", {"--v"}, true, std::nullopt, ""},
        Case{"explicit_true", {"-v=true"}, true, std::nullopt, ""},
        Case{"explicit_false", {"-v=0"}, false, std::nullopt, ""},
        Case{"stops_at_first_non_option", {"run", "-x"}, false, std::nullopt, ""},
        Case{"stops_after_double_dash", {"--", "-x"}, false, std::nullopt, ""},
        Case{"lone_dash_is_not_an_option", {"-", "-x"}, false, std::nullopt, ""},
        Case{"options_then_arguments", {"-v", "extra", "-nope"}, true, std::nullopt, ""},
        Case{"h", {"-h"}, false, 0, kUsage}, Case{"help", {"-help"}, false, 0, kUsage},
        Case{"help_double_dash", {"-v", "--help"}, false, 0, kUsage},
        Case{"undefined",
             {"-x"},
             false,
             2,
             std::string("flag provided but not defined: -x\n") + kUsage},
        Case{"undefined_after_v",
             {"-v", "-verbose"},
             false,
             2,
             std::string("flag provided but not defined: -verbose\n") + kUsage},
        Case{"bad_boolean",
             {"-v=yes"},
             false,
             2,
             std::string("invalid boolean value \"yes\" for -v: parse error\n") + kUsage},
        Case{"three_dashes", {"---v"}, false, 2, std::string("bad flag syntax: ---v\n") + kUsage},
        Case{"empty_name", {"-=v"}, false, 2, std::string("bad flag syntax: -=v\n") + kUsage}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace posnode::core
