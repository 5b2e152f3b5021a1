// posnode-usb-gadget: plays a receipt printer or a cash drawer on the device
// side of a Linux USB gadget whose printer function (usb_f_printer) shows
// the device's bulk endpoints as /dev/g_printerN. The host side is a real
// USB device to its kernel, so posnode meets the kernel's USB stack, its
// printer driver and udev, as on a shop's box.
//
//   posnode-usb-gadget printer DEVICE RECORD STATE
//   posnode-usb-gadget drawer DEVICE RECORD STATE
//
// Every byte the host writes is appended to RECORD. STATE is a file holding
// one word, read at each answer:
// - printer: "ready", "paper-end", "cover-open" or "silent"; each real-time
//   status request (DLE EOT n, n = 1 to 4) is answered with the status byte
//   of that state, or not at all when silent.
// - drawer: "closed" or "open"; "^HH" opens the drawer (STATE becomes
//   "open"). One status byte (0x00 closed, 0x80 open) is kept ready for the
//   host to read; the next is queued once the host has read it, so a read
//   sees the state of the moment the previous read was answered.
//
// The device node opens only once the host has configured the device; the
// program waits for it, and again after the gadget was unbound (the device
// unplugged). It runs until killed.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: posnode-usb-gadget printer|drawer DEVICE RECORD STATE\n");
  return 2;
}

std::string ReadWord(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

void WriteWord(const std::string& path, const std::string& word) {
  const std::string temporary = path + ".new";
  std::ofstream(temporary) << word << '\n';
  std::rename(temporary.c_str(), path.c_str());
}

int OpenWhenConfigured(const std::string& device) {
  for (;;) {
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EBUSY && errno != ENODEV && errno != ENOENT && errno != EAGAIN) {
      std::fprintf(stderr, "posnode-usb-gadget: open %s: %s\n", device.c_str(),
                   std::strerror(errno));
    }
    usleep(100 * 1000);
  }
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Waits until the device has bytes to read; false once it has gone. A read
// that waits for bytes would hold the function's lock, which a write needs
// too, and would wait on after the gadget was unbound and bound again
// (nothing would then take the host's bytes): each poll of the node
// queues the function's receive requests anew.
bool Readable(int fd) {
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    int polled = poll(&ready, 1, 200);
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) continue;
    if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if ((ready.revents & POLLIN) != 0) return true;
  }
}

// The answer to DLE EOT n in `state`; none when the printer is silent.
std::optional<unsigned char> StatusByte(const std::string& state, unsigned char n) {
  constexpr unsigned char kFixed = 0x12;  // bits 1 and 4 set, 0 and 7 clear
  if (state == "silent") return std::nullopt;
  const bool paper_end = state == "paper-end", cover_open = state == "cover-open";
  switch (n) {
    case 1:  // printer status: offline
      return kFixed | ((paper_end || cover_open) ? 0x08 : 0);
    case 2:  // offline cause: cover open, stopped by paper end
      return kFixed | (cover_open ? 0x04 : 0) | (paper_end ? 0x20 : 0);
    case 3:  // error cause
      return kFixed;
    case 4:  // paper roll sensor: paper end
      return kFixed | (paper_end ? 0x60 : 0);
    default:
      return std::nullopt;
  }
}

// Plays the printer until the device goes (its gadget was unbound).
void Printer(int fd, const std::string& record, const std::string& state) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(record.c_str(), "ab"), std::fclose);
  std::FILE* out = file.get();
  if (out == nullptr) std::exit(1);
  // The last two bytes of the previous read: a request may span two reads.
  std::string tail;
  char buffer[4096];
  for (;;) {
    if (!Readable(fd)) return;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "posnode-usb-gadget: read: %s\n", std::strerror(errno));
      return;
    }
    std::fwrite(buffer, 1, static_cast<size_t>(n), out);
    std::fflush(out);
    std::string seen = tail + std::string(buffer, static_cast<size_t>(n));
    for (size_t at = 0; at + 2 < seen.size(); ++at) {
      if (seen[at] != '\x10' || seen[at + 1] != '\x04') continue;
      if (auto answer = StatusByte(ReadWord(state), static_cast<unsigned char>(seen[at + 2]))) {
        const char byte = static_cast<char>(*answer);
        if (!WriteAll(fd, &byte, 1)) return;
      }
      at += 2;
    }
    // Keep what may begin a request the next read completes.
    size_t keep = 0;
    if (seen.size() >= 2 && seen.compare(seen.size() - 2, 2, "\x10\x04") == 0) {
      keep = 2;
    } else if (!seen.empty() && seen.back() == '\x10') {
      keep = 1;
    }
    tail = seen.substr(seen.size() - keep);
  }
}

// Plays the drawer until the device goes (its gadget was unbound).
void Drawer(int fd, const std::string& record, const std::string& state) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(record.c_str(), "ab"), std::fclose);
  std::FILE* out = file.get();
  if (out == nullptr) std::exit(1);
  if (ReadWord(state).empty()) WriteWord(state, "closed");
  std::atomic<bool> gone{false};
  std::thread answers([fd, &state, &gone] {
    while (!gone) {
      const char byte = ReadWord(state) == "open" ? '\x80' : '\x00';
      std::fprintf(stderr, "posnode-usb-gadget: status byte %02x queued\n", byte & 0xff);
      // fsync returns once the host has read what was written.
      if (!WriteAll(fd, &byte, 1) || fsync(fd) != 0) {
        std::fprintf(stderr, "posnode-usb-gadget: write: %s\n", std::strerror(errno));
        gone = true;
      }
    }
  });
  std::string seen;
  char buffer[512];
  while (!gone) {
    if (!Readable(fd)) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    std::fwrite(buffer, 1, static_cast<size_t>(n), out);
    std::fflush(out);
    seen += std::string(buffer, static_cast<size_t>(n));
    if (seen.find("^HH") != std::string::npos) WriteWord(state, "open");
    seen = seen.substr(seen.size() > 2 ? seen.size() - 2 : 0);
  }
  gone = true;
  answers.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Usage();
  const std::string role = argv[1], device = argv[2], record = argv[3], state = argv[4];
  if (role != "printer" && role != "drawer") return Usage();
  // Unplugged (the gadget unbound), the device node fails; plugged in
  // again, it opens anew.
  for (;;) {
    int fd = OpenWhenConfigured(device);
    if (role == "printer") {
      Printer(fd, record, state);
    } else {
      Drawer(fd, record, state);
    }
    close(fd);
    std::fprintf(stderr, "posnode-usb-gadget: %s gone; waiting for it again\n", device.c_str());
  }
}
