// The local status page: host statistics collectors and the HTTP page on
// port 8080.
//
// Every collector absorbs its own failures: it writes one line to standard
// output (not to the service log) and returns its fallback. Collectors keep
// no state and may run concurrently.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace posnode::stats {

struct IpAddr {
  std::string Type;  // "eth0", "tun0" or "ppp0"
  std::string Addr;  // dotted IPv4
  std::string Mac;   // "aa:bb:...", empty without one
};

struct SystemUSBDevice {
  std::string Id;
  std::string Bus;
  std::string Device;
  std::string Description;
};

// A peripheral as the page shows it.
struct PeripheralView {
  std::string Event;
  std::string PeripheralUid;
  std::string Type;
  std::string Name;
  bool Supported = false;
  // A receipt printer's state in words ("out of paper"); empty when there
  // is none to show.
  std::string PrinterStatus{};
};

struct posNode {
  std::string Id;
  std::string Identifier;
  std::string ActivationCode;
  std::vector<PeripheralView> Peripherals;
  // The job journal cannot be written: a retried job may print twice.
  bool JobJournalUnavailable = false;
  // Why the back office's events are off (the broker refuses their
  // exchange); empty while they are not.
  std::string EventsOff{};
};

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  std::string mac;                // empty without a hardware address
  std::vector<std::string> ipv4;  // addresses, dotted; IPv4-mapped IPv6 included
  bool loopback = false;
};

// What a file system reports about its size.
struct DiskFigures {
  unsigned long long block_size = 0;
  unsigned long long blocks = 0, free_blocks = 0, available_blocks = 0;
  unsigned long long files = 0, free_files = 0;
};

// Where the collectors read from; the real system by default.
struct Sources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path root = "/";  // the file system whose usage is shown
  std::string lsusb = "lsusb";       // found on the search path, run without a shell
  std::chrono::milliseconds cpu_sample{1000};
  std::chrono::milliseconds dial_timeout{5000};
  // Once stopped, the CPU sample and the reachability dials end at once
  // (ServeStats stops them with the server).
  std::stop_token stop{};
  std::function<Result<std::vector<NetInterface>>()> interfaces;  // null: the system's
  std::function<void(const std::string&)> out;                    // null: standard output
  std::function<Result<DiskFigures>(const std::filesystem::path&)> filesystem;  // null: statvfs
};

std::string getHostName(const Sources& sources);
std::string getUptime(const Sources& sources);
std::string getDate();
std::string getcpuUsage(const Sources& sources);
std::string getMemoryUsage(const Sources& sources);
std::string getDiskUsage(const Sources& sources);
std::vector<std::string> getCpuTemp(const Sources& sources);
std::vector<IpAddr> getIpAddrs(const Sources& sources);
std::vector<SystemUSBDevice> getSystemUSBDevices(const Sources& sources);
// Dials host:port (an IPv6 host in brackets) and closes at once.
bool checkIpAndPort(const std::string& ip, const std::string& port, const Sources& sources);
// "host:port", or "[host]:port" when the host holds ":".
std::string JoinHostPort(const std::string& host, const std::string& port);

struct HostStats {
  std::string Hostname, Uptime, Date, CpuUsage;
  std::vector<std::string> CpuTemp;
  std::string MemoryUsage, DiskData;
  std::vector<IpAddr> IpAddrs;
  posNode PosNode;
  std::string PuppetIpPort;
  bool PuppetOk = false;
  std::string RabbitMQIpPort;
  bool RabbitMQOk = false;
  std::string NetsIpPort;
  bool NetsOk = false;
  std::vector<SystemUSBDevice> SystemUSBDevices;
  std::map<std::string, bool> RabbitmqQueues;
  // Why the broker refuses a queue, by name; a queue not in RabbitmqQueues
  // (never served) is shown as not served.
  std::map<std::string, std::string> RabbitmqQueueRefusals;
};

// The page for `stats`. Every inserted value is escaped for HTML text
// (&, <, >, ", ' and + become character references).
Result<std::string> RenderPage(const HostStats& stats);

// What the page needs from the rest of the service, read afresh per request.
struct PageInputs {
  std::function<posNode()> pos_node;
  std::function<std::map<std::string, bool>()> queues;
  std::function<std::map<std::string, std::string>()> queue_refusals;
  // The hosts of the "Puppet", "RabbitMQ" and "NETS ECR" targets.
  std::function<std::vector<std::string>()> target_hosts;
};

// Runs every collector in the page's order and fills the page's data.
HostStats CollectHostStats(const Sources& sources, const PageInputs& inputs);

// Bounds of the page's HTTP server against slow, idle and hostile visitors.
struct ServeLimits {
  // From the connection to the end of the request (head and body).
  std::chrono::milliseconds request_deadline{10000};
  std::chrono::milliseconds write_deadline{10000};  // for taking the page
  size_t max_head_bytes = 16 * 1024;                // request line and headers
  size_t max_body_bytes = 64 * 1024;                // read and dropped
  // Connections whose request is still arriving; with all taken, the one
  // that has waited longest is closed for a new one.
  size_t max_connections = 64;
  size_t max_builds = 2;    // pages built at the same time
  size_t max_waiting = 32;  // complete requests waiting for a build; more get 503
};

// Serves the page on `host`:`port` until `stop` is requested: every path and
// every method (HEAD without the body), each request answered once and the
// connection closed. An empty `host` is every local address: IPv6 with IPv4
// mapped, or IPv4 alone on a host without IPv6. Logs "Starting server on
// :8080" first. Returns nothing when stopped, or the error that kept it from
// listening or ended it, in the system's own words ("listen tcp :8080: bind:
// address already in use").
Result<void> ServeStats(const std::string& host, int port, Sources sources, PageInputs inputs,
                        std::stop_token stop = {}, ServeLimits limits = {});

}  // namespace posnode::stats
