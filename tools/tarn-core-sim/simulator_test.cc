#include "tarn-core-sim/simulator.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "api/api.h"
#include "posnode/provisioning.h"
#include "testing/process.h"

namespace posnode::sim {
namespace {

const apispec_v2::Context kNoDeadline{};

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start(0).has_value()); }

  api::Client Client(const std::string& token = "") { return *api::NewClient(sim_.url(), token); }

  Result<apispec_v2::HttpResponse> CreatePeripheral(const std::string& uid,
                                                    const std::string& token) {
    auto client = api::NewAPIClient(sim_.url(), token);
    return client->PostPosnodesPeripherals(kNoDeadline, uid,
                                           {.Identifier = uid + "-0fe6-0811",
                                            .Name = "Cash drawer",
                                            .PeripheralUid = uid + "-0fe6-0811",
                                            .Status = "AVAILABLE",
                                            .Type = "CASH_DRAWER"});
  }

  Simulator sim_{SimulatorOptions{.connection_string = "amqp://shop:pw@127.0.0.1:5672/",
                                  .token_pace = std::chrono::hours(1)}};
};

TEST_F(SimulatorTest, ProvisioningFlowThroughTheClient) {
  EXPECT_TRUE(ApiHealthCheck(Client()));
  auto registered = CreatePosnodeInCore(Client());
  ASSERT_TRUE(registered.has_value() && registered->has_value());
  const auto& box = **registered;
  EXPECT_EQ(box.ActivationCode.size(), 9u);
  Config config{.PosnodeId = box.PosnodeUid, .Identifier = box.DeviceIdentifier};

  auto pending = GetConnectionString(Client(), config);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().text(), "authorization_pending");
  auto too_fast = GetConnectionString(Client(), config);
  ASSERT_FALSE(too_fast.has_value());
  EXPECT_EQ(too_fast.error().text(), "slow_down");

  ASSERT_TRUE(sim_.Activate(box.ActivationCode).has_value());
  EXPECT_FALSE(sim_.Activate("NOPE-NOPE").has_value());
  auto connection = GetConnectionString(Client(), config);
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  EXPECT_EQ(*connection, "amqp://shop:pw@127.0.0.1:5672/");
  auto token = GetApiToken(Client(), config);
  ASSERT_TRUE(token.has_value()) << token.error().text();

  // Peripheral operations need the box's token.
  auto refused = CreatePeripheral(box.PosnodeUid, "not-the-token");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status_code, 401);
  auto created = CreatePeripheral(box.PosnodeUid, *token);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->status_code, 200);
  auto record = apispec_v2::DecodePosnodePeripheralResponseSchema(created->body);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->PosnodePeripheralUid, box.PosnodeUid + "-0fe6-0811");

  auto removed = Client(*token).UpdatePeripheral(
      kNoDeadline, box.PosnodeUid, box.PosnodeUid + "-0fe6-0811",
      {.Name = "Cash drawer", .Status = "UNAVAILABLE", .Type = "CASH_DRAWER"});
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(removed->JSON200.has_value());
  EXPECT_EQ(removed->JSON200->Status, "UNAVAILABLE");
  auto unknown = Client(*token).UpdatePeripheral(kNoDeadline, box.PosnodeUid, "other",
                                                 {.Type = "CASH_DRAWER"});
  EXPECT_EQ(unknown->StatusCode(), 404);

  auto peripherals = sim_.Peripherals();
  ASSERT_EQ(peripherals.size(), 1u);
  EXPECT_EQ(peripherals[0].status, "UNAVAILABLE");
  EXPECT_EQ(peripherals[0].creates, 1);
  EXPECT_EQ(peripherals[0].updates, 1);
}

TEST_F(SimulatorTest, HealthCanBeSwitchedOff) {
  sim_.SetHealthy(false);
  auto health = Client().Health(kNoDeadline);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->StatusCode(), 503);
  EXPECT_FALSE(ApiHealthCheck(Client()));
  sim_.SetHealthy(true);
  EXPECT_TRUE(ApiHealthCheck(Client()));
}

TEST_F(SimulatorTest, UnknownBoxAndWrongDeviceIdentifier) {
  auto registered = CreatePosnodeInCore(Client());
  Config wrong{.PosnodeId = (*registered)->PosnodeUid, .Identifier = "someone-else"};
  EXPECT_EQ(GetConnectionString(Client(), wrong).error().text(), "invalid_grant");
  Config unknown{.PosnodeId = "unknown", .Identifier = "x"};
  EXPECT_EQ(GetApiToken(Client(), unknown).error().text(), "no token found");
}

// The program, driven as the back office and the demo drive it.
TEST(SimulatorProgramTest, ServesAndTakesBackOfficeCommands) {
  auto serve = testing::Process::Start({.args = {TARN_CORE_SIM_BINARY, "serve", "--port", "0"}});
  ASSERT_TRUE(serve->WaitForOutput("listening on http://127.0.0.1:", std::chrono::seconds(20)));
  std::string out = serve->Stdout();
  std::string url = out.substr(out.find("http://"));
  url = url.substr(0, url.find('\n'));

  auto registered = CreatePosnodeInCore(*api::NewClient(url, ""));
  ASSERT_TRUE(registered.has_value() && registered->has_value());
  auto run = [&](const std::string& command, const std::vector<std::string>& rest) {
    std::vector<std::string> args = {TARN_CORE_SIM_BINARY, command, "--url", url};
    args.insert(args.end(), rest.begin(), rest.end());
    auto p = testing::Process::Start({.args = args});
    auto status = p->Wait(std::chrono::seconds(20));
    return std::make_pair(status.value_or(-1), p->Stdout());
  };
  auto [activated, activate_out] = run("activate", {(*registered)->ActivationCode});
  EXPECT_EQ(activated, 0) << activate_out;
  auto [wrong, wrong_out] = run("activate", {"NOPE-NOPE"});
  EXPECT_EQ(wrong, 1);
  auto [down, down_out] = run("health", {"down"});
  EXPECT_EQ(down, 0);
  EXPECT_FALSE(ApiHealthCheck(*api::NewClient(url, "")));
  auto [state, state_out] = run("state", {});
  EXPECT_EQ(state, 0);
  EXPECT_NE(state_out.find("\"activated\": true"), std::string::npos) << state_out;

  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace posnode::sim
