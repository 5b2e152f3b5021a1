// Loopback HTTP stand-ins for tests: a server that records every request and
// answers from a script, and a server that accepts and never answers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace posnode::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (any case), or "<absent>".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct ScriptedAnswer {
  int status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};  // more headers, such as Location
};

class RecordingHttpServer {
 public:
  using Script = std::function<ScriptedAnswer(const RecordedRequest&)>;
  // Listens on 127.0.0.1 on a free port; every request gets `script`'s answer.
  explicit RecordingHttpServer(Script script);
  ~RecordingHttpServer();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  std::vector<RecordedRequest> requests() const;

 private:
  Script script_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::jthread thread_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the probe socket is
// closed again), for a server that must be given its port.
int FreeLoopbackPort();

// Listens on 127.0.0.1 and never accepts, reads or answers: connections
// complete their TCP handshake and then hear nothing. Without
// `complete_handshakes`, its queue is kept full instead, so that a
// connection's handshake never completes either, as with a host that drops
// every packet.
class SilentTcpServer {
 public:
  explicit SilentTcpServer(bool complete_handshakes = true);
  ~SilentTcpServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;  // the one connection a full queue holds
  int port_ = 0;
};

}  // namespace posnode::testing
