// Against the private RabbitMQ node that the test command starts
// (scripts/test-broker.sh); skipped when none is running.
#include <gtest/gtest.h>

#include <sstream>

#include <signal.h>
#include <fstream>

#include <cstdlib>
#include <latch>
#include <random>
#include <set>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include "base/dial.h"
#include "base/pending.h"
#include "rabbitmq/rabbitmq.h"
#include "testing/broker_vhost.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/process.h"

namespace posnode::rabbitmq {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kShortRetry(200);
constexpr milliseconds kPatience(30000);

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  return prefix + "-" + std::to_string(rng() % 1000000000);
}

// Waits for `condition` with a generous bound.
template <typename F>
bool Eventually(F condition, milliseconds patience = kPatience) {
  return testing::Eventually(condition, patience);
}

using testing::Rabbitmqctl;

// Deletes `queue` as a back office's administrator would: on a plain
// rabbitmq-c connection of its own, which it closes again.
void DeleteQueue(const std::string& url, const std::string& queue) {
  std::string buffer = url;
  amqp_connection_info info;
  ASSERT_EQ(amqp_parse_url(buffer.data(), &info), AMQP_STATUS_OK);
  amqp_connection_state_t conn = amqp_new_connection();
  struct Destroy {
    amqp_connection_state_t conn;
    ~Destroy() { amqp_destroy_connection(conn); }
  } destroy{conn};
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  ASSERT_EQ(amqp_socket_open(socket, info.host, info.port), AMQP_STATUS_OK);
  const char* vhost = info.vhost[0] == '\0' ? "/" : info.vhost;
  ASSERT_EQ(amqp_login(conn, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
                .reply_type,
            AMQP_RESPONSE_NORMAL);
  amqp_channel_open(conn, 1);
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_queue_delete(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
}

TEST(RetryDelayTest, NeverShorterThanTheIntervalAndSpreadOverItsJitter) {
  struct Case {
    milliseconds interval;
    double jitter;
    milliseconds most;
  };
  for (const Case& c : {Case{milliseconds(5000), 0.2, milliseconds(6000)},
                        Case{milliseconds(200), 0.2, milliseconds(240)},
                        Case{milliseconds(5000), 0.0, milliseconds(5000)},
                        Case{milliseconds(5000), -1.0, milliseconds(5000)},
                        Case{milliseconds(0), 0.2, milliseconds(0)}}) {
    std::set<milliseconds::rep> seen;
    for (int i = 0; i < 200; ++i) {
      milliseconds delay = Jittered(c.interval, c.jitter);
      ASSERT_GE(delay, c.interval) << c.interval.count() << " ms, jitter " << c.jitter;
      ASSERT_LE(delay, c.most) << c.interval.count() << " ms, jitter " << c.jitter;
      seen.insert(delay.count());
    }
    // 200 draws over a range of 1000 (or 40) values: spread, unless there is no range.
    if (c.most > c.interval) {
      EXPECT_GT(seen.size(), 10u) << c.interval.count() << " ms";
    } else {
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

// The back office: publishes requests and collects replies on its own
// queue, which outlives connection losses.
class BackOffice {
 public:
  explicit BackOffice(const std::string& url) : url_(url), replies_(Unique("replies")) {
    Connect();
  }

  // Connects, retrying while the broker settles (after a restart, or while
  // it is still closing connections on request).
  void Connect() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!TryConnect()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the broker did not come back";
      std::this_thread::sleep_for(milliseconds(200));
    }
  }

  bool TryConnect() {
    auto connection = ClientConnection::Open(url_, {});
    if (!connection) return false;
    auto channel = (*connection)->OpenChannel();
    if (!channel) return false;
    if (!(*channel)->QueueDeclare(replies_, false, false, false, false, {})) return false;
    auto stream = (*channel)->Consume(replies_, "", /*no_ack=*/true, false, false, {});
    if (!stream) return false;
    connection_ = *connection;
    channel_ = *channel;
    stream_ = *stream;
    return true;
  }

  void Send(const std::string& queue, const std::string& body,
            std::optional<std::string> correlation_id, bool with_reply_to = true) {
    Publishing request{
        .correlation_id = std::move(correlation_id),
        .reply_to = with_reply_to ? std::optional<std::string>(replies_) : std::nullopt,
        .body = body,
        .persistent = true};
    ASSERT_TRUE(channel_ && channel_->Publish("", queue, false, false, request).has_value());
  }

  // Sends `body` to `queue` and waits for the answer: its body, or "" and
  // a failure when none comes.
  std::string Ask(const std::string& queue, const std::string& body,
                  milliseconds patience = kPatience) {
    Send(queue, body, Unique("ask"));
    auto reply = Reply(patience);
    EXPECT_TRUE(reply.has_value()) << "no answer from " << queue;
    return reply ? reply->body : "";
  }

  std::optional<Delivery> Reply(milliseconds patience = kPatience) {
    if (!stream_) return std::nullopt;
    return stream_->ReceiveFor(patience);
  }

  std::shared_ptr<ClientChannel> channel() { return channel_; }
  std::shared_ptr<ClientConnection> connection() { return connection_; }

 private:
  std::string url_;
  std::string replies_;
  std::shared_ptr<ClientConnection> connection_;
  std::shared_ptr<ClientChannel> channel_;
  std::shared_ptr<DeliveryStream> stream_;
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = Env("POSNODE_TEST_AMQP_URL");
    if (url_.empty()) GTEST_SKIP() << "no test broker (run scripts/test.sh)";
  }

  std::shared_ptr<Connection> Dial(DialOptions options = {}) {
    options.retry_interval = kShortRetry;
    auto connection = Connection::Dial(url_, options);
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    return connection.value_or(nullptr);
  }

  // Serves `queue` on a thread until the returned object is destroyed.
  std::jthread ServeInBackground(std::shared_ptr<Connection> connection, const std::string& queue,
                                 Handler handler) {
    return std::jthread([connection, queue, handler, answering = answering_](std::stop_token stop) {
      connection->Serve(queue, handler, stop, answering);
    });
  }

  // Echoes the request; a request that looks like JSON gets a JSON reply.
  static HandlerReply Echo(const Request& request) {
    HandlerReply reply{"reply:" + request.body};
    if (request.body.starts_with("{")) reply.content_type = "application/json";
    return reply;
  }

  std::string url_;
  Answering answering_ = Answering::kOnServingThread;
};

// The tests of serving run with the handler on the serving thread and on
// the I/O thread alike.
class ServingTest : public BrokerTest, public ::testing::WithParamInterface<Answering> {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    answering_ = GetParam();
  }
};

TEST_P(ServingTest, RequestsAreAnsweredOnTheirReplyTo) {
  testing::LogCapture log;
  auto connection = Dial();
  const std::string queue = Unique("device");
  auto server = ServeInBackground(connection, queue, Echo);
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot().contains(queue); }));
  EXPECT_NE(log.text().find("Open queue: " + queue), std::string::npos);

  BackOffice office(url_);
  office.Send(queue, "version", "corr-1");
  auto reply = office.Reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "reply:version");
  EXPECT_EQ(reply->correlation_id, "corr-1");
  EXPECT_EQ(reply->content_type, "text/plain");
  EXPECT_TRUE(reply->headers.empty()) << "a reply without headers has none";
  office.Send(queue, "{}", "corr-json");
  reply = office.Reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->content_type, "application/json") << "the handler's content type";

  // No correlation-id: none comes back. No reply-to: handled, acknowledged,
  // and the next request is served.
  office.Send(queue, "a", std::nullopt, /*with_reply_to=*/false);
  office.Send(queue, std::string("b\0\xff", 3), std::nullopt);
  reply = office.Reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, std::string("reply:b\0\xff", 9));
  EXPECT_FALSE(reply->correlation_id.has_value());
  auto left = office.channel()->QueueDeclare(queue, true, true, false, false, {});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->message_count, 0u);
}

