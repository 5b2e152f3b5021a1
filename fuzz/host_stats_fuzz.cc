// The host-statistics collectors on any /proc and /sys content: the input is
// split at NUL bytes into /proc/uptime, /proc/stat, /proc/meminfo and a
// thermal zone's temp, written to a scratch tree the collectors read.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "stats/stats.h"

namespace {

const std::filesystem::path& Tree() {
  static const std::filesystem::path root = [] {
    std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto dir = base / ("posnode-fuzz-stats-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "proc");
    std::filesystem::create_directories(dir / "sys/class/thermal/thermal_zone0");
    std::ofstream(dir / "sys/class/thermal/thermal_zone0/type") << "cpu-thermal\n";
    std::atexit([] { std::filesystem::remove_all(Tree()); });
    return dir;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& root = Tree();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (const char* file :
       {"proc/uptime", "proc/stat", "proc/meminfo", "sys/class/thermal/thermal_zone0/temp"}) {
    size_t end = rest.find('\0');
    std::ofstream(root / file, std::ios::binary | std::ios::trunc) << rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  posnode::stats::Sources sources;
  sources.proc = root / "proc";
  sources.sys = root / "sys";
  sources.cpu_sample = std::chrono::milliseconds(0);
  sources.out = [](const std::string&) {};
  (void)posnode::stats::getUptime(sources);
  (void)posnode::stats::getcpuUsage(sources);
  (void)posnode::stats::getMemoryUsage(sources);
  (void)posnode::stats::getCpuTemp(sources);
  return 0;
}
