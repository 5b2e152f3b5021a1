/*
 * Tests the Tarn Core client layer from request building down to reading answers. Parameterized
 * wire cases point a Client at a RecordingHttpServer that answers 204, and compare the one request
 * it recorded with the expected method, target, body and Content-Type. The ClientTest cases cover
 * editors, options and the libcurl doer's limits: transport errors, call and connect timeouts,
 * cancellation and body size. The redirect and kept-connection tests call the doer directly
 * against a TLS test server, checking how redirects, reused connections, resumed sessions and a
 * changed trust store behave. The parse tests feed HttpResponse values built by Answer into the
 * Parse functions and check which JSON member each one sets.
 */
#include "apispec_v2/client.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/silent_name_server.h"
#include "testing/temp_dir.h"
#include "testing/tls_server.h"

namespace posnode::apispec_v2 {
namespace {

using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::ScriptedAnswer;

// --- what goes on the wire ---

struct WireCase {
  // Used both as the gtest parameter name and by PrintTo, so it must stay a valid identifier and
  // be unique across the cases.
  const char* name;
  std::string server_suffix;  // appended to the recorder's URL
  // Runs exactly one operation on the client built for the case and returns the raw HttpResponse,
  // so no answer parsing takes part here.
  std::function<Result<HttpResponse>(const Client&)> call;
  std::string method;
  std::string target;
  std::string body;
  // When false, the request must carry no Content-Type header at all, not just an empty one.
  bool json_content_type;
};

// Without this overload, gtest would print a failing WireCase as raw bytes; with it, the failure
// shows the case name.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireFormatTest : public ::testing::TestWithParam<WireCase> {};

// The recorder answers every request with 204 and an empty body, so any failure here comes from
// the request side. A recorded count of exactly one shows the operation sent no retry and no
// second request.
TEST_P(WireFormatTest, SendsTheExactRequest) {
  const WireCase& c = GetParam();
  RecordingHttpServer server([](const RecordedRequest&) { return ScriptedAnswer{204, "", ""}; });
  auto client = NewClient(server.url() + c.server_suffix);
  ASSERT_TRUE(client.has_value());
  auto answer = c.call(*client);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status_code, 204);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, c.method);
  EXPECT_EQ(requests[0].target, c.target);
  EXPECT_EQ(requests[0].body, c.body);
  if (c.json_content_type) {
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  } else {
    EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  }
}

// A default Context, passed to every operation in this file; where these tests need a time limit,
// it comes from the doer's options instead.
const Context kNoDeadline{};

