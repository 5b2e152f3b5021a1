/*
 * Gives a test its own RabbitMQ virtual host through rabbitmqctl. The constructor derives a unique
 * name, creates the host and grants the URL's user every permission on it. The destructor deletes
 * the host again. Closing connections and counting channels both select by that name.
 */
#include "testing/broker_vhost.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <sstream>

#include "testing/process.h"

namespace posnode::testing {

namespace {

// The user of amqp[s]://user:password@host:port/vhost.
std::string UserOf(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  size_t at = url.find('@', start);
  if (at == std::string::npos) return "";
  return url.substr(start, url.find(':', start) < at ? url.find(':', start) - start : at - start);
}

// `url` without its path.
std::string Authority(const std::string& url) {
  size_t start = url.find("://");
  size_t slash = url.find('/', start == std::string::npos ? 0 : start + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

}  // namespace

BrokerVhost::BrokerVhost(const std::string& url) {
  static std::atomic<int> counter{0};
  // The process id, a random salt drawn once per process and a per-process counter together keep
  // names apart between processes and between instances.
  static const unsigned salt = std::random_device{}() % 100000;
  // Letters, digits and dashes only: the name goes into the URL as it is.
  name_ = "test-" + std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" +
          std::to_string(counter++);
  url_ = Authority(url) + "/" + name_;
  const std::string user = UserOf(url);
  // Non-fatal: the host is still created and the permission command runs with an empty user.
  EXPECT_FALSE(user.empty()) << "no user in " << url;
  Rabbitmqctl({"add_vhost", name_});
  Rabbitmqctl({"set_permissions", "-p", name_, user, ".*", ".*", ".*"});
}

BrokerVhost::~BrokerVhost() { Rabbitmqctl({"delete_vhost", name_}); }

void BrokerVhost::CloseConnections() const {
  Rabbitmqctl({"close_all_connections", "-p", name_, "test"});
}

size_t BrokerVhost::Channels() const {
  std::istringstream listed(Rabbitmqctl({"list_channels", "--no-table-headers", "vhost", "number"}));
  size_t n = 0;
  for (std::string line; std::getline(listed, line);) {
    // Each line is "vhost<TAB>number"; matching the tab as well keeps "test-1-2-3" from counting
    // channels of "test-1-2-30".
    if (line.rfind(name_ + "\t", 0) == 0) ++n;
  }
  return n;
}

}  // namespace posnode::testing
