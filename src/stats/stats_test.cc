#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>

#include "apispec_v2/http.h"
#include "stats/stats.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace posnode::stats {
namespace {

// Collectors read a fixture tree; their failure lines are captured.
class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    sources_.proc = dir_.path() / "proc";
    sources_.sys = dir_.path() / "sys";
    sources_.cpu_sample = std::chrono::milliseconds(10);
    sources_.out = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      out_ += line;
    };
    std::filesystem::create_directories(sources_.proc);
  }
  void Write(const std::string& relative, const std::string& content) {
    std::filesystem::path path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    dir_.Write(relative, content);
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }

  testing::TempDir dir_;
  Sources sources_;
  std::mutex mu_;
  std::string out_;
};

TEST_F(CollectorTest, Uptime) {
  struct Case {
    std::string file;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"59.9 100.0\n", "0 days, 0 hours, 0 minutes\n"},
                                         {"86400.00 1.0\n", "1 days, 0 hours, 0 minutes\n"},
                                         {"93784.5 1\n", "1 days, 2 hours, 3 minutes\n"},
                                         {"", "N/A"},
                                         {"abc 1\n", "N/A"},
                                         {"nan 1\n", "N/A"},
                                         {"inf 1\n", "N/A"},
                                         {"1e300 1\n", "N/A"},
                                         {"-5 1\n", "N/A"}}) {
    Write("proc/uptime", c.file);
    EXPECT_EQ(getUptime(sources_), c.want) << c.file;
  }
  EXPECT_NE(out().find("Error parsing uptime: "), std::string::npos) << out();
  std::filesystem::remove(dir_.path() / "proc/uptime");
  EXPECT_EQ(getUptime(sources_), "N/A");
  EXPECT_NE(out().find("Error reading /proc/uptime: "), std::string::npos);
}

TEST_F(CollectorTest, MemoryAndCpu) {
  Write("proc/meminfo",
        "MemTotal:        3999000 kB\nMemFree:          999000 kB\nBuffers:            1000 kB\n"
        "Cached:           100000 kB\nSReclaimable:      24000 kB\n");
  EXPECT_EQ(getMemoryUsage(sources_),
            "Total: 3905 MB\nFree: 975 MB\nUsed: 2807 MB\nUsed Percent: 71.89%\n");
  for (const char* bad : {"MemTotal: lots kB\n", "MemTotal: 123456789012345678901234 kB\n",
                          "MemTotal: -5 kB\n", "MemTotal: +5 kB\n"}) {
    Write("proc/meminfo", bad);
    EXPECT_EQ(getMemoryUsage(sources_), "N/A") << bad;
  }
  Write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 1 1 1\n");
  EXPECT_EQ(getcpuUsage(sources_), "CPU Usage: 0.00%\n");  // nothing moved in the window
  Write("proc/stat", "intr 1\n");
  EXPECT_EQ(getcpuUsage(sources_), "N/A");
  EXPECT_NE(out().find("Error getting CPU usage: "), std::string::npos);
}

TEST_F(CollectorTest, DiskUsageFigures) {
  // 31,000,000,000 bytes in 4 KiB blocks (7,568,359 blocks, a little less).
  sources_.filesystem = [](const std::filesystem::path&) {
    return Result<DiskFigures>(DiskFigures{4096, 7568359, 5000000, 4500000, 100, 50});
  };
  EXPECT_EQ(getDiskUsage(sources_),
            "Total: 28 GB\nFree: 17 GB\nUsed: 9 GB\nUsed Percent: 36.34%\n");
  sources_.filesystem = [](const std::filesystem::path&) {
    return Result<DiskFigures>(DiskFigures{4096, 1000, 500, 400, 10, 20});  // odd file counts
  };
  EXPECT_EQ(getDiskUsage(sources_), "Total: 0 GB\nFree: 0 GB\nUsed: 0 GB\nUsed Percent: 0.00%\n");
}

TEST_F(CollectorTest, DiskUsageOfARealFileSystem) {
  sources_.root = dir_.path();
  std::string disk = getDiskUsage(sources_);
  EXPECT_TRUE(std::regex_match(disk, std::regex("Total: \\d+ GB\nFree: \\d+ GB\nUsed: \\d+ GB\n"
                                                "Used Percent: \\d+\\.\\d\\d%\n")))
      << disk;
  sources_.root = dir_.path() / "missing";
  EXPECT_EQ(getDiskUsage(sources_), "N/A");
}

