// The presence monitor against emulated devices: real libusb, umockdev underneath.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "tarnudev/monitor.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/usb_emulator.h"

namespace posnode::tarnudev {
namespace {

using std::chrono::milliseconds;
using testing::UsbDeviceSpec;

constexpr milliseconds kInterval(50);
constexpr milliseconds kPatience(20000);

const char kCatalogue[] = R"(
cashdrawers:
  - {vidpid: 0fe6:0811, name: Cash drawer, supported: true}
  - {vidpid: 0dd4:0001, name: Locked drawer, supported: true}
receiptPrinters:
  - {vidpid: 0416:5011, name: POS58, supported: true}
)";

class MonitorTest : public ::testing::Test {
 protected:
  void Start() {
    auto catalogue = ParseAllowedPeripherals(kCatalogue);
    ASSERT_TRUE(catalogue.has_value());
    monitor_ = std::make_unique<PeripheralMonitor>(
        *catalogue, registry_,
        [this] {
          std::lock_guard<std::mutex> lock(id_mu_);
          return posnode_id_;
        },
        MonitorOptions{.interval = kInterval, .limits = {}, .recorded = [this] {
                         std::lock_guard<std::mutex> lock(id_mu_);
                         return recorded_;
                       }});
  }
  void TearDown() override {
    monitor_.reset();
    emulator_.reset();
  }
  void SetPosnodeId(const std::string& id) {
    std::lock_guard<std::mutex> lock(id_mu_);
    posnode_id_ = id;
  }
  std::shared_ptr<const peripheral::Peripheral> NextEvent(milliseconds patience = kPatience) {
    return monitor_->events().ReceiveFor(patience).value_or(nullptr);
  }

  std::unique_ptr<testing::UsbEmulator> emulator_ = std::make_unique<testing::UsbEmulator>();
  peripheral::Peripherals registry_;
  std::mutex id_mu_;
  std::string posnode_id_ = "B";  // guarded by id_mu_
  std::vector<std::string> recorded_;  // guarded by id_mu_: the configuration's list
  std::unique_ptr<PeripheralMonitor> monitor_;
};

TEST_F(MonitorTest, PluggedDeviceIsAnnouncedOnceAndItsRemovalToo) {
  auto& drawer = emulator_->Add(UsbDeviceSpec::CashDrawer(0x0fe6, 0x0811, 2, "1-1"));
  Start();
  auto added = NextEvent();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->Event, "add");
  EXPECT_EQ(added->PosnodeUid, "B");
  EXPECT_EQ(added->PeripheralUid, "B-0fe6-0811");
  EXPECT_EQ(added->VendorId, "0fe6");
  EXPECT_EQ(added->ProductId, "0811");
  EXPECT_EQ(added->Type, "CASH_DRAWER");
  EXPECT_EQ(added->Status, "AVAILABLE");
  EXPECT_EQ(added->Name, "Cash drawer");
  EXPECT_TRUE(added->Supported);
  ASSERT_NE(added->Device, nullptr);
  EXPECT_EQ(registry_.Lookup("0fe6:0811"), added);
  // Several more cycles: no second announcement while it stays.
  EXPECT_EQ(NextEvent(kInterval * 6), nullptr);
  // The drawer works through the record the monitor made.
  EXPECT_EQ(added->Action(registry_, "open").text, "OK");
  EXPECT_EQ(drawer.TakeWritten(0x02), "\x5e\x48\x48");

  drawer.Unplug();
  auto removed = NextEvent();
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->Event, "remove");
  EXPECT_EQ(removed->Status, "UNAVAILABLE");
  EXPECT_EQ(removed->PeripheralUid, "B-0fe6-0811");
  EXPECT_EQ(registry_.Lookup("0fe6:0811"), nullptr);
  EXPECT_TRUE(removed->Device->IsClosed());

  // Plugged in again (into another port): a new record.
  emulator_->Add(UsbDeviceSpec::CashDrawer(0x0fe6, 0x0811, 3, "1-2"));
  auto again = NextEvent();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Event, "add");
  EXPECT_NE(again, added);
}

