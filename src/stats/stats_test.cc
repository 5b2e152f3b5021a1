/*
 * Tests the status page in three layers: the collectors against a fixture /proc and /sys tree in a
 * temporary directory, with their failure lines captured through Sources::out; RenderPage against
 * hand-built HostStats; and ServeStats over real loopback sockets, run on a jthread whose stop
 * token ends it. Collector tests swap in the interface list, the disk figures and the lsusb
 * program through Sources. The real statvfs test accepts any figures, and the IPv6 test skips on a
 * host without IPv6. Server tests send raw bytes through RawClient, so malformed, oversized and
 * slow requests reach the server exactly as written.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  // Points proc and sys into the temporary directory and shortens the CPU sample to 10 ms, so
  // getcpuUsage returns quickly.
  CollectorTest() {
    sources_.proc = dir_.path() / "proc";
    sources_.sys = dir_.path() / "sys";
    sources_.cpu_sample = std::chrono::milliseconds(10);
    // Collectors may run concurrently, so the captured text is guarded by mu_; lines are appended
    // without a separator, and tests search the whole text for a fragment.
    sources_.out = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      out_ += line;
    };
    // Only proc exists up front; sys appears only when Write puts a file under it, so a test can
    // remove it to see an absent tree.
    std::filesystem::create_directories(sources_.proc);
  }
  // Creates the parent directories before writing, so a deep fixture such as
  // sys/class/hwmon/hwmon0/name can be written in one call.
  void Write(const std::string& relative, const std::string& content) {
    std::filesystem::path path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    dir_.Write(relative, content);
  }
  // Reads under the same lock the capture uses, since a collector may still be writing through
  // sources_.out.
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
  // Uptime is whole days, hours and minutes with the seconds dropped: 93784.5 is 86400 (1 day)
  // plus 7200 (2 hours) plus 180 (3 minutes) plus 4.5 seconds. Empty, non-numeric, NaN, infinite,
  // huge and negative first fields all give N/A.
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
  // The bad cases in the loop leave this parse-failure prefix in the captured text.
  EXPECT_NE(out().find("Error parsing uptime: "), std::string::npos) << out();
  // A missing file is a read failure with its own message, and that message names /proc/uptime
  // literally even though the fixture tree sits elsewhere.
  std::filesystem::remove(dir_.path() / "proc/uptime");
  EXPECT_EQ(getUptime(sources_), "N/A");
  EXPECT_NE(out().find("Error reading /proc/uptime: "), std::string::npos);
}

TEST_F(CollectorTest, MemoryAndCpu) {
  Write("proc/meminfo",
        "MemTotal:        3999000 kB\nMemFree:          999000 kB\nBuffers:            1000 kB\n"
        "Cached:           100000 kB\nSReclaimable:      24000 kB\n");
  // Figures are kB divided by 1024 and truncated: total 3999000 is 3905 MB and free 999000 is 975
  // MB. Used subtracts free, buffers, cached and SReclaimable from total, which gives 2875000 kB
  // or 2807 MB. The percent is 2875000 over 3999000, which is 71.89%.
  EXPECT_EQ(getMemoryUsage(sources_),
            "Total: 3905 MB\nFree: 975 MB\nUsed: 2807 MB\nUsed Percent: 71.89%\n");
  // A value must be plain digits that fit: words, a 24-digit number, a minus sign and even an
  // explicit plus sign all give N/A.
  for (const char* bad : {"MemTotal: lots kB\n", "MemTotal: 123456789012345678901234 kB\n",
                          "MemTotal: -5 kB\n", "MemTotal: +5 kB\n"}) {
    Write("proc/meminfo", bad);
    EXPECT_EQ(getMemoryUsage(sources_), "N/A") << bad;
  }
  Write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 1 1 1\n");
  EXPECT_EQ(getcpuUsage(sources_), "CPU Usage: 0.00%\n");  // nothing moved in the window
  // Without an aggregate "cpu" line there is nothing to sample, so the result is N/A with a
  // failure line.
  Write("proc/stat", "intr 1\n");
  EXPECT_EQ(getcpuUsage(sources_), "N/A");
  EXPECT_NE(out().find("Error getting CPU usage: "), std::string::npos);
}

TEST_F(CollectorTest, DiskUsageFigures) {
  // 31,000,000,000 bytes in 4 KiB blocks (7,568,359 blocks, a little less).
  sources_.filesystem = [](const std::filesystem::path&) {
    return Result<DiskFigures>(DiskFigures{4096, 7568359, 5000000, 4500000, 100, 50});
  };
  // Free is the available blocks, not the free ones: 4,500,000 × 4096 bytes is 17.17 GiB, shown as
  // 17. Used is blocks minus free blocks, 2,568,359 blocks or 9.8 GiB, shown as 9. The percent is
  // used over used plus available: 2,568,359 / 7,068,359 = 36.34%. Every size is truncated to
  // whole GiB, so the total of 28.87 shows as 28.
  EXPECT_EQ(getDiskUsage(sources_),
            "Total: 28 GB\nFree: 17 GB\nUsed: 9 GB\nUsed Percent: 36.34%\n");
  sources_.filesystem = [](const std::filesystem::path&) {
    return Result<DiskFigures>(DiskFigures{4096, 1000, 500, 400, 10, 20});  // odd file counts
  };
  // A file system of about 4 MB rounds every size down to 0 GB, and the file counts, with more
  // free than total, do not turn the result into N/A.
  EXPECT_EQ(getDiskUsage(sources_), "Total: 0 GB\nFree: 0 GB\nUsed: 0 GB\nUsed Percent: 0.00%\n");
}

TEST_F(CollectorTest, DiskUsageOfARealFileSystem) {
  // With filesystem left null the real statvfs is used, so only the shape of the text is checked;
  // the figures depend on the host.
  sources_.root = dir_.path();
  std::string disk = getDiskUsage(sources_);
  EXPECT_TRUE(std::regex_match(disk, std::regex("Total: \\d+ GB\nFree: \\d+ GB\nUsed: \\d+ GB\n"
                                                "Used Percent: \\d+\\.\\d\\d%\n")))
      << disk;
  // statvfs fails on a path that does not exist, and the collector falls back to N/A.
  sources_.root = dir_.path() / "missing";
  EXPECT_EQ(getDiskUsage(sources_), "N/A");
}

TEST_F(CollectorTest, Temperatures) {
  // An hwmon device is read as its name plus tempN_input in millidegrees, so 48312 becomes 48.31.
  Write("sys/class/hwmon/hwmon0/name", "cpu_thermal\n");
  Write("sys/class/hwmon/hwmon0/temp1_input", "48312\n");
  Write("sys/class/hwmon/hwmon1/name", "coretemp\n");
  Write("sys/class/hwmon/hwmon1/temp2_input", "51000\n");
  // A label becomes part of the sensor name in lower case without spaces: "Core 0" gives
  // coretemp_core0_input. Without a label the name is the device name plus _input.
  Write("sys/class/hwmon/hwmon1/temp2_label", "Core 0\n");
  // The degree sign is written as its UTF-8 bytes, and the literal is split before "C"; otherwise
  // C would be read as a third hex digit of the escape.
  EXPECT_EQ(getCpuTemp(sources_),
            (std::vector<std::string>{"Sensor: cpu_thermal_input, Temperature: 48.31\xc2\xb0"
                                      "C\n",
                                      "Sensor: coretemp_core0_input, Temperature: 51.00\xc2\xb0"
                                      "C\n"}));
  // One unreadable reading spoils the whole list: the result is the single entry N/A, and the
  // failure line counts the warnings.
  Write("sys/class/hwmon/hwmon1/temp3_input", "hot\n");
  EXPECT_EQ(getCpuTemp(sources_), std::vector<std::string>{"N/A"});
  EXPECT_NE(out().find("Error getting temperature information: Number of warnings: 1"),
            std::string::npos);
  std::filesystem::remove_all(dir_.path() / "sys/class/hwmon");
  // Once hwmon is gone, thermal zones supply the reading: the zone's type is the sensor name and
  // its temp is in millidegrees.
  Write("sys/class/thermal/thermal_zone0/type", "soc\n");
  Write("sys/class/thermal/thermal_zone0/temp", "40500\n");
  EXPECT_EQ(getCpuTemp(sources_), std::vector<std::string>{"Sensor: soc, Temperature: 40.50\xc2\xb0"
                                                           "C\n"});
  // With no sys tree at all there are no sensors, which gives an empty list rather than N/A.
  std::filesystem::remove_all(dir_.path() / "sys");
  EXPECT_TRUE(getCpuTemp(sources_).empty());
}

TEST_F(CollectorTest, Addresses) {
  // Only the eth0 and tun0 entries come back, in input order: loopback is skipped, and wlan0 is
  // dropped even though it has an address and a MAC.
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
  // A failing interface list gives a single row with N/A in every field, and the error text is
  // written after "Error: ".
  sources_.interfaces = [] { return Result<std::vector<NetInterface>>(Fail("no netlink")); };
  got = getIpAddrs(sources_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type + got[0].Addr + got[0].Mac, "N/AN/AN/A");
  EXPECT_NE(out().find("Error: no netlink\n"), std::string::npos);
}

TEST_F(CollectorTest, UsbListing) {
  // The script lists two devices and a blank line; only the first line, which has a description
  // after its ID, comes back, split into bus, device, ID and the rest of the line.
  Write("bin/lsusb",
        "#!/bin/sh\necho 'Bus 001 Device 004: ID 0403:6001 Maker Name Product'\n"
        "echo 'Bus 001 Device 001: ID 1d6b:0002'\necho\n");
  // owner_all makes the script executable; it is given by full path because lsusb is run without a
  // shell.
  std::filesystem::permissions(dir_.path() / "bin/lsusb", std::filesystem::perms::owner_all);
  sources_.lsusb = (dir_.path() / "bin/lsusb").string();
  std::vector<SystemUSBDevice> got = getSystemUSBDevices(sources_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Bus, "001");
  EXPECT_EQ(got[0].Device, "004");
  EXPECT_EQ(got[0].Id, "0403:6001");
  EXPECT_EQ(got[0].Description, "Maker Name Product");
  // A program that cannot be found gives an empty list and a failure line.
  sources_.lsusb = "posnode-no-such-lsusb";
  EXPECT_TRUE(getSystemUSBDevices(sources_).empty());
  EXPECT_NE(out().find("Error running lsusb: "), std::string::npos);
}

TEST_F(CollectorTest, Reachability) {
  // The answer the server sends never matters here: checkIpAndPort only connects and closes, so
  // only the listening port counts.
  testing::RecordingHttpServer listening([](const testing::RecordedRequest&) {
    return testing::ScriptedAnswer{200, "", ""};
  });
  EXPECT_TRUE(checkIpAndPort("127.0.0.1", std::to_string(listening.port()), sources_));
  // Port 1 on loopback is expected to have no listener, so the dial is refused and the failure
  // line names the target as host:port.
  EXPECT_FALSE(checkIpAndPort("127.0.0.1", "1", sources_));
  EXPECT_NE(out().find("Failed to connect to 127.0.0.1:1: "), std::string::npos);
  EXPECT_EQ(JoinHostPort("::1", "5671"), "[::1]:5671");
  // An IPv6 literal is bracketed in the failure line, the same form JoinHostPort gives.
  EXPECT_FALSE(checkIpAndPort("::1", "1", sources_));
  EXPECT_NE(out().find("Failed to connect to [::1]:1: "), std::string::npos);
}

// A stop (the server's) ends a dial to a host that never answers at once,
// instead of after its time-out.
TEST_F(CollectorTest, StoppedReachabilityDialEndsAtOnce) {
  // With complete_handshakes=false the connect stays pending, so only the stop or the two-minute
  // time-out can end it; if the stop were ignored the test would run for minutes.
  testing::SilentTcpServer unanswered(/*complete_handshakes=*/false);
  std::stop_source stop;
  sources_.stop = stop.get_token();
  sources_.dial_timeout = std::chrono::minutes(2);
  // Requests the stop 200 ms in, from another thread, while checkIpAndPort blocks on this one; the
  // jthread joins at the end of scope.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  EXPECT_FALSE(checkIpAndPort("127.0.0.1", std::to_string(unanswered.port()), sources_));
  EXPECT_NE(out().find("operation was canceled"), std::string::npos) << out();
}