// The last three cases vary the server URL instead of the operation. A path on the server is kept
// and gets one slash before the operation path, whether or not it already ended with one. A query
// and a fragment on the server URL are dropped, so "/api/v2/?tenant=7#top" plus health gives
// "/api/v2/health".
INSTANTIATE_TEST_SUITE_P(
    Operations, WireFormatTest,
    ::testing::Values(
        WireCase{"post_posnodes_sends_empty_object", "",
                 [](const Client& c) { return c.PostPosnodes(kNoDeadline, {}); }, "POST",
                 "/posnodes", "{}", true},
        WireCase{"token_path_is_one_escaped_segment", "",
                 [](const Client& c) {
                   // The slash and the space in "x/y z" are percent-encoded, so the whole uid
                   // stays one path segment and cannot add a level to the path.
                   return c.PostPosnodesToken(kNoDeadline, "x/y z", {.DeviceIdentifier = "dev-1"});
                 },
                 "POST", "/posnodes/x%2Fy%20z", R"({"deviceIdentifier":"dev-1"})", true},
        WireCase{"html_characters_escaped", "",
                 [](const Client& c) {
                   return c.PostPosnodesToken(kNoDeadline, "b", {.DeviceIdentifier = "<a&b>\"\\"});
                 },
                 "POST", "/posnodes/b", R"({"deviceIdentifier":"\u003ca\u0026b\u003e\"\\"})", true},
        WireCase{"create_peripheral_fields_in_order", "",
                 [](const Client& c) {
                   // The exact string comparison pins the key order as well as the values. The
                   // enum values are written as their upper-case wire names.
                   return c.PostPosnodesPeripherals(kNoDeadline, "B",
                                                    {.Identifier = "B-00ab-00c3",
                                                     .Name = "TM-T20",
                                                     .PeripheralUid = "B-00ab-00c3",
                                                     .Status = kAvailable,
                                                     .Type = kReceiptPrinter});
                 },
                 "POST", "/posnodes/B/peripherals",
                 R"({"identifier":"B-00ab-00c3","name":"TM-T20","peripheralUid":"B-00ab-00c3",)"
                 R"("status":"AVAILABLE","type":"RECEIPT_PRINTER"})",
                 true},
        WireCase{"create_peripheral_optional_fields_left_out", "",
                 [](const Client& c) {
                   // Identifier is written even though it is empty. Name, PeripheralUid and Status
                   // were never set, so they are left out entirely rather than written as null.
                   return c.PostPosnodesPeripherals(kNoDeadline, "B",
                                                    {.Identifier = "", .Type = kCashDrawer});
                 },
                 "POST", "/posnodes/B/peripherals", R"({"identifier":"","type":"CASH_DRAWER"})",
                 true},
        WireCase{"update_with_type_only", "",
                 [](const Client& c) {
                   // Only Type is set on the update, so the body holds the "type" key alone.
                   return c.PutPosnodesPeripheralsDetails(kNoDeadline, "B", "B-00ab-00c3",
                                                          {.Type = kCashDrawer});
                 },
                 "PUT", "/posnodes/B/peripherals/B-00ab-00c3", R"({"type":"CASH_DRAWER"})", true},
        WireCase{"path_characters_kept_and_escaped", "",
                 [](const Client& c) {
                   // The first uid's characters all pass through unescaped. Every character of the
                   // second uid is percent-encoded byte by byte, including its two non-ASCII
                   // bytes. The body also shows that an optional Name set to an empty string is
                   // still written.
                   return c.PutPosnodesPeripheralsDetails(
                       kNoDeadline, "aZ09-_.~$&+:=@", "?;,#%\xc3\xa9",
                       {.Name = "", .Status = kUnavailable, .Type = kCashDrawer});
                 },
                 "PUT", "/posnodes/aZ09-_.~$&+:=@/peripherals/%3F%3B%2C%23%25%C3%A9",
                 R"({"name":"","status":"UNAVAILABLE","type":"CASH_DRAWER"})", true},
        WireCase{"health_is_a_bare_get", "",
                 [](const Client& c) { return c.GetHealth(kNoDeadline); }, "GET", "/health", "",
                 false},
        WireCase{"server_path_kept", "/api",
                 [](const Client& c) { return c.PostPosnodes(kNoDeadline, {}); }, "POST",
                 "/api/posnodes", "{}", true},
        WireCase{"server_path_with_slash_kept", "/api/",
                 [](const Client& c) { return c.GetHealth(kNoDeadline); }, "GET", "/api/health", "",
                 false},
        WireCase{"server_query_and_fragment_dropped", "/api/v2/?tenant=7#top",
                 [](const Client& c) { return c.GetHealth(kNoDeadline); }, "GET", "/api/v2/health",
                 "", false}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.name; });

// Client-level editors run first, then the per-call ones, and each overwrites X-Edit. So the first
// request carries "per-call" and the second carries the last client editor's value, "second". The
// third call's editor fails; its error comes back unchanged and nothing is sent, which is why only
// two requests are recorded.
TEST(ClientTest, EditorsRunInOrderAndAFailingOneStopsTheCall) {
  RecordingHttpServer server([](const RecordedRequest&) { return ScriptedAnswer{200, "", ""}; });
  // Builds an editor that sets X-Edit to a fixed value and always succeeds.
  auto set = [](std::string value) -> RequestEditorFn {
    return [value](const Context&, HttpRequest& r) -> Result<void> {
      r.SetHeader("X-Edit", value);
      return {};
    };
  };
  auto client = NewClient(server.url(),
                          {WithRequestEditorFn(set("first")), WithRequestEditorFn(set("second"))});
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->GetHealth(kNoDeadline, {set("per-call")}).has_value());
  ASSERT_TRUE(client->GetHealth(kNoDeadline).has_value());
  auto failing = [](const Context&, HttpRequest&) -> Result<void> {
    return Fail("editor says no");
  };
  auto refused = client->GetHealth(kNoDeadline, {failing});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "editor says no");
  auto requests = server.requests();
  // Two requests, not three: the call whose editor failed never reached the server.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("X-Edit"), "per-call");
  EXPECT_EQ(requests[1].Header("X-Edit"), "second");
}