TEST_F(CollectorTest, Temperatures) {
  Write("sys/class/hwmon/hwmon0/name", "cpu_thermal\n");
  Write("sys/class/hwmon/hwmon0/temp1_input", "48312\n");
  Write("sys/class/hwmon/hwmon1/name", "coretemp\n");
  Write("sys/class/hwmon/hwmon1/temp2_input", "51000\n");
  Write("sys/class/hwmon/hwmon1/temp2_label", "Core 0\n");
  EXPECT_EQ(getCpuTemp(sources_),
            (std::vector<std::string>{"Sensor: cpu_thermal_input, Temperature: 48.31\xc2\xb0"
                                      "C\n",
                                      "Sensor: coretemp_core0_input, Temperature: 51.00\xc2\xb0"
                                      "C\n"}));
  Write("sys/class/hwmon/hwmon1/temp3_input", "hot\n");
  EXPECT_EQ(getCpuTemp(sources_), std::vector<std::string>{"N/A"});
  EXPECT_NE(out().find("Error getting temperature information: Number of warnings: 1"),
            std::string::npos);
  std::filesystem::remove_all(dir_.path() / "sys/class/hwmon");
  Write("sys/class/thermal/thermal_zone0/type", "soc\n");
  Write("sys/class/thermal/thermal_zone0/temp", "40500\n");
  EXPECT_EQ(getCpuTemp(sources_), std::vector<std::string>{"Sensor: soc, Temperature: 40.50\xc2\xb0"
                                                           "C\n"});
  std::filesystem::remove_all(dir_.path() / "sys");
  EXPECT_TRUE(getCpuTemp(sources_).empty());
}

TEST_F(CollectorTest, Addresses) {
  sources_.interfaces = [] {
    return Result<std::vector<NetInterface>>(
        std::vector<NetInterface>{{"lo", "", {"127.0.0.1"}, true},
                                  {"wlan0", "aa:bb:cc:dd:ee:ff", {"192.168.1.9"}, false},
                                  {"eth0", "b8:27:eb:01:02:03", {"10.1.2.3"}, false},
                                  {"tun0", "", {"10.8.0.2"}, false}});
  };
  std::vector<IpAddr> got = getIpAddrs(sources_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, "eth0");
  EXPECT_EQ(got[0].Mac, "b8:27:eb:01:02:03");
  EXPECT_EQ(got[1].Addr, "10.8.0.2");
  EXPECT_EQ(got[1].Mac, "");
  sources_.interfaces = [] {
    return Result<std::vector<NetInterface>>(std::vector<NetInterface>{
        {"lo", "", {"127.0.0.1"}, true}, {"wlan0", "aa:bb", {"192.168.1.9"}, false}});
  };
  EXPECT_TRUE(getIpAddrs(sources_).empty());
  sources_.interfaces = [] { return Result<std::vector<NetInterface>>(Fail("no netlink")); };
  got = getIpAddrs(sources_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type + got[0].Addr + got[0].Mac, "N/AN/AN/A");
  EXPECT_NE(out().find("Error: no netlink\n"), std::string::npos);
}

TEST_F(CollectorTest, UsbListing) {
  Write("bin/lsusb",
        "#!/bin/sh\necho 'Bus 001 Device 004: ID 0403:6001 Maker Name Product'\n"
        "echo 'Bus 001 Device 001: ID 1d6b:0002'\necho\n");
  std::filesystem::permissions(dir_.path() / "bin/lsusb", std::filesystem::perms::owner_all);
  sources_.lsusb = (dir_.path() / "bin/lsusb").string();
  std::vector<SystemUSBDevice> got = getSystemUSBDevices(sources_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Bus, "001");
  EXPECT_EQ(got[0].Device, "004");
  EXPECT_EQ(got[0].Id, "0403:6001");
  EXPECT_EQ(got[0].Description, "Maker Name Product");
  sources_.lsusb = "posnode-no-such-lsusb";
  EXPECT_TRUE(getSystemUSBDevices(sources_).empty());
  EXPECT_NE(out().find("Error running lsusb: "), std::string::npos);
}

