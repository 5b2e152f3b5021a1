// A virtual host of its own on the test broker, for a test that acts on the
// broker beyond its own queues: closing every connection, counting
// channels. What it does there is seen by no other test running beside it.
// Not thread-safe; one test owns it.
#pragma once

#include <string>

namespace posnode::testing {

class BrokerVhost {
 public:
  // Creates the virtual host, with every right on it for the user of
  // `url` (the test broker's URL, whose path names the default one).
  explicit BrokerVhost(const std::string& url);
  // Deletes it, with its queues and exchanges.
  ~BrokerVhost();
  BrokerVhost(const BrokerVhost&) = delete;
  BrokerVhost& operator=(const BrokerVhost&) = delete;

  const std::string& name() const { return name_; }
  // `url` with this virtual host as its path.
  const std::string& url() const { return url_; }

  // Closes every client connection to this virtual host, as an
  // administrator would; the other virtual hosts keep theirs.
  void CloseConnections() const;
  // How many channels the broker holds open on this virtual host.
  size_t Channels() const;

 private:
  std::string name_;
  std::string url_;
};

}  // namespace posnode::testing