// --- the page ---

HostStats Sample() {
  // The values are chosen to probe the page. "<alpha>" tests escaping and sort order, the "+" in
  // the activation code tests its character reference, "lost" is a queue served once, and "kept"
  // is a refusal for a queue never served. The Puppet target is set while PuppetOk stays false.
  HostStats s;
  s.Hostname = "till-1";
  s.CpuTemp = {"a", "b"};
  // The aggregate order is Id, Identifier, ActivationCode, Peripherals; the printer's sixth field
  // is its PrinterStatus.
  s.PosNode = {"B",
               "dev-1",
               "AB+C",
               {{"add", "B-0fe6-0811", "CASH_DRAWER", "Drawer", true},
                {"add", "B-04b8-0e03", "RECEIPT_PRINTER", "TM-T20", true, "out of paper"}}};
  s.RabbitmqQueues = {{"zeta", true}, {"<alpha>", true}, {"lost", false}};
  s.RabbitmqQueueRefusals = {{"kept", "the broker holds it as a <classic> queue"}};
  s.PuppetIpPort = "puppet:8140";
  s.RabbitMQOk = true;
  return s;
}

TEST(PageTest, EscapesAndOrders) {
  auto page = RenderPage(Sample());
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_NE(page->find("<td>&lt;alpha&gt;</td>"), std::string::npos);
  // std::map keeps queues sorted by byte, and '<' sorts before letters, so the escaped <alpha> row
  // comes before zeta.
  EXPECT_LT(page->find("&lt;alpha&gt;"), page->find("zeta"));
  // A queue opened once and not served now says so; a served one shows its name alone.
  EXPECT_NE(page->find("<td>lost (not served now)</td>"), std::string::npos);
  EXPECT_NE(page->find("<td>zeta</td>"), std::string::npos);
  // A queue the broker refuses says why, also one that was never served.
  EXPECT_NE(page->find("<td>kept (not served now): the broker holds it as a &lt;classic&gt; "
                       "queue</td>"),
            std::string::npos);
  // A receipt printer's state stands beside its name; a drawer has none.
  EXPECT_NE(page->find("<td>TM-T20 (out of paper)</td>"), std::string::npos);
  EXPECT_NE(page->find("<td>Drawer</td>"), std::string::npos);
  // The job journal is named only when it cannot be written.
  EXPECT_EQ(page->find("Job journal"), std::string::npos);
  HostStats without_journal = Sample();
  without_journal.PosNode.JobJournalUnavailable = true;
  auto warned = RenderPage(without_journal);
  ASSERT_TRUE(warned.has_value());
  EXPECT_NE(warned->find("<td>Job journal</td><td>unavailable: a retried job may print twice</td>"),
            std::string::npos);
  // Events are named only when the broker refuses them.
  EXPECT_EQ(page->find("<td>Events</td>"), std::string::npos);
  HostStats without_events = Sample();
  without_events.PosNode.EventsOff = "Exception (403) Reason: \"ACCESS_REFUSED <x>\"";
  auto off = RenderPage(without_events);
  ASSERT_TRUE(off.has_value());
  EXPECT_NE(off->find("<td>Events</td><td>off: Exception (403) Reason: &#34;ACCESS_REFUSED "
                      "&lt;x&gt;&#34;</td>"),
            std::string::npos)
      << *off;
  // "+" becomes &#43; and a double quote becomes &#34;: numeric references rather than named ones.
  EXPECT_NE(page->find("<td>AB&#43;C</td>"), std::string::npos);
  // CpuTemp is shown as its entries in brackets separated by a space; an empty list shows as [].
  EXPECT_NE(page->find("<td>[a b]</td>"), std::string::npos);
  // The row shows the target together with its flag, which is false here because Sample sets only
  // RabbitMQOk.
  EXPECT_NE(page->find("<td>Puppet (puppet:8140)</td><td>false</td>"), std::string::npos);
  EXPECT_NE(page->find("<td>B-0fe6-0811</td><td>CASH_DRAWER</td><td>Drawer</td><td>true</td>"),
            std::string::npos);
  // The captions must appear in this order, because each search starts where the previous caption
  // was found.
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
  // A default HostStats still renders: the peripherals table has an empty body and CpuTemp shows
  // [].
  HostStats empty;
  auto bare = RenderPage(empty);
  EXPECT_NE(bare->find("<th>Supported</th></tr></thead>\n<tbody>\n</tbody>"), std::string::npos);
  EXPECT_NE(bare->find("<td>[]</td>"), std::string::npos);
}

