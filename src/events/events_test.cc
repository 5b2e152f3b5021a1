#include "events/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "rabbitmq/client.h"
#include "testing/broker_vhost.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/process.h"

namespace posnode::events {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// A back office bound to an exchange of its own per test, on the test broker.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("POSNODE_TEST_AMQP_URL");
    if (url == nullptr) GTEST_SKIP() << "no test broker (run scripts/test.sh)";
    url_ = url;
    if (own_vhost_) {
      vhost_.emplace(url_);
      url_ = vhost_->url();
    }
    static std::atomic<int> counter{0};
    exchange_ = "posnode.events.test-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter++);
    office_queue_ = exchange_ + ".office";
    OpenOffice();
    ASSERT_TRUE(channel_->ExchangeDeclare(exchange_, "topic", false, true, {}).has_value());
    ASSERT_TRUE(channel_->QueueDeclare(office_queue_, false, true, false, false, {}).has_value());
    ASSERT_TRUE(channel_->QueueBind(office_queue_, exchange_, "#").has_value());
    Consume();
  }

  // The back office's connection and channel (again after a drop).
  void OpenOffice() {
    auto office = rabbitmq::ClientConnection::Open(url_, {});
    ASSERT_TRUE(office.has_value()) << office.error().text();
    office_ = *office;
    auto channel = office_->OpenChannel();
    ASSERT_TRUE(channel.has_value());
    channel_ = *channel;
  }
  // Its consumer of the durable queue bound to the exchange.
  void Consume() {
    auto stream = channel_->Consume(office_queue_, "", true, true, false, {});
    ASSERT_TRUE(stream.has_value());
    stream_ = *stream;
  }

  void TearDown() override {
    if (events_) events_->Stop();
    if (office_) office_->Close();
    // A virtual host of the test's own goes with its queues.
    if (!office_queue_.empty() && !vhost_) testing::Rabbitmqctl({"delete_queue", office_queue_});
  }

  // Events whose connection is `connection_` while `connected_`.
  void MakeEvents(Options options = {}) {
    options.exchange = exchange_;
    options.retry = milliseconds(100);
    events_ = std::make_unique<Events>(
        options, [this] { return std::string("box-1"); },
        [this]() -> std::shared_ptr<rabbitmq::Connection> {
          return connected_ ? connection_ : nullptr;
        });
  }

  void Connect() {
    auto connection = rabbitmq::Connection::Dial(url_, {.retry_interval = milliseconds(100)});
    ASSERT_TRUE(connection.has_value());
    connection_ = *connection;
    connected_ = true;
  }

  // The next event the back office receives, with its routing key in
  // "routingKey"; null after 20 s without one.
  Json Next() {
    auto delivery = stream_->ReceiveFor(milliseconds(20000));
    if (!delivery) return nullptr;
    EXPECT_EQ(delivery->content_type, "application/json");
    Json body = Json::parse(delivery->body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << delivery->body;
    return body;
  }

  bool own_vhost_ = false;
  std::optional<testing::BrokerVhost> vhost_;
  std::string url_, exchange_, office_queue_;
  std::shared_ptr<rabbitmq::ClientConnection> office_;
  std::shared_ptr<rabbitmq::ClientChannel> channel_;
  std::shared_ptr<rabbitmq::DeliveryStream> stream_;
  std::shared_ptr<rabbitmq::Connection> connection_;
  std::atomic<bool> connected_ = false;
  std::unique_ptr<Events> events_;
};

TEST_F(EventsTest, EventsGoOutInOrderWithTheirFieldsAndAreConfirmed) {
  Connect();
  MakeEvents();
  events_->Start();
  events_->Raise("box.started", {{"version", "v2.5.0"}});
  events_->Raise("printer.status", {{"status", "paper-end"}, {"before", "ready"}});
  Json first = Next(), second = Next();
  EXPECT_EQ(first["event"], "box.started");
  EXPECT_EQ(first["posnodeUid"], "box-1");
  EXPECT_EQ(first["seq"], 1);
  EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(first["version"], "v2.5.0");
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(second["status"], "paper-end");
  EXPECT_EQ(second["before"], "ready");
  EXPECT_TRUE(events_->Flush(milliseconds(10000))) << "the broker confirmed both";
  EXPECT_EQ(events_->state().waiting, 0u);
  EXPECT_TRUE(events_->state().publishing);
}

