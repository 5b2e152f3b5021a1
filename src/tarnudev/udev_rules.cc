/*
 * Builds the text of a udev rules file from the peripheral catalogue. It checks the group name,
 * walks the four device lists in a fixed order, validates each entry's vidpid, and appends one
 * rule per distinct vidpid that sets mode 0660 and the given group. The source path goes into a
 * header comment, with control characters masked. One invalid entry fails the whole call, so no
 * partial file is ever returned.
 */
#include "tarnudev/udev_rules.h"

#include <set>
#include <utility>
#include <vector>

namespace posnode::tarnudev {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool IsVidPid(const std::string& text) {
  // Exactly nine characters with the colon at index 4, so "04b8:0e03" passes while "ok:1" and
  // "04b3-4554" fail.
  if (text.size() != 9 || text[4] != ':') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && !IsLowerHex(text[i])) return false;
  }
  return true;
}

// A name as useradd accepts it by default: no quoting needed in a rule.
bool IsGroupName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  // A leading digit or capital is rejected, so "9x" and "Posnode" fail while "_pos-node2" passes.
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

Result<std::string> UdevRules(const AllowedPeripherals& catalogue, const std::string& group,
                              const std::string& source) {
  if (!IsGroupName(group)) return Fail("\"" + group + "\" is not a group name");
  const std::vector<std::pair<const char*, const std::vector<PeripheralData>*>> lists = {
      {"cashdrawers", &catalogue.Cashdrawers},
      {"receiptPrinters", &catalogue.ReceiptPrinters},
      {"barcodePrinters", &catalogue.BarcodePrinters},
      {"regularPrinters", &catalogue.RegularPrinters}};
  std::string shown_source = source;  // a line break would end the comment
  for (char& c : shown_source) {
    // Bytes below 0x20 and DEL become '?', so a source of "x\nSUBSYSTEM..." is written as
    // "x?SUBSYSTEM..." and stays on the comment line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  std::string rules =
      "# USB peripherals of the posnode catalogue " + shown_source +
      ": read and write for the group " + group +
      ".\n# Written by posnode-udev-rules; run it again after editing the catalogue.\n";
  // Shared by all four lists, so a vidpid listed under both cashdrawers and regularPrinters gets
  // only the rule of its first occurrence.
  std::set<std::string> written;
  for (const auto& [key, entries] : lists) {
    for (size_t i = 0; i < entries->size(); ++i) {
      const PeripheralData& entry = (*entries)[i];
      // Only entries with both fields empty are skipped; an entry with a name but no vidpid still
      // fails below.
      if (entry.Vidpid.empty() && entry.Name.empty()) continue;  // an empty entry ("-")
      if (!IsVidPid(entry.Vidpid)) {
        // The error names the list key and index, for example "receiptPrinters[0]".
        return Fail(std::string(key) + "[" + std::to_string(i) + "]: vidpid \"" + entry.Vidpid +
                    "\" is not vvvv:pppp in lower-case hexadecimal");
      }
      // Validation comes before this check, so every entry is checked even when its vidpid was
      // already written.
      if (!written.insert(entry.Vidpid).second) continue;
      // For "04b8:0e03", substr(0, 4) gives vendor "04b8" and substr(5) gives product "0e03".
      rules += "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" +
               entry.Vidpid.substr(0, 4) + "\", ATTR{idProduct}==\"" + entry.Vidpid.substr(5) +
               "\", MODE=\"0660\", GROUP=\"" + group + "\"\n";
    }
  }
  return rules;
}

}  // namespace posnode::tarnudev