// A body over the bound is read off the wire but never kept or handled: the
// requester gets the reason, the request is acknowledged, and the queue goes
// on. A body at the bound, over several frames, arrives whole.
TEST_P(ServingTest, RequestOverTheBodyBoundIsRefusedWithItsReason) {
  testing::LogCapture log;
  DialOptions options;
  options.client.max_body_bytes = 300000;  // more than two frames of 128 KiB
  auto connection = Dial(options);
  const std::string queue = Unique("printer");
  std::atomic<int> handled = 0;
  auto server = ServeInBackground(connection, queue, [&](const Request& request) {
    ++handled;
    return HandlerReply{std::to_string(request.body.size()) + ":" +
                        std::to_string(std::hash<std::string>{}(request.body))};
  });
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot().contains(queue); }));
  std::string at_bound(300000, '\0');
  for (size_t i = 0; i < at_bound.size(); ++i) at_bound[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {at_bound, "300000:" + std::to_string(std::hash<std::string>{}(at_bound))},
      {at_bound + "x",
       "request refused: 300001 bytes, more than the 300000 bytes a request may have"},
      {"", "0:" + std::to_string(std::hash<std::string>{}(""))},
  };
  BackOffice office(url_);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body.size());
    office.Send(queue, cases[i].body, std::to_string(i));
    auto reply = office.Reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->correlation_id, std::to_string(i));
    EXPECT_EQ(reply->body, cases[i].reply);
  }
  EXPECT_EQ(handled.load(), 2);
  EXPECT_NE(log.text().find(queue + ": request refused: 300001 bytes"), std::string::npos);
  auto left = office.channel()->QueueDeclare(queue, true, true, false, false, {});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->message_count, 0u) << "every request acknowledged";
}

TEST_P(ServingTest, HandlerErrorSendsItsText) {
  auto connection = Dial();
  const std::string queue = Unique("drawer");
  auto server = ServeInBackground(connection, queue, [](const Request&) {
    return HandlerReply{"peripheral 0fe6:0811 not found", Error("not found")};
  });
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot().contains(queue); }));
  BackOffice office(url_);
  EXPECT_EQ(office.Ask(queue, "open"), "peripheral 0fe6:0811 not found");
}

TEST_P(ServingTest, HandlerHeadersGoWithTheReply) {
  auto connection = Dial();
  const std::string queue = Unique("printer");
  auto server = ServeInBackground(connection, queue, [](const Request&) {
    return HandlerReply{.text = "OK", .headers = {{"x-printer-status", "paper-end"}}};
  });
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot().contains(queue); }));
  BackOffice office(url_);
  office.Send(queue, "job", "corr-1");
  auto reply = office.Reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(reply->headers, (Table{{"x-printer-status", "paper-end"}}));
}

