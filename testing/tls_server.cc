/*
 * Serves scripted HTTPS answers on loopback from one background thread. The constructor makes a
 * self-signed key and certificate, writes the certificate as PEM, builds an SSL_CTX and binds the
 * listener before starting the thread. Serve then polls the listener and every open connection,
 * cuts whole requests out of each connection's buffer, asks the script for an answer and writes it
 * back. Targets, the after-answer mode and the counters are shared with the test's thread under
 * mu_; the connections themselves live only on the serving thread.
 */
#include "testing/tls_server.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace posnode::testing {

// Each OpenSSL free call here accepts null, so a Tls left half built by a throwing setup is still
// freed without checks.
struct TlsHttpServer::Tls {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  SSL_CTX* context = nullptr;
  ~Tls() {
    SSL_CTX_free(context);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS test server: ") + what);
}

// A self-signed P-256 certificate for the address 127.0.0.1, valid a day.
void MakeCertificate(TlsHttpServer::Tls& tls) {
  tls.key = EVP_EC_gen("P-256");
  Check(tls.key != nullptr, "generate a key");
  tls.certificate = X509_new();
  X509* cert = tls.certificate;
  // X509_set_version counts from 0, so 2 makes a version 3 certificate, which the extensions below
  // need.
  Check(X509_set_version(cert, 2) == 1, "set the version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, and the certificate is signed with its own key below.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, tls.key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "add an extension");
    X509_EXTENSION_free(ext);
  }
  Check(X509_sign(cert, tls.key, EVP_sha256()) > 0, "sign the certificate");
}

// Only the reason phrase is looked up; an unlisted status still goes out with its own number and
// the phrase Other.
std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    default:
      return "Other";
  }
}

}  // namespace

TlsHttpServer::TlsHttpServer(const std::filesystem::path& certificate_file, Script script)
    : script_(std::move(script)), tls_(std::make_unique<Tls>()) {
  MakeCertificate(*tls_);
  FILE* out = std::fopen(certificate_file.c_str(), "w");
  Check(out != nullptr, "write the certificate");
  PEM_write_X509(out, tls_->certificate);
  std::fclose(out);
  tls_->context = SSL_CTX_new(TLS_server_method());
  Check(tls_->context != nullptr &&
            SSL_CTX_use_certificate(tls_->context, tls_->certificate) == 1 &&
            SSL_CTX_use_PrivateKey(tls_->context, tls_->key) == 1,
        "set up the TLS context");
  // port_ is still 0 here, so the kernel picks a free port, which Listen records.
  Listen();
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

// The thread is joined before fd_ is closed because Serve polls and accepts on it until it stops;
// Serve closes the open connections itself.
TlsHttpServer::~TlsHttpServer() {
  thread_.request_stop();
  thread_.join();
  ::close(fd_);
}

// On the first call port_ is 0; Restart calls again with the recorded port, and SO_REUSEADDR lets
// that bind succeed while old connections linger in TIME_WAIT.
void TlsHttpServer::Listen() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  socklen_t len = sizeof addr;
  Check(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
}

void TlsHttpServer::Restart() {
  thread_.request_stop();
  thread_.join();
  ::close(fd_);
  // A new context: the sessions and ticket keys of the old one are gone.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  Check(context != nullptr && SSL_CTX_use_certificate(context, tls_->certificate) == 1 &&
            SSL_CTX_use_PrivateKey(context, tls_->key) == 1,
        "set up the TLS context");
  // The old context is freed only once the new one is complete, so a failed setup throws with tls_
  // unchanged.
  SSL_CTX_free(tls_->context);
  tls_->context = context;
  Listen();
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

std::string TlsHttpServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TlsHttpServer::targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

void TlsHttpServer::set_after_answer(AfterAnswer after) {
  std::lock_guard<std::mutex> lock(mu_);
  after_ = after;
}

int TlsHttpServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

int TlsHttpServer::full_handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return full_;
}

int TlsHttpServer::resumed_handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resumed_;
}

