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

#include <cstdio>
#include <stdexcept>

namespace posnode::testing {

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
  Check(X509_set_version(cert, 2) == 1, "set the version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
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

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  Check(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

TlsHttpServer::~TlsHttpServer() {
  thread_.request_stop();
  thread_.join();
  ::close(fd_);
}

std::string TlsHttpServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TlsHttpServer::targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

void TlsHttpServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      // One request per connection: headers only, which is all these tests send.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      size_t first = head.find(' ');
      size_t second = head.find(' ', first + 1);
      if (first != std::string::npos && second != std::string::npos) {
        std::string target = head.substr(first + 1, second - first - 1);
        {
          std::lock_guard<std::mutex> lock(mu_);
          targets_.push_back(target);
        }
        ScriptedAnswer answer = script_(target);
        std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                               StatusText(answer.status) + "\r\nConnection: close\r\n";
        for (const auto& [key, value] : answer.headers) response += key + ": " + value + "\r\n";
        if (!answer.content_type.empty())
          response += "Content-Type: " + answer.content_type + "\r\n";
        response +=
            "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(client);
  }
}

}  // namespace posnode::testing