TEST_F(MonitorTest, UncataloguedDevicesAreLoggedAndHubsAreNot) {
  testing::LogCapture log;
  emulator_->Add(UsbDeviceSpec::ReceiptPrinter(0x1111, 0x2222, 2, "1-1"));
  emulator_->Add(UsbDeviceSpec::Hub(0x1d6b, 0x0002, 3, "1-2"));
  Start();
  auto logged = [&] {
    std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find("vidpid 1111:2222 not found in allowed_peripheral.yaml");
         at != std::string::npos; at = text.find("vidpid 1111:2222", at + 1)) {
      ++n;
    }
    return n;
  };
  testing::Eventually([&] { return logged() >= 3; }, kPatience, milliseconds(10));
  EXPECT_GE(logged(), 3u) << "logged in every cycle";
  EXPECT_EQ(log.text().find("1d6b"), std::string::npos) << "a hub is not logged";
  EXPECT_TRUE(registry_.List().empty());
}

TEST_F(MonitorTest, NothingIsRecordedWithoutTheBoxIdentifier) {
  SetPosnodeId("");
  emulator_->Add(UsbDeviceSpec::ReceiptPrinter(0x0416, 0x5011, 2, "1-1"));
  Start();
  EXPECT_EQ(NextEvent(kInterval * 6), nullptr);
  EXPECT_TRUE(registry_.List().empty());
  SetPosnodeId("B2");
  auto added = NextEvent();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->PeripheralUid, "B2-0416-5011");
  EXPECT_EQ(added->Type, "RECEIPT_PRINTER");
}

// A device that refuses to open is an error; one whose node is gone is
// being unplugged, which is no error. Both before the box has its identifier
// (only the enumeration opens it) and after (the record is made first).
TEST_F(MonitorTest, DeviceThatCannotBeOpenedIsAnErrorUnlessItIsLeaving) {
  using Node = UsbDeviceSpec::Node;
  struct Case {
    Node node;
    std::string posnode_id;
    bool error;
  };
  for (const Case& c : {Case{Node::kRefuses, "B", true}, Case{Node::kRefuses, "", true},
                        Case{Node::kMissing, "B", false}, Case{Node::kMissing, "", false}}) {
    SCOPED_TRACE(::testing::Message()
                 << "node " << static_cast<int>(c.node) << ", id \"" << c.posnode_id << "\"");
    emulator_.reset();  // one testbed at a time: the old one unsets the mock environment
    emulator_ = std::make_unique<testing::UsbEmulator>();
    testing::LogCapture log;
    SetPosnodeId(c.posnode_id);
    UsbDeviceSpec drawer = UsbDeviceSpec::CashDrawer(0x0dd4, 0x0001, 2, "1-1");
    drawer.node = c.node;
    emulator_->Add(drawer);
    Start();
    if (c.error) {
      auto error = monitor_->errors().ReceiveFor(kPatience);
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->text().find("0dd4:0001"), std::string::npos) << error->text();
    } else {
      testing::Eventually(
          [&] { return log.text().find("device 0dd4:0001 left the bus") != std::string::npos; },
          kPatience, milliseconds(10));
      EXPECT_NE(log.text().find("device 0dd4:0001 left the bus while it was being opened"),
                std::string::npos)
          << log.text();
      EXPECT_FALSE(monitor_->errors().ReceiveFor(kInterval * 6).has_value());
    }
    EXPECT_TRUE(registry_.List().empty());
    monitor_.reset();
  }
}

