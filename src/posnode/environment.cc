/*
 * Keeps an overlay of variables in front of the process environment. Lookup answers from the
 * overlay first and falls back to getenv. Set writes only to the overlay, after refusing pairs
 * that an environment cannot represent.
 */
#include "posnode/environment.h"

#include <cstdlib>

namespace posnode {

std::optional<std::string> Environment::Lookup(const StateGuard&, const std::string& name) const {
  // A name with a NUL would be cut short by c_str(), so getenv would look up a different variable.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  if (auto it = overlay_.find(name); it != overlay_.end()) return it->second;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool Environment::Set(const StateGuard&, const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return false;
  }
  overlay_[name] = value;
  return true;
}

}  // namespace posnode
