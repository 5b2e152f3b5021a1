#include "posnode/environment.h"

#include <cstdlib>

namespace posnode {

std::optional<std::string> LookupEnv(const StateGuard&, const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool SetEnv(const StateGuard&, const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos ||
      name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    return false;
  }
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace posnode
