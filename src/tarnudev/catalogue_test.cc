/*
 * Checks the catalogue decoder and its lookup through one table of cases, each decoding a YAML
 * text and then looking one vidpid up, plus standalone tests for the boolean words, the scalar
 * fields and the example catalogue kept in the source tree. A row with no expected type expects
 * the read itself to fail, so decoding rules and lookup rules share one table.
 */
#include "tarnudev/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace posnode::tarnudev {
namespace {

// One table row; `name` also becomes the generated test name, so each must be unique and made only
// of letters, digits and underscores.
struct Case {
  const char* name;
  std::string yaml;
  std::string vidpid;
  std::optional<std::string> type;  // nothing: the read must fail
  // match_name and supported are the expected lookup result; for a vidpid that is not catalogued
  // they are "N/A" and false.
  std::string match_name;
  bool supported;
};
// Makes gtest show only the row's name for a failing parameter instead of dumping the struct's
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CatalogueTest : public ::testing::TestWithParam<Case> {};

TEST_P(CatalogueTest, ReadsAndLooksUp) {
  const Case& c = GetParam();
  auto catalogue = ParseAllowedPeripherals(c.yaml);
  // Failing rows end here: their vidpid, match_name and supported fields are never checked.
  if (!c.type) {
    EXPECT_FALSE(catalogue.has_value()) << "the read should fail";
    return;
  }
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().text();
  CatalogueMatch match = catalogue->isVidPidValid(c.vidpid);
  // A match with no type becomes the empty text through value_or, which is what the rows write as
  // "" for a vidpid that is not catalogued.
  EXPECT_EQ(match.type.value_or(""), *c.type);
  EXPECT_EQ(match.name, c.match_name);
  EXPECT_EQ(match.supported, c.supported);
}

// Laid out to hit each lookup rule: 04b8:0202 in two categories, 0416:5011 twice in one category
// with opposite supported values, an upper-case and a short vidpid, an unknown category key, an
// unknown top-level key, and a trailing YAML comment.
const std::string kShop = R"(
version: "1.4"
info:
  title: Shop devices   # a comment
cashdrawers:
  - vidpid: 0fe6:0811
    name: Drawer kick
    supported: yes
  - vidpid: 04b8:0202
    name: Drawer first
receiptPrinters:
  - vidpid: 04b8:0202
    name: TM-T20
    supported: true
  - vidpid: 0416:5011
    name: POS58
    supported: on
  - vidpid: 0416:5011
    name: POS58 again
    supported: off
  - vidpid: 12AB:00CD
    name: Upper case
    supported: true
  - vidpid: 12ab:cd
    name: Short
    supported: true
labelPrinters:
  - vidpid: 0a5f:0001
extra: ignored
)";