// Of two identical printers, one that is leaving must not hide the other:
// whichever the bus lists first, the peripheral is added once and stays.
TEST_F(MonitorTest, IdenticalDeviceThatCannotBeOpenedDoesNotHideTheOther) {
  for (bool leaving_first : {true, false}) {
    SCOPED_TRACE(leaving_first ? "leaving one added first" : "working one added first");
    emulator_.reset();  // one testbed at a time: the old one unsets the mock environment
    emulator_ = std::make_unique<testing::UsbEmulator>();
    UsbDeviceSpec leaving = UsbDeviceSpec::ReceiptPrinter(0x0416, 0x5011, 2, "1-1");
    leaving.node = UsbDeviceSpec::Node::kMissing;
    UsbDeviceSpec working = UsbDeviceSpec::ReceiptPrinter(0x0416, 0x5011, 3, "1-2");
    testing::EmulatedUsbDevice* printer = nullptr;
    if (leaving_first) {
      emulator_->Add(leaving);
      printer = &emulator_->Add(working);
    } else {
      printer = &emulator_->Add(working);
      emulator_->Add(leaving);
    }
    Start();
    auto added = NextEvent();
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->Event, "add");
    EXPECT_EQ(NextEvent(kInterval * 6), nullptr) << "still present: no removal";
    EXPECT_FALSE(monitor_->errors().ReceiveFor(milliseconds(0)).has_value());
    EXPECT_EQ(added->Print(registry_, "ok").value_or("failed"), "OK");
    EXPECT_NE(printer->TakeWritten(0x01).find("ok"), std::string::npos)
        << "the working one printed";
    printer->Unplug();
    auto removed = NextEvent();
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->Event, "remove");
    monitor_.reset();
    registry_.Remove("0416:5011");
  }
}