TEST_F(BrokerTest, SecondServerTakesOverWhenTheFirstGoes) {
  auto connection = Dial();
  const std::string queue = Unique("shared");
  auto first = ServeInBackground(connection, queue,
                                 [](const Request&) { return HandlerReply{"first"}; });
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot().contains(queue); }));
  // Another client (a second box with the same identity, or this one
  // restarted): on the same connection a second Serve would return at once.
  auto other = Dial();
  auto second =
      ServeInBackground(other, queue, [](const Request&) { return HandlerReply{"second"}; });
  BackOffice office(url_);
  for (int i = 0; i < 3; ++i) {
    office.Send(queue, "who", std::to_string(i));
    auto reply = office.Reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "first");
  }
  first.request_stop();
  first.join();
  EXPECT_EQ(office.Ask(queue, "who"), "second");
}

TEST_F(BrokerTest, HasConsumer) {
  testing::LogCapture log;
  auto connection = Dial();
  const std::string missing = Unique("missing");
  EXPECT_FALSE(connection->HasConsumer(missing));
  EXPECT_NE(log.text().find("Failed to inspect queue '" + missing + "': Exception (404)"),
            std::string::npos)
      << log.text();

  const std::string queue = Unique("watched");
  BackOffice office(url_);
  ASSERT_TRUE(office.channel()
                  ->QueueDeclare(queue, false, true, false, false, {{"x-queue-type", "classic"}})
                  .has_value());
  EXPECT_FALSE(connection->HasConsumer(queue));
  auto server = ServeInBackground(connection, queue, Echo);
  EXPECT_TRUE(Eventually([&] { return connection->HasConsumer(queue); }));
}

// A queue this box serves is known to have a consumer while its consumer
// lives: the check asks the broker nothing and opens no channel. Once it
// serves the queue no more, the broker is asked again, and says so.
TEST_F(BrokerTest, CheckOfAServedQueueOpensNoChannel) {
  testing::LogCapture log;
  auto connection = Dial();
  const std::string queue = Unique("served-check");
  auto server = ServeInBackground(connection, queue, Echo);
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot()[queue]; }));
  const uint64_t opened = connection->current()->ChannelsOpened();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(connection->HasConsumer(queue)) << i;
  EXPECT_EQ(connection->current()->ChannelsOpened(), opened);
  // Another queue, which it does not serve, is still asked about.
  EXPECT_FALSE(connection->HasConsumer(Unique("not-served")));
  EXPECT_EQ(connection->current()->ChannelsOpened(), opened + 1);
  // Served no more: the broker is asked, and its consumer is gone.
  server.request_stop();
  server.join();
  EXPECT_TRUE(Eventually([&] { return !connection->HasConsumer(queue); }));
  EXPECT_GT(connection->current()->ChannelsOpened(), opened + 1);
  DeleteQueue(url_, queue);
}

TEST_F(BrokerTest, QueueWithOtherArgumentsFailsTheDeclaration) {
  testing::LogCapture log;
  auto connection = Dial();
  const std::string queue = Unique("other-args");
  BackOffice office(url_);
  ASSERT_TRUE(office.channel()
                  ->QueueDeclare(queue, false, true, false, false, {{"x-queue-mode", "lazy"}})
                  .has_value());
  connection->Serve(queue, Echo);  // returns after the failure
  EXPECT_NE(log.text().find("Failed to declare a queue: Exception (406)"), std::string::npos)
      << log.text();
  EXPECT_FALSE(connection->queue_list().Snapshot().contains(queue));
}

TEST_P(ServingTest, ConnectionLossRedeliversAndAnswersEveryRequest) {
  testing::LogCapture log;
  testing::BrokerVhost vhost(url_);
  url_ = vhost.url();
  auto connection = Dial();
  const std::string queue = Unique("lossy");
  Pending<bool> entered;
  Pending<bool> released;
  std::atomic<int> calls{0};
  auto server = ServeInBackground(connection, queue, [&](const Request& request) {
    if (calls++ == 0) {
      entered.Set(true);
      released.Wait();  // the first request is in hand when the connection goes
    }
    return HandlerReply{"done:" + request.body};
  });
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot().contains(queue); }));
  BackOffice office(url_);
  office.Send(queue, "one", "1");
  office.Send(queue, "two", "2");
  entered.Wait();
  std::shared_ptr<ClientConnection> before = office.connection();
  std::shared_ptr<ClientConnection> serving_before = connection->current();
  vhost.CloseConnections();
  // On the serving thread, the answer comes once the loss is known: it
  // cannot go out, and the log says so. (Answering on the I/O thread, the
  // handler holds that thread, which learns of the loss only afterwards.)
  const bool loss_known_first = GetParam() == Answering::kOnServingThread;
  if (loss_known_first) {
    ASSERT_TRUE(Eventually([&] { return !serving_before->IsOpen(); }));
  }
  released.Set(true);
  // The back office lost its connection too; its reply queue keeps the replies.
  ASSERT_TRUE(Eventually([&] { return !before->IsOpen(); }));
  office.Connect();
  std::map<std::string, int> answered;
  while (answered.size() < 2 || !answered.contains("2")) {
    auto reply = office.Reply();
    ASSERT_TRUE(reply.has_value()) << "requests lost; answered " << answered.size();
    answered[reply->correlation_id.value_or("")]++;
  }
  EXPECT_TRUE(answered.contains("1"));
  EXPECT_TRUE(answered.contains("2"));
  EXPECT_GE(calls.load(), 3) << "the request in hand was not delivered again";
  if (loss_known_first) {
    EXPECT_NE(log.text().find("Failed to publish a message: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Failed to acknowledge a message: "), std::string::npos)
        << log.text();
  }
}

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