// In the second row, cash drawers are searched first and that entry has no supported key, so its
// default false wins over the printer entry's true.
INSTANTIATE_TEST_SUITE_P(
    Rules, CatalogueTest,
    ::testing::Values(
        Case{"found", kShop, "0fe6:0811", "CASH_DRAWER", "Drawer kick", true},
        Case{"earliest_category_wins", kShop, "04b8:0202", "CASH_DRAWER", "Drawer first", false},
        Case{"first_duplicate_wins", kShop, "0416:5011", "RECEIPT_PRINTER", "POS58", true},
        Case{"upper_case_entry_never_matches", kShop, "12ab:00cd", "", "N/A", false},
        Case{"lookup_is_exact_text", kShop, "12AB:00CD", "RECEIPT_PRINTER", "Upper case", true},
        Case{"short_entry_never_matches", kShop, "12ab:00cd", "", "N/A", false},
        Case{"unknown_category_ignored", kShop, "0a5f:0001", "", "N/A", false},
        Case{"not_catalogued", kShop, "ffff:ffff", "", "N/A", false},
        Case{"barcode_and_regular",
             "barcodePrinters: [{vidpid: 'aaaa:0001', name: B}]\n"
             "regularPrinters: [{vidpid: 'aaaa:0001', name: R}]\n",
             "aaaa:0001", "BARCODE_PRINTER", "B", false},
        Case{"regular", "regularPrinters:\n  - {vidpid: 03f0:0c17, name: LaserJet, supported: Y}\n",
             "03f0:0c17", "REGULAR_PRINTER", "LaserJet", true},
        Case{"number_like_name_kept_as_written", "cashdrawers: [{vidpid: 'abcd:0001', name: 0x10}]",
             "abcd:0001", "CASH_DRAWER", "0x10", false},
        Case{"empty_file", "", "0fe6:0811", "", "N/A", false},
        Case{"comment_only", "# nothing yet\n", "0fe6:0811", "", "N/A", false},
        Case{"null_list", "cashdrawers:\n", "0fe6:0811", "", "N/A", false},
        Case{"bare_dash_is_an_empty_entry",
             "cashdrawers:\n  -\n  - {vidpid: 0fe6:0811, name: Kick, supported: true}\n",
             "0fe6:0811", "CASH_DRAWER", "Kick", true},
        Case{"top_level_list_fails", "- vidpid: 0fe6:0811\n", "", std::nullopt, "", false},
        Case{"scalar_list_fails", "cashdrawers: 0fe6:0811\n", "", std::nullopt, "", false},
        Case{"scalar_entry_fails", "cashdrawers: [0fe6:0811]\n", "", std::nullopt, "", false},
        Case{"bad_boolean_fails", "cashdrawers: [{vidpid: 'a:b', supported: maybe}]\n", "",
             std::nullopt, "", false},
        Case{"list_as_name_fails", "cashdrawers: [{vidpid: 'a:b', name: [x]}]\n", "", std::nullopt,
             "", false},
        Case{"broken_yaml_fails", "cashdrawers: [\n", "", std::nullopt, "", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Each YAML 1.1 true and false word in its spellings, put in a one-entry catalogue whose only
// entry is then looked up by its vidpid.
TEST(CatalogueReadTest, BooleanWords) {
  for (const char* word :
       {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"}) {
    auto c = ParseAllowedPeripherals(std::string("cashdrawers: [{vidpid: 'a:b', supported: ") +
                                     word + "}]");
    ASSERT_TRUE(c.has_value()) << word;
    EXPECT_TRUE(c->isVidPidValid("a:b").supported) << word;
  }
  for (const char* word :
       {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"}) {
    auto c = ParseAllowedPeripherals(std::string("cashdrawers: [{vidpid: 'a:b', supported: ") +
                                     word + "}]");
    ASSERT_TRUE(c.has_value()) << word;
    EXPECT_FALSE(c->isVidPidValid("a:b").supported) << word;
  }
  // An unquoted number still reads as the text "2", and a flow mapping fills the info block.
  auto c = ParseAllowedPeripherals("version: 2\ninfo: {title: Till}\n");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Version, "2");
  EXPECT_EQ(c->Info.Title, "Till");
}

// The build gives the source directory as POSNODE_SOURCE_DIR; an empty text, as from a file that
// cannot be opened, fails before decoding.
TEST(CatalogueReadTest, ExampleCatalogueReads) {
  std::ifstream in(std::string(POSNODE_SOURCE_DIR) + "/examples/allowed_peripherals.yaml");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  auto catalogue = ParseAllowedPeripherals(text);
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().text();
  // Spot checks: two catalogued types, and one entry whose supported value is false.
  EXPECT_EQ(catalogue->isVidPidValid("04b8:0e03").type, "RECEIPT_PRINTER");
  EXPECT_EQ(catalogue->isVidPidValid("04b3:4554").type, "CASH_DRAWER");
  EXPECT_FALSE(catalogue->isVidPidValid("0922:0020").supported);
}

}  // namespace
}  // namespace posnode::tarnudev
