/*
 * Parses the allowed-peripherals catalogue from YAML text and looks up devices in it by vidpid.
 * ParseAllowedPeripherals loads the document, reads version and info.title as text, then fills
 * four category lists through List. List checks each entry's shape and converts its fields with
 * Text and Boolean. The first problem ends parsing, with a message that carries the YAML line
 * where one is known. isVidPidValid then searches the filled lists in a fixed order.
 */
#include "tarnudev/catalogue.h"

#include <yaml-cpp/yaml.h>

#include <array>

namespace posnode::tarnudev {
namespace {

// YAML marks count lines from zero, so 1 is added; a node with no recorded position gets no
// prefix.
std::string Where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ": ";
}

// Absent and null both mean empty text, while a sequence or mapping is an error naming the key.
// Any scalar is taken as it stands, so 5 becomes the text "5".
Result<std::string> Text(const YAML::Node& node, const char* key) {
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) return Fail(Where(node) + "\"" + key + "\" must be a text");
  return node.Scalar();
}

// Absent or null is false. Only the listed words are accepted, in lower, capitalised or upper
// case, so "tRue" or 1 fails. The message always names "supported", the only key this is used for.
Result<bool> Boolean(const YAML::Node& node) {
  if (!node || node.IsNull()) return false;
  if (node.IsScalar()) {
    static constexpr std::array<const char*, 11> kTrue = {
        "true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"};
    static constexpr std::array<const char*, 11> kFalse = {
        "false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"};
    for (const char* word : kTrue) {
      if (node.Scalar() == word) return true;
    }
    for (const char* word : kFalse) {
      if (node.Scalar() == word) return false;
    }
  }
  return Fail(Where(node) + "\"supported\" must be a boolean, not \"" +
              (node.IsScalar() ? node.Scalar() : std::string("a collection")) + "\"");
}

// Absent or null gives an empty list. Otherwise every entry must be a mapping, and the first bad
// field ends the whole parse rather than skipping the entry. Entries keep their file order.
Result<std::vector<PeripheralData>> List(const YAML::Node& root, const char* key) {
  std::vector<PeripheralData> entries;
  YAML::Node list = root[key];
  if (!list || list.IsNull()) return entries;
  if (!list.IsSequence()) return Fail(Where(list) + "\"" + key + "\" must be a list");
  for (const YAML::Node& item : list) {
    // A bare "-" is an empty entry (it matches nothing), not a broken catalogue.
    if (item.IsNull()) {
      entries.push_back({});
      continue;
    }
    if (!item.IsMap()) return Fail(Where(item) + "an entry of \"" + key + "\" must be a mapping");
    PeripheralData entry;
    auto vidpid = Text(item["vidpid"], "vidpid");
    if (!vidpid) return std::unexpected(vidpid.error());
    auto name = Text(item["name"], "name");
    if (!name) return std::unexpected(name.error());
    auto supported = Boolean(item["supported"]);
    if (!supported) return std::unexpected(supported.error());
    entries.push_back({*vidpid, *name, *supported});
  }
  return entries;
}

}  // namespace

// Searches cash drawers, receipt printers, barcode printers, then regular printers, and returns
// the first exact match; a vidpid listed under two categories takes the earlier one's type. With
// no match the type is empty, the name is N/A and supported is false.
CatalogueMatch AllowedPeripherals::isVidPidValid(const std::string& vidpid) const {
  const std::array<std::pair<const std::vector<PeripheralData>*, const char*>, 4> categories = {{
      {&Cashdrawers, apispec_v2::kCashDrawer},
      {&ReceiptPrinters, apispec_v2::kReceiptPrinter},
      {&BarcodePrinters, apispec_v2::kBarcodePrinter},
      {&RegularPrinters, apispec_v2::kRegularPrinter},
  }};
  for (const auto& [list, type] : categories) {
    for (const PeripheralData& entry : *list) {
      if (entry.Vidpid == vidpid) return {type, entry.Name, entry.Supported};
    }
  }
  return {std::nullopt, "N/A", false};
}

Result<AllowedPeripherals> ParseAllowedPeripherals(const std::string& yaml) {
  YAML::Node root;
  try {
    // A syntax error becomes "yaml: " followed by the parser's message.
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  const YAML::Node& doc = root;  // read through const access: lookups never insert
  AllowedPeripherals catalogue;
  if (!doc || doc.IsNull()) return catalogue;  // an empty file
  if (!doc.IsMap()) return Fail("yaml: the catalogue must be a mapping at the top level");
  auto version = Text(doc["version"], "version");
  if (!version) return std::unexpected(version.error());
  catalogue.Version = *version;
  // info is optional; when present it must be a mapping, and only its title is read.
  if (const YAML::Node info = doc["info"]; info && !info.IsNull()) {
    if (!info.IsMap()) return Fail(Where(info) + "\"info\" must be a mapping");
    auto title = Text(info["title"], "title");
    if (!title) return std::unexpected(title.error());
    catalogue.Info.Title = *title;
  }
  std::array<std::pair<std::vector<PeripheralData>*, const char*>, 4> lists = {{
      {&catalogue.Cashdrawers, "cashdrawers"},
      {&catalogue.ReceiptPrinters, "receiptPrinters"},
      {&catalogue.BarcodePrinters, "barcodePrinters"},
      {&catalogue.RegularPrinters, "regularPrinters"},
  }};
  // Lists are read in this order, so when several lists are broken the error reports the first of
  // them in this order.
  for (auto& [field, key] : lists) {
    auto entries = List(doc, key);
    if (!entries) return std::unexpected(entries.error());
    *field = std::move(*entries);
  }
  return catalogue;
}

}  // namespace posnode::tarnudev