size_t Lines(const std::string& text, const std::string& containing = "") {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find(containing) != std::string::npos) ++n;
  }
  return n;
}

// The supervision's consumer check asks every run and serves the queue again
// when it finds no consumer, also while a loss is healing. After any number
// of losses one server per queue remains: threads, broker channels and
// consumers are back at their level before the losses.
TEST_P(ServingTest, RepeatedLossesLeaveOneServerPerQueue) {
  testing::LogCapture log;
  testing::BrokerVhost vhost(url_);
  url_ = vhost.url();
  auto connection = Dial();
  const std::string queue = Unique("healing");
  std::mutex mu;
  std::vector<std::jthread> servers;  // guarded by mu
  // Held by a check from start to end, and by the counting, so that the
  // count never sees the check's own short-lived channel.
  std::mutex check_mu;
  auto supervise = [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::lock_guard<std::mutex> checking(check_mu);
        if (!connection->HasConsumer(queue)) {
          std::lock_guard<std::mutex> lock(mu);
          servers.emplace_back([&, connection](std::stop_token serving) {
            connection->Serve(queue, Echo, serving, answering_);
          });
        }
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  };
  std::jthread supervisor(supervise);
  auto settled = [&] {
    if (!Eventually([&] { return connection->HasConsumer(queue); })) return false;
    std::this_thread::sleep_for(milliseconds(1500));  // retries at rest
    return connection->HasConsumer(queue);
  };
  ASSERT_TRUE(settled());
  struct Figures {
    int threads;
    size_t channels;
    size_t consumers;
  };
  auto figures = [&] {
    std::lock_guard<std::mutex> counting(check_mu);
    return Figures{ThreadsOfThisProcess(), vhost.Channels(),
                   Lines(Rabbitmqctl({"list_consumers", "-p", vhost.name(), "queue_name"}), queue)};
  };
  Figures before = figures();
  EXPECT_EQ(before.consumers, 1u);
  for (int loss = 0; loss < 8; ++loss) {
    vhost.CloseConnections();
    ASSERT_TRUE(settled()) << "loss " << loss;
  }
  Figures after = figures();
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.channels, before.channels);
  EXPECT_EQ(after.consumers, 1u);
  // And it still answers.
  BackOffice office(url_);
  EXPECT_EQ(office.Ask(queue, "still"), "reply:still");
  // "Open queue" means a confirmed consumer: once at the start, not per attempt.
  EXPECT_EQ(Lines(log.text(), "Open queue: " + queue), 1u) << log.text();
  supervisor.request_stop();
  supervisor.join();
  std::lock_guard<std::mutex> lock(mu);
  servers.clear();
}

// A consumer that the broker cancels (its queue deleted) takes its channel
// with it: after ten deletions the broker holds as many channels as before,
// and the queue, declared again, is answered.
TEST_F(BrokerTest, DeletedQueueLeavesNoChannelBehind) {
  testing::BrokerVhost vhost(url_);
  url_ = vhost.url();
  auto connection = Dial();
  const std::string queue = Unique("deleted");
  auto server = ServeInBackground(connection, queue, Echo);
  ASSERT_TRUE(Eventually([&] { return connection->HasConsumer(queue); }));
  auto channels = [&] { return vhost.Channels(); };
  const size_t before = channels();
  for (int deletion = 0; deletion < 10; ++deletion) {
    DeleteQueue(url_, queue);
    ASSERT_TRUE(Eventually([&] { return connection->HasConsumer(queue); })) << deletion;
  }
  EXPECT_EQ(channels(), before);
  BackOffice office(url_);
  EXPECT_EQ(office.Ask(queue, "still"), "reply:still");
}

// Once open, a queue that can no longer be set up (the back office declared
// it again with other arguments) is not served meanwhile, says so at most
// once a minute and on the status page, and is served again as soon as it
// can be.
TEST_F(BrokerTest, QueueRedeclaredWithOtherArgumentsIsReportedAndServedAgain) {
  testing::LogCapture log;
  // Long enough for the back office to declare the queue between the
  // deletion and the next attempt.
  auto dialled = Connection::Dial(url_, {.retry_interval = seconds(3)});
  ASSERT_TRUE(dialled.has_value()) << dialled.error().text();
  auto connection = *dialled;
  const std::string queue = Unique("redeclared");
  auto server = ServeInBackground(connection, queue, Echo);
  ASSERT_TRUE(Eventually([&] { return connection->HasConsumer(queue); }));
  BackOffice office(url_);
  DeleteQueue(url_, queue);
  ASSERT_TRUE(office.channel()
                  ->QueueDeclare(queue, false, true, false, false, {{"x-queue-mode", "lazy"}})
                  .has_value());
  ASSERT_TRUE(Eventually([&] {
    return log.text().find("Failed to declare a queue: Exception (406)") != std::string::npos;
  })) << log.text();
  EXPECT_FALSE(connection->queue_list().Snapshot().at(queue));
  const std::string why = "the broker holds it with x-queue-mode 'lazy', this box declares it "
                          "with none; not served until the two agree";
  // The refusal follows the log line: the broker is asked what it holds first.
  EXPECT_TRUE(Eventually([&] { return connection->queue_list().Refusals()[queue] == why; }))
      << connection->queue_list().Refusals()[queue];
  std::this_thread::sleep_for(seconds(8));  // two more attempts, within the minute
  EXPECT_EQ(Lines(log.text(), "Failed to declare a queue"), 1u) << log.text();
  EXPECT_EQ(Lines(log.text(), "queue " + queue + ": " + why), 1u) << log.text();
  EXPECT_FALSE(connection->queue_list().Snapshot().at(queue));

  DeleteQueue(url_, queue);
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot().at(queue); }));
  EXPECT_NE(log.text().find(queue + ": served again"), std::string::npos) << log.text();
  EXPECT_FALSE(connection->queue_list().Refusals().contains(queue));
  EXPECT_EQ(office.Ask(queue, "back"), "reply:back");
}