TEST(ClientTest, FailingOptionEndsConstruction) {
  auto client =
      NewClient("http://x/", {[](Client&) -> Result<void> { return Fail("bad option"); }});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().text(), "bad option");
  EXPECT_EQ(NewClient("")->Server, "/");
  EXPECT_EQ(NewClient("http://x/base")->Server, "http://x/base/");
}

// The three servers are an empty one (so requests use bare relative paths), an unreachable one and
// an ftp URL. NewClient accepts all three, since it only appends a slash. Each failure shows up on
// the call, as an error rather than a response.
TEST(ClientTest, TransportFailuresAreErrors) {
  for (const std::string& server :
       {std::string(""), std::string("http://127.0.0.1:1/"), std::string("ftp://127.0.0.1/")}) {
    auto client = NewClient(server);
    ASSERT_TRUE(client.has_value());
    EXPECT_FALSE(client->GetHealth(kNoDeadline).has_value()) << server;
    EXPECT_FALSE(client->PostPosnodes(kNoDeadline, {}).has_value()) << server;
  }
}

// The connection itself succeeds, so the 1 s connect timeout never applies. The 300 ms call
// timeout ends the wait, and its error text must say "timed out".
TEST(ClientTest, SilentServerFailsAtTheCallLimit) {
  testing::SilentTcpServer silent;
  auto client =
      NewClient("http://127.0.0.1:" + std::to_string(silent.port()),
                {WithHTTPClient(NewCurlDoer({.connect_timeout = std::chrono::seconds(1),
                                             .call_timeout = std::chrono::milliseconds(300),
                                             .max_body_bytes = 1024}))});
  ASSERT_TRUE(client.has_value());
  auto answer = client->GetHealth(kNoDeadline);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().text().find("timed out"), std::string::npos) << answer.error().text();
}

// A cancelled doer gives up the call in flight (a silent server would hold
// it for the whole call limit) and every later call before it is sent.
TEST(ClientTest, CancelledCallsFailAsCancelled) {
  testing::SilentTcpServer silent;
  RecordingHttpServer recorder([](const RecordedRequest&) {
    return ScriptedAnswer{200, "application/json", "{}"};
  });
  // One stop_source feeds a single doer that both clients share. Cancellation therefore belongs to
  // the doer, and it reaches every client built with it.
  std::stop_source cancel;
  auto doer = NewCurlDoer({.call_timeout = std::chrono::seconds(60), .cancel = cancel.get_token()});
  auto to_silent =
      NewClient("http://127.0.0.1:" + std::to_string(silent.port()), {WithHTTPClient(doer)});
  auto to_recorder = NewClient(recorder.url(), {WithHTTPClient(doer)});
  ASSERT_TRUE(to_silent.has_value() && to_recorder.has_value());

  // Stops the token 300 ms into the call, long before the 60 s call timeout would end it.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.request_stop();
  });
  auto in_flight = to_silent->GetHealth(kNoDeadline);
  canceller.join();
  ASSERT_FALSE(in_flight.has_value());
  EXPECT_EQ(in_flight.error().kind(), ErrorKind::kCancelled) << in_flight.error().text();
  // The error text names the request's path, followed by "cancelled".
  EXPECT_NE(in_flight.error().text().find("/health: cancelled"), std::string::npos);

  // The token is already stopped, so this call on the same doer fails as cancelled before anything
  // is sent; the recorder sees no request.
  auto later = to_recorder->GetHealth(kNoDeadline);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind(), ErrorKind::kCancelled);
  EXPECT_TRUE(recorder.requests().empty());
}

