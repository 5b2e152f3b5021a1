/*
 * Gathers host statistics into printable text: CPU load, memory and temperatures from the proc and
 * sys trees under the roots in Sources, interfaces from getifaddrs, disk space from statvfs, USB
 * devices from an lsusb child process, and reachability from a TCP dial. Sources also holds
 * optional overrides for the output sink, the filesystem figures and the interface list, plus the
 * sample interval, dial timeout and stop token. Each getter reports its own failure as a line
 * through Out and returns a placeholder ("N/A", an N/A entry, an empty list or false), so callers
 * never see an error value.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/dial.h"
#include "base/files.h"
#include "base/text.h"
#include "stats/stats.h"

// Declared so posix_spawnp can hand this process's environment to the lsusb child.
extern char** environ;

namespace posnode::stats {
namespace {

// Every message goes through this one sink; without sources.out each line is written to stdout and
// flushed at once.
void Out(const Sources& sources, const std::string& line) {
  if (sources.out) {
    sources.out(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// The fixed prefix and the error text are joined by one space and the line is ended.
void Failure(const Sources& sources, const char* fixed, const std::string& error) {
  Out(sources, std::string(fixed) + " " + error + "\n");
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  return ReadWholeFile(path, path.string());
}

// Any run of whitespace separates two fields, and empty or blank text gives no fields.
std::vector<std::string> Fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::string Trim(const std::string& s) { return std::string(TrimSpace(s)); }

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The counters of the all-processors line of /proc/stat: busy and total.
Result<std::pair<double, double>> CpuSample(const Sources& sources) {
  auto content = ReadFile(sources.proc / "stat");
  if (!content) return std::unexpected(content.error());
  std::istringstream lines(*content);
  std::string line;
  std::getline(lines, line);
  std::vector<std::string> f = Fields(line);
  // Needs "cpu" plus at least seven counters; with exactly seven, steal (v[7]) stays 0, and
  // counters past the eighth are never read.
  if (f.size() < 8 || f[0] != "cpu") return Fail("no usable cpu line in /proc/stat");
  double v[8] = {0};
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    try {
      v[i - 1] = std::stod(f[i]);
    } catch (...) {
      return Fail("bad counter \"" + f[i] + "\" in /proc/stat");
    }
  }
  // user nice system idle iowait irq softirq steal
  double busy = v[0] + v[1] + v[2] + v[4] + v[5] + v[6] + v[7];
  // Busy leaves out only idle (v[3]), and the total adds it back, so the two differences across
  // samples give the non-idle share.
  return std::make_pair(busy, busy + v[3]);
}

// getifaddrs yields one entry per address, so entries are merged by name through find, and
// interfaces keep the order they first appear in.
Result<std::vector<NetInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(SystemErrorText("getifaddrs", errno));
  std::vector<NetInterface> interfaces;
  auto find = [&](const std::string& name) -> NetInterface& {
    for (NetInterface& i : interfaces) {
      if (i.name == name) return i;
    }
    interfaces.push_back(NetInterface{name, "", {}, false});
    return interfaces.back();
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    NetInterface& i = find(a->ifa_name);
    // Set from every entry of the interface, including entries without an address; the last one
    // read wins.
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry without an address still creates its interface, with no addresses.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      std::string mac;
      // The hardware address becomes lowercase hex pairs joined by colons, one pair for each of
      // the sll_halen bytes.
      for (int b = 0; b < ll->sll_halen; ++b) {
        char two[4];
        std::snprintf(two, sizeof two, b ? ":%02x" : "%02x", ll->sll_addr[b]);
        mac += two;
      }
      i.mac = mac;
    } else if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      // Any IPv4 address whose first octet is 127 is left out.
      if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) ||
          (ntohl(in->sin_addr.s_addr) >> 24) == 127) {
        continue;
      }
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      i.ipv4.push_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      // Of IPv6 addresses only IPv4-mapped ones are kept, in dotted form from their last four
      // bytes, again without 127.x addresses.
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        if (std::strncmp(text, "127.", 4) != 0) i.ipv4.push_back(text);
      }
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

}  // namespace

std::string getHostName(const Sources& sources) {
  char name[256] = {0};
  // One byte less than the buffer is offered, and that last byte stays zero, so the name is
  // terminated even if cut short.
  if (::gethostname(name, sizeof name - 1) != 0) {
    Failure(sources, "Error getting hostname:", std::strerror(errno));
    return "N/A";
  }
  return name;
}

std::string getUptime(const Sources& sources) {
  auto content = ReadFile(sources.proc / "uptime");
  if (!content) {
    Failure(sources, "Error reading /proc/uptime:", content.error().text());
    return "N/A";
  }
  std::vector<std::string> f = Fields(*content);
  double seconds = 0;
  try {
    if (f.empty()) throw std::invalid_argument("no field");
    size_t used = 0;
    seconds = std::stod(f[0], &used);
    // The whole field must parse: "12.5x" is rejected, not read as 12.5.
    if (used != f[0].size()) throw std::invalid_argument(f[0]);
    // NaN, infinities and figures no clock reaches would overflow the
    // conversion below: ten thousand years is plenty.
    if (!(seconds >= 0 && seconds < 1e4 * 365.25 * 86400)) throw std::out_of_range(f[0]);
  } catch (const std::exception&) {
    Failure(sources, "Error parsing uptime:",
            f.empty() ? "no field in /proc/uptime" : "invalid number \"" + f[0] + "\"");
    return "N/A";
  }
  // Minutes are truncated: 93784.5 s gives 1563 minutes, so "1 days, 2 hours, 3 minutes" with a
  // trailing newline.
  long minutes = static_cast<long>(seconds / 60);
  return std::to_string(minutes / 1440) + " days, " + std::to_string((minutes / 60) % 24) +
         " hours, " + std::to_string(minutes % 60) + " minutes\n";
}

// Local time in ISO 8601 form: "Z" for a zero offset, otherwise a signed hours and minutes offset,
// e.g. tm_gmtoff -16200 gives 16200/3600 = 4 and (16200%3600)/60 = 30, so "-04:30".
std::string getDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text) + "Z";
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                std::labs(offset) / 3600, (std::labs(offset) % 3600) / 60);
  return std::string(text) + zone;
}

std::string getcpuUsage(const Sources& sources) {
  auto first = CpuSample(sources);
  // The sleep's result is ignored, so the second sample is taken even if the wait ended early.
  if (first) (void)SleepFor(sources.stop, sources.cpu_sample);
  // When the first sample failed, the second is a copy of it, so the error reported is the first
  // one's.
  auto second = first ? CpuSample(sources) : first;
  if (!first || !second) {
    Failure(sources, "Error getting CPU usage:", (!first ? first : second).error().text());
    return "N/A";
  }
  double busy = second->first - first->first;
  double total = second->second - first->second;
  // Example: samples (100, 1000) then (160, 1100) give busy 60 over total 100, so 60.00%; no busy
  // time reads 0, and busy time with no total growth reads 100.
  double usage = busy <= 0 ? 0 : total <= 0 ? 100 : std::clamp(busy / total * 100, 0.0, 100.0);
  return Format("CPU Usage: %.2f%%\n", usage);
}

std::string getMemoryUsage(const Sources& sources) {
  auto content = ReadFile(sources.proc / "meminfo");
  if (!content) {
    Failure(sources, "Error getting memory usage:", content.error().text());
    return "N/A";
  }
  std::map<std::string, unsigned long long> kb;
  std::istringstream lines(*content);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f = Fields(line);
    // Only lines whose first field ends in a colon, like "MemTotal: 8000000 kB", are kept, stored
    // under the key without its colon.
    if (f.size() < 2 || f[0].back() != ':') continue;
    const std::string& number = f[1];
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Only digits, and a figure that fits: from_chars reports one that does not.
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
      Failure(sources,
              "Error getting memory usage:", "invalid value \"" + number + "\" in meminfo");
      return "N/A";
    }
    // A repeated key keeps the value of its last line.
    kb[f[0].substr(0, f[0].size() - 1)] = value;
  }
  // A key missing from meminfo reads as 0 through operator[]. Example: MemTotal 8000000, MemFree
  // 2000000, Buffers 100000, Cached 1500000 and SReclaimable 400000 kB leave 4000000 kB used: 7812
  // MB total, 3906 MB used, 50.00%.
  double total = kb["MemTotal"] * 1024.0, free = kb["MemFree"] * 1024.0;
  double cached = (kb["Cached"] + kb["SReclaimable"]) * 1024.0, buffers = kb["Buffers"] * 1024.0;
  double used = total - free - buffers - cached;
  auto mb = [](double bytes) { return std::to_string(static_cast<long long>(bytes / 1048576)); };
  return "Total: " + mb(total) + " MB\n" + "Free: " + mb(free) + " MB\n" + "Used: " + mb(used) +
         " MB\n" + Format("Used Percent: %.2f%%\n", total > 0 ? used / total * 100 : 0);
}

std::string getDiskUsage(const Sources& sources) {
  Result<DiskFigures> figures = [&]() -> Result<DiskFigures> {
    // When set, sources.filesystem supplies the figures and statvfs is not called.
    if (sources.filesystem) return sources.filesystem(sources.root);
    struct statvfs fs {};
    if (::statvfs(sources.root.c_str(), &fs) != 0) return Fail(std::strerror(errno));
    // f_frsize is the unit that f_blocks counts in; f_bsize stands in when it is zero.
    return DiskFigures{fs.f_frsize ? fs.f_frsize : fs.f_bsize,
                       fs.f_blocks,
                       fs.f_bfree,
                       fs.f_bavail,
                       fs.f_files,
                       fs.f_ffree};
  }();
  if (!figures) {
    Failure(sources, "Error getting disk usage:", figures.error().text());
    return "N/A";
  }
  const DiskFigures& f = *figures;
  double block = static_cast<double>(f.block_size);
  // Free counts only the blocks available to unprivileged users, not f_bfree.
  double total = f.blocks * block, free = f.available_blocks * block;
  double used = 0, percent = 0;
  // Used and percent stay 0 unless the file counts are consistent. Percent relates used space to
  // used plus available, so reserved blocks count in neither: 1000 blocks, 300 free and 250
  // available give 700/950, i.e. 73.68%.
  if (f.files >= f.free_files) {
    used = (static_cast<double>(f.blocks) - f.free_blocks) * block;
    percent = used + free > 0 ? used / (used + free) * 100 : 0;
  }
  auto gb = [](double bytes) { return std::to_string(static_cast<long long>(bytes / 1073741824)); };
  return "Total: " + gb(total) + " GB\n" + "Free: " + gb(free) + " GB\n" + "Used: " + gb(used) +
         " GB\n" + Format("Used Percent: %.2f%%\n", percent);
}

std::vector<std::string> getCpuTemp(const Sources& sources) {
  auto matches = [](const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) paths.push_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::string hwmon = (sources.sys / "class/hwmon").string();
  // Glob results are sorted, so readings come out in path order; the device subdirectory is tried
  // only when the first pattern matches nothing.
  std::vector<std::string> files = matches(hwmon + "/hwmon*/temp*_*");
  if (files.empty()) files = matches(hwmon + "/hwmon*/device/temp*_*");
  std::vector<std::pair<std::string, double>> readings;
  int warnings = 0;
  auto value_of = [](const std::string& text, double& value) {
    try {
      size_t used = 0;
      value = std::stod(text, &used);
      return used == text.size();
    } catch (...) {
      return false;
    }
  };
  if (!files.empty()) {
    for (const std::string& file : files) {
      std::filesystem::path path(file);
      std::string base = path.filename().string();
      std::vector<std::string> parts;
      // The file name is split on underscores, e.g. "temp1_input" into "temp1" and "input".
      for (size_t start = 0;;) {
        size_t us = base.find('_', start);
        parts.push_back(
            base.substr(start, us == std::string::npos ? std::string::npos : us - start));
        if (us == std::string::npos) break;
        start = us + 1;
      }
      // Label files are labels, not readings, and are skipped here; they are read below for their
      // reading.
      if (parts.size() < 2 || parts[1] == "label") continue;
      auto name = ReadFile(path.parent_path() / "name");
      auto content = ReadFile(path);
      double value = 0;
      if (!name || !content || !value_of(Trim(*content), value)) {
        ++warnings;
        continue;
      }
      std::string label;
      // An optional label is lowercased with spaces removed, e.g. "Package id 0" becomes
      // "packageid0_".
      if (auto l = ReadFile(path.parent_path() / (parts[0] + "_label"))) {
        std::string lowered;
        for (char c : Trim(*l)) {
          if (c != ' ')
            lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        label = lowered + "_";
      }
      std::string suffix;
      for (size_t i = 1; i < parts.size(); ++i) suffix += parts[i];
      for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Parts after the first are joined without underscores, so "temp1_crit_alarm" gives
      // "critalarm"; the chip name "coretemp" with that label and "input" makes
      // "coretemp_packageid0_input", and 45000 millidegrees reads 45.00.
      readings.emplace_back(Trim(*name) + "_" + label + Trim(suffix), value / 1000);
    }
  } else {
    // Thermal zones are read only when no hwmon file matched at all.
    for (const std::string& zone :
         matches((sources.sys / "class/thermal").string() + "/thermal_zone*")) {
      auto type = ReadFile(std::filesystem::path(zone) / "type");
      auto temp = ReadFile(std::filesystem::path(zone) / "temp");
      double value = 0;
      if (!type || !temp || !value_of(Trim(*temp), value)) {
        ++warnings;
        continue;
      }
      readings.emplace_back(Trim(*type), value / 1000);
    }
  }
  // One unreadable or unparsable file discards every reading and reports only how many failed.
  if (warnings > 0) {
    Failure(sources, "Error getting temperature information:",
            "Number of warnings: " + std::to_string(warnings));
    return {"N/A"};
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : readings) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Sensor: %s, Temperature: %.2f\xc2\xb0"
                  "C\n",
                  key.c_str(), value);
    out.push_back(text);
  }
  return out;
}

