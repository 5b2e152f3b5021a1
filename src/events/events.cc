#include "events/events.h"

#include "base/clock.h"
#include "base/log.h"

namespace posnode::events {
namespace {

using Json = nlohmann::json;

// The broker's code in an error text "Exception (403) Reason: ...", or 0.
int ReplyCode(const std::string& text) {
  size_t open = text.find("Exception (");
  if (open == std::string::npos) return 0;
  return std::atoi(text.c_str() + open + 11);
}

// Codes that say this box may not use the exchange as it is: no right to
// declare or write it (403), or it exists with other arguments (406).
bool Refused(const Error& error) {
  int code = ReplyCode(error.text());
  return code == 403 || code == 406;
}

}  // namespace

Events::Events(Options options, std::function<std::string()> uid,
               std::function<std::shared_ptr<rabbitmq::Connection>()> connection)
    : options_(std::move(options)), uid_(std::move(uid)), connection_(std::move(connection)) {}

Events::~Events() { Stop(); }

void Events::Start() {
  if (options_.exchange.empty() || publisher_.joinable()) return;
  publisher_ = std::jthread([this](std::stop_token stop) { Publish(stop); });
}

void Events::Stop() {
  if (!publisher_.joinable()) return;
  publisher_.request_stop();
  publisher_.join();
}

void Events::Raise(const std::string& event, Json fields) {
  if (options_.exchange.empty()) return;
  // Outside the lock: the box's identity has a lock of its own.
  const std::string uid = uid_();
  {
    std::lock_guard<std::mutex> lock(mu_);
    AppendLocked(event, uid, fields.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  changed_.notify_all();
}

void Events::AppendLocked(const std::string& event, const std::string& uid, std::string fields) {
  if (event != kDroppedEvent) {
    while (!waiting_.empty() && waiting_.size() >= options_.capacity) {
      const Waiting& oldest = waiting_.front();
      if (dropped_unreported_ == 0) dropped_first_ = oldest.seq;
      dropped_last_ = oldest.seq;
      ++dropped_unreported_;
      ++dropped_total_;
      waiting_.pop_front();
    }
  }
  waiting_.push_back(Waiting{.seq = next_seq_++,
                             .event = event,
                             .uid = uid,
                             .time = Rfc3339Utc(options_.now()),
                             .fields = std::move(fields)});
}

bool Events::Flush(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, patience, [&] { return waiting_.empty(); });
}

State Events::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return State{.exchange = options_.exchange,
               .publishing = publishing_,
               .off_reason = off_reason_,
               .waiting = waiting_.size(),
               .dropped = dropped_total_,
               .last_seq = next_seq_ - 1};
}

void Events::SetOff(const std::string& reason) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first = off_reason_ != reason;
    off_reason_ = reason;
    publishing_ = false;
  }
  if (first) {
    log::Printf("Events are off: the broker refuses the exchange '%s': %s",
                options_.exchange.c_str(), reason.c_str());
  }
}

void Events::Confirmed(uint64_t generation, uint64_t tag, bool multiple, bool ack) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != generation_) return;  // a channel given up since
    auto end = multiple ? in_flight_.upper_bound(tag) : in_flight_.find(tag);
    auto begin = multiple ? in_flight_.begin() : end;
    if (!multiple) {
      if (end == in_flight_.end()) return;
      ++end;
    }
    for (auto it = begin; it != end; ++it) {
      const uint64_t seq = it->second;
      if (!ack) {
        nacked_ = true;  // published again on a new channel
        continue;
      }
      for (auto w = waiting_.begin(); w != waiting_.end(); ++w) {
        if (w->seq == seq) {
          waiting_.erase(w);
          break;
        }
      }
    }
    if (ack) in_flight_.erase(begin, end);
  }
  changed_.notify_all();
}

void Events::Publish(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::chrono::milliseconds pause = options_.retry;
    std::shared_ptr<rabbitmq::Connection> connection = connection_();
    std::shared_ptr<rabbitmq::ClientConnection> client =
        connection ? connection->current() : nullptr;
    if (client && client->IsOpen()) pause = PublishOn(client, stop);
    std::unique_lock<std::mutex> lock(mu_);
    publishing_ = false;
    // What was published and not confirmed goes again, in order.
    ++generation_;
    in_flight_.clear();
    nacked_ = false;
    for (Waiting& w : waiting_) w.sent = false;
    changed_.wait_for(lock, stop, pause, [] { return false; });
  }
}

