#include "base/result.h"

#include <cctype>
#include <cstring>

namespace posnode {

std::string SystemErrorText(const std::string& what, int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in `buf`.
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return what + ": " + reason;
}

}  // namespace posnode