namespace {

// A connection whose handshake completed; buffer keeps bytes of a request not yet whole, and of
// any pipelined requests after it.
struct Connection {
  int fd;
  SSL* ssl;
  std::string buffer;  // received and not yet answered
};

void Close(Connection& c) {
  SSL_shutdown(c.ssl);
  SSL_free(c.ssl);
  ::close(c.fd);
}

// The length of the first whole request in `buffer` (head and a body of
// Content-Length bytes), or 0 while it is incomplete.
size_t WholeRequest(const std::string& buffer) {
  // For "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", end is 33 and the result is 33 + 4 + 3 =
  // 40 once all 40 bytes are in; without the header the body counts as 0.
  size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t body = 0;
  std::string head = buffer.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Searching from a line break matches only a header line, and 17 is the length of the searched
  // text; stoul skips the blank after the colon and stops at the carriage return.
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    body = std::stoul(head.substr(at + 17));
  }
  return buffer.size() >= end + 4 + body ? end + 4 + body : 0;
}

}  // namespace

// Each round polls for at most 20 ms, so a stop request is seen within about that long.
void TlsHttpServer::Serve(std::stop_token stop) {
  std::vector<Connection> open;
  while (!stop.stop_requested()) {
    std::vector<pollfd> ready{{fd_, POLLIN, 0}};
    for (const Connection& c : open) ready.push_back({c.fd, POLLIN, 0});
    if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
    // ready[i + 1] belongs to open[i] only for connections that were polled; one pushed this round
    // has no entry in ready.
    const size_t polled = open.size();  // a connection accepted now waits for the next poll
    if (ready[0].revents & POLLIN) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // The 5 s receive time-out bounds how long a stalled client can hold SSL_accept or
        // SSL_read, and with them every other connection on this one thread.
        timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(tls_->context);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
          std::lock_guard<std::mutex> lock(mu_);
          ++connections_;
          ++(SSL_session_reused(ssl) ? resumed_ : full_);
          open.push_back({client, ssl, ""});
        } else {
          SSL_free(ssl);
          ::close(client);
        }
      }
    }
    // Counting down, erasing open[i] shifts only entries already handled, so the indices of the
    // rest still match ready.
    for (size_t i = polled; i-- > 0;) {
      if (!(ready[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Connection& c = open[i];
      char buf[16384];
      int n = SSL_read(c.ssl, buf, sizeof buf);
      bool close = n <= 0;
      if (n > 0) c.buffer.append(buf, static_cast<size_t>(n));
      // Answers every whole request already buffered, in order, which serves pipelined requests; a
      // partial one waits for more bytes.
      while (!close) {
        size_t length = WholeRequest(c.buffer);
        if (length == 0) break;
        std::string request = c.buffer.substr(0, length);
        c.buffer.erase(0, length);
        // The target is the text between the first two spaces; a request without two spaces closes
        // the connection unanswered.
        size_t first = request.find(' ');
        size_t second = request.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
          close = true;
          break;
        }
        std::string target = request.substr(first + 1, second - first - 1);
        AfterAnswer after;
        {
          std::lock_guard<std::mutex> lock(mu_);
          targets_.push_back(target);
          // Copied under the lock so the script runs without mu_; a mode set meanwhile applies
          // from the next request.
          after = after_;
        }
        ScriptedAnswer answer = script_(target);
        std::string response =
            "HTTP/1.1 " + std::to_string(answer.status) + " " + StatusText(answer.status) + "\r\n";
        if (after == AfterAnswer::kCloseAnnounced) response += "Connection: close\r\n";
        for (const auto& [key, value] : answer.headers) response += key + ": " + value + "\r\n";
        if (!answer.content_type.empty()) {
          response += "Content-Type: " + answer.content_type + "\r\n";
        }
        // Content-Length is always sent, so the client can find the end of the answer on a kept
        // connection.
        response +=
            "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
        SSL_write(c.ssl, response.data(), static_cast<int>(response.size()));
        // Both close modes end the connection after this answer; only kCloseAnnounced has said so.
        close = after != AfterAnswer::kKeep;
      }
      if (close) {
        Close(c);
        open.erase(open.begin() + static_cast<long>(i));
      }
    }
  }
  // The listener stays open here for the destructor or Restart to close.
  for (Connection& c : open) Close(c);
}

}  // namespace posnode::testing