INSTANTIATE_TEST_SUITE_P(Answering, ServingTest,
                         ::testing::Values(Answering::kOnServingThread, Answering::kOnIoThread),
                         [](const auto& info) {
                           return info.param == Answering::kOnIoThread ? "on_io_thread"
                                                                       : "on_serving_thread";
                         });

TEST_F(BrokerTest, ConsumersComeBackAfterABrokerRestart) {
  auto connection = Dial();
  const std::string queue = Unique("restart");
  auto server = ServeInBackground(connection, queue, Echo);
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot().contains(queue); }));
  Rabbitmqctl({"stop_app"});
  Rabbitmqctl({"start_app"});
  // A request published while nobody consumes waits in the durable queue.
  BackOffice office(url_);
  office.Send(queue, "again", "r");
  auto reply = office.Reply(seconds(60));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "reply:again");
}

TEST_F(BrokerTest, SilentBrokerIsDetected) {
  const std::string pid = Env("POSNODE_TEST_BROKER_PID");
  ASSERT_FALSE(pid.empty());
  DialOptions options;
  options.client.heartbeat_seconds = 1;
  options.client.connect_timeout = seconds(2);
  auto connection = Dial(options);
  auto first = connection->current();
  ASSERT_TRUE(first->IsOpen());
  ::kill(std::stoi(pid), SIGSTOP);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{std::stoi(pid)};
  // Two missed heartbeats and the connection counts as lost.
  EXPECT_TRUE(Eventually([&] { return !first->IsOpen(); }, seconds(20)));
  ::kill(std::stoi(pid), SIGCONT);
  EXPECT_TRUE(
      Eventually([&] { return connection->current() != first && connection->current()->IsOpen(); },
                 seconds(60)));
  BackOffice settled(url_);  // the broker answers again before the next test
}

TEST_F(BrokerTest, TlsVerifiesTheBrokerCertificate) {
  const std::string good = Env("POSNODE_TEST_AMQPS_URL");
  const std::string other_host = Env("POSNODE_TEST_AMQPS_OTHER_URL");
  ClientOptions trusting{.ca_file = Env("POSNODE_TEST_BROKER_CA")};
  auto verified = ClientConnection::Open(good, trusting);
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_TRUE((*verified)->OpenChannel().has_value());
  // The certificate names localhost, not 127.0.0.1.
  EXPECT_FALSE(ClientConnection::Open(other_host, trusting).has_value());
  // The system trust store does not know the test CA.
  EXPECT_FALSE(ClientConnection::Open(good, ClientOptions{}).has_value());
}

TEST_F(BrokerTest, RefusedCredentialsFailTheDial) {
  std::string wrong = url_;
  wrong.replace(wrong.find(':', 7) + 1, 4, "XXXX");
  auto connection = Connection::Dial(wrong, {});
  ASSERT_FALSE(connection.has_value());
  EXPECT_NE(connection.error().text().find("ACCESS_REFUSED"), std::string::npos)
      << connection.error().text();
}

TEST_F(BrokerTest, RequestToolPrintsTheReply) {
  auto connection = Dial();
  const std::string queue = Unique("tool");
  auto server = ServeInBackground(connection, queue, Echo);
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot().contains(queue); }));
  auto request = [&](std::vector<std::string> args, const std::string& url) {
    args.insert(args.begin(), POSNODE_REQUEST_BINARY);
    auto tool = testing::Process::Start({.args = args, .env = {{"POSNODE_REQUEST_URL", url}}});
    int status = tool->Wait(seconds(60)).value_or(-1);
    return std::make_pair(status, tool->Stdout());
  };
  auto [status, out] = request({queue, "--body", "open"}, url_);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "reply:open");
  auto [silent, silent_out] =
      request({Unique("nobody"), "--body", "x", "--timeout-ms", "300"}, url_);
  EXPECT_EQ(silent, 1);
  EXPECT_EQ(silent_out, "");
  auto [refused, refused_out] = request({queue, "--body", "x"}, "amqp://u:p@127.0.0.1:1/");
  EXPECT_EQ(refused, 3);
  auto [usage, usage_out] = request({queue}, url_);
  EXPECT_EQ(usage, 2);
}

// --- queue types ---

TEST(QueueTypeTest, OnlyTheTwoNamesAreTypes) {
  EXPECT_EQ(QueueTypeFromName("classic"), QueueType::kClassic);
  EXPECT_EQ(QueueTypeFromName("quorum"), QueueType::kQuorum);
  for (const char* other : {"", "Quorum", "stream", "quorum "}) {
    EXPECT_FALSE(QueueTypeFromName(other).has_value()) << other;
  }
  for (QueueType type : {QueueType::kClassic, QueueType::kQuorum}) {
    EXPECT_EQ(QueueTypeFromName(QueueTypeName(type)), type);
  }
}

