// posnode-request: sends one request to a posnode queue and prints the reply.
//
//   posnode-request [--url AMQP_URI] [--timeout-ms N] [--correlation-id ID]
//                   [--ca-file PEM] QUEUE (--body TEXT | --file PATH)
//
// The broker address may instead come from POSNODE_REQUEST_URL, which keeps
// the password out of the process list. The body is sent byte for byte;
// the reply comes back through RabbitMQ's direct reply-to and is written
// to standard output as it is. Exit status: 0 with a reply, 1 when none
// came within the time-out, 2 for a usage error, 3 for a broker error.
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
      "usage: posnode-request [--url AMQP_URI] [--timeout-ms N] [--correlation-id ID]\n"
      "                       [--ca-file PEM] QUEUE (--body TEXT | --file PATH)\n"
      "The broker address may also come from POSNODE_REQUEST_URL.\n",
      stderr);
  return 2;
}

int BrokerError(const std::string& what, const posnode::Error& error) {
  std::fprintf(stderr, "posnode-request: %s: %s\n", what.c_str(), error.text().c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* env_url = std::getenv("POSNODE_REQUEST_URL");
  std::string url = env_url != nullptr ? env_url : "";
  std::string queue, correlation_id, ca_file;
  std::optional<std::string> body;
  long timeout_ms = 10000;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    if (arg == "--url" && (v = value())) {
      url = *v;
    } else if (arg == "--timeout-ms" && (v = value())) {
      char* end = nullptr;
      timeout_ms = std::strtol(v->c_str(), &end, 10);
      if (*end != '\0' || timeout_ms <= 0) return Usage();
    } else if (arg == "--correlation-id" && (v = value())) {
      correlation_id = *v;
    } else if (arg == "--ca-file" && (v = value())) {
      ca_file = *v;
    } else if (arg == "--body" && (v = value())) {
      body = *v;
    } else if (arg == "--file" && (v = value())) {
      std::ifstream in(*v, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "posnode-request: cannot read %s\n", v->c_str());
        return 2;
      }
      body = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (!arg.starts_with("--") && queue.empty()) {
      queue = arg;
    } else {
      return Usage();
    }
  }
  if (url.empty() || queue.empty() || !body) return Usage();
  if (correlation_id.empty()) {
    std::mt19937_64 rng(std::random_device{}());
    correlation_id = "posnode-request-" + std::to_string(rng());
  }

  using namespace posnode::rabbitmq;
  auto connection = ClientConnection::Open(url, ClientOptions{.ca_file = ca_file});
  if (!connection) return BrokerError("connect", connection.error());
  auto channel = (*connection)->OpenChannel();
  if (!channel) return BrokerError("open a channel", channel.error());
  // Direct reply-to: consume the pseudo-queue before publishing on the same channel.
  auto replies = (*channel)->Consume(kDirectReplyTo, "", /*no_ack=*/true, false, false, {});
  if (!replies) return BrokerError("consume replies", replies.error());
  Publishing request{.correlation_id = correlation_id, .reply_to = kDirectReplyTo, .body = *body};
  if (auto sent = (*channel)->Publish("", queue, false, false, request); !sent) {
    return BrokerError("publish", sent.error());
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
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
    if (reply->correlation_id != correlation_id) continue;  // not ours
    std::fwrite(reply->body.data(), 1, reply->body.size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "posnode-request: no reply from %s within %ld ms\n", queue.c_str(),
               timeout_ms);
  return 1;
}
