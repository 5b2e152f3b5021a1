/*
 * Table-driven tests of ParseEnvFile. Each ParseCase gives file content and either the entries
 * wanted or the exact error text, and one parameterized test checks whichever applies. Two more
 * tests cover ReadEnvFile. A missing path must give a successful result that holds no entries. A
 * directory standing where the file should be must give an error whose text says "is a directory".
 */
#include "posnode/envfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace posnode {
namespace {

struct ParseCase {
  const char* name;
  std::string content;
  std::vector<EnvEntry> want;
  std::string want_error;  // empty when the parse must succeed
};

// googletest prints a failing parameter through this overload, so a case shows only its name, not
// content that can run to 64 KiB or beyond.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseEnvFileTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseEnvFileTest, Parses) {
  const ParseCase& c = GetParam();
  auto got = ParseEnvFile(c.content);
  if (c.want_error.empty()) {
    // ASSERT stops the test before the dereference below can touch a failed result; the streamed
    // text shows the parser's reason.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  } else {
    // error() is read only once failure is confirmed; the text must match exactly, including the
    // "line N: " prefix.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want_error);
  }
}

// Filler of n 'x' bytes, used to put a line or value exactly at a limit or one byte over it.
std::string Long(size_t n) { return std::string(n, 'x'); }

// Some cases pin behaviour the header does not spell out: a trailing tab survives trimming, \t in
// double quotes becomes a plain t, a NUL and high bytes pass through, and a repeated key yields
// both entries in file order.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseEnvFileTest,
    ::testing::Values(
        ParseCase{"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, ""},
        ParseCase{"last_line_without_line_feed", "A=1", {{"A", "1"}}, ""},
        ParseCase{
            "skipped_lines", "# comment\n\n   \n\t# indented comment\nA=1\n", {{"A", "1"}}, ""},
        ParseCase{"trailing_comment_cuts_unquoted",
                  "A=abc # note\nB=x#y\n",
                  {{"A", "abc"}, {"B", "x"}},
                  ""},
        ParseCase{"hash_inside_double_quotes", "A=\"a#b\" # note\n", {{"A", "a#b"}}, ""},
        ParseCase{"hash_inside_single_quotes", "A='a#b#c'\n", {{"A", "a#b#c"}}, ""},
        ParseCase{"export_word",
                  "export A=1\nexport\tB=2\nexportC=3\n",
                  {{"A", "1"}, {"B", "2"}, {"exportC", "3"}},
                  ""},
        ParseCase{"colon_separator",
                  "A: 1\nB:c=d\nC=e:f\n",
                  {{"A", "1"}, {"B", "c=d"}, {"C", "e:f"}},
                  ""},
        ParseCase{"key_and_value_trimming", "  A  =   x\t  \n", {{"A", "x\t"}}, ""},
        ParseCase{"double_quote_escapes", R"(A="x\ny\rz\t\"q\\w")", {{"A", "x\ny\rzt\"q\\w"}}, ""},
        ParseCase{"double_quotes_keep_spaces", "A=  \" padded \"  \n", {{"A", " padded "}}, ""},
        ParseCase{"single_quotes_literal", R"(A='x\n$B ${C}')", {{"A", R"(x\n$B ${C})"}}, ""},
        ParseCase{"references",
                  "A=1\nB=$A-${A}\nC=\"<$A>\"\nD=$NONE.\n",
                  {{"A", "1"}, {"B", "1-1"}, {"C", "<1>"}, {"D", "."}},
                  ""},
        ParseCase{"reference_to_later_key_is_empty", "B=x$A\nA=1\n", {{"B", "x"}, {"A", "1"}}, ""},
        ParseCase{"escaped_references",
                  "A=1\nB=\\$A\nC=\"\\${A}\"\n",
                  {{"A", "1"}, {"B", "$A"}, {"C", "${A}"}},
                  ""},
        ParseCase{"not_references",
                  "A=1\nB=$a$\nC=$\nD=${}\n",
                  {{"A", "1"}, {"B", "$a$"}, {"C", "$"}, {"D", "${}"}},
                  ""},
        ParseCase{"crlf", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}, ""},
        ParseCase{"bytes_kept",
                  std::string("A=a\0b\xff\xfe\n", 8),
                  {{"A", std::string("a\0b\xff\xfe", 5)}},
                  ""},
        ParseCase{"repeated_key", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}, ""},
        ParseCase{"line_without_separator",
                  "A=1\njust words\nB=2\n",
                  {},
                  "line 2: Can't separate key from value"},
        ParseCase{
            "separator_inside_comment", "A#=1\n", {}, "line 1: Can't separate key from value"},
        ParseCase{"longest_line",
                  "A=" + Long(kMaxEnvLineBytes - 2) + "\n",
                  {{"A", Long(kMaxEnvLineBytes - 2)}},
                  ""},
        ParseCase{"line_too_long",
                  "A=1\nB=" + Long(kMaxEnvLineBytes - 1) + "\n",
                  {},
                  "line 2: longer than 65536 bytes"},
        // References double the value at every line: bounded, not a blow-up.
        ParseCase{"expansion_doubling",
                  "A=xx\n" + [] {
                    // A starts at 2 bytes and each "A=$A$A" line doubles it, so after k such lines
                    // A holds 2·2^k bytes. The fifteenth doubling (the sixteenth line) reaches
                    // 65536, exactly kMaxEnvValueBytes, which is allowed (compare
                    // longest_expansion). The next line would give 131072, so the seventeenth line
                    // fails, and the remaining lines are never reached.
                    std::string lines;
                    for (int i = 0; i < 40; ++i) lines += "A=$A$A\n";
                    return lines;
                  }(),
                  {},
                  "line 17: value longer than 65536 bytes once expanded"},
        ParseCase{"longest_expansion",
                  "A=" + Long(kMaxEnvValueBytes / 2) + "\nB=$A$A\n",
                  {{"A", Long(kMaxEnvValueBytes / 2)}, {"B", Long(kMaxEnvValueBytes)}},
                  ""},
        ParseCase{"many_long_values",
                  "A=" + Long(kMaxEnvValueBytes - 2) + "\n" + [] {
                    std::string lines;
                    for (size_t i = 0; i < kMaxEnvExpandedBytes / kMaxEnvValueBytes; ++i) {
                      lines += "B=$A\n";
                    }
                    return lines;
                  }(),
                  {},
                  "line 257: values longer than 16777216 bytes in all once expanded"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The outer Result succeeds while the inner optional stays empty, which is how ReadEnvFile reports
// an absent file.
TEST(ReadEnvFileTest, MissingFileIsNotAnError) {
  testing::TempDir dir;
  auto got = ReadEnvFile(dir.path() / ".env");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

// A directory at the path exists but cannot be read as a file, so it must be an error rather than
// "no file". The streamed text shows the actual message when the check fails.
TEST(ReadEnvFileTest, UnreadableFileIsAnError) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / ".env");
  auto got = ReadEnvFile(dir.path() / ".env");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("is a directory"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace posnode
