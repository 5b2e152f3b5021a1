// An HTTPS stand-in on loopback, for what the client does over TLS: a
// self-signed certificate for 127.0.0.1 (written as PEM for the client to
// trust) and a scripted answer to every request, one connection at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_server.h"

namespace posnode::testing {

class TlsHttpServer {
 public:
  using Script = std::function<ScriptedAnswer(const std::string& target)>;
  // Listens on 127.0.0.1 on a free port; writes its certificate to
  // `certificate_file`.
  TlsHttpServer(const std::filesystem::path& certificate_file, Script script);
  ~TlsHttpServer();
  TlsHttpServer(const TlsHttpServer&) = delete;
  TlsHttpServer& operator=(const TlsHttpServer&) = delete;

  // "https://127.0.0.1:PORT"
  std::string url() const;
  // The request targets served so far.
  std::vector<std::string> targets() const;

  struct Tls;

 private:
  void Serve(std::stop_token stop);

  Script script_;
  std::unique_ptr<Tls> tls_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace posnode::testing
