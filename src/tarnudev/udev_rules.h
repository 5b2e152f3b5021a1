// udev rules that give the service's group access to the catalogued USB
// devices, so posnode can open them without running as root. The catalogue
// is site data: the rules are written from it, and again whenever it changes.
#pragma once

#include <string>

#include "base/result.h"
#include "tarnudev/catalogue.h"

namespace posnode::tarnudev {

// The rules file for `catalogue`: one rule per distinct vidpid, in catalogue
// order (empty entries, a bare "-", skipped), giving `group` read and write
// access (mode 0660). Fails, naming the entry, when a vidpid is not
// "vvvv:pppp" in lower-case hexadecimal or the group is not a plain
// user-group name: such text never reaches a rule.
// `source` is named in the file's header comment.
Result<std::string> UdevRules(const AllowedPeripherals& catalogue, const std::string& group,
                              const std::string& source);

}  // namespace posnode::tarnudev