// A name server that never answers holds a call no longer than its limits:
// the call ends at its connect timeout, or soon after it is cancelled, while
// the system's resolver goes on waiting for 30 s.
TEST(ClientTest, UnansweredNameLookupEndsAtTheCallsLimits) {
  using std::chrono::milliseconds;
  // One way for a lookup to end: by the connect timeout, or by cancellation after 500 ms with
  // every timeout set far away.
  struct Case {
    const char* name;
    CurlDoerOptions options;
    bool cancelled;
  };
  std::stop_source cancel;
  // The first case shows the 1 s connect timeout ending the lookup inside the 2 s call timeout.
  // The second has 60 s for both timeouts, so only the cancellation can end the call.
  const Case cases[] = {
      {"connect timeout",
       {.connect_timeout = milliseconds(1000), .call_timeout = milliseconds(2000)},
       false},
      {"cancelled",
       {.connect_timeout = milliseconds(60000),
        .call_timeout = milliseconds(60000),
        .cancel = cancel.get_token()},
       true},
  };
  testing::SilentNameServer dns;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<HttpResponse>> answer;
    milliseconds took{};
    // RunBehindIt runs the lambda with name lookups going to the silent server. It returns a
    // non-empty reason when it could not set that up, and the test is then skipped.
    std::string refused = dns.RunBehindIt([&] {
      auto doer = NewCurlDoer(c.options);
      std::jthread canceller;
      if (c.cancelled) {
        canceller = std::jthread([&] {
          std::this_thread::sleep_for(milliseconds(500));
          cancel.request_stop();
        });
      }
      const auto began = std::chrono::steady_clock::now();
      // Calls the doer directly with an empty Context, for a host name whose lookup never gets an
      // answer.
      answer = doer->Do({}, HttpRequest{"GET", "http://backend.invalid/api/v2/health", {}, ""});
      took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    });
    if (!refused.empty()) GTEST_SKIP() << "needs root for a name server of its own: " << refused;
    // An answer is present only if the lambda actually ran; the failure itself must be inside it.
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    if (c.cancelled) {
      EXPECT_EQ((*answer).error().kind(), ErrorKind::kCancelled) << (*answer).error().text();
    } else {
      EXPECT_NE((*answer).error().text().find("timed out"), std::string::npos)
          << (*answer).error().text();
    }
    // Far below the resolver's 30 s, with room for a loaded machine.
    EXPECT_LT(took, milliseconds(12000));
  }
}

// The body is 5002 bytes against a 4096-byte limit, so it is refused even though the status is 200
// and the content is valid JSON.
TEST(ClientTest, OversizedAnswerIsRefused) {
  RecordingHttpServer server([](const RecordedRequest&) {
    return ScriptedAnswer{200, "application/json", std::string(5000, ' ') + "{}"};
  });
  auto client = NewClient(server.url(), {WithHTTPClient(NewCurlDoer({.max_body_bytes = 4096}))});
  auto answer = client->GetHealth(kNoDeadline);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().text().find("larger than 4096 bytes"), std::string::npos);
}

// --- redirects ---

// The token follows a redirect on the same host only; the second host is
// the same loopback server under another name.
TEST(RedirectTest, TokenStaysWithTheConfiguredHost) {
  struct Case {
    std::string host;
    std::string authorization;
  };
  // Both cases use the same loopback server. A Location on the same host name keeps the
  // Authorization header; one naming "localhost" counts as another host, so the header is dropped,
  // recorded as "<absent>".
  for (const Case& c : {Case{"127.0.0.1", "Bearer s3cr3t"}, Case{"localhost", "<absent>"}}) {
    SCOPED_TRACE(c.host);
    // The handler reads port by reference; it is set just after the server starts and before any
    // request arrives, because the Location needs it.
    int port = 0;
    RecordingHttpServer server([&](const RecordedRequest& request) {
      if (request.target != "/moved") return ScriptedAnswer{200, "application/json", "{}"};
      return ScriptedAnswer{
          302, "", "", {{"Location", "http://" + c.host + ":" + std::to_string(port) + "/here"}}};
    });
    port = server.port();
    HttpRequest request{"GET", server.url() + "/moved", {{"Authorization", "Bearer s3cr3t"}}, ""};
    // A default doer follows the 302 on its own, and the caller sees only the final 200.
    auto answer = NewCurlDoer()->Do({}, request);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->status_code, 200);
    auto requests = server.requests();
    // One request to /moved, then one to the redirect target, with no other request in between.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer s3cr3t");
    EXPECT_EQ(requests[1].target, "/here");
    EXPECT_EQ(requests[1].Header("Authorization"), c.authorization);
  }
}