TEST(RefusalTest, NamesTheArgumentAndBothValues) {
  struct Case {
    std::string error;
    std::optional<std::string> described;
  };
  const std::string prefix = "Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg ";
  const Case cases[] = {
      {prefix + "'x-queue-type' for queue 'q' in vhost '/': received 'quorum' but current is "
                "'classic'\"",
       "the broker holds it as a classic queue, this box declares it as a quorum queue "
       "(POSNODE_QUEUE_TYPE); not served until the two agree"},
      {prefix + "'x-queue-type' for queue 'q' in vhost '/': received 'classic' but current is "
                "'quorum'\"",
       "the broker holds it as a quorum queue, this box declares it as a classic queue "
       "(POSNODE_QUEUE_TYPE); not served until the two agree"},
      {prefix + "'x-single-active-consumer' for queue 'q' in vhost '/': received the value "
                "'true' of type 'bool' but current is none\"",
       "the broker holds it with x-single-active-consumer none, this box declares it with "
       "'true'; not served until the two agree"},
      {prefix + "'x-queue-mode' for queue 'q' in vhost '/': received none but current is the "
                "value 'lazy' of type 'longstr'\"",
       "the broker holds it with x-queue-mode 'lazy', this box declares it with none; not "
       "served until the two agree"},
      {prefix + "'durable' for queue 'q' in vhost '/': received 'true' but current is "
                "'false'\"",
       "the broker holds it with durable 'false', this box declares it with 'true'; not served "
       "until the two agree"},
      // Refusals of another kind are not explained.
      {"Exception (406) Reason: \"PRECONDITION_FAILED - unknown delivery tag 1\"", std::nullopt},
      {"Exception (403) Reason: \"ACCESS_REFUSED - queue 'q' in vhost '/' in exclusive use\"",
       std::nullopt},
      {"Exception (404) Reason: \"NOT_FOUND - no queue 'q' in vhost '/'\"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeRefusal(Error(c.error)), c.described) << c.error;
  }
}

// Quorum queues, on the test node's cluster when the test command joined
// nodes to it (POSNODE_TEST_CLUSTER_NODES: how many).
class QuorumTest : public BrokerTest {
 protected:
  std::shared_ptr<Connection> DialQuorum() {
    return Dial({.queue_type = QueueType::kQuorum});
  }
  // The consumers of `queue`, as "true" (active) or "false" (waiting), one a line.
  std::string Consumers(const std::string& queue) {
    std::string listed = Rabbitmqctl({"list_consumers", "--no-table-headers", "queue_name", "active"});
    std::string states;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(queue + "\t", 0) == 0) states += line.substr(queue.size() + 1) + "\n";
    }
    return states;
  }
  void TearDown() override {
    for (const std::string& queue : made_) DeleteQueue(url_, queue);
  }
  std::string NewQueue(const std::string& prefix) {
    made_.push_back(Unique(prefix));
    return made_.back();
  }

 private:
  std::vector<std::string> made_;
};

TEST_F(QuorumTest, QuorumQueueIsServedAndReplicatedOverTheCluster) {
  testing::LogCapture log;
  auto connection = DialQuorum();
  const std::string queue = NewQueue("quorum");
  auto server = ServeInBackground(connection, queue, Echo);
  ASSERT_TRUE(Eventually([&] { return connection->queue_list().Snapshot().contains(queue); }));
  EXPECT_NE(log.text().find("Open queue: " + queue), std::string::npos) << log.text();
  BackOffice office(url_);
  EXPECT_EQ(office.Ask(queue, "version"), "reply:version");
  // The supervision's check finds its consumer, so it does not serve it twice.
  EXPECT_TRUE(connection->HasConsumer(queue));
  EXPECT_NE(Rabbitmqctl({"list_queues", "--no-table-headers", "name", "type"})
                .find(queue + "\tquorum"),
            std::string::npos);
  // One replica on each node of the cluster.
  const std::string nodes = Env("POSNODE_TEST_CLUSTER_NODES");
  if (!nodes.empty()) {
    std::string listed = Rabbitmqctl({"list_queues", "--no-table-headers", "name", "members"});
    std::istringstream lines(listed);
    std::string line;
    while (std::getline(lines, line) && line.rfind(queue + "\t", 0) != 0) {
    }
    EXPECT_EQ(std::count(line.begin(), line.end(), '@'), std::stoi(nodes)) << listed;
  }
}

// Two boxes serving one quorum queue (a box restored from a copy, say):
// the second waits while the first lives and takes over when it goes, and
// a request is never handled by both.
TEST_F(QuorumTest, SecondServerIsHeldOffUntilTheFirstGoes) {
  const std::string queue = NewQueue("quorum-pair");
  auto first = DialQuorum();
  auto second = DialQuorum();
  std::atomic<int> handled_by_second{0};
  auto first_server = std::make_unique<std::jthread>(ServeInBackground(
      first, queue, [](const Request& r) { return HandlerReply{"first:" + r.body}; }));
  ASSERT_TRUE(Eventually([&] { return first->queue_list().Snapshot().contains(queue); }));
  auto second_server = ServeInBackground(second, queue, [&](const Request& r) {
    ++handled_by_second;
    return HandlerReply{"second:" + r.body};
  });
  BackOffice office(url_);
  // Both are consumers; only the first is given requests, and the second
  // says that it waits, in the log and on the page, never that it serves.
  ASSERT_TRUE(Eventually([&] { return Lines(Consumers(queue)) == 2; })) << Consumers(queue);
  EXPECT_EQ(Lines(Consumers(queue), "true"), 1u) << Consumers(queue);
  ASSERT_TRUE(Eventually([&] { return second->queue_list().Refusals().contains(queue); }));
  std::this_thread::sleep_for(kShortRetry * 5);  // a standby's checks come and go
  EXPECT_EQ(second->queue_list().Snapshot()[queue], false);
  EXPECT_EQ(second->queue_list().Refusals()[queue].rfind("standby: another consumer", 0), 0u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(office.Ask(queue, std::to_string(i)), "first:" + std::to_string(i));
  }
  EXPECT_EQ(handled_by_second.load(), 0);

  // The first box goes: its consumer and its connection.
  first_server.reset();
  first.reset();
  EXPECT_EQ(office.Ask(queue, "after"), "second:after");
  EXPECT_EQ(handled_by_second.load(), 1);
  EXPECT_TRUE(second->queue_list().Snapshot()[queue]);
  EXPECT_FALSE(second->queue_list().Refusals().contains(queue));
}

