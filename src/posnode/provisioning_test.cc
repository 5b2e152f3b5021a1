/*
 * Runs the provisioning calls against a local RecordingHttpServer that returns scripted answers.
 * The tests check how each status code, content type and body maps to a result. They call the
 * queue handlers directly, and one test reaches a real broker only when POSNODE_TEST_AMQP_URL is
 * set.
 */
#include "posnode/provisioning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "testing/eventually.h"
#include "testing/http_server.h"

namespace posnode {
namespace {

using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::ScriptedAnswer;

// One scripted backend answer and what each operation makes of it.
struct TokenCase {
  const char* name;
  ScriptedAnswer answer;
  // What GetConnectionString must return for this answer; token below is what GetApiToken must
  // return for the same answer.
  Result<std::string> connection_string;
  Result<std::string> token;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenAnswerTest : public ::testing::TestWithParam<TokenCase> {};

// ASSERT_EQ returns from this helper on a mismatch, so *got is never read from a failed result;
// failures compare only their error text.
void ExpectResult(const Result<std::string>& got, const Result<std::string>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want) {
    EXPECT_EQ(*got, *want);
  } else {
    EXPECT_EQ(got.error().text(), want.error().text());
  }
}

TEST_P(TokenAnswerTest, ConnectionStringAndToken) {
  const TokenCase& c = GetParam();
  // Every request gets the case's answer whatever its path, so both operations see the same
  // backend reply.
  RecordingHttpServer server([&](const RecordedRequest&) { return c.answer; });
  auto client = api::NewClient(server.url(), "tok");
  ASSERT_TRUE(client.has_value());
  // The space in PosnodeId checks that the id is percent-encoded into the path ("B%201").
  Config config{.PosnodeId = "B 1", .Identifier = "dev-1"};
  ExpectResult(GetConnectionString(*client, config), c.connection_string);
  ExpectResult(GetApiToken(*client, config), c.token);
  // Both operations make the same request, so every recorded request must carry the same path and
  // the device identifier as JSON.
  for (const RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.target, "/posnodes/B%201");
    EXPECT_EQ(r.body, R"({"deviceIdentifier":"dev-1"})");
  }
}

const char kJson[] = "application/json";

// bad_request_without_json shows that a 400 without a JSON body yields the generic text, not its
// body. server_error shows that a valid body under status 500 is ignored. empty_token shows that a
// missing posnodeToken counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenAnswerTest,
    ::testing::Values(
        TokenCase{"granted",
                  {200, kJson, R"({"connectionString":"amqp://h/","posnodeToken":"T"})"},
                  "amqp://h/",
                  "T"},
        TokenCase{"empty_connection_string",
                  {200, kJson, R"({"connectionString":"","posnodeToken":"T"})"},
                  Fail("no connection string found"),
                  "T"},
        TokenCase{"empty_token",
                  {200, kJson, R"({"connectionString":"amqp://h/"})"},
                  "amqp://h/",
                  Fail("no token found")},
        TokenCase{"pending",
                  {400, kJson, R"({"error":"authorization_pending"})"},
                  Fail("authorization_pending"),
                  Fail("no token found")},
        TokenCase{"slow_down",
                  {400, kJson, R"({"error":"slow_down"})"},
                  Fail("slow_down"),
                  Fail("no token found")},
        TokenCase{"bad_request_without_json",
                  {400, "text/plain", "slow_down"},
                  Fail("no connection string found"),
                  Fail("no token found")},
        TokenCase{"server_error",
                  {500, kJson, R"({"connectionString":"amqp://h/","posnodeToken":"T"})"},
                  Fail("no connection string found"),
                  Fail("no token found")}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

// A case is healthy only with status 200, the JSON content type, a parsable body and status
// exactly "OK"; lower case, a missing field, text/plain, 503 and a non-JSON body all fail.
TEST(ProvisioningTest, HealthIsOkOnlyForExactlyOK) {
  struct Case {
    ScriptedAnswer answer;
    bool healthy;
  };
  for (const Case& c : std::vector<Case>{
           {{200, kJson, R"({"status":"OK"})"}, true},
           {{200, kJson, R"({"status":"ok"})"}, false},
           {{200, kJson, R"({"message":"fine"})"}, false},
           {{200, "text/plain", R"({"status":"OK"})"}, false},
           {{503, kJson, R"({"status":"OK"})"}, false},
           {{200, kJson, "not json"}, false},
       }) {
    RecordingHttpServer server([&](const RecordedRequest&) { return c.answer; });
    auto client = api::NewClient(server.url(), "");
    EXPECT_EQ(ApiHealthCheck(*client), c.healthy) << c.answer.status << " " << c.answer.body;
  }
  // A transport failure, from an address where no server answers, must also read as unhealthy
  // rather than as an error.
  EXPECT_FALSE(ApiHealthCheck(*api::NewClient("http://127.0.0.1:1/", "")));
}

TEST(ProvisioningTest, Registration) {
  // Only the "/a" base path reaches the success route, so the "/b" client gets a 500.
  RecordingHttpServer server([](const RecordedRequest& r) {
    if (r.target == "/a/posnodes") {
      return ScriptedAnswer{200, kJson,
                            R"({"activationCode":"K3Y","deviceIdentifier":"d","posnodeUid":"B"})"};
    }
    return ScriptedAnswer{500, kJson, "{}"};
  });
  auto registered = CreatePosnodeInCore(*api::NewClient(server.url() + "/a", ""));
  ASSERT_TRUE(registered.has_value());
  ASSERT_TRUE(registered->has_value());
  EXPECT_EQ((*registered)->ActivationCode, "K3Y");
  auto failed = CreatePosnodeInCore(*api::NewClient(server.url() + "/b", ""));
  // A 500 still counts as a completed call: success with an empty record, leaving judgement to the
  // caller.
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->has_value());
  // Only a transport failure makes the outer Result an error.
  EXPECT_FALSE(CreatePosnodeInCore(*api::NewClient("http://127.0.0.1:1/", "")).has_value());
}

TEST(ProvisioningTest, DeviceQueueAndItsHandler) {
  EXPECT_EQ(MessageQueueName(Config{.PosnodeId = "B"}), "B-posnode");
  // An empty PosnodeId is not rejected; the name is just the suffix.
  EXPECT_EQ(MessageQueueName(Config{}), "-posnode");
  // The reply is the version text as stored, here ending in a line feed.
  EXPECT_EQ(Action("version").text, "v2.5.0\n");
  EXPECT_FALSE(Action("version").error.has_value());
  // Only an exact "version" matches; none of these produce an error, only the fallback text.
  for (const char* other : {"version\n", "VERSION", "", "open"}) {
    EXPECT_EQ(Action(other).text, "unknown action") << other;
    EXPECT_FALSE(Action(other).error.has_value());
  }
}

// The box's queue as served: "status" is the document, JSON; every other
// request is answered as before, as plain text.
TEST(ProvisioningTest, BoxQueueAnswersStatusAsJson) {
  // asked counts status calls; the check at the end proves the callback ran once, only for the
  // exact "status" request.
  int asked = 0;
  auto status = [&] {
    ++asked;
    return std::string(R"({"posnodeUid":"B"})");
  };
  auto request = [](const char* body) { return rabbitmq::Request{.body = body, .message_id = {}}; };
  rabbitmq::HandlerReply reply = BoxQueueAction(request("status"), status);
  EXPECT_EQ(reply.text, R"({"posnodeUid":"B"})");
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_FALSE(reply.error.has_value());
  for (const char* other : {"version", "STATUS", "status\n", ""}) {
    reply = BoxQueueAction(request(other), status);
    EXPECT_EQ(reply.text, Action(other).text) << other;
    // Replies built by Action carry text/plain; only the status document is labelled JSON.
    EXPECT_EQ(reply.content_type, "text/plain") << other;
  }
  EXPECT_EQ(asked, 1);
}

TEST(ProvisioningTest, NoConnectionIsNotConnected) {
  // A null connection is answered before any broker call.
  EXPECT_FALSE(IsConnectedToMessageQueue(nullptr, "B-posnode"));
}

// Against the test broker, when one runs.
TEST(ProvisioningBrokerTest, DeviceQueueIsConnectedOnceServed) {
  const char* url = std::getenv("POSNODE_TEST_AMQP_URL");
  // The test is skipped, not failed, when no broker address is provided.
  if (url == nullptr) GTEST_SKIP() << "no test broker (run scripts/test.sh)";
  auto connection =
      rabbitmq::Connection::Dial(url, {.retry_interval = std::chrono::milliseconds(200)});
  ASSERT_TRUE(connection.has_value());
  // The process id in the queue name keeps concurrent runs from sharing one queue.
  const std::string queue =
      MessageQueueName(Config{.PosnodeId = "box-" + std::to_string(::getpid())});
  // Nothing consumes the queue before Serve starts.
  EXPECT_FALSE(IsConnectedToMessageQueue(*connection, queue));
  // The jthread requests stop and joins when the test ends, which ends Serve after the assertions.
  std::jthread server(
      [&](std::stop_token stop) { (*connection)->Serve(queue, DeviceQueueAction, stop); });
  // Consumer registration happens on the broker asynchronously, so it is polled for up to 30
  // seconds.
  testing::Eventually([&] { return IsConnectedToMessageQueue(*connection, queue); },
                      std::chrono::seconds(30));
  EXPECT_TRUE(IsConnectedToMessageQueue(*connection, queue));
}

}  // namespace
}  // namespace posnode