std::vector<IpAddr> getIpAddrs(const Sources& sources) {
  // sources.interfaces, when set, replaces the system's own list.
  auto interfaces = sources.interfaces ? sources.interfaces() : SystemInterfaces();
  if (!interfaces) {
    Failure(sources, "Error:", interfaces.error().text());
    return {IpAddr{"N/A", "N/A", "N/A"}};
  }
  std::vector<IpAddr> out;
  for (const NetInterface& i : *interfaces) {
    // Only these three interfaces are reported, one entry per IPv4 address; an interface without
    // IPv4 adds nothing, so the result may be empty rather than the N/A entry.
    if (i.name != "eth0" && i.name != "tun0" && i.name != "ppp0") continue;
    for (const std::string& address : i.ipv4) out.push_back(IpAddr{i.name, address, i.mac});
  }
  return out;
}

std::vector<SystemUSBDevice> getSystemUSBDevices(const Sources& sources) {
  int pipe_fds[2];
  // Close-on-exec keeps the read end out of the child; the dup2 copy on its stdout is not
  // close-on-exec, so the child keeps its output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    Failure(sources, "Error running lsusb:", std::strerror(errno));
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string program = sources.lsusb;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  // The program is found through PATH unless its name holds a slash; rc is an error number itself,
  // not errno. The child's stdin is /dev/null and its stderr is inherited.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    Failure(sources, "Error running lsusb:", "exec: \"" + program + "\": " + std::strerror(rc));
    return {};
  }
  std::string output;
  char buf[4096];
  // Reads until end of file; an interrupted read is retried, and any other error stops reading and
  // keeps what arrived.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Any exit other than status 0 discards the output read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Failure(sources, "Error running lsusb:", "exit status " + std::to_string(WEXITSTATUS(status)));
    return {};
  }
  std::vector<SystemUSBDevice> devices;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f = Fields(line);
    // A line like "Bus 001 Device 002: ID 1234:5678 Some Hub" splits into fields where 1 is the
    // bus, 3 the device with its colon stripped, 5 the ID pair and 6 onward the description, so a
    // line needs at least seven fields.
    if (f.size() <= 6) continue;
    std::string description = f[6];
    for (size_t i = 7; i < f.size(); ++i) description += " " + f[i];
    devices.push_back(SystemUSBDevice{f[5], f[1], f[3].substr(0, f[3].size() - 1), description});
  }
  return devices;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A host with a colon gets brackets: "::1" and "80" become "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool checkIpAndPort(const std::string& ip, const std::string& port, const Sources& sources) {
  const std::string address = JoinHostPort(ip, port);
  // Only reachability is tested: the connected socket is closed at once, and a failure is reported
  // in the "dial tcp" form.
  auto connected = DialTcp(ip, port, sources.dial_timeout, sources.stop);
  if (!connected) {
    Out(sources, "Failed to connect to " + address + ": dial tcp " + address + ": " +
                     connected.error().text() + "\n");
    return false;
  }
  ::close(*connected);
  return true;
}

}  // namespace posnode::stats
