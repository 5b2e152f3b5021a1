/*
 * Reads a whole file through raw descriptor reads, capping its size and naming it in errors.
 */
#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace posnode {

Result<std::string> ReadWholeFile(const std::filesystem::path& path, const std::string& shown_name,
                                  size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing file gets kGone, so callers can tell absence from other failures.
    return Fail(err == ENOENT ? ErrorKind::kGone : ErrorKind::kFailure,
                SystemErrorText("open " + shown_name, err));
  }
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(SystemErrorText("read " + shown_name, err));
    }
    if (n == 0) break;
    // Subtracting from max_bytes cannot overflow, because content.size() never exceeds it.
    // Example: max 10000 after 8192 bytes leaves room for 1808.
    if (static_cast<size_t>(n) > max_bytes - content.size()) {
      ::close(fd);
      return Fail("read " + shown_name + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace posnode
