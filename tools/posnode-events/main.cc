// posnode-events: follows the events of one box, or of every box, and
// prints one line per event as a person reads it.
//
//   posnode-events [--url AMQP_URI] [--exchange NAME] [--ca-file PEM] [--json] [POSNODE_UID]
//
// The broker address may instead come from POSNODE_REQUEST_URL, as for
// posnode-request. It binds a queue of its own (gone when it ends) to the
// events exchange ("posnode.events" unless --exchange names another) for
// "<POSNODE_UID>.#", or "#" for the whole fleet, and prints each event as
//
//   2026-12-17T01:06:49Z 3a404fa4-... #12 printer.status: POS58 out of paper (was ready)
//
// or, with --json, the event's document as it came. It says on standard
// error when it follows, and follows until interrupted; a lost connection
// ends it with status 3.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rabbitmq/client.h"

namespace {

using Json = nlohmann::json;

int Usage() {
  std::fputs(
      "usage: posnode-events [--url AMQP_URI] [--exchange NAME] [--ca-file PEM] [--json]\n"
      "                      [POSNODE_UID]\n"
      "The broker address may also come from POSNODE_REQUEST_URL.\n",
      stderr);
  return 2;
}

int BrokerError(const std::string& what, const posnode::Error& error) {
  std::fprintf(stderr, "posnode-events: %s: %s\n", what.c_str(), error.text().c_str());
  return 3;
}

// `key` of `event` as text; empty when it has none.
std::string Text(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// What the event says, in words.
std::string Words(const Json& event) {
  const std::string name = Text(event, "event");
  if (name == "box.started") return "started, version " + Text(event, "version");
  if (name == "box.stopping") return "stopping";
  if (name == "peripheral.added" || name == "peripheral.removed") {
    return Text(event, "name") + " (" + Text(event, "type") + ", " + Text(event, "vendorId") + ":" +
           Text(event, "productId") + ") " +
           (name == "peripheral.added" ? "plugged in" : "unplugged");
  }
  if (name == "printer.status") {
    std::string before = Text(event, "before");
    return Text(event, "name") + " " + Text(event, "statusText") +
           (before.empty() ? "" : " (was " + before + ")");
  }
  if (name == "queue.refused") {
    return "queue " + Text(event, "queue") + " refused: " + Text(event, "refusal");
  }
  if (name == "queue.served") return "queue " + Text(event, "queue") + " served again";
  if (name == "job.unconfirmed") {
    return "job " + Text(event, "messageId") + " on " + Text(event, "queue") +
           " unconfirmed (" + Text(event, "reason") + "): it may have printed; a person decides";
  }
  if (name == "journal.unavailable") return "job journal unavailable: a retried job may print twice";
  if (name == "journal.available") return "job journal available again";
  if (name == "events.dropped") {
    return Text(event, "dropped") + " events dropped while the broker was away (seq " +
           Text(event, "firstSeq") + " to " + Text(event, "lastSeq") + ")";
  }
  Json rest = event;
  for (const char* common : {"event", "posnodeUid", "seq", "time"}) rest.erase(common);
  return rest.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* env_url = std::getenv("POSNODE_REQUEST_URL");
  std::string url = env_url != nullptr ? env_url : "", exchange = "posnode.events", ca_file, box;
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool has_value = i + 1 < args.size();
    if (arg == "--url" && has_value) {
      url = args[++i];
    } else if (arg == "--exchange" && has_value) {
      exchange = args[++i];
    } else if (arg == "--ca-file" && has_value) {
      ca_file = args[++i];
    } else if (arg == "--json") {
      json = true;
    } else if (!arg.starts_with("--") && box.empty()) {
      box = arg;
    } else {
      return Usage();
    }
  }
  if (url.empty() || exchange.empty()) return Usage();

  using namespace posnode::rabbitmq;
  auto connection = ClientConnection::Open(url, ClientOptions{.ca_file = ca_file});
  if (!connection) return BrokerError("connect", connection.error());
  auto channel = (*connection)->OpenChannel();
  if (!channel) return BrokerError("open a channel", channel.error());
  // Passive: following must not create the exchange with arguments of its own.
  if (auto found = (*channel)->ExchangeDeclare(exchange, "topic", /*passive=*/true, true, {});
      !found) {
    return BrokerError("find the exchange " + exchange + " (no box has declared it yet?)",
                       found.error());
  }
  auto queue = (*channel)->QueueDeclare("", false, false, /*exclusive=*/true, true, {});
  if (!queue) return BrokerError("declare a queue", queue.error());
  const std::string pattern = box.empty() ? "#" : box + ".#";
  if (auto bound = (*channel)->QueueBind(queue->queue, exchange, pattern); !bound) {
    return BrokerError("bind to " + exchange, bound.error());
  }
  auto events = (*channel)->Consume(queue->queue, "", /*no_ack=*/true, true, false, {});
  if (!events) return BrokerError("consume", events.error());
  std::fprintf(stderr, "posnode-events: following %s on %s; Ctrl-C ends\n",
               box.empty() ? "every box" : box.c_str(), exchange.c_str());
  while (auto delivery = (*events)->Receive()) {
    if (json) {
      std::printf("%s\n", delivery->body.c_str());
    } else {
      Json event = Json::parse(delivery->body, nullptr, /*allow_exceptions=*/false);
      if (event.is_discarded() || !event.is_object()) {
        std::printf("(not an event) %s\n", delivery->body.c_str());
      } else {
        std::printf("%s %s #%s %s: %s\n", Text(event, "time").c_str(),
                    Text(event, "posnodeUid").c_str(), Text(event, "seq").c_str(),
                    Text(event, "event").c_str(), Words(event).c_str());
      }
    }
    std::fflush(stdout);
  }
  return BrokerError("follow", (*channel)->WaitClosed({}).value_or(posnode::Error(kNotOpen)));
}