// The same queue served again by a box after a network blip: its new
// consumer stands by behind its own old one until the broker drops that,
// and shows as served from the first request it is given, on the serving
// thread or the I/O thread alike.
TEST_F(QuorumTest, StandbyShowsAsServedFromItsFirstRequest) {
  for (Answering answering : {Answering::kOnServingThread, Answering::kOnIoThread}) {
    SCOPED_TRACE(answering == Answering::kOnIoThread ? "on the I/O thread" : "on its own thread");
    answering_ = answering;
    testing::LogCapture log;
    const std::string queue = NewQueue("quorum-blip");
    auto old_box = DialQuorum();
    auto old_server = std::make_unique<std::jthread>(ServeInBackground(old_box, queue, Echo));
    ASSERT_TRUE(Eventually([&] { return old_box->queue_list().Snapshot().contains(queue); }));
    auto box = DialQuorum();
    auto server = ServeInBackground(box, queue, Echo);
    ASSERT_TRUE(Eventually([&] { return box->queue_list().Refusals().contains(queue); }));
    EXPECT_EQ(Lines(log.text(), queue + ": waiting as a standby"), 1u) << log.text();
    std::this_thread::sleep_for(kShortRetry * 3);
    EXPECT_FALSE(box->queue_list().Snapshot()[queue]);
    old_server.reset();
    old_box.reset();
    BackOffice office(url_);
    EXPECT_EQ(office.Ask(queue, "version"), "reply:version");
    ASSERT_TRUE(Eventually([&] { return box->queue_list().Snapshot()[queue]; }));
    EXPECT_FALSE(box->queue_list().Refusals().contains(queue));
    EXPECT_EQ(Lines(log.text(), "Open queue: " + queue), 2u) << log.text();
  }
}