// A call made over TLS follows a redirect on TLS, never to plain http.
TEST(RedirectTest, HttpsIsNeverRedirectedToHttp) {
  testing::TempDir dir;
  RecordingHttpServer plain([](const RecordedRequest&) { return ScriptedAnswer{200, "", "{}"}; });
  // The handler reads location by reference, so each call below can choose where /moved redirects
  // to.
  std::string location;
  testing::TlsHttpServer tls(dir.path() / "ca.pem", [&](const std::string& target) {
    if (target == "/moved") return ScriptedAnswer{302, "", "", {{"Location", location}}};
    return ScriptedAnswer{200, "application/json", "{}"};
  });
  // The doer trusts only the CA that the TLS test server wrote to ca.pem.
  auto doer = NewCurlDoer({.ca_file = dir.path() / "ca.pem"});
  HttpRequest request{"GET", tls.url() + "/moved", {{"Authorization", "Bearer s3cr3t"}}, ""};

  // A redirect from TLS to TLS is followed, and both targets reach the TLS server.
  location = tls.url() + "/here";
  auto followed = doer->Do({}, request);
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_EQ(followed->status_code, 200);
  EXPECT_EQ(tls.targets(), (std::vector<std::string>{"/moved", "/here"}));

  // A redirect from TLS to plain http is refused. The error begins with the method and the
  // original URL, and the plain server receives nothing.
  location = plain.url() + "/here";
  auto refused = doer->Do({}, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("GET " + tls.url() + "/moved: "), std::string::npos)
      << refused.error().text();
  EXPECT_TRUE(plain.requests().empty()) << "nothing went out in the clear";
}

// --- the kept connection ---

