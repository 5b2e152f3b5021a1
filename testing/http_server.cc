/*
 * Implements the loopback test servers. RecordingHttpServer runs a cpp-httplib server on a
 * background thread: each request of any of five methods is copied into a list under a mutex,
 * without the server's own address entries, and then answered from the script. SilentTcpServer
 * only binds and listens, and can fill its accept queue with one connection so that later
 * handshakes stall. FreeLoopbackPort binds to port 0 to learn a port the kernel picks.
 */
#include "testing/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace posnode::testing {

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Name comparison ignores case and the first match wins. "<absent>" is distinct from an empty
    // value; HasHeader tells the two apart.
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "<absent>";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

RecordingHttpServer::RecordingHttpServer(Script script)
    : script_(std::move(script)), server_(std::make_unique<httplib::Server>()) {
  // Runs on the server's threads. `script_` is called outside the lock, so the mutex guards only
  // the list.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.target, {}, req.body};
    for (const auto& [key, value] : req.headers) {
      // Headers the HTTP server adds itself are not part of the request.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      recorded.headers.emplace_back(key, value);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stored before the script runs, so a client that has received the answer already finds its
      // request in requests().
      requests_.push_back(recorded);
    }
    ScriptedAnswer answer = script_(recorded);
    res.status = answer.status;
    for (const auto& [key, value] : answer.headers) res.set_header(key, value);
    // An empty content type leaves the Content-Type header unset; set_content would always add
    // one.
    if (answer.content_type.empty()) {
      res.body = answer.body;
    } else {
      res.set_content(answer.body, answer.content_type.c_str());
    }
  };
  // The pattern matches every path, so no request reaches the server's default 404.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
  server_->Patch(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // bind_to_any_port reports failure as a non-positive value.
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  // stop() is lost on a server that has not started running yet.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RecordingHttpServer::~RecordingHttpServer() {
  // stop() makes listen_after_bind return, so the join that follows does not block.
  server_->stop();
  thread_.join();
}

std::string RecordingHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> RecordingHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose a port; getsockname then reads it back into addr.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

SilentTcpServer::SilentTcpServer(bool complete_handshakes) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Linux holds one connection more than the backlog: with a backlog of 0,
  // one filler connection fills the queue, and later handshakes' SYNs are
  // dropped.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, complete_handshakes ? 16 : 0) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // The kernel-chosen port, read back from the getsockname result.
  port_ = ntohs(addr.sin_port);
  if (!complete_handshakes) {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The filler's handshake completes because the queue still has its one slot; it is kept open
    // so the slot stays taken.
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot fill the queue of 127.0.0.1:" + std::to_string(port_));
    }
  }
}

SilentTcpServer::~SilentTcpServer() {
  if (filler_ >= 0) ::close(filler_);
  ::close(fd_);
}

}  // namespace posnode::testing
