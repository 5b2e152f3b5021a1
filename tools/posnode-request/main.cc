// posnode-request: sends one request to a posnode queue and prints the reply.
//
//   posnode-request [--url AMQP_URI] [--timeout-ms N] [--retries N]
//                   [--message-id ID | --no-message-id] [--ttl-ms N] [--correlation-id ID]
//                   [--ca-file PEM] [--show-headers] QUEUE (--body TEXT | --file PATH)
//
// The broker address may instead come from POSNODE_REQUEST_URL, which keeps
// the password out of the process list. The body is sent byte for byte;
// the reply comes back through RabbitMQ's direct reply-to and is written
// to standard output as it is.
//
// Every request carries a message id, a fresh one unless --message-id gives
// it, and keeps it through the retries: with no reply within the time-out
// (or a broker error) it is sent again, up to --retries more times, so that
// a box with a job journal carries it out once however often it arrives.
// --no-message-id sends it without one: the box then carries it out as
// often as it arrives.
// --ttl-ms lets the broker drop the request if no box has taken it by then.
// --show-headers writes the reply's text headers to standard error, one
// "NAME: VALUE" a line, such as a receipt printer's "x-printer-status".
//
// Exit status: 0 with a reply, 1 when none came within the time-out of the
// last try, 2 for a usage error, 3 for a broker error on the last try.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "rabbitmq/client.h"

namespace {

constexpr char kDirectReplyTo[] = "amq.rabbitmq.reply-to";

int Usage() {
  std::fputs(
      "usage: posnode-request [--url AMQP_URI] [--timeout-ms N] [--retries N]\n"
      "                       [--message-id ID | --no-message-id] [--ttl-ms N]\n"
      "                       [--correlation-id ID]\n"
      "                       [--ca-file PEM] [--show-headers] QUEUE (--body TEXT | --file PATH)\n"
      "The broker address may also come from POSNODE_REQUEST_URL.\n",
      stderr);
  return 2;
}

int BrokerError(const std::string& what, const posnode::Error& error) {
  std::fprintf(stderr, "posnode-request: %s: %s\n", what.c_str(), error.text().c_str());
  return 3;
}

std::string RandomId() {
  std::mt19937_64 rng(std::random_device{}());
  char id[40];
  std::snprintf(id, sizeof id, "posnode-request-%016llx",
                static_cast<unsigned long long>(rng()));
  return id;
}

bool ParseCount(const std::string& text, long minimum, long& out) {
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && out >= minimum;
}

struct Sending {
  std::string url, queue, ca_file;
  posnode::rabbitmq::Publishing request;
  long timeout_ms = 10000;
  bool show_headers = false;
};

// One try: connects, publishes and waits for the reply, which it prints.
int Try(const Sending& s) {
  using namespace posnode::rabbitmq;
  auto connection = ClientConnection::Open(s.url, ClientOptions{.ca_file = s.ca_file});
  if (!connection) return BrokerError("connect", connection.error());
  auto channel = (*connection)->OpenChannel();
  if (!channel) return BrokerError("open a channel", channel.error());
  // Direct reply-to: consume the pseudo-queue before publishing on the same channel.
  auto replies = (*channel)->Consume(kDirectReplyTo, "", /*no_ack=*/true, false, false, {});
  if (!replies) return BrokerError("consume replies", replies.error());
  if (auto sent = (*channel)->Publish("", s.queue, false, false, s.request); !sent) {
    return BrokerError("publish", sent.error());
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.timeout_ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto reply = (*replies)->ReceiveFor(left);
    if (!reply) {
      if (!(*channel)->IsOpen()) {
        return BrokerError("wait for the reply", posnode::Error(kNotOpen));
      }
      break;
    }
    if (reply->correlation_id != s.request.correlation_id) continue;  // not ours
    if (s.show_headers) {
      for (const auto& [name, value] : reply->headers) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), value.c_str());
      }
    }
    std::fwrite(reply->body.data(), 1, reply->body.size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "posnode-request: no reply from %s within %ld ms\n", s.queue.c_str(),
               s.timeout_ms);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* env_url = std::getenv("POSNODE_REQUEST_URL");
  Sending s;
  s.url = env_url != nullptr ? env_url : "";
  std::optional<std::string> body, correlation_id, message_id;
  long retries = 0;
  bool keyed = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    long n = 0;
    if (arg == "--url" && (v = value())) {
      s.url = *v;
    } else if (arg == "--timeout-ms" && (v = value())) {
      if (!ParseCount(*v, 1, s.timeout_ms)) return Usage();
    } else if (arg == "--retries" && (v = value())) {
      if (!ParseCount(*v, 0, retries)) return Usage();
    } else if (arg == "--ttl-ms" && (v = value())) {
      if (!ParseCount(*v, 0, n)) return Usage();
      s.request.expiration = std::to_string(n);
    } else if (arg == "--message-id" && (v = value())) {
      if (v->empty()) return Usage();
      message_id = *v;
    } else if (arg == "--no-message-id") {
      keyed = false;
    } else if (arg == "--correlation-id" && (v = value())) {
      correlation_id = *v;
    } else if (arg == "--show-headers") {
      s.show_headers = true;
    } else if (arg == "--ca-file" && (v = value())) {
      s.ca_file = *v;
    } else if (arg == "--body" && (v = value())) {
      body = *v;
    } else if (arg == "--file" && (v = value())) {
      std::ifstream in(*v, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "posnode-request: cannot read %s\n", v->c_str());
        return 2;
      }
      body = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (!arg.starts_with("--") && s.queue.empty()) {
      s.queue = arg;
    } else {
      return Usage();
    }
  }
  if (s.url.empty() || s.queue.empty() || !body) return Usage();
  s.request.body = std::move(*body);
  s.request.reply_to = kDirectReplyTo;
  s.request.correlation_id = correlation_id.value_or(RandomId());
  if (keyed) s.request.message_id = message_id.value_or(RandomId());
  if (!keyed && message_id) return Usage();
  int status = 1;
  for (long attempt = 0; attempt <= retries; ++attempt) {
    if (attempt > 0) {
      std::fprintf(stderr, "posnode-request: sending to %s again (message id %s)\n",
                   s.queue.c_str(), s.request.message_id.value_or("none").c_str());
    }
    status = Try(s);
    if (status == 0) break;
  }
  return status;
}