// Calls to one backend ride one kept TLS connection; when the server closes
// it after each answer, said or unsaid, every call still gets its answer,
// over a new connection that resumes the TLS session.
TEST(KeptConnectionTest, CallsRideOneConnectionAndSurviveItsClose) {
  using After = testing::TlsHttpServer::AfterAnswer;
  struct Case {
    const char* name;
    After after;
    int connections, full_handshakes;
  };
  constexpr int kCalls = 8;
  // A kept connection serves all 8 calls with one full handshake. When the server closes after
  // each answer, every call opens its own connection, but only the first one does a full
  // handshake; the other 7 resume the session.
  for (const Case& c : {Case{"kept", After::kKeep, 1, 1},
                        Case{"closed, with Connection: close", After::kCloseAnnounced, kCalls, 1},
                        Case{"closed without a word", After::kCloseUnannounced, kCalls, 1}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::TlsHttpServer server(dir.path() / "ca.pem", [](const std::string& target) {
      return ScriptedAnswer{200, "application/json", "{\"target\":\"" + target + "\"}"};
    });
    server.set_after_answer(c.after);
    auto doer = NewCurlDoer({.ca_file = dir.path() / "ca.pem"});
    for (int i = 0; i < kCalls; ++i) {
      const std::string target = "/call/" + std::to_string(i);
      // Alternating GET and POST shows that reuse holds across methods, and that a POST on a
      // closed connection is not sent twice.
      HttpRequest request{i % 2 == 0 ? "GET" : "POST", server.url() + target, {}, ""};
      if (request.method == "POST") request.body = "{\"n\":" + std::to_string(i) + "}";
      // Waits until the server has handled the earlier calls, then 20 ms more, so the silent close
      // arrives before the next call tries to reuse the connection.
      if (c.after == After::kCloseUnannounced) {
        // Let the close reach the client first, as an idle time-out would.
        ASSERT_TRUE(testing::Eventually([&] { return server.targets().size() == size_t(i); },
                                        std::chrono::seconds(5), std::chrono::milliseconds(5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      auto answer = doer->Do({}, request);
      ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error().text();
      EXPECT_EQ(answer->body, "{\"target\":\"" + target + "\"}");
    }
    // An exact count: a resend after a close would push it above 8.
    EXPECT_EQ(server.targets().size(), size_t(kCalls)) << "a call was sent twice";
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(server.full_handshakes(), c.full_handshakes);
    // Each connection beyond the full handshakes must have resumed the TLS session.
    EXPECT_EQ(server.resumed_handshakes(), c.connections - c.full_handshakes);
  }
}

// A server restarted between calls (its connections and TLS sessions gone):
// the next call reconnects without an error reaching the caller.
TEST(KeptConnectionTest, RestartedServerIsReachedAgain) {
  testing::TempDir dir;
  testing::TlsHttpServer server(dir.path() / "ca.pem", [](const std::string&) {
    return ScriptedAnswer{200, "application/json", "{}"};
  });
  auto doer = NewCurlDoer({.ca_file = dir.path() / "ca.pem"});
  HttpRequest request{"POST", server.url() + "/api/v2/posnodes", {}, "{}"};
  // Three calls before the restart share one connection.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(doer->Do({}, request).has_value());
  // The restart drops every connection and TLS session, so the next call needs a new connection
  // and a full handshake. The counts come to 2 and 2.
  server.Restart();
  for (int i = 0; i < 3; ++i) {
    auto answer = doer->Do({}, request);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
  }
  EXPECT_EQ(server.targets().size(), 6u);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.full_handshakes(), 2);
}

// A handle used again still goes through the doer's proxy.
TEST(KeptConnectionTest, KeptHandlesKeepTheProxy) {
  RecordingHttpServer proxy([](const RecordedRequest&) { return ScriptedAnswer{200, "", "{}"}; });
  // Only an http proxy is set, and the target host never resolves, so the calls can succeed only
  // through the proxy.
  auto doer =
      NewCurlDoer({.proxy = ProxySettings{.http = proxy.url(), .https = "", .no_proxy = ""}});
  for (int i = 0; i < 3; ++i) {
    auto answer = doer->Do({}, HttpRequest{"GET", "http://backend.invalid/api/v2/health", {}, ""});
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
  }
  // All three calls, including those on a reused handle, go to the proxy. The last one still
  // carries the full URL as its request target.
  ASSERT_EQ(proxy.requests().size(), 3u);
  EXPECT_EQ(proxy.requests()[2].target, "http://backend.invalid/api/v2/health");
}

// The trust store is read again once its file changes: a call after the
// file stops trusting the server fails, and one after it trusts it again
// succeeds.
TEST(KeptConnectionTest, ChangedTrustStoreIsReadAgain) {
  testing::TempDir dir;
  testing::TlsHttpServer server(dir.path() / "ca.pem", [](const std::string&) {
    return ScriptedAnswer{200, "application/json", "{}"};
  });
  // A second server with its own CA, whose file is used to make the store stop trusting the first
  // server.
  testing::TlsHttpServer other(dir.path() / "other.pem", [](const std::string&) {
    return ScriptedAnswer{200, "application/json", "{}"};
  });
  // Replaced as the package manager replaces the system's: a new file renamed over it.
  auto replace_store = [&](const std::string& content) {
    // Written to a new file and renamed over store.pem, so the path switches to the new content in
    // one step.
    dir.Write("store.pem.new", content);
    std::filesystem::rename(dir.path() / "store.pem.new", dir.path() / "store.pem");
  };
  const std::string trusted = dir.Read("ca.pem");
  replace_store(trusted);
  // The doer is given the store's path, not its content, so later changes to the file can take
  // effect.
  auto doer = NewCurlDoer({.ca_file = dir.path() / "store.pem"});
  HttpRequest request{"GET", server.url() + "/api/v2/health", {}, ""};
  ASSERT_TRUE(doer->Do({}, request).has_value());
  // The store now holds only the other CA. The next call must fail verification, with
  // "certificate" in its error.
  replace_store(dir.Read("other.pem"));
  auto refused = doer->Do({}, request);
  ASSERT_FALSE(refused.has_value()) << "the old trust store was still in use";
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos)
      << refused.error().text();
  // The original CA is back, and the next call succeeds once the store has been read again.
  replace_store(trusted);
  auto again = doer->Do({}, request);
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

// --- reading answers ---

HttpResponse Answer(int status, std::string content_type, std::string body) {
  // Builds the answer without a server. The lower-case "content-type" header name checks that the
  // parsers find it regardless of case. An empty content_type adds no header at all.
  HttpResponse r;
  r.status_code = status;
  r.status = std::to_string(status);
  if (!content_type.empty()) r.headers.emplace_back("content-type", content_type);
  r.body = std::move(body);
  return r;
}

// For each status member, nullopt means the member must be absent. Error means the parse must fail
// as a whole.
struct HealthCase {
  const char* name;
  int status;
  std::string content_type;
  std::string body;
  std::optional<std::string> json200_status;  // nothing: JSON200 absent
  std::optional<std::string> json503_status;
  bool error;
};

void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }

class ParseHealthTest : public ::testing::TestWithParam<HealthCase> {};

// On success, Body always holds the raw body, whether or not a JSON member was decoded.
TEST_P(ParseHealthTest, DecodesByStatusAndContentType) {
  const HealthCase& c = GetParam();
  auto parsed = ParseGetHealthResponse(Answer(c.status, c.content_type, c.body));
  if (c.error) {
    EXPECT_FALSE(parsed.has_value());
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->Body, c.body);
  EXPECT_EQ(parsed->StatusCode(), c.status);
  ASSERT_EQ(parsed->JSON200.has_value(), c.json200_status.has_value());
  ASSERT_EQ(parsed->JSON503.has_value(), c.json503_status.has_value());
  if (c.json200_status) {
    EXPECT_EQ(parsed->JSON200->Status, *c.json200_status);
  }
  if (c.json503_status) {
    EXPECT_EQ(parsed->JSON503->Status, *c.json503_status);
  }
}

// A body that decodes to Status "OK"; "version" is a field the status check does not look at.
const std::string kOk = R"({"status":"OK","version":"1.2"})";

// A member is decoded only when the Content-Type contains lower-case "json", parameters included,
// and when the status is 200 or 503; a 500 with JSON sets no member. Keys match regardless of
// case, and nulls and unknown fields are ignored. Invalid bytes in texts are replaced, valid
// multi-byte text is kept, and a "null" document gives an empty Status. Invalid JSON, a wrong
// field type or an array fail the parse only when the status and Content-Type call for decoding;
// undeclared HTML passes.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseHealthTest,
    ::testing::Values(
        HealthCase{"ok_json", 200, "application/json", kOk, "OK", std::nullopt, false},
        HealthCase{"json_with_parameters", 200, "application/problem+json; charset=utf-8", kOk,
                   "OK", std::nullopt, false},
        HealthCase{"upper_case_JSON_is_not_json", 200, "application/JSON", kOk, std::nullopt,
                   std::nullopt, false},
        HealthCase{"text_plain_body_kept", 200, "text/plain", kOk, std::nullopt, std::nullopt,
                   false},
        HealthCase{"no_content_type", 200, "", kOk, std::nullopt, std::nullopt, false},
        HealthCase{"unavailable_json", 503, "application/json", R"({"status":"DOWN"})",
                   std::nullopt, "DOWN", false},
        HealthCase{"other_status_is_no_member", 500, "application/json", kOk, std::nullopt,
                   std::nullopt, false},
        HealthCase{"not_found_without_body", 404, "", "", std::nullopt, std::nullopt, false},
        HealthCase{"keys_fold_nulls_and_unknowns", 200, "application/json",
                   R"({"STATUS":"OK","message":null,"uptime":12,"nested":{"a":[1]}})", "OK",
                   std::nullopt, false},
        // Texts are not checked: a stray Latin-1 byte is replaced, never fatal.
        HealthCase{"latin1_byte_in_another_field", 200, "application/json",
                   "{\"status\":\"OK\",\"message\":\"caf\xe9\"}", "OK", std::nullopt, false},
        HealthCase{"invalid_bytes_in_the_status", 200, "application/json",
                   "{\"status\":\"O\xff\xc0\xafK\"}", "O\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDK",
                   std::nullopt, false},
        HealthCase{"truncated_sequence_at_the_end", 200, "application/json",
                   "{\"status\":\"OK\",\"m\":\"\xe2\x82\"}", "OK", std::nullopt, false},
        HealthCase{"valid_utf8_kept", 200, "application/json",
                   "{\"status\":\"\xe2\x82\xac\xf0\x9f\x99\x82\"}", "\xe2\x82\xac\xf0\x9f\x99\x82",
                   std::nullopt, false},
        HealthCase{"json_null_document", 200, "application/json", "null", "", std::nullopt, false},
        HealthCase{"invalid_json", 200, "application/json", "{\"status\":", std::nullopt,
                   std::nullopt, true},
        HealthCase{"wrong_type", 200, "application/json", R"({"status":200})", std::nullopt,
                   std::nullopt, true},
        HealthCase{"array_document", 503, "application/json", "[]", std::nullopt, std::nullopt,
                   true},
        HealthCase{"invalid_json_ignored_when_not_declared", 200, "text/html", "<html>",
                   std::nullopt, std::nullopt, false}),
    [](const ::testing::TestParamInfo<HealthCase>& info) { return info.param.name; });

// A 400 with JSON fills only JSON400 and a 200 with JSON fills only JSON200, ignoring the unknown
// "extra" field. A 400 in text/plain fills neither, but its body is kept.
TEST(ParseTest, TokenAnswers) {
  auto pending = ParsePostPosnodesTokenResponse(
      Answer(400, "application/json", R"({"error":"authorization_pending"})"));
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->JSON200.has_value());
  ASSERT_TRUE(pending->JSON400.has_value());
  EXPECT_EQ(pending->JSON400->Error, kAuthorizationPending);

  auto granted = ParsePostPosnodesTokenResponse(Answer(
      200, "application/json",
      R"({"connectionString":"amqp://u:p@h/","posnodeToken":"tok","posnodeUid":"B","extra":true})"));
  ASSERT_TRUE(granted.has_value());
  EXPECT_FALSE(granted->JSON400.has_value());
  ASSERT_TRUE(granted->JSON200.has_value());
  EXPECT_EQ(granted->JSON200->ConnectionString, "amqp://u:p@h/");
  EXPECT_EQ(granted->JSON200->PosnodeToken, "tok");

  auto plain = ParsePostPosnodesTokenResponse(Answer(400, "text/plain", "slow down"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->JSON400.has_value());
  EXPECT_EQ(plain->Body, "slow down");
}

// A missing activationCode decodes as an empty string, not as an error.
TEST(ParseTest, RegistrationWithoutActivationCode) {
  auto parsed = ParsePostPosnodesResponse(
      Answer(200, "application/json", R"({"deviceIdentifier":"d","posnodeUid":"B"})"));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->JSON200.has_value());
  EXPECT_EQ(parsed->JSON200->ActivationCode, "");
  EXPECT_EQ(parsed->JSON200->PosnodeUid, "B");
}

// Error stays unset when the body lacks it. Called directly, the decoder fills Error when the
// field is present and fails on an empty body, which is not JSON.
TEST(ParseTest, PeripheralAnswer) {
  auto parsed = ParsePutPosnodesPeripheralsDetailsResponse(
      Answer(200, "application/json",
             R"({"posnodePeripheralUid":"P","posnodeUid":"B","identifier":"I","name":"N",)"
             R"("status":"AVAILABLE","type":"CASH_DRAWER"})"));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->JSON200.has_value());
  EXPECT_FALSE(parsed->JSON200->Error.has_value());
  EXPECT_EQ(parsed->JSON200->Type, kCashDrawer);
  auto decoded = DecodePosnodePeripheralResponseSchema(R"({"error":"DUPLICATE","name":"x"})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Error, "DUPLICATE");
  EXPECT_FALSE(DecodePosnodePeripheralResponseSchema("").has_value());
}

}  // namespace
}  // namespace posnode::apispec_v2