std::chrono::milliseconds Events::PublishOn(
    const std::shared_ptr<rabbitmq::ClientConnection>& client, std::stop_token stop) {
  auto channel = client->OpenChannel(stop);
  if (!channel) return options_.retry;
  // Waits for the close: once it is done the I/O thread calls no handler
  // of this channel, which refers to this object.
  auto close = [&] { (void)(*channel)->Close(); };
  if (auto declared = (*channel)->ExchangeDeclare(options_.exchange, "topic", /*passive=*/false,
                                                  /*durable=*/true, {}, stop);
      !declared) {
    if (!Refused(declared.error())) return options_.retry;
    SetOff(declared.error().text());
    return options_.refused_retry;
  }
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation = ++generation_;
  }
  if (auto selected = (*channel)->ConfirmSelect(
          [this, generation](uint64_t tag, bool multiple, bool ack) {
            Confirmed(generation, tag, multiple, ack);
          },
          stop);
      !selected) {
    close();
    return options_.retry;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!off_reason_.empty())
      log::Printf("Events are on: exchange '%s'", options_.exchange.c_str());
    off_reason_.clear();
    publishing_ = true;
  }
  uint64_t tag = 0;
  while (!stop.stop_requested() && (*channel)->IsOpen()) {
    struct Message {
      std::string routing_key;
      rabbitmq::Publishing publishing;
    };
    std::vector<Message> batch;
    const std::string box = uid_();
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Woken by a new event or a confirm; a lost channel is noticed then, or
      // within a few seconds of an idle box.
      changed_.wait_for(lock, stop, std::chrono::seconds(5), [&] {
        if (nacked_ || dropped_unreported_ > 0) return true;
        if (in_flight_.size() >= options_.window) return false;
        for (const Waiting& w : waiting_) {
          if (!w.sent) return true;
        }
        return false;
      });
      if (nacked_) break;
      if (dropped_unreported_ > 0) {
        AppendLocked(kDroppedEvent, box,
                     Json{{"dropped", dropped_unreported_},
                          {"firstSeq", dropped_first_},
                          {"lastSeq", dropped_last_}}
                         .dump());
        dropped_unreported_ = 0;
      }
      for (Waiting& w : waiting_) {
        if (in_flight_.size() >= options_.window) break;
        if (w.sent) continue;
        if (w.uid.empty()) w.uid = box;
        if (w.uid.empty()) break;  // not registered yet: in order, so nothing after it either
        Json body = {{"event", w.event}, {"posnodeUid", w.uid}, {"seq", w.seq}, {"time", w.time}};
        Json fields = Json::parse(w.fields, nullptr, /*allow_exceptions=*/false);
        if (fields.is_object()) body.update(fields);
        batch.push_back(
            Message{.routing_key = w.uid + "." + w.event,
                    .publishing = rabbitmq::Publishing{
                        .content_type = "application/json",
                        .body = body.dump(-1, ' ', false, Json::error_handler_t::replace),
                        .persistent = true,
                        .message_id = w.uid + "." + std::to_string(w.seq)}});
        w.sent = true;
        in_flight_[++tag] = w.seq;
      }
    }
    // Queued in order on the I/O thread; a failure ends the channel or the
    // connection, which the loop sees.
    for (const Message& m : batch) {
      (void)(*channel)->PublishAsync(options_.exchange, m.routing_key, false, false, m.publishing);
    }
  }
  if ((*channel)->IsOpen()) {
    close();
    return std::chrono::milliseconds(0);  // a nack: again at once
  }
  std::optional<Error> cause = (*channel)->WaitClosed(stop);
  if (cause && Refused(*cause)) {
    SetOff(cause->text());
    return options_.refused_retry;
  }
  return client->IsOpen() ? options_.retry : std::chrono::milliseconds(200);
}

}  // namespace posnode::events