// Raised with no connection: kept, then published in order; beyond the
// bound the oldest go, and one events.dropped event says which.
TEST_F(EventsTest, EventsWaitForTheBrokerWithinTheirBound) {
  Options options;
  options.capacity = 3;
  MakeEvents(options);
  events_->Start();
  for (int i = 1; i <= 5; ++i) events_->Raise("printer.status", {{"n", i}});
  EXPECT_EQ(events_->state().waiting, 3u);
  EXPECT_EQ(events_->state().dropped, 2u);
  Connect();
  for (int seq = 3; seq <= 5; ++seq) {
    Json event = Next();
    EXPECT_EQ(event["seq"], seq);
    EXPECT_EQ(event["n"], seq);
  }
  Json dropped = Next();
  EXPECT_EQ(dropped["event"], "events.dropped");
  EXPECT_EQ(dropped["seq"], 6);
  EXPECT_EQ(dropped["dropped"], 2);
  EXPECT_EQ(dropped["firstSeq"], 1);
  EXPECT_EQ(dropped["lastSeq"], 2);
}

// Tests that drop every connection, on a virtual host of their own.
class EventsLossTest : public EventsTest {
 protected:
  EventsLossTest() { own_vhost_ = true; }
};

// The connection drops again and again while events are raised: every seq
// arrives; one may arrive twice, none is missing.
TEST_F(EventsLossTest, DroppedConnectionsLeaveNoGap) {
  Connect();
  MakeEvents();
  events_->Start();
  constexpr int kEvents = 60;
  for (int i = 1; i <= kEvents; ++i) {
    events_->Raise("printer.status", {{"n", i}});
    if (i % 15 == 0) vhost_->CloseConnections();
    std::this_thread::sleep_for(milliseconds(20));
  }
  // The office's connection went too: what it had received is in its old
  // stream, the rest waits in its queue.
  auto before_drops = stream_;
  OpenOffice();
  Consume();
  std::set<int> seen;
  int last = 0;
  while (static_cast<int>(seen.size()) < kEvents) {
    auto early = before_drops->ReceiveFor(milliseconds(0));
    Json event = early ? Json::parse(early->body) : Next();
    ASSERT_FALSE(event.is_null()) << "missing: " << kEvents - seen.size() << " events; seen up to "
                                  << last << "; waiting " << events_->state().waiting
                                  << ", publishing " << events_->state().publishing;
    int seq = event["seq"];
    // In order, apart from what is published again after a drop.
    EXPECT_TRUE(seq > last || seen.contains(seq)) << seq << " after " << last;
    last = std::max(last, seq);
    seen.insert(seq);
  }
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kEvents);
}

// An exchange of that name with other arguments: events are off, said once.
TEST_F(EventsTest, ExchangeTheBrokerRefusesTurnsEventsOff) {
  testing::LogCapture log;
  const std::string other = exchange_ + ".fanout";
  ASSERT_TRUE(channel_->ExchangeDeclare(other, "fanout", false, true, {}).has_value());
  exchange_ = other;
  Connect();
  Options options;
  options.refused_retry = milliseconds(100);
  MakeEvents(options);
  events_->Start();
  events_->Raise("box.started");
  ASSERT_TRUE(testing::Eventually([&] { return !events_->state().off_reason.empty(); },
                                  milliseconds(20000), milliseconds(20)));
  EXPECT_NE(events_->state().off_reason.find("PRECONDITION_FAILED"), std::string::npos)
      << events_->state().off_reason;
  EXPECT_FALSE(events_->state().publishing);
  EXPECT_EQ(events_->state().waiting, 1u) << "kept for when the exchange is mended";
  std::this_thread::sleep_for(milliseconds(500));  // several tries
  const std::string text = log.text();
  size_t first = text.find("Events are off: the broker refuses the exchange '" + other + "'");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Events are off", first + 1), std::string::npos) << "said once: " << text;
}

TEST(EventsOffTest, EmptyExchangeRaisesNothing) {
  Events events(Options{.exchange = ""}, [] { return std::string("box-1"); },
                [] { return std::shared_ptr<rabbitmq::Connection>(); });
  events.Start();
  events.Raise("box.started");
  EXPECT_EQ(events.state().waiting, 0u);
  EXPECT_EQ(events.state().last_seq, 0u);
}

}  // namespace
}  // namespace posnode::events
