/*
 * Describes the build as "linux <arch>(<bits>)": the arch comes from compile-time macros, or from
 * uname when none of them matches.
 */
#include "base/version.h"

#include <sys/utsname.h>

namespace posnode {
namespace {

std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#else
  utsname names{};
  if (uname(&names) == 0) return names.machine;
  return "unknown";
#endif
}

}  // namespace

std::string GetSysInfo() {
  // The word size is the pointer's bytes times 8: 4 bytes gives 32.
  return "linux " + ArchName() + "(" + std::to_string(sizeof(void*) * 8) + ")";
}

}  // namespace posnode
