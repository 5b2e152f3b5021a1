// A back office that keeps sending jobs to a fleet while the broker is
// being hurt, and counts what became of them.
//
//   fleet_office AMQP_URI SECONDS QUEUES_FILE
//
// QUEUES_FILE holds one "GROUP QUEUE" per line (the group is the boxes'
// queue type, say). Every 100 ms, for SECONDS, a job ("version", with a
// message id and the same correlation id, persistent) goes to a queue
// picked at random, on a channel in publisher-confirm mode. Replies come to
// a durable quorum queue of the office's own. After a lost connection the
// office connects again (every 500 ms) and publishes once more, with the
// same message id, every job the broker had not confirmed, as a careful
// back office does. After SECONDS it stops sending and waits up to 120 s
// more for the answers of every confirmed job.
//
// Prints one line per group:
//   GROUP published P confirmed C answered A lost L twice T unconfirmed U
//     reconnects R late N last_late_s S
// where lost counts confirmed jobs never answered, twice the jobs answered
// more than once, unconfirmed those never confirmed, late those answered
// more than 2 s after they were sent or never, and S is when the last late
// job was sent, in seconds from the start (-1: none was late).
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kReplies[] = "fleet-office-replies";
constexpr milliseconds kInterval(100);
constexpr milliseconds kDrain(120000);
// A job answered later than this after it was sent waited for its box.
constexpr milliseconds kLate(2000);

struct Job {
  std::string group;
  std::string queue;
  std::string id;
  Clock::time_point sent{};
  bool confirmed = false;
  int answers = 0;
  Clock::time_point answered{};  // the first answer
};

class Office {
 public:
  explicit Office(std::string url) : url_(std::move(url)) {}
  ~Office() { Drop(); }

  // Connects, opens the confirm channel and the reply consumer; false when
  // any step fails (the connection is dropped again).
  bool Connect() {
    Drop();
    std::string buffer = url_;
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) std::exit(2);
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    timeval limit{5, 0};
    amqp_set_rpc_timeout(conn_, &limit);
    amqp_set_handshake_timeout(conn_, &limit);
    if (amqp_socket_open_noblock(socket, info.host, info.port, &limit) != AMQP_STATUS_OK) {
      return Failed();
    }
    const char* vhost = info.vhost[0] == '\0' ? "/" : info.vhost;
    if (amqp_login(conn_, vhost, 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
            .reply_type != AMQP_RESPONSE_NORMAL) {
      return Failed();
    }
    amqp_channel_open(conn_, 1);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return Failed();
    amqp_confirm_select(conn_, 1);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return Failed();
    amqp_table_entry_t type{amqp_cstring_bytes("x-queue-type"), {AMQP_FIELD_KIND_UTF8, {}}};
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(kReplies), 0, 1, 0, 0, amqp_table_t{1, &type});
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return Failed();
    amqp_basic_consume(conn_, 1, amqp_cstring_bytes(kReplies), amqp_empty_bytes, 0, 1, 0,
                       amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return Failed();
    next_tag_ = 1;
    tags_.clear();
    return true;
  }
  bool connected() const { return conn_ != nullptr; }

  // Publishes job `index`; false when the connection failed.
  bool Publish(std::vector<Job>& jobs, size_t index) {
    const Job& job = jobs[index];
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                   AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.reply_to = amqp_cstring_bytes(kReplies);
    props.correlation_id = amqp_cstring_bytes(job.id.c_str());
    props.message_id = amqp_cstring_bytes(job.id.c_str());
    props.delivery_mode = 2;
    if (amqp_basic_publish(conn_, 1, amqp_empty_bytes, amqp_cstring_bytes(job.queue.c_str()), 0,
                           0, &props, amqp_cstring_bytes("version")) != AMQP_STATUS_OK) {
      return Failed();
    }
    tags_[next_tag_++] = index;
    return true;
  }