// A queue that exists with the other type is not served, and the box says
// why in the log and on the status page, once per attempt to serve it.
TEST_F(QuorumTest, TypeMismatchIsReported) {
  struct Case {
    QueueType existing;
    QueueType box;
    std::string explained;
  };
  const Case cases[] = {
      {QueueType::kClassic, QueueType::kQuorum,
       "the broker holds it as a classic queue, this box declares it as a quorum queue"},
      {QueueType::kQuorum, QueueType::kClassic,
       "the broker holds it as a quorum queue, this box declares it as a classic queue"},
      // Declared by someone else as a quorum queue, without a single active consumer.
      {QueueType::kQuorum, QueueType::kQuorum,
       "the broker holds it as a quorum queue without a single active consumer"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    const std::string queue = NewQueue("mismatch");
    BackOffice office(url_);
    ASSERT_TRUE(office.channel()
                    ->QueueDeclare(queue, false, true, false, false,
                                   {{"x-queue-type", QueueTypeName(c.existing)}})
                    .has_value());
    auto connection = Dial({.queue_type = c.box});
    connection->Serve(queue, Echo);  // returns: the set-up failed
    EXPECT_EQ(Lines(log.text(), "Failed to declare a queue: Exception (406)"), 1u) << log.text();
    EXPECT_EQ(Lines(log.text(), "queue " + queue + ": " + c.explained), 1u) << log.text();
    auto refusals = connection->queue_list().Refusals();
    ASSERT_TRUE(refusals.contains(queue));
    EXPECT_EQ(refusals[queue].rfind(c.explained, 0), 0u) << refusals[queue];
    EXPECT_FALSE(connection->queue_list().Snapshot().contains(queue));
    EXPECT_EQ(Lines(log.text(), "Open queue"), 0u);
  }
}

// A consume refused for another reason than another consumer (the box's
// broker user lost its right to read) is logged once a minute and shown,
// not retried without a word; once the right is back, the queue is served.
TEST_F(BrokerTest, RefusedConsumeIsReportedAndServedOnceAllowed) {
  const std::string user = Unique("reader");
  Rabbitmqctl({"add_user", user, "secret"});
  struct Remove {
    std::string user;
    ~Remove() { Rabbitmqctl({"delete_user", user}); }
  } remove{user};
  Rabbitmqctl({"set_permissions", "-p", "/", user, ".*", ".*", "^$"});
  std::string url = url_;
  url.replace(url.find("//") + 2, url.find('@') - url.find("//") - 2, user + ":secret");
  testing::LogCapture log;
  auto connection = Connection::Dial(url, {.retry_interval = kShortRetry});
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  const std::string queue = Unique("unreadable");
  auto server = ServeInBackground(*connection, queue, Echo);
  ASSERT_TRUE(Eventually([&] { return (*connection)->queue_list().Refusals().contains(queue); }));
  const std::string why = (*connection)->queue_list().Refusals()[queue];
  EXPECT_NE(why.find("the broker refuses this box's consumer (Exception (403)"), std::string::npos)
      << why;
  std::this_thread::sleep_for(kShortRetry * 5);  // retried, not logged again
  EXPECT_EQ(Lines(log.text(), "Failed to consume a queue: Exception (403)"), 1u) << log.text();
  Rabbitmqctl({"set_permissions", "-p", "/", user, ".*", ".*", ".*"});
  ASSERT_TRUE(Eventually([&] { return (*connection)->queue_list().Snapshot()[queue]; }));
  EXPECT_FALSE((*connection)->queue_list().Refusals().contains(queue));
  EXPECT_EQ(Lines(log.text(), "Open queue: " + queue), 1u) << log.text();
  server.request_stop();
  server.join();
  DeleteQueue(url_, queue);
}

// A queue argument's value is whoever declared the queue's to choose, and
// the broker's refusal quotes it: in the log it is escaped, so that a line
// feed in it cannot forge a line; the page (which escapes it itself) gets
// the text as it came.
TEST_F(BrokerTest, RefusalTextCannotForgeALogLine) {
  const std::string queue = Unique("forged");
  BackOffice office(url_);
  ASSERT_TRUE(office.channel()->QueueDeclare(
      queue, false, true, false, false,
      {{"x-queue-type", "classic"},
       {"x-dead-letter-exchange", "dlx\n2026/12/16 12:00:00 forged line"}}));
  testing::LogCapture log;
  auto connection = Dial();
  connection->Serve(queue, Echo);  // returns: the set-up failed
  EXPECT_EQ(log.text().find("\n2026/12/16 12:00:00 forged"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("dlx%0a2026/12/16 12:00:00 forged line"), std::string::npos)
      << log.text();
  EXPECT_NE(connection->queue_list().Refusals()[queue].find("dlx\n2026"), std::string::npos);
  DeleteQueue(url_, queue);
}

// The probe that tells a classic queue from a quorum queue without a single
// active consumer creates nothing: not when the queue is there, and not
// when it was deleted between the refusal and the probe (the README's way
// of moving a queue to the quorum type).
TEST_F(QuorumTest, RefusalProbeCreatesNothing) {
  const std::string sac_refusal =
      "Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg "
      "'x-single-active-consumer' for queue 'q' in vhost '/': received the value 'true' of type "
      "'bool' but current is none\"";
  auto connection = DialQuorum();
  const std::string gone = NewQueue("probe-gone");
  auto explained = ExplainRefusal(*connection->current(), gone, QueueType::kQuorum,
                                  Error(sac_refusal));
  ASSERT_TRUE(explained.has_value());
  BackOffice office(url_);
  auto declared = office.channel()->QueueDeclare(gone, /*passive=*/true, true, false, false, {});
  ASSERT_FALSE(declared.has_value()) << "the probe created " << gone;
  EXPECT_NE(declared.error().text().find("(404)"), std::string::npos) << declared.error().text();

  struct Case {
    Arguments existing;
    std::string explained;
  };
  for (const Case& c : {Case{{{"x-queue-type", "classic"}}, "the broker holds it as a classic queue"},
                        Case{{{"x-queue-type", "quorum"}},
                             "the broker holds it as a quorum queue without a single active"}}) {
    const std::string queue = NewQueue("probe");
    BackOffice owner(url_);
    ASSERT_TRUE(owner.channel()->QueueDeclare(queue, false, true, false, false, c.existing));
    explained = ExplainRefusal(*connection->current(), queue, QueueType::kQuorum, Error(sac_refusal));
    ASSERT_TRUE(explained.has_value());
    EXPECT_EQ(explained->rfind(c.explained, 0), 0u) << *explained;
  }
}

// A broker name over several machines, one of which accepts connections
// and never answers: the dials go round the addresses instead of going back
// to that one each time, the first dial and the redial after a loss alike.
TEST_F(BrokerTest, DialsGoRoundTheBrokersAddresses) {
  testing::BrokerVhost vhost(url_);
  url_ = vhost.url();
  testing::SilentTcpServer silent;
  std::string buffer = url_;
  amqp_connection_info info;
  ASSERT_EQ(amqp_parse_url(buffer.data(), &info), AMQP_STATUS_OK);
  const std::string port = std::to_string(info.port);
  auto resolve = [&](const std::string&, const std::string&) -> Result<std::vector<Address>> {
    auto hung = Resolve("127.0.0.1", std::to_string(silent.port()));
    auto broker = Resolve("127.0.0.1", port);
    if (!hung || !broker) return Fail("loopback did not resolve");
    return std::vector{hung->front(), broker->front()};
  };
  DialOptions options;
  options.client.connect_timeout = seconds(1);
  options.client.resolve = resolve;
  options.client.turn = std::make_shared<DialTurn>();
  // The first dial meets the silent machine and gives up after its time-out.
  EXPECT_FALSE(Connection::Dial(url_, options).has_value());
  // The next one begins with the broker.
  auto connection = Dial(options);
  ASSERT_NE(connection, nullptr);
  auto first = connection->current();
  // After a loss the redial meets the silent machine once, then the broker.
  vhost.CloseConnections();
  EXPECT_TRUE(
      Eventually([&] { return connection->current() != first && connection->current()->IsOpen(); },
                 seconds(30)));
}

}  // namespace
}  // namespace posnode::rabbitmq