TEST_F(CollectorTest, Reachability) {
  testing::RecordingHttpServer listening([](const testing::RecordedRequest&) {
    return testing::ScriptedAnswer{200, "", ""};
  });
  EXPECT_TRUE(checkIpAndPort("127.0.0.1", std::to_string(listening.port()), sources_));
  EXPECT_FALSE(checkIpAndPort("127.0.0.1", "1", sources_));
  EXPECT_NE(out().find("Failed to connect to 127.0.0.1:1: "), std::string::npos);
  EXPECT_EQ(JoinHostPort("::1", "5671"), "[::1]:5671");
  EXPECT_FALSE(checkIpAndPort("::1", "1", sources_));
  EXPECT_NE(out().find("Failed to connect to [::1]:1: "), std::string::npos);
}

// --- the page ---

HostStats Sample() {
  HostStats s;
  s.Hostname = "till-1";
  s.CpuTemp = {"a", "b"};
  s.PosNode = {"B", "dev-1", "AB+C", {{"add", "B-0fe6-0811", "CASH_DRAWER", "Drawer", true}}};
  s.RabbitmqQueues = {{"zeta", true}, {"<alpha>", true}};
  s.PuppetIpPort = "puppet:8140";
  s.RabbitMQOk = true;
  return s;
}

TEST(PageTest, EscapesAndOrders) {
  auto page = RenderPage(Sample());
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_NE(page->find("<td>&lt;alpha&gt;</td>"), std::string::npos);
  EXPECT_LT(page->find("&lt;alpha&gt;"), page->find("zeta"));
  EXPECT_NE(page->find("<td>AB&#43;C</td>"), std::string::npos);
  EXPECT_NE(page->find("<td>[a b]</td>"), std::string::npos);
  EXPECT_NE(page->find("<td>Puppet (puppet:8140)</td><td>false</td>"), std::string::npos);
  EXPECT_NE(page->find("<td>B-0fe6-0811</td><td>CASH_DRAWER</td><td>Drawer</td><td>true</td>"),
            std::string::npos);
  const char* captions[] = {"System Stats",
                            "Network",
                            "PosNode",
                            "Available USB Devices",
                            "Allowed Peripherals",
                            "RabbitMQ Queues",
                            "Firewall Service Check"};
  size_t at = 0;
  for (const char* caption : captions) {
    size_t next = page->find(std::string("<caption><b>") + caption + "</b></caption>", at);
    ASSERT_NE(next, std::string::npos) << caption;
    at = next;
  }
  HostStats empty;
  auto bare = RenderPage(empty);
  EXPECT_NE(bare->find("<th>Supported</th></tr></thead>\n<tbody>\n</tbody>"), std::string::npos);
  EXPECT_NE(bare->find("<td>[]</td>"), std::string::npos);
}

TEST(PageTest, ServedForEveryPathAndMethod) {
  // A free port on loopback for the server (the probe socket is closed again).
  int port;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  Sources sources;
  sources.cpu_sample = std::chrono::milliseconds(10);
  sources.lsusb = "posnode-no-such-lsusb";
  sources.out = [](const std::string&) {};
  PageInputs inputs{.pos_node =
                        [] {
                          return posNode{"B", "", "", {}};
                        },
                    .queues =
                        [] {
                          return std::map<std::string, bool>{{"B-posnode", true}};
                        },
                    .target_hosts =
                        [] {
                          return std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"};
                        }};
  std::thread server([&] { ServeStats("127.0.0.1", port, sources, inputs); });
  server.detach();  // ServeStats never returns; the test process ends it
  auto doer = apispec_v2::NewCurlDoer();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto send = [&](const std::string& method, const std::string& path) {
    return doer->Do({},
                    apispec_v2::HttpRequest{method, base + path, {}, method == "GET" ? "" : "x"});
  };
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = send("GET", "/").has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up);
  auto started = std::chrono::steady_clock::now();
  auto favicon = send("GET", "/favicon.ico");
  auto posted = send("POST", "/anything");
  ASSERT_TRUE(favicon.has_value()) << favicon.error().text();
  ASSERT_TRUE(posted.has_value()) << posted.error().text();
  EXPECT_EQ(favicon->status_code, 200);
  EXPECT_EQ(posted->status_code, 200);
  EXPECT_EQ(favicon->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(posted->body.find("<td>B-posnode</td>"), std::string::npos);
  EXPECT_NE(posted->body.find("<td>RabbitMQ (127.0.0.1:5671)</td><td>false</td>"),
            std::string::npos);
  // Refused targets answer at once: the two pages took well under the 15 s of silent ones.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace posnode::stats
