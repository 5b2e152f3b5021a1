// An HTTPS stand-in on loopback, for what the client does over TLS: a
// self-signed certificate for 127.0.0.1 (written as PEM for the client to
// trust) and a scripted answer to every request. Connections are kept
// between requests (HTTP/1.1 keep-alive) unless told otherwise, and the
// server counts the connections it accepted and its TLS handshakes, full
// and resumed. Served on one thread, every connection in turn.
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

  // What the server does with a connection after each answer.
  enum class AfterAnswer {
    kKeep,              // keeps it for the next request
    kCloseAnnounced,    // answers with "Connection: close" and closes it
    kCloseUnannounced,  // closes it without a word, as an idle time-out does
  };
  void set_after_answer(AfterAnswer after);
  // Closes every connection and the listening socket, then listens again on
  // the same port: a restarted server, which knows no TLS session from before.
  void Restart();

  int connections() const;      // accepted, with a completed handshake
  int full_handshakes() const;  // of those, without a resumed session
  int resumed_handshakes() const;

  struct Tls;

 private:
  void Listen();
  void Serve(std::stop_token stop);

  Script script_;
  std::unique_ptr<Tls> tls_;
  int fd_ = -1;  // owned by the serving thread while it runs
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;              // guarded by mu_
  AfterAnswer after_ = AfterAnswer::kKeep;        // guarded by mu_
  int connections_ = 0, full_ = 0, resumed_ = 0;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace posnode::testing
