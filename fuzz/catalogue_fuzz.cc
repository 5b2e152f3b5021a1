// The catalogue reader on any bytes, and a lookup in what it read.
#include <cstdint>
#include <string>

#include "tarnudev/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto catalogue = posnode::tarnudev::ParseAllowedPeripherals(
      std::string(reinterpret_cast<const char*>(data), size));
  if (catalogue) (void)catalogue->isVidPidValid("0416:5011");
  return 0;
}
