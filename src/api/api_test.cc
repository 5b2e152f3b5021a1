/*
 * Runs the facade against a local recording HTTP server. It checks each call's method, path,
 * bearer header and JSON content type, with a real token and with an empty one. It also checks
 * that error statuses come back as parsed answers rather than failures, and that a failed
 * connection's error text names the host but never the token.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include "testing/http_server.h"

namespace posnode::api {
namespace {

using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::ScriptedAnswer;

const apispec_v2::Context kNoDeadline{};

// Every call of the facade, in order.
void CallAll(const Client& client) {
  (void)client.Health(kNoDeadline);
  (void)client.CreatePosnode(kNoDeadline);
  (void)client.GetPosnodeTokenAndConnectionString(kNoDeadline, "B", "dev");
  (void)client.UpdatePeripheral(kNoDeadline, "B", "B-00ab-00c3", {.Type = "CASH_DRAWER"});
}

// Two clients share one server, so its log holds both clients' four calls back to back.
TEST(ApiClientTest, EveryCallCarriesTheBearerToken) {
  RecordingHttpServer server([](const RecordedRequest&) { return ScriptedAnswer{200, "", ""}; });
  for (const std::string& token : {std::string("s3cr3t-token"), std::string("")}) {
    auto client = NewClient(server.url() + "/core", token);
    ASSERT_TRUE(client.has_value());
    CallAll(*client);
  }
  auto requests = server.requests();
  // Two tokens times four calls gives eight requests, in call order.
  ASSERT_EQ(requests.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/core/health"},
      {"POST", "/core/posnodes"},
      {"POST", "/core/posnodes/B"},
      {"PUT", "/core/posnodes/B/peripherals/B-00ab-00c3"}};
  // i % 4 selects which call a request came from, and i < 4 marks the first client, the one with
  // the real token.
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, want[i % 4].first);
    EXPECT_EQ(requests[i].target, want[i % 4].second);
    // With an empty token the header is "Bearer " on the wire; the server
    // trims the trailing blank.
    EXPECT_EQ(requests[i].Header("Authorization"), i < 4 ? "Bearer s3cr3t-token" : "Bearer");
    // Health is a GET built with no content type and an empty body, so it carries no Content-Type
    // header. Every other call sends JSON.
    if (i % 4 == 0) {
      EXPECT_FALSE(requests[i].HasHeader("Content-Type"));
    } else {
      EXPECT_EQ(requests[i].Header("Content-Type"), "application/json");
    }
  }
  // CreatePosnode passes an empty body map, which encodes to exactly "{}".
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[2].body, R"({"deviceIdentifier":"dev"})");
}

TEST(ApiClientTest, ErrorStatusesAreParsedAnswers) {
  // The client's base URL here has no path, so the server sees "/health" and "/posnodes/B"
  // directly.
  RecordingHttpServer server([](const RecordedRequest& r) {
    if (r.target == "/health")
      return ScriptedAnswer{503, "application/json", R"({"status":"DOWN"})"};
    if (r.target == "/posnodes/B") {
      return ScriptedAnswer{400, "application/json", R"({"error":"slow_down"})"};
    }
    // An empty content type means no JSON decoding is tried, yet the call must still succeed.
    return ScriptedAnswer{404, "", ""};
  });
  auto client = NewClient(server.url(), "t");
  ASSERT_TRUE(client.has_value());
  auto health = client->Health(kNoDeadline);
  ASSERT_TRUE(health.has_value());
  EXPECT_FALSE(health->JSON200.has_value());
  ASSERT_TRUE(health->JSON503.has_value());
  auto token = client->GetPosnodeTokenAndConnectionString(kNoDeadline, "B", "d");
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(token->JSON400.has_value());
  EXPECT_EQ(token->JSON400->Error, "slow_down");
  auto update = client->UpdatePeripheral(kNoDeadline, "B", "P", {.Type = "CASH_DRAWER"});
  ASSERT_TRUE(update.has_value());
  // Only the status is available; JSON200 stays empty because 404 is not a status this operation
  // decodes.
  EXPECT_EQ(update->StatusCode(), 404);
  EXPECT_FALSE(update->JSON200.has_value());
}

TEST(ApiClientTest, ConnectionErrorKeepsTheTokenOut) {
  // The assertions below require this call to fail at connection time, so the error's text can be
  // searched.
  auto client = NewClient("http://127.0.0.1:1/", "s3cr3t-token");
  ASSERT_TRUE(client.has_value());
  auto health = client->Health(kNoDeadline);
  ASSERT_FALSE(health.has_value());
  // The error text may name the URL's host but must not contain the token that the editor put in
  // the header.
  EXPECT_EQ(health.error().text().find("s3cr3t-token"), std::string::npos);
  EXPECT_NE(health.error().text().find("127.0.0.1"), std::string::npos) << health.error().text();
}

}  // namespace
}  // namespace posnode::api
