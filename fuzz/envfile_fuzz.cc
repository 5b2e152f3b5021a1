// The .env reader on any bytes: an error or entries, never a crash, and
// never more than the documented bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "posnode/envfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = posnode::ParseEnvFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    if (entry.value.size() > posnode::kMaxEnvValueBytes) std::abort();
  }
  return 0;
}