// --- the page's HTTP server ---

// A raw client: connects to 127.0.0.1:`port`, sends `request` (if any) and
// reads until the server closes or `patience` runs out.
class RawClient {
 public:
  // Opens a blocking IPv4 connection to loopback. A refused connect is recorded rather than
  // treated as fatal, so Start can poll with it until the server listens.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a send on a connection the server has already closed into a failed return
  // instead of SIGPIPE; a partial send also counts as a failure.
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // SO_RCVTIMEO makes each recv fail once patience passes without data, which ends the loop; 1500
  // ms becomes 1 s and 500000 µs. Whatever was read is returned as it stands, so a timed-out read
  // looks like a short or empty response.
  std::string ReadAll(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    timeval limit{static_cast<time_t>(patience.count() / 1000),
                  static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    char buf[8192];
    ssize_t n;
    // The page's "lsusb" child ends with a signal that may interrupt the read.
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class PageServerTest : public ::testing::Test {
 protected:
  // Picks a free port, points lsusb at a program that does not exist and discards failure lines,
  // so each page builds quickly and quietly; then it serves on a jthread.
  void Start(ServeLimits limits = {}) {
    port_ = testing::FreeLoopbackPort();
    sources_.cpu_sample = std::chrono::milliseconds(10);
    sources_.lsusb = "posnode-no-such-lsusb";
    sources_.out = [](const std::string&) {};
    // The three target hosts fill the Puppet, RabbitMQ and NETS ECR rows in that order, all on
    // loopback; the body test expects the RabbitMQ row at port 5671.
    inputs_ =
        PageInputs{.pos_node =
                       [] {
                         return posNode{"B", "", "", {}};
                       },
                   .queues =
                       [] {
                         return std::map<std::string, bool>{{"B-posnode", true}};
                       },
                   .queue_refusals = {},
                   .target_hosts =
                       [] {
                         return std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"};
                       }};
    // ServeStats receives the jthread's own stop token, so TearDown's request_stop ends it;
    // served_ is read only after join.
    server_ = std::jthread([this, limits](std::stop_token stop) {
      served_ = ServeStats("127.0.0.1", port_, sources_, inputs_, stop, limits);
    });
    // Polls up to 500 times, 10 ms apart (about 5 s), with a connection that is opened and dropped
    // at once; the server sees it as an idle visitor.
    for (int i = 0; i < 500; ++i) {
      if (RawClient(port_).connected()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the server did not listen";
  }
  // A stopped server returns no error, so anything held in served_ means it failed to listen or to
  // serve.
  void TearDown() override {
    if (server_.joinable()) {
      server_.request_stop();
      server_.join();
      EXPECT_TRUE(served_.has_value()) << served_.error().text();
    }
  }
  // One whole exchange on a fresh connection.
  std::string Exchange(const std::string& request) {
    RawClient client(port_);
    EXPECT_TRUE(client.Send(request));
    return client.ReadAll();
  }
  // Everything before the first CRLF, or the whole text when the response has none, an empty
  // response included.
  static std::string StatusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
  }

  int port_ = 0;
  Sources sources_;
  PageInputs inputs_;
  Result<void> served_;
  std::jthread server_;
};

// Every method gets the page, whatever the path; HEAD gets its head alone. A
// request with a body has it read and dropped; one without Content-Length has
// no body and is answered at once.
TEST_F(PageServerTest, EveryMethodAndPathGetsThePage) {
  Start();
  struct Case {
    std::string request;
    bool body_expected;
  };
  const std::string page_end = "</html>";
  // Each request goes whole on its own connection and is read until the server closes it, so a
  // server waiting for a body that never comes would make ReadAll wait out its 30 s.
  for (const Case& c : std::vector<Case>{
           {"GET / HTTP/1.1\r\nHost: box\r\n\r\n", true},
           {"GET /favicon.ico HTTP/1.0\r\n\r\n", true},
           {"POST /anything HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true},
           {"POST / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n", true},
           {"PUT /x HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc", true},
           {"PATCH / HTTP/1.1\r\n\r\n", true},
           {"DELETE / HTTP/1.1\r\n\r\n", true},
           {"OPTIONS * HTTP/1.1\r\n\r\n", true},
           {"TRACE / HTTP/1.1\r\n\r\n", true},
           {"PROPFIND / HTTP/1.1\r\nDepth: 1\r\n\r\n", true},
           {"BREW /pot HTTP/1.1\r\n\r\n", true},
           {"HEAD / HTTP/1.1\r\n\r\n", false},
       }) {
    SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n")));
    std::string response = Exchange(c.request);
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
    EXPECT_NE(response.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    // "</html>" marks the body: for HEAD it must be absent, while the status and Content-Type are
    // the same as for the other methods.
    EXPECT_EQ(response.find(page_end) != std::string::npos, c.body_expected) << response;
    if (c.body_expected) {
      // The queue name and the RabbitMQ row come from inputs_, which the server reads afresh for
      // each page.
      EXPECT_NE(response.find("<td>B-posnode</td>"), std::string::npos);
      EXPECT_NE(response.find("<td>RabbitMQ (127.0.0.1:5671)</td><td>false</td>"),
                std::string::npos);
    }
  }
}

// What the page refuses, with a status that says why, without reading or
// keeping more than it must.
TEST_F(PageServerTest, RequestsOutsideTheBoundsAreRefused) {
  // Small bounds make the edges cheap to reach: a single 2000-byte header already exceeds the
  // 1024-byte head.
  ServeLimits limits;
  limits.max_head_bytes = 1024;
  limits.max_body_bytes = 4096;
  Start(limits);
  struct Case {
    std::string request;
    std::string status;
  };
  // A 100 MiB Content-Length is refused from the header alone, before any body is sent. The limit
  // is inclusive, so exactly 4096 bytes is served. A non-numeric length gets 400, and chunked
  // encoding, which declares no length, gets 411.
  for (const Case& c : std::vector<Case>{
           {"POST / HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n",
            "HTTP/1.1 413 Content Too Large"},
           {"POST / HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x'),
            "HTTP/1.1 200 OK"},
           {"POST / HTTP/1.1\r\nContent-Length: twelve\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
            "HTTP/1.1 411 Length Required"},
           {"GET / HTTP/1.1\r\nX-Filler: " + std::string(2000, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large"},
           {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
       }) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(StatusLine(Exchange(c.request)), c.status);
  }
}

// Slow visitors (a header line now and then) and idle ones hold no builder:
// the page is served to others meanwhile, and each slow one is cut off at
// the request deadline. With every slot taken the oldest makes room.
TEST_F(PageServerTest, SlowAndIdleVisitorsDoNotStarveThePage) {
  // Twelve clients against eight connection slots and a single builder: the page can be served
  // only if the waiting requests hold no builder.
  ServeLimits limits;
  limits.request_deadline = std::chrono::milliseconds(1500);
  limits.max_connections = 8;
  limits.max_builds = 1;
  Start(limits);
  std::vector<std::unique_ptr<RawClient>> slow;
  // Each client sends a request line without the blank line, so its request stays incomplete.
  for (int i = 0; i < 12; ++i) {  // more than the slots
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\n"));
  }
  for (int round = 0; round < 3; ++round) {
    // Each round every slow client sends another header line, which keeps its request arriving
    // without finishing it; the fresh Exchange must still get the page.
    for (auto& client : slow) client->Send("X-Slow: 1\r\n");
    EXPECT_EQ(StatusLine(Exchange("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK")
        << "round " << round;
  }
  // The deadline ends every slow request, answered 408 or closed to make room.
  for (auto& client : slow) {
    // Twenty seconds is well past the 1.5 s deadline. A client closed to make room reads nothing,
    // and one that kept its slot reads 408.
    std::string response = client->ReadAll(std::chrono::seconds(20));
    EXPECT_TRUE(response.empty() || StatusLine(response) == "HTTP/1.1 408 Request Timeout")
        << response;
  }
}

TEST(PageServerListenTest, ServesOnIPv6) {
  // Binds a probe socket to [::1] port 0, both to learn whether the host has IPv6 and to have the
  // system pick a free port, which getsockname then reports.
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (probe >= 0) ::close(probe);
    GTEST_SKIP() << "no IPv6 on this host";
  }
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  const int port = ntohs(addr.sin6_port);
  Sources sources;
  sources.cpu_sample = std::chrono::milliseconds(1);
  sources.lsusb = "posnode-no-such-lsusb";
  Result<void> served;
  // An empty PageInputs is passed, and the page is still expected to answer 200.
  std::jthread server(
      [&](std::stop_token stop) { served = ServeStats("::1", port, sources, {}, stop); });
  auto doer = apispec_v2::NewCurlDoer();
  Result<apispec_v2::HttpResponse> page = Fail("not asked");
  // Retries for up to about 2 s (200 tries, 10 ms apart) while the server thread starts listening;
  // page starts as an error so the loop runs at least once.
  for (int i = 0; i < 200 && !page; ++i) {
    page = doer->Do({}, {"GET", "http://[::1]:" + std::to_string(port) + "/", {}, ""});
    if (!page) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_EQ(page->status_code, 200);
  server.request_stop();
  server.join();
  EXPECT_TRUE(served.has_value());
}

TEST(PageServerListenTest, ListenFailureSaysWhyInTheSystemsWords) {
  // The silent server holds the port, so bind fails. The default stop token can never end
  // ServeStats, so its return can only come from that failure.
  testing::SilentTcpServer busy;
  auto served = ServeStats("127.0.0.1", busy.port(), {}, {});
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text(), "listen tcp 127.0.0.1:" + std::to_string(busy.port()) +
                                       ": bind: address already in use");
}

}  // namespace
}  // namespace posnode::stats