  // Reads what arrives until `until`: confirms and replies. False when the
  // connection failed.
  bool Read(std::vector<Job>& jobs, const std::map<std::string, size_t>& by_id,
            Clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      if (left.count() <= 0) return true;
      timeval wait{static_cast<time_t>(left.count() / 1000000),
                   static_cast<suseconds_t>(left.count() % 1000000)};
      amqp_frame_t frame;
      amqp_maybe_release_buffers(conn_);
      int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &wait);
      if (rc == AMQP_STATUS_TIMEOUT) return true;
      if (rc != AMQP_STATUS_OK) return Failed();
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: {
          auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
          Confirm(jobs, ack->delivery_tag, ack->multiple != 0);
          break;
        }
        case AMQP_BASIC_NACK_METHOD:
          // Left unconfirmed: published again after the next reconnection.
          break;
        case AMQP_BASIC_DELIVER_METHOD: {
          amqp_message_t message;
          if (amqp_read_message(conn_, frame.channel, &message, 0).reply_type !=
              AMQP_RESPONSE_NORMAL) {
            return Failed();
          }
          if (message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
            std::string id(static_cast<char*>(message.properties.correlation_id.bytes),
                           message.properties.correlation_id.len);
            if (auto it = by_id.find(id); it != by_id.end()) {
              Job& job = jobs[it->second];
              if (job.answers++ == 0) job.answered = Clock::now();
            }
          }
          amqp_destroy_message(&message);
          break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD:
        case AMQP_CONNECTION_CLOSE_METHOD:
          return Failed();
        default:
          break;
      }
    }
  }

 private:
  void Confirm(std::vector<Job>& jobs, uint64_t tag, bool multiple) {
    auto end = tags_.upper_bound(tag);
    auto begin = multiple ? tags_.begin() : tags_.find(tag);
    if (begin == tags_.end()) return;
    for (auto it = begin; it != end; ++it) jobs[it->second].confirmed = true;
    tags_.erase(begin, end);
  }
  bool Failed() {
    Drop();
    return false;
  }
  void Drop() {
    if (conn_ == nullptr) return;
    amqp_destroy_connection(conn_);  // without a close: the connection may be gone
    conn_ = nullptr;
  }

  const std::string url_;
  amqp_connection_state_t conn_ = nullptr;
  uint64_t next_tag_ = 1;
  std::map<uint64_t, size_t> tags_;  // delivery tag -> job, not yet confirmed
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fleet_office AMQP_URI SECONDS QUEUES_FILE\n");
    return 2;
  }
  const std::string url = argv[1];
  const auto sending = std::chrono::seconds(std::atoi(argv[2]));
  std::vector<std::pair<std::string, std::string>> queues;  // group, queue
  std::ifstream file(argv[3]);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string group, queue;
    if (words >> group >> queue) queues.emplace_back(group, queue);
  }
  if (queues.empty()) return 2;

  std::mt19937 random(std::random_device{}());
  std::vector<Job> jobs;
  jobs.reserve(static_cast<size_t>(sending / kInterval) + 1);
  std::map<std::string, size_t> by_id;
  Office office(url);
  int reconnects = 0;
  auto reconnect = [&] {
    while (!office.Connect()) std::this_thread::sleep_for(milliseconds(500));
    ++reconnects;
    // Every job not confirmed goes again, under its own id.
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (!jobs[i].confirmed && !office.Publish(jobs, i)) return;
    }
  };
  reconnect();
  reconnects = 0;
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() < start + sending) {
    if (!office.connected()) reconnect();
    if (Clock::now() >= next) {
      const auto& [group, queue] = queues[random() % queues.size()];
      std::string id = "job-" + std::to_string(jobs.size());
      by_id[id] = jobs.size();
      jobs.push_back(Job{group, queue, id, Clock::now()});
      if (office.connected()) office.Publish(jobs, jobs.size() - 1);
      next += kInterval;
    }
    if (office.connected()) office.Read(jobs, by_id, next);
  }
  const auto drain_end = Clock::now() + kDrain;
  auto settled = [&] {
    for (const Job& job : jobs) {
      if (!job.confirmed || job.answers == 0) return false;
    }
    return true;
  };
  while (Clock::now() < drain_end && !settled()) {
    if (!office.connected()) reconnect();
    if (office.connected()) office.Read(jobs, by_id, Clock::now() + milliseconds(500));
  }

  struct Figures {
    int published = 0, confirmed = 0, answered = 0, lost = 0, twice = 0, unconfirmed = 0;
    int late = 0;
    double last_late_s = -1;  // when the last late job was sent, from the start
  };
  std::map<std::string, Figures> groups;
  for (const auto& [group, queue] : queues) groups[group];
  for (const Job& job : jobs) {
    Figures& f = groups[job.group];
    ++f.published;
    if (job.confirmed) ++f.confirmed;
    else ++f.unconfirmed;
    if (job.answers > 0) ++f.answered;
    if (job.answers > 1) ++f.twice;
    if (job.confirmed && job.answers == 0) ++f.lost;
    if (job.answers == 0 || job.answered - job.sent > kLate) {
      ++f.late;
      f.last_late_s = std::max(f.last_late_s,
                               std::chrono::duration<double>(job.sent - start).count());
    }
  }
  for (const auto& [group, f] : groups) {
    std::printf("%s published %d confirmed %d answered %d lost %d twice %d unconfirmed %d "
                "reconnects %d late %d last_late_s %.1f\n",
                group.c_str(), f.published, f.confirmed, f.answered, f.lost, f.twice,
                f.unconfirmed, reconnects, f.late, f.last_late_s);
  }
  return 0;
}
