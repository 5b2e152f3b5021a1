/*
 * Checks UdevRules starting from YAML text. A parameterised suite parses each catalogue with
 * ParseAllowedPeripherals, builds the rules for the group posnode, and compares either the exact
 * output after a fixed header or the start of the expected error. Separate tests cover group-name
 * validation and keeping a multi-line source inside the header comment. A last test runs the
 * example catalogue from the source tree, which must yield the 04b8:0e03 rule.
 */
#include "tarnudev/udev_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace posnode::tarnudev {
namespace {

// Must match the rule format in UdevRules character for character, trailing newline and the group
// posnode included, because the suite compares whole strings.
std::string Rule(const std::string& vendor, const std::string& product) {
  return "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" + vendor +
         "\", ATTR{idProduct}==\"" + product + "\", MODE=\"0660\", GROUP=\"posnode\"\n";
}

// One catalogue case. `name` becomes the test-name suffix through the lambda at the end of the
// instantiation, so it may hold only letters, digits and underscores.
struct Case {
  const char* name;
  std::string yaml;
  std::string rules;  // the lines after the header; empty with `error`
  std::string error;  // the start of the expected error, or empty
};
// Makes gtest print only the case name in failure messages, not the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UdevRulesTest : public ::testing::TestWithParam<Case> {};

TEST_P(UdevRulesTest, WritesOneRulePerDevice) {
  const Case& c = GetParam();
  auto catalogue = ParseAllowedPeripherals(c.yaml);
  // Every case, the failing ones too, must be valid YAML; the errors under test come from
  // UdevRules, not from the parser.
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().text();
  auto rules = UdevRules(*catalogue, "posnode", "/var/lib/posnode/allowed_peripherals.yaml");
  if (!c.error.empty()) {
    // The streamed message is evaluated only when the assertion fails, that is, when a value
    // exists to dereference.
    ASSERT_FALSE(rules.has_value()) << *rules;
    // Only a prefix is compared, so a case need not repeat the "in lower-case hexadecimal" tail.
    EXPECT_EQ(rules.error().text().substr(0, c.error.size()), c.error) << rules.error().text();
    return;
  }
  ASSERT_TRUE(rules.has_value()) << rules.error().text();
  const std::string header =
      "# USB peripherals of the posnode catalogue /var/lib/posnode/allowed_peripherals.yaml: "
      "read and write for the group posnode.\n"
      "# Written by posnode-udev-rules; run it again after editing the catalogue.\n";
  // Whole-string equality also checks rule order: one_of_each expects cashdrawers, receipt,
  // barcode and regular printers in that order.
  EXPECT_EQ(*rules, header + c.rules);
}

// "duplicates_once" puts one vidpid three times across two lists and expects a single rule.
// "bare_dash_skipped" relies on the parser turning a bare "-" into an empty entry.
// "rule_injection" expects a vidpid carrying quotes and a GROUP assignment to be rejected with no
// rule output.
INSTANTIATE_TEST_SUITE_P(
    Catalogues, UdevRulesTest,
    ::testing::Values(
        Case{"empty", "", "", ""},
        Case{"one_of_each",
             "cashdrawers: [{vidpid: '04b3:4554', name: d, supported: true}]\n"
             "receiptPrinters: [{vidpid: '04b8:0e03', name: p, supported: true}]\n"
             "barcodePrinters: [{vidpid: '0a5f:0164', name: b, supported: false}]\n"
             "regularPrinters: [{vidpid: '03f0:c211', name: r, supported: false}]\n",
             Rule("04b3", "4554") + Rule("04b8", "0e03") + Rule("0a5f", "0164") +
                 Rule("03f0", "c211"),
             ""},
        Case{"duplicates_once",
             "cashdrawers: [{vidpid: '04b3:4554', name: a}, {vidpid: '04b3:4554', name: b}]\n"
             "regularPrinters: [{vidpid: '04b3:4554', name: c}]\n",
             Rule("04b3", "4554"), ""},
        Case{"upper_case", "receiptPrinters: [{vidpid: '04B8:0E03', name: p}]\n", "",
             "receiptPrinters[0]: vidpid \"04B8:0E03\" is not vvvv:pppp"},
        Case{"short", "cashdrawers: [{vidpid: 'ok:1', name: d}]\n", "",
             "cashdrawers[0]: vidpid \"ok:1\" is not vvvv:pppp"},
        Case{"dash", "cashdrawers: [{vidpid: '04b3-4554', name: d}]\n", "",
             "cashdrawers[0]: vidpid \"04b3-4554\" is not vvvv:pppp"},
        Case{"rule_injection",
             "regularPrinters: [{vidpid: '04b8:0e03', name: a},\n"
             "  {vidpid: '04b8:\", GROUP=\"root', name: b}]\n",
             "", "regularPrinters[1]: vidpid \"04b8:\", GROUP=\"root\" is not vvvv:pppp"},
        Case{"bare_dash_skipped", "cashdrawers:\n  -\n  - {vidpid: '04b3:4554', name: d}\n",
             Rule("04b3", "4554"), ""},
        Case{"missing_vidpid", "cashdrawers: [{name: d}]\n", "",
             "cashdrawers[0]: vidpid \"\" is not vvvv:pppp"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdevRulesGroupTest, GroupMustBeAPlainName) {
  AllowedPeripherals catalogue;
  // The catalogue is empty, so only the group check can fail; spaces, quotes, capitals, a leading
  // digit and the empty name are all refused.
  for (const char* group : {"", "Posnode", "a b", "posnode\", MODE=\"0666", "9x"}) {
    EXPECT_FALSE(UdevRules(catalogue, group, "c").has_value()) << group;
  }
  EXPECT_TRUE(UdevRules(catalogue, "_pos-node2", "c").has_value());
}

TEST(UdevRulesGroupTest, SourceStaysInTheComment) {
  auto rules = UdevRules(AllowedPeripherals{}, "posnode", "x\nSUBSYSTEM==\"usb\", MODE=\"0666\"");
  ASSERT_TRUE(rules.has_value());
  // The newline in the source is masked, so no line of the output can begin with SUBSYSTEM from
  // it.
  EXPECT_EQ(rules->find("\nSUBSYSTEM"), std::string::npos) << *rules;
}

TEST(UdevRulesExampleTest, TheExampleCatalogueHasRules) {
  std::ifstream in(std::string(POSNODE_SOURCE_DIR) + "/examples/allowed_peripherals.yaml");
  // A missing file reads as empty YAML, which parses to an empty catalogue, so that failure only
  // shows at the final expectation.
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto catalogue = ParseAllowedPeripherals(yaml);
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().text();
  auto rules = UdevRules(*catalogue, "posnode", "example");
  ASSERT_TRUE(rules.has_value()) << rules.error().text();
  EXPECT_NE(rules->find(Rule("04b8", "0e03")), std::string::npos) << *rules;
}

}  // namespace
}  // namespace posnode::tarnudev
