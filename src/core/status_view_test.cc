#include "core/status_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "posnode/config.h"
#include "testing/temp_dir.h"

namespace posnode::core {
namespace {

using Json = nlohmann::json;

// A registered box with one peripheral recorded, as "posnode.conf" holds it.
class StatusViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write(".env", "POSNODE_CORE_API_URL=http://127.0.0.1:9/\n");
    ASSERT_TRUE(CreateConfig(dir_.path()).has_value());
    StateGuard guard(lock_);
    ASSERT_TRUE(store_.Load(guard).has_value());
    auto registered = store_.Update(
        guard,
        [](Config& config) {
          config.PosnodeId = "box-1";
          config.Identifier = "ident-1";
          config.ConnectionString = "amqp://user:secret@broker.example:5672/shop";
          // The second drawer of one model, recorded by its port.
          config.Peripherals = {"04b84554", "0fe60811", "0fe60811-port1-2"};
        },
        ConfigStore::OnFailedWrite::kDiscard);
    ASSERT_TRUE(registered.has_value()) << registered.error().text();
  }

  // Puts a present receipt printer named `name` in the registry.
  void PlugPrinter(const std::string& name) {
    auto record = std::make_shared<peripheral::Peripheral>(
        peripheral::Peripheral{.Event = "add",
                               .PosnodeUid = "box-1",
                               .PeripheralUid = "box-1-0416-5011",
                               .VendorId = "0416",
                               .ProductId = "5011",
                               .Type = apispec_v2::kReceiptPrinter,
                               .Name = name,
                               .Supported = true});
    ASSERT_TRUE(registry_.Insert(record->GetVidPid(), record));
  }

  Json Status(const LinkState& links = {}) {
    std::string text = view_.StatusJson(links);
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }

  // The entry of `queue` in the document's peripherals; null when none.
  static Json Entry(const Json& status, const std::string& queue) {
    for (const Json& p : status["peripherals"]) {
      if (p["queue"] == queue) return p;
    }
    return nullptr;
  }

  testing::TempDir dir_;
  StateLock lock_;
  ConfigStore store_{dir_.path(), [](const Error&) {}};
  peripheral::Peripherals registry_;
  rabbitmq::QueueList queues_;
  std::unique_ptr<peripheral::JobJournal> journal_;
  std::unique_ptr<events::Events> events_;
  StatusView view_{lock_, store_, registry_, queues_, journal_, events_};
};

TEST_F(StatusViewTest, BoxWithoutPresentPeripheralsListsItsRegisteredOnesAsAbsent) {
  queues_.Add("box-1-04b8-4554");
  Json status = Status({.broker_connected = true});
  EXPECT_EQ(status["posnodeUid"], "box-1");
  EXPECT_EQ(status["identifier"], "ident-1");
  EXPECT_EQ(status["version"], "v2.5.0");
  EXPECT_TRUE(status["activated"].get<bool>());
  EXPECT_TRUE(status["broker"]["connected"].get<bool>());
  EXPECT_EQ(status["broker"]["host"], "broker.example") << "no user or password";
  EXPECT_TRUE(status["backend"]["healthy"].is_null()) << "never checked";
  EXPECT_TRUE(status["backend"]["checkedAt"].is_null());
  EXPECT_TRUE(status["jobJournal"]["available"].get<bool>());
  EXPECT_TRUE(status["host"]["hostname"].is_string());
  EXPECT_GE(status["uptimeSeconds"].get<long>(), 0);
  EXPECT_EQ(status["startedAt"].get<std::string>().size(),
            std::string("2026-12-17T01:02:03Z").size());

  ASSERT_EQ(status["peripherals"].size(), 3u);
  Json drawer = Entry(status, "box-1-04b8-4554");
  ASSERT_FALSE(drawer.is_null()) << status.dump(2);
  EXPECT_FALSE(drawer["present"].get<bool>());
  EXPECT_TRUE(drawer["served"].get<bool>());
  EXPECT_EQ(drawer["vendorId"], "04b8");
  Json second = Entry(status, "box-1-0fe6-0811-port1-2");
  ASSERT_FALSE(second.is_null()) << status.dump(2);
  EXPECT_FALSE(second["present"].get<bool>());
  EXPECT_EQ(second["peripheralUid"], "box-1-0fe6-0811-port1-2");
  EXPECT_EQ(second["productId"], "0811");
  Json other = Entry(status, "box-1-0fe6-0811");
  ASSERT_FALSE(other.is_null());
  EXPECT_FALSE(other["served"].get<bool>());
  EXPECT_TRUE(other["refusal"].is_null());
}

TEST_F(StatusViewTest, PresentPrinterRefusedQueueAndBackendCheck) {
  PlugPrinter("POS58");
  queues_.Refused("box-1-0416-5011", "PRECONDITION_FAILED - inequivalent arg 'x-queue-type'");
  const auto checked = std::chrono::system_clock::time_point(std::chrono::seconds(1781654400));
  Json status =
      Status({.broker_connected = true, .backend_healthy = false, .backend_checked_at = checked});
  EXPECT_FALSE(status["backend"]["healthy"].get<bool>());
  EXPECT_EQ(status["backend"]["checkedAt"], "2026-06-17T00:00:00Z");

  Json printer = Entry(status, "box-1-0416-5011");
  ASSERT_FALSE(printer.is_null()) << status.dump(2);
  EXPECT_TRUE(printer["present"].get<bool>());
  EXPECT_EQ(printer["type"], "RECEIPT_PRINTER");
  EXPECT_EQ(printer["name"], "POS58");
  EXPECT_FALSE(printer["served"].get<bool>());
  EXPECT_EQ(printer["refusal"], "PRECONDITION_FAILED - inequivalent arg 'x-queue-type'");
  EXPECT_TRUE(printer["printer"].is_null()) << "no device, so no reading";
}

// Names and refusal texts come from outside: bytes that are not UTF-8 and
// texts of any length leave the document valid and bounded.
TEST_F(StatusViewTest, BadBytesAndLongTextsStayValidAndBounded) {
  PlugPrinter("Caf\xe9 \xff\"printer\"\n");
  queues_.Refused("box-1-0416-5011", std::string(10000, 'x') + "\xc3");
  Json status = Status();
  Json printer = Entry(status, "box-1-0416-5011");
  ASSERT_FALSE(printer.is_null());
  EXPECT_EQ(printer["name"].get<std::string>(), "Caf\xef\xbf\xbd \xef\xbf\xbd\"printer\"\n");
  EXPECT_EQ(printer["refusal"].get<std::string>().size(), kStatusMaxText);
}

TEST_F(StatusViewTest, PeripheralsAreBounded) {
  {
    StateGuard guard(lock_);
    ASSERT_TRUE(store_
                    .Update(
                        guard,
                        [](Config& config) {
                          for (int i = 0; i < 300; ++i) {
                            char entry[9];
                            std::snprintf(entry, sizeof entry, "1234%04x", i);
                            config.Peripherals.push_back(entry);
                          }
                        },
                        ConfigStore::OnFailedWrite::kDiscard)
                    .has_value());
  }
  EXPECT_EQ(Status()["peripherals"].size(), kStatusMaxPeripherals);
}

}  // namespace
}  // namespace posnode::core