// Two printers of one model: each its own record, named by its identity
// (the serial number when the bus has it once, else the port), the first to
// come keeping the names of a device alone; one recorded in the
// configuration gets its name back whatever order the bus lists them in.
TEST_F(MonitorTest, IdenticalDevicesEachGetTheirOwnRecord) {
  struct Printer {
    std::string serial;
    std::string port;
  };
  struct Case {
    const char* name;
    Printer a, b;                       // plugged in this order, b once a is recorded
    std::vector<std::string> recorded;  // the configuration's list
    bool together;                      // both on the bus when the monitor starts
    std::string a_key, b_key;           // registry keys
    std::string b_identity;
  };
  const Case cases[] = {
      {"serials, a first", {"SN-A1", "1-1"}, {"SN-B2", "1-2"}, {}, false,
       "0416:5011", "0416:5011-SNB2", "serial SN-B2"},
      {"serials, b first", {"SN-B2", "1-2"}, {"SN-A1", "1-1"}, {}, false,
       "0416:5011", "0416:5011-SNA1", "serial SN-A1"},
      {"restart: the recorded one keeps its name, listed first", {"SN-B2", "1-1"},
       {"SN-A1", "1-2"}, {"04165011", "04165011-SNB2"}, true,
       "0416:5011-SNB2", "0416:5011", "serial SN-A1"},
      {"restart: the recorded one keeps its name, listed last", {"SN-A1", "1-1"},
       {"SN-B2", "1-2"}, {"04165011", "04165011-SNB2"}, true,
       "0416:5011", "0416:5011-SNB2", "serial SN-B2"},
      {"no serials: the port", {"", "1-1"}, {"", "1-2"}, {}, false,
       "0416:5011", "0416:5011-port1-2", "port 1-2"},
      {"one serial on both: the port", {"0001", "1-1"}, {"0001", "1-2"}, {}, false,
       "0416:5011", "0416:5011-port1-2", "port 1-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor_.reset();
    for (const auto& record : registry_.List()) registry_.Remove(record->Key());
    emulator_.reset();  // one testbed at a time
    emulator_ = std::make_unique<testing::UsbEmulator>();
    {
      std::lock_guard<std::mutex> lock(id_mu_);
      recorded_ = c.recorded;
    }
    auto plugged = [](const Printer& p, int address) {
      UsbDeviceSpec s = UsbDeviceSpec::ReceiptPrinter(0x0416, 0x5011, address, p.port);
      s.serial = p.serial;
      return s;
    };
    auto& a = emulator_->Add(plugged(c.a, 2));
    testing::EmulatedUsbDevice* b = nullptr;
    if (c.together) b = &emulator_->Add(plugged(c.b, 3));
    Start();
    auto first = NextEvent();
    ASSERT_NE(first, nullptr);
    if (!c.together) b = &emulator_->Add(plugged(c.b, 3));
    auto second = NextEvent();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(NextEvent(kInterval * 6), nullptr) << "one record each";
    auto record_a = registry_.Lookup(c.a_key), record_b = registry_.Lookup(c.b_key);
    ASSERT_NE(record_a, nullptr);
    ASSERT_NE(record_b, nullptr);
    const std::string b_suffix = c.b_key.size() > 9 ? c.b_key.substr(10) : "";
    EXPECT_EQ(record_b->PeripheralUid, "B-0416-5011" + (b_suffix.empty() ? "" : "-" + b_suffix));
    EXPECT_EQ(record_b->MessageQueueName(), record_b->PeripheralUid);
    EXPECT_EQ(record_b->ConfigEntry(), "04165011" + (b_suffix.empty() ? "" : "-" + b_suffix));
    EXPECT_EQ(record_b->Identity, c.b_identity);
    // Each record prints on its own device only.
    EXPECT_EQ(record_a->Print(registry_, "to a").value_or("failed"), "OK");
    EXPECT_EQ(record_b->Print(registry_, "to b").value_or("failed"), "OK");
    std::string at_a = a.TakeWritten(0x01), at_b = b->TakeWritten(0x01);
    EXPECT_NE(at_a.find("to a"), std::string::npos);
    EXPECT_EQ(at_a.find("to b"), std::string::npos);
    EXPECT_NE(at_b.find("to b"), std::string::npos);
    EXPECT_EQ(at_b.find("to a"), std::string::npos);
  }
}

// Unplugging one of two identical printers removes its record only; plugged
// in again elsewhere, a printer with a serial number gets its name back, the
// first one too.
TEST_F(MonitorTest, OneOfIdenticalDevicesUnpluggedAndPluggedInElsewhere) {
  auto printer = [](const std::string& serial, int address, const std::string& port) {
    UsbDeviceSpec s = UsbDeviceSpec::ReceiptPrinter(0x0416, 0x5011, address, port);
    s.serial = serial;
    return s;
  };
  auto* a = &emulator_->Add(printer("A1", 2, "1-1"));
  Start();
  ASSERT_NE(NextEvent(), nullptr);
  auto* b = &emulator_->Add(printer("B2", 3, "1-2"));
  auto added = NextEvent();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->Key(), "0416:5011-B2");

  for (bool first : {false, true}) {
    SCOPED_TRACE(first ? "the first" : "the further one");
    testing::EmulatedUsbDevice*& leaving = first ? a : b;
    const std::string key = first ? "0416:5011" : "0416:5011-B2";
    const std::string other = first ? "0416:5011-B2" : "0416:5011";
    leaving->Unplug();
    auto removed = NextEvent();
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->Event, "remove");
    EXPECT_EQ(removed->Key(), key);
    EXPECT_NE(registry_.Lookup(other), nullptr) << "the other stays";
    EXPECT_EQ(NextEvent(kInterval * 6), nullptr);
    // The other one still prints.
    EXPECT_EQ(registry_.Lookup(other)->Print(registry_, "still").value_or("failed"), "OK");
    leaving = &emulator_->Add(printer(first ? "A1" : "B2", first ? 5 : 4, first ? "1-5" : "1-4"));
    auto back = NextEvent();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Event, "add");
    EXPECT_EQ(back->Key(), key);
    EXPECT_EQ(back->Print(registry_, "back").value_or("failed"), "OK");
    EXPECT_NE(leaving->TakeWritten(0x01).find("back"), std::string::npos);
  }
}

TEST_F(MonitorTest, HandleInUseIsNotClosedUnderTheTransfer) {
  auto& printer = emulator_->Add(UsbDeviceSpec::ReceiptPrinter(0x0416, 0x5011, 2, "1-1"));
  Start();
  auto added = NextEvent();
  ASSERT_NE(added, nullptr);
  printer.HoldWrites(true);
  Result<std::string> printed = std::string();
  std::jthread job([&] { printed = added->Print(registry_, "a long job"); });
  while (printer.HeldWrites() == 0) std::this_thread::sleep_for(milliseconds(2));
  printer.Unplug();
  auto removed = NextEvent();
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->Event, "remove");
  job.join();
  ASSERT_FALSE(printed.has_value());
  // The transfer ended with the device's own outcome, not on a closed handle.
  EXPECT_EQ(printed.error().text().find("closed"), std::string::npos) << printed.error().text();
  EXPECT_TRUE(removed->Device->IsClosed());
}

}  // namespace
}  // namespace posnode::tarnudev

int main(int argc, char** argv) {
  posnode::testing::ReexecUnderUmockdev(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
