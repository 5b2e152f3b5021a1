// The service end to end: the real binary on emulated USB devices (through
// posnode-usb-harness), the backend simulator, and the test broker.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "api/api.h"
#include "core/provision_for_test.h"
#include "posnode/config.h"
#include "posnode/provisioning.h"
#include "rabbitmq/client.h"
#include "tarn-core-sim/simulator.h"
#include "testing/broker_vhost.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace posnode::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Process;

constexpr milliseconds kPatience(60000);

const char kCatalogue[] = R"(
cashdrawers:
  - {vidpid: 0fe6:0811, name: Cash drawer, supported: true}
receiptPrinters:
  - {vidpid: 0416:5011, name: POS58, supported: true}
barcodePrinters:
  - {vidpid: 1234:0001, name: Label printer, supported: false}
)";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

template <typename F>
bool Eventually(F condition, milliseconds patience = kPatience) {
  return testing::Eventually(condition, patience, milliseconds(50));
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    amqp_url_ = Env("POSNODE_TEST_AMQP_URL");
    if (amqp_url_.empty()) GTEST_SKIP() << "no test broker (run scripts/test.sh)";
    StartBackend(amqp_url_);
    dir_.Write("allowed_peripherals.yaml", kCatalogue);
  }

  void StartBackend(const std::string& connection_string) {
    backend_ = std::make_unique<sim::Simulator>(sim::SimulatorOptions{
        .connection_string = connection_string, .token_pace = milliseconds(0)});
    ASSERT_TRUE(backend_->Start(0).has_value());
    dir_.Write(".env", "POSNODE_CORE_API_URL=" + backend_->url() + "\n");
  }

  Config Provision() { return ProvisionBox(*backend_, dir_); }

  // posnode -v under the USB harness with the given devices, and more
  // test settings.
  void Start(const std::vector<std::string>& devices,
             const std::map<std::string, std::string>& settings = {}) {
    std::vector<std::string> args = {POSNODE_USB_HARNESS};
    for (const std::string& device : devices) {
      args.push_back("--device");
      args.push_back(device);
    }
    args.push_back("--");
    args.push_back(POSNODE_BINARY);
    args.push_back("-v");
    std::map<std::string, std::string> env = {{"POSNODE_SYSLOG_SOCKET_FOR_TEST", "/nonexistent"},
                                              {"POSNODE_CYCLE_INTERVAL_MS_FOR_TEST", "300"},
                                              {"POSNODE_USB_INTERVAL_MS_FOR_TEST", "100"},
                                              {"POSNODE_BROKER_RETRY_MS_FOR_TEST", "200"},
                                              {"POSNODE_STATUS_HOST_FOR_TEST", "127.0.0.1"},
                                              {"POSNODE_STATUS_PORT_FOR_TEST", "0"}};
    for (const auto& [name, value] : settings) env[name] = value;
    posnode_ = Process::Start(
        {.args = args, .cwd = dir_.path(), .env = std::move(env), .stdin_pipe = true});
    ASSERT_TRUE(posnode_->WaitForOutput("Running posnode version", kPatience)) << Log();
  }

  void TearDown() override {
    if (posnode_) {
      if (auto pid = ChildPid()) ::kill(pid, SIGINT);
      posnode_->Wait(seconds(20));
    }
  }

  pid_t ChildPid() {
    std::smatch m;
    std::string out = posnode_->Stdout();
    if (std::regex_search(out, m, std::regex(R"(harness: child pid (\d+))"))) {
      return static_cast<pid_t>(std::stoi(m[1]));
    }
    return 0;
  }

  std::string Log() { return posnode_ ? posnode_->Stderr() : ""; }

  void Harness(const std::string& command) { posnode_->WriteStdin(command + "\n"); }

  // All bytes written to the device so far.
  std::string Written(const std::string& device) {
    const std::string marker = "harness: written " + device + " ";
    size_t before = Count(posnode_->Stdout(), marker);
    Harness("written " + device);
    if (!Eventually([&] { return Count(posnode_->Stdout(), marker) > before; })) {
      ADD_FAILURE() << "the harness did not answer \"written " << device << "\"\n"
                    << posnode_->Stdout() << Log();
      return written_[device];
    }
    std::string out = posnode_->Stdout();
    size_t at = out.rfind(marker);
    written_[device] +=
        Unhex(out.substr(at + marker.size(), out.find('\n', at) - at - marker.size()));
    return written_[device];
  }

  // Sends one request through the broker; the reply text. `options` are
  // more of posnode-request's, such as "--message-id ID".
  std::string Request(const std::string& queue, const std::string& body,
                      std::vector<std::string> options = {}) {
    auto tool = StartRequest(queue, body, std::move(options));
    EXPECT_EQ(tool->Wait(seconds(60)), 0) << tool->Stderr() << posnode_->Stdout() << Log();
    return tool->Stdout();
  }
  std::unique_ptr<Process> StartRequest(const std::string& queue, const std::string& body,
                                        std::vector<std::string> options = {}) {
    std::vector<std::string> args = {POSNODE_REQUEST_BINARY, queue,  "--body", body,
                                     "--timeout-ms",         "30000"};
    args.insert(args.end(), options.begin(), options.end());
    return Process::Start({.args = args, .env = {{"POSNODE_REQUEST_URL", amqp_url_}}});
  }

  // Holds the printer's writes, sends `body` with message id `id` and waits
  // until the printer has it in hand; returns the requester.
  std::unique_ptr<Process> JobInHand(const std::string& queue, const std::string& body,
                                     const std::string& id) {
    Harness("hold printer");
    auto request = StartRequest(queue, body, {"--message-id", id, "--timeout-ms", "2000"});
    EXPECT_TRUE(Eventually([&] {
      Harness("held printer");
      return posnode_->WaitForOutput("harness: held printer 1", milliseconds(200));
    })) << posnode_->Stdout()
        << Log();
    return request;
  }

  // The status page on `port`; empty when it cannot be had.
  static std::string Page(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    auto response = client.Get("/");
    return response ? response->body : "";
  }

  // The harness's count of status requests the device has received.
  int StatusQueries(const std::string& device) {
    const std::string marker = "harness: queries " + device + " ";
    size_t before = Count(posnode_->Stdout(), marker);
    Harness("queries " + device);
    if (!Eventually([&] { return Count(posnode_->Stdout(), marker) > before; })) return -1;
    std::string out = posnode_->Stdout();
    size_t at = out.rfind(marker) + marker.size();
    return std::stoi(out.substr(at, out.find('\n', at) - at));
  }

  std::string ConfValue(const std::string& key) {
    std::smatch m;
    std::string conf = dir_.Read("posnode.conf");
    if (std::regex_search(conf, m, std::regex(key + "=(.*)\n"))) return m[1];
    return "";
  }

  std::optional<sim::PeripheralState> BackendPeripheral(const std::string& uid) {
    for (const auto& p : backend_->Peripherals()) {
      if (p.peripheralUid == uid) return p;
    }
    return std::nullopt;
  }

  std::string amqp_url_;
  testing::TempDir dir_;
  std::unique_ptr<sim::Simulator> backend_;
  std::unique_ptr<Process> posnode_;
  std::map<std::string, std::string> written_;
};

TEST_F(EndToEndTest, NewBoxProvisionsPrintsItsCodeOnceAndServes) {
  Start({"printer=printer:0416:5011"});
  ASSERT_TRUE(Eventually([&] { return backend_->Boxes().size() == 1; })) << Log();
  const sim::BoxState box = backend_->Boxes()[0];
  ASSERT_TRUE(posnode_->WaitForOutput("authorization_pending", kPatience)) << Log();
  // The receipt printer, adopted once the box has its identifier, prints the code.
  ASSERT_TRUE(Eventually([&] {
    return Written("printer").find("Activation Code") != std::string::npos;
  })) << Log();
  EXPECT_NE(Written("printer").find(box.activationCode), std::string::npos);

  ASSERT_TRUE(backend_->Activate(box.activationCode).has_value());
  ASSERT_TRUE(Eventually([&] { return !ConfValue("POSNODE_TOKEN").empty(); })) << Log();
  EXPECT_EQ(ConfValue("POSNODE_CONNECTION_STRING"), amqp_url_);
  EXPECT_EQ(ConfValue("POSNODE_POSNODE_ID"), box.posnodeUid);
  const std::string device_queue = box.posnodeUid + "-posnode";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + device_queue, kPatience)) << Log();
  EXPECT_EQ(Request(device_queue, "version"), "v2.5.0\n");
  EXPECT_EQ(Request(device_queue, "VERSION"), "unknown action");

  const std::string printer_queue = box.posnodeUid + "-0416-5011";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + printer_queue, kPatience)) << Log();
  EXPECT_EQ(Request(printer_queue, "hello\x1b\x64\x01"), "OK");
  EXPECT_NE(Written("printer").find("hello\x1b\x64\x01"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return BackendPeripheral(printer_queue).has_value(); }));
  EXPECT_EQ(BackendPeripheral(printer_queue)->status, "AVAILABLE");
  EXPECT_EQ(Count(Written("printer"), "Activation Code"), 1u) << "the code was printed again";
}

using testing::Rabbitmqctl;

// A box moved from classic to quorum queues as the README tells: with the
// classic queues still there it serves neither and says why, in the log and
// on the page; once they are deleted it declares and serves them as quorum
// queues.
TEST_F(EndToEndTest, BoxMovedToQuorumQueuesReportsTheOldOnesThenServesNewOnes) {
  Config box = Provision();
  const std::string device_queue = box.PosnodeId + "-posnode";
  const std::string printer_queue = box.PosnodeId + "-0416-5011";
  Start({"printer=printer:0416:5011"});
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + printer_queue, kPatience)) << Log();
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + device_queue, kPatience)) << Log();
  TearDown();  // stopped
  posnode_.reset();

  dir_.Write(".env", dir_.Read(".env") + "POSNODE_QUEUE_TYPE=quorum\n");
  const int port = testing::FreeLoopbackPort();
  Start({"printer=printer:0416:5011"}, {{"POSNODE_STATUS_PORT_FOR_TEST", std::to_string(port)}});
  const std::string why =
      ": the broker holds it as a classic queue, this box declares it as a quorum queue "
      "(POSNODE_QUEUE_TYPE); not served until the two agree";
  // The peripherals' queues are served only once the box's own is, so the
  // back office meets the two refusals one after the other.
  for (const std::string& queue : {device_queue, printer_queue}) {
    ASSERT_TRUE(posnode_->WaitForOutput("queue " + queue + why, kPatience)) << Log();
    ASSERT_TRUE(Eventually([&] {
      return Page(port).find("<td>" + queue + " (not served now)" + why + "</td>") !=
             std::string::npos;
    })) << Page(port);
    // Not served while refused; the box's queue first of all.
    EXPECT_EQ(Count(Log(), queue == device_queue ? "Open queue" : "Open queue: " + queue), 0u)
        << Log();
    Rabbitmqctl({"delete_queue", queue});
    ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + queue, kPatience)) << Log();
  }
  EXPECT_EQ(Request(device_queue, "version"), "v2.5.0\n");
  EXPECT_EQ(Request(printer_queue, "receipt\n"), "OK");
  EXPECT_NE(Written("printer").find("receipt\n"), std::string::npos);
  const std::string types = Rabbitmqctl({"list_queues", "--no-table-headers", "name", "type"});
  for (const std::string& queue : {device_queue, printer_queue}) {
    EXPECT_NE(types.find(queue + "\tquorum"), std::string::npos) << types;
    EXPECT_NE(Page(port).find("<td>" + queue + "</td>"), std::string::npos) << Page(port);
    Rabbitmqctl({"delete_queue", queue});
  }
}

TEST_F(EndToEndTest, RefusedTokenIsLoggedTwiceAndRetried) {
  auto client = *api::NewClient(backend_->url(), "");
  auto box = **CreatePosnodeInCore(client);  // registered, never activated
  Config config{.ConnectionString = amqp_url_,
                .PosnodeId = box.PosnodeUid,
                .Identifier = box.DeviceIdentifier,
                .ActivationCode = box.ActivationCode};
  dir_.Write("posnode.conf", *FormatConfigFile(config));
  Start({});
  ASSERT_TRUE(Eventually([&] { return Count(Log(), " no token found\n") >= 4; })) << Log();
  EXPECT_TRUE(ConfValue("POSNODE_TOKEN").empty());
  EXPECT_EQ(Log().find("Open queue"), std::string::npos);
}

TEST_F(EndToEndTest, DrawerPluggedInIsAttachedServedAndReported) {
  Config box = Provision();
  Start({"printer=printer:0416:5011"});
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + box.PosnodeId + "-posnode", kPatience))
      << Log();
  Harness("plug drawer=drawer:0fe6:0811");
  const std::string drawer_queue = box.PosnodeId + "-0fe6-0811";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + drawer_queue, kPatience)) << Log();
  EXPECT_EQ(Request(drawer_queue, "open"), "OK");
  EXPECT_EQ(Written("drawer"), "\x5e\x48\x48");
  Harness("supply drawer 80");
  EXPECT_EQ(Request(drawer_queue, "status"), "open");
  ASSERT_TRUE(Eventually([&] {
    auto p = BackendPeripheral(drawer_queue);
    return p && p->status == "AVAILABLE";
  })) << Log();
  EXPECT_EQ(BackendPeripheral(drawer_queue)->creates, 1);
  ASSERT_TRUE(Eventually(
      [&] { return ConfValue("POSNODE_PERIPHERALS").find("0fe60811") != std::string::npos; }));
  EXPECT_EQ(Count(ConfValue("POSNODE_PERIPHERALS"), "0fe60811"), 1u);

  Harness("unplug drawer");
  ASSERT_TRUE(Eventually([&] { return BackendPeripheral(drawer_queue)->status == "UNAVAILABLE"; }))
      << Log();
  EXPECT_NE(Log().find("{Event:remove PeripheralUid:" + drawer_queue), std::string::npos);
}

TEST_F(EndToEndTest, TwoPeripheralsAtOnceAreRecordedOnce) {
  Config box = Provision();
  Start({"printer=printer:0416:5011", "drawer=drawer:0fe6:0811"});
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + box.PosnodeId + "-0fe6-0811", kPatience))
      << Log();
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + box.PosnodeId + "-0416-5011", kPatience))
      << Log();
  std::this_thread::sleep_for(milliseconds(1000));  // a few more runs
  std::string recorded = ConfValue("POSNODE_PERIPHERALS");
  EXPECT_EQ(Count(recorded, "0fe60811"), 1u) << recorded;
  EXPECT_EQ(Count(recorded, "04165011"), 1u) << recorded;
}

TEST_F(EndToEndTest, UnsupportedDeviceGetsItsNoticePrinted) {
  Config box = Provision();
  Start({"printer=printer:0416:5011"});
  // The receipt printer first: a notice queued while none is present is lost.
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + box.PosnodeId + "-0416-5011", kPatience))
      << Log();
  Harness("plug labels=printer:1234:0001");
  ASSERT_TRUE(Eventually([&] {
    return Written("printer").find("Non-supported device") != std::string::npos;
  })) << Log();
  std::string job = Written("printer");
  EXPECT_NE(job.find("Barcode Printer"), std::string::npos);
  EXPECT_NE(job.find("Label printer"), std::string::npos);
  EXPECT_NE(job.find("1234:0001\x1b\x64\x08"), std::string::npos);
  EXPECT_EQ(Written("labels"), "") << "the notice went to the device itself";
}

// An interrupt while a print job's transfer is in flight (the printer
// never takes the bytes): the process ends within its stop limit with 0 and
// the goodbye last, and the USB context is never freed under the transfer.
TEST_F(EndToEndTest, InterruptWithATransferInFlightEndsWithTheGoodbyeLast) {
  Config box = Provision();
  Start({"printer=printer:0416:5011"});
  const std::string printer_queue = box.PosnodeId + "-0416-5011";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + printer_queue, kPatience)) << Log();
  Harness("hold printer");
  auto request = Process::Start({.args = {POSNODE_REQUEST_BINARY, printer_queue, "--body",
                                          "held job", "--timeout-ms", "20000"},
                                 .env = {{"POSNODE_REQUEST_URL", amqp_url_}}});
  ASSERT_TRUE(Eventually([&] {
    Harness("held printer");
    return posnode_->WaitForOutput("harness: held printer 1", milliseconds(200));
  })) << posnode_->Stdout()
      << Log();
  ::kill(ChildPid(), SIGINT);
  EXPECT_EQ(posnode_->Wait(seconds(10)), 0) << Log();
  // The transfer is not cut short: the stop waits for it up to its limit.
  EXPECT_NE(Log().find("stopping took longer than"), std::string::npos) << Log();
  EXPECT_TRUE(std::regex_search(Log(), std::regex(R"(\S+ \S+ Close uevent monitoring\.\.\.\n$)")))
      << Log();
}

// A receipt printer's state comes back with each job's reply, shows on the
// status page and is logged once when it changes; the job's bytes and its
// reply text stay as they were.
TEST_F(EndToEndTest, PrinterStateReachesTheReplyThePageAndTheLog) {
  Config box = Provision();
  const int port = testing::FreeLoopbackPort();
  Start({"printer=printer:0416:5011"}, {{"POSNODE_STATUS_PORT_FOR_TEST", std::to_string(port)},
                                        {"POSNODE_PRINTER_STATUS_INTERVAL_MS_FOR_TEST", "300"}});
  const std::string printer = box.PosnodeId + "-0416-5011";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + printer, kPatience)) << Log();
  ASSERT_TRUE(Eventually([&] {
    return Page(port).find("<td>POS58 (ready)</td>") != std::string::npos;
  })) << Page(port)
      << Log();

  // The paper runs out: the job is taken, and the reply says it cannot have come out.
  Harness("status printer paper-end");
  auto job = StartRequest(printer, "receipt 1\n", {"--message-id", "job-1", "--show-headers"});
  ASSERT_EQ(job->Wait(seconds(60)), 0) << job->Stderr() << Log();
  EXPECT_EQ(job->Stdout(), "OK");
  EXPECT_NE(job->Stderr().find("x-printer-status: paper-end\n"), std::string::npos)
      << job->Stderr();
  EXPECT_NE(Page(port).find("<td>POS58 (out of paper)</td>"), std::string::npos) << Page(port);
  // A retry is answered from the journal, with the state the job left.
  auto retry = StartRequest(printer, "receipt 1\n", {"--message-id", "job-1", "--show-headers"});
  ASSERT_EQ(retry->Wait(seconds(60)), 0) << retry->Stderr() << Log();
  EXPECT_EQ(retry->Stdout(), "OK");
  EXPECT_NE(retry->Stderr().find("x-printer-status: paper-end\n"), std::string::npos)
      << retry->Stderr();

  // The paper goes back in: the idle poll sees it with no job.
  Harness("status printer ready");
  ASSERT_TRUE(Eventually([&] {
    return Page(port).find("<td>POS58 (ready)</td>") != std::string::npos;
  })) << Page(port)
      << Log();
  EXPECT_EQ(Count(Log(), "[POS58][printer-status] paper-end (answers 1a 32 12 7e), was ready"), 1u)
      << Log();
  EXPECT_EQ(Count(Log(), "[POS58][printer-status] ready (answers 12 12 12 12), was paper-end"), 1u)
      << Log();

  // A printer that stops answering: unknown, and the job is still answered
  // well within the requester's 3 s.
  Harness("status printer silent");
  auto unanswered =
      StartRequest(printer, "receipt 2\n", {"--show-headers", "--timeout-ms", "3000"});
  ASSERT_EQ(unanswered->Wait(seconds(60)), 0) << unanswered->Stderr() << Log();
  EXPECT_EQ(unanswered->Stdout(), "OK");
  EXPECT_NE(unanswered->Stderr().find("x-printer-status: unknown\n"), std::string::npos)
      << unanswered->Stderr();
  EXPECT_NE(Page(port).find("<td>POS58 (status unknown)</td>"), std::string::npos) << Page(port);
  EXPECT_EQ(Written("printer"), "receipt 1\nreceipt 2\n");
}

// The back office asks the box how it is, through the broker: the box's
// identity and links, the printer's state as the idle poll reads it, and
// the journal.
TEST_F(EndToEndTest, StatusOnTheBoxQueueFollowsThePrinter) {
  Config box = Provision();
  Start({"printer=printer:0416:5011"}, {{"POSNODE_PRINTER_STATUS_INTERVAL_MS_FOR_TEST", "300"}});
  const std::string device_queue = box.PosnodeId + "-posnode";
  const std::string printer = box.PosnodeId + "-0416-5011";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + printer, kPatience)) << Log();
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + device_queue, kPatience)) << Log();
  auto status = [&] { return nlohmann::json::parse(Request(device_queue, "status")); };
  auto printer_status = [&] {
    const nlohmann::json document = status();
    for (const auto& p : document["peripherals"]) {
      if (p["queue"] == printer && p["printer"].is_object()) return p["printer"];
    }
    return nlohmann::json();
  };
  ASSERT_TRUE(Eventually([&] { return printer_status()["status"] == "ready"; })) << Log();
  nlohmann::json document = status();
  EXPECT_EQ(document["posnodeUid"], box.PosnodeId);
  EXPECT_EQ(document["identifier"], box.Identifier);
  EXPECT_TRUE(document["broker"]["connected"].get<bool>());
  EXPECT_TRUE(document["backend"]["healthy"].get<bool>());
  EXPECT_TRUE(document["jobJournal"]["available"].get<bool>());
  ASSERT_EQ(document["peripherals"].size(), 1u) << document.dump(2);
  EXPECT_TRUE(document["peripherals"][0]["served"].get<bool>());
  EXPECT_TRUE(document["peripherals"][0]["present"].get<bool>());
  EXPECT_EQ(document["peripherals"][0]["name"], "POS58");
  EXPECT_TRUE(document["peripherals"][0]["printer"]["readAt"].is_string());

  Harness("status printer paper-end");
  ASSERT_TRUE(Eventually([&] { return printer_status()["status"] == "paper-end"; })) << Log();
  EXPECT_EQ(printer_status()["statusText"], "out of paper");
  EXPECT_EQ(Request(device_queue, "version"), "v2.5.0\n") << "the other requests as before";
}

// A box with nothing plugged in answers too, and says when retried jobs
// may print twice.
TEST_F(EndToEndTest, StatusOfABoxWithoutPeripheralsAndWithoutItsJournal) {
  Config box = Provision();
  std::filesystem::create_directory(dir_.path() / "posnode.jobs");  // cannot be read as a journal
  Start({});
  const std::string device_queue = box.PosnodeId + "-posnode";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + device_queue, kPatience)) << Log();
  nlohmann::json document = nlohmann::json::parse(Request(device_queue, "status"));
  EXPECT_EQ(document["posnodeUid"], box.PosnodeId);
  EXPECT_TRUE(document["peripherals"].empty()) << document.dump(2);
  EXPECT_FALSE(document["jobJournal"]["available"].get<bool>());
  EXPECT_EQ(document["events"]["exchange"], "posnode.events");
  EXPECT_EQ(document["events"]["lastSeq"], 2) << "box.started, journal.unavailable";
  EXPECT_TRUE(Eventually([&] {
    document = nlohmann::json::parse(Request(device_queue, "status"));
    return document["events"]["publishing"] == true && document["events"]["waiting"] == 0;
  })) << document.dump(2);
}

// A back office bound to the box's events sees the box start, its printer
// come, run out of paper and go, and a queue the broker refuses, each under
// its routing key and in seq order.
TEST_F(EndToEndTest, EventsOfTheBoxReachABoundQueue) {
  Config box = Provision();
  auto office = rabbitmq::ClientConnection::Open(amqp_url_, {});
  ASSERT_TRUE(office.has_value()) << office.error().text();
  auto channel = (*office)->OpenChannel();
  ASSERT_TRUE(channel.has_value());
  ASSERT_TRUE((*channel)->ExchangeDeclare("posnode.events", "topic", false, true, {}).has_value());
  auto queue = (*channel)->QueueDeclare("", false, false, true, true, {});
  ASSERT_TRUE(queue.has_value());
  ASSERT_TRUE((*channel)->QueueBind(queue->queue, "posnode.events", box.PosnodeId + ".#"));
  auto events = (*channel)->Consume(queue->queue, "", true, true, false, {});
  ASSERT_TRUE(events.has_value());
  int last_seq = 0;
  // The next event named `name`, after checking the seq and routing key of
  // each one before it.
  auto next = [&](const std::string& name) {
    while (auto delivery = (*events)->ReceiveFor(kPatience)) {
      nlohmann::json event = nlohmann::json::parse(delivery->body);
      EXPECT_EQ(event["seq"], last_seq + 1) << delivery->body;
      last_seq = event["seq"];
      EXPECT_EQ(delivery->routing_key, box.PosnodeId + "." + event["event"].get<std::string>());
      EXPECT_EQ(event["posnodeUid"], box.PosnodeId);
      if (event["event"] == name) return event;
    }
    ADD_FAILURE() << "no " << name << " event\n" << Log();
    return nlohmann::json();
  };

  // A technician follows the same events in words.
  auto follower = Process::Start({.args = {POSNODE_EVENTS_BINARY, box.PosnodeId},
                                  .env = {{"POSNODE_REQUEST_URL", amqp_url_}}});
  ASSERT_TRUE(follower->WaitForOutput("posnode-events: following " + box.PosnodeId, kPatience))
      << follower->Stderr();

  Start({"printer=printer:0416:5011"}, {{"POSNODE_PRINTER_STATUS_INTERVAL_MS_FOR_TEST", "300"}});
  const std::string printer = box.PosnodeId + "-0416-5011";
  EXPECT_EQ(next("box.started")["version"], "v2.5.0");
  nlohmann::json added = next("peripheral.added");
  EXPECT_EQ(added["peripheralUid"], printer);
  EXPECT_EQ(added["type"], "RECEIPT_PRINTER");
  nlohmann::json status = next("printer.status");
  EXPECT_EQ(status["status"], "ready");
  EXPECT_TRUE(status["before"].is_null());

  Harness("status printer paper-end");
  status = next("printer.status");
  EXPECT_EQ(status["status"], "paper-end");
  EXPECT_EQ(status["before"], "ready");
  EXPECT_EQ(status["statusText"], "out of paper");

  Harness("unplug printer");
  EXPECT_EQ(next("peripheral.removed")["peripheralUid"], printer);

  // The drawer's queue, declared by the back office with other arguments.
  const std::string drawer = box.PosnodeId + "-0fe6-0811";
  ASSERT_TRUE((*channel)
                  ->QueueDeclare(drawer, false, true, false, false, {{"x-max-length", int64_t{5}}})
                  .has_value());
  Harness("plug drawer=drawer:0fe6:0811");
  nlohmann::json refused = next("queue.refused");
  EXPECT_EQ(refused["queue"], drawer);
  EXPECT_NE(refused["refusal"].get<std::string>().find("x-max-length"), std::string::npos)
      << refused.dump();
  Rabbitmqctl({"delete_queue", drawer});
  EXPECT_EQ(next("queue.served")["queue"], drawer);
  (*office)->Close();
  for (const std::string& line : std::vector<std::string>{
           " #1 box.started: started, version v2.5.0\n",
           " printer.status: POS58 out of paper (was ready)\n",
           " peripheral.removed: POS58 (RECEIPT_PRINTER, 0416:5011) unplugged\n",
           " queue.served: queue " + drawer + " served again\n"}) {
    EXPECT_TRUE(follower->WaitForOutput(line, kPatience)) << line << follower->Stdout();
  }
}

// The idle poll never writes to a printer while a job holds it: the job's
// bytes arrive whole, and its reply carries the state read after it.
TEST_F(EndToEndTest, StatusPollDuringAJobLeavesTheJobWhole) {
  Config box = Provision();
  Start({"printer=printer:0416:5011"}, {{"POSNODE_PRINTER_STATUS_INTERVAL_MS_FOR_TEST", "20"}});
  const std::string printer = box.PosnodeId + "-0416-5011";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + printer, kPatience)) << Log();
  ASSERT_TRUE(Eventually([&] { return StatusQueries("printer") > 3; })) << Log();
  const std::string body(8000, 'x');  // one transfer (a longer one goes in parts of 16 KiB)
  Harness("hold printer");
  auto job = StartRequest(printer, body, {"--show-headers"});
  ASSERT_TRUE(Eventually([&] {
    Harness("held printer");
    return posnode_->WaitForOutput("harness: held printer 1", milliseconds(200));
  })) << posnode_->Stdout()
      << Log();
  // Some 25 rounds of the poll while the job is in hand: none may reach the
  // printer (held, a request would wait beside the job).
  std::this_thread::sleep_for(milliseconds(500));
  Harness("held printer");
  EXPECT_FALSE(posnode_->WaitForOutput("harness: held printer 2", milliseconds(200)))
      << "a status request went to the printer during the job";
  Harness("hold printer off");
  ASSERT_EQ(job->Wait(seconds(60)), 0) << job->Stderr() << Log();
  EXPECT_EQ(job->Stdout(), "OK");
  EXPECT_NE(job->Stderr().find("x-printer-status: ready\n"), std::string::npos) << job->Stderr();
  EXPECT_EQ(Written("printer"), body);
}

// A job with a message id is carried out once: a retry with the same id is
// answered from the journal, the same id on another queue is another job,
// and a request without an id runs each time, as before.
TEST_F(EndToEndTest, KeyedJobsRunOnceAndUnkeyedOnesEachTime) {
  Config box = Provision();
  Start({"printer=printer:0416:5011", "drawer=drawer:0fe6:0811"});
  const std::string printer = box.PosnodeId + "-0416-5011";
  const std::string drawer = box.PosnodeId + "-0fe6-0811";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + printer, kPatience)) << Log();
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + drawer, kPatience)) << Log();
  EXPECT_EQ(Request(printer, "receipt 1\n", {"--message-id", "job-1"}), "OK");
  EXPECT_EQ(Request(printer, "receipt 1\n", {"--message-id", "job-1"}), "OK");
  EXPECT_EQ(Written("printer"), "receipt 1\n") << "the retry printed again";
  EXPECT_NE(Log().find(printer + ": job job-1 answered from the journal, not printed again"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Request(drawer, "open", {"--message-id", "job-1"}), "OK");
  EXPECT_EQ(Written("drawer"), "\x5e\x48\x48");
  EXPECT_EQ(Request(printer, "receipt 2\n", {"--no-message-id"}), "OK");
  EXPECT_EQ(Request(printer, "receipt 2\n", {"--no-message-id"}), "OK");
  EXPECT_EQ(Written("printer"), "receipt 1\nreceipt 2\nreceipt 2\n");
}

// A keyed job that failed before any byte could reach the device (the
// drawer was unplugged) is not recorded: its retry runs once the drawer is
// back.
TEST_F(EndToEndTest, KeyedJobThatNeverReachedTheDeviceRunsOnItsRetry) {
  Config box = Provision();
  Start({"printer=printer:0416:5011", "drawer=drawer:0fe6:0811"});
  const std::string drawer = box.PosnodeId + "-0fe6-0811";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + drawer, kPatience)) << Log();
  Harness("unplug drawer");
  ASSERT_TRUE(posnode_->WaitForOutput("{Event:remove PeripheralUid:" + drawer, kPatience)) << Log();
  EXPECT_EQ(Request(drawer, "open", {"--message-id", "open-1"}), "");
  Harness("plug drawer2=drawer:0fe6:0811");
  ASSERT_TRUE(Eventually([&] { return Count(Log(), "{Event:add PeripheralUid:" + drawer) >= 2; }))
      << Log();
  EXPECT_EQ(Request(drawer, "open", {"--message-id", "open-1"}), "OK");
  EXPECT_EQ(Written("drawer2"), "\x5e\x48\x48");
}

// The connection goes while the printer has the job in hand: the reply and
// the acknowledgement are lost, the broker delivers the job again, and the
// journal answers it. The job printed once.
TEST_F(EndToEndTest, JobRedeliveredAfterALostConnectionIsNotPrintedAgain) {
  if (Env("POSNODE_TEST_RABBITMQCTL").empty()) GTEST_SKIP() << "no rabbitmqctl of the test broker";
  // The box on a virtual host of its own, whose connections are dropped.
  testing::BrokerVhost vhost(amqp_url_);
  amqp_url_ = vhost.url();
  StartBackend(amqp_url_);
  Config box = Provision();
  Start({"printer=printer:0416:5011"});
  const std::string printer = box.PosnodeId + "-0416-5011";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + printer, kPatience)) << Log();
  auto request = JobInHand(printer, "receipt\n", "job-lost-ack");
  vhost.CloseConnections();
  Harness("hold printer off");
  ASSERT_TRUE(
      posnode_->WaitForOutput(printer + ": job job-lost-ack answered from the journal", kPatience))
      << Log();
  EXPECT_EQ(Written("printer"), "receipt\n");
}

// The service dies (kill -9) while the printer has the job in hand. After a
// restart the job is neither printed again nor answered "OK": it was
// started and never finished, so it is answered as a failure and logged.
TEST_F(EndToEndTest, JobInHandWhenTheServiceDiesIsUnconfirmedAfterARestart) {
  Config box = Provision();
  Start({"printer=printer:0416:5011"});
  const std::string printer = box.PosnodeId + "-0416-5011";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + printer, kPatience)) << Log();
  auto request = JobInHand(printer, "receipt\n", "job-died");
  ::kill(ChildPid(), SIGKILL);
  posnode_->Wait(seconds(20));
  // The back office hears of it as an event too.
  auto follower = Process::Start({.args = {POSNODE_EVENTS_BINARY, box.PosnodeId},
                                  .env = {{"POSNODE_REQUEST_URL", amqp_url_}}});
  ASSERT_TRUE(follower->WaitForOutput("posnode-events: following", kPatience))
      << follower->Stderr();
  Start({"printer=printer:0416:5011"});  // a fresh printer: the old one died with the harness
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + printer, kPatience)) << Log();
  EXPECT_EQ(Request(printer, "receipt\n", {"--message-id", "job-died"}), "");
  EXPECT_NE(Log().find(printer + ": job job-died unconfirmed"), std::string::npos) << Log();
  EXPECT_EQ(Written("printer"), "") << "printed again after the restart";
  EXPECT_TRUE(follower->WaitForOutput(" job.unconfirmed: job job-died on " + printer +
                                          " unconfirmed (started before and never finished)",
                                      kPatience))
      << follower->Stdout();
}

// Two printers of one model on one box, a counter's and a kitchen's: the
// first keeps the names of a printer alone, the second is named by its
// serial number; each is registered and served, each job prints on its own
// printer, and after a restart in which the bus lists them the other way
// round each answers on the same queue again.
TEST_F(EndToEndTest, TwoIdenticalPrintersEachServeTheirOwnQueueAcrossARestart) {
  Config box = Provision();
  Start({"counter=printer:0416:5011:C-100"});
  const std::string counter = box.PosnodeId + "-0416-5011";
  const std::string kitchen = counter + "-K200";
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + counter, kPatience)) << Log();
  Harness("plug kitchen=printer:0416:5011:K-200");
  ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + kitchen, kPatience)) << Log();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string n = std::to_string(run);
    EXPECT_EQ(Request(counter, "counter job " + n), "OK");
    EXPECT_EQ(Request(kitchen, "kitchen job " + n), "OK");
    std::string at_counter = Written("counter"), at_kitchen = Written("kitchen");
    EXPECT_NE(at_counter.find("counter job " + n), std::string::npos) << at_counter;
    EXPECT_EQ(at_counter.find("kitchen job"), std::string::npos) << at_counter;
    EXPECT_NE(at_kitchen.find("kitchen job " + n), std::string::npos) << at_kitchen;
    EXPECT_EQ(at_kitchen.find("counter job"), std::string::npos) << at_kitchen;
    for (const std::string& uid : {counter, kitchen}) {
      auto registered = BackendPeripheral(uid);
      ASSERT_TRUE(registered.has_value()) << uid;
      EXPECT_EQ(registered->identifier, uid);
      EXPECT_EQ(registered->creates, 1) << uid;
    }
    std::string recorded = ConfValue("POSNODE_PERIPHERALS");
    EXPECT_EQ(Count(recorded, "04165011-K200"), 1u) << recorded;
    EXPECT_EQ(Count(recorded, "04165011"), 2u) << recorded;
    if (run == 2) break;
    ::kill(ChildPid(), SIGINT);
    ASSERT_EQ(posnode_->Wait(seconds(20)), 0) << Log();
    written_.clear();
    // Listed the other way round: the kitchen's printer on the first port.
    Start({"kitchen=printer:0416:5011:K-200", "counter=printer:0416:5011:C-100"});
    ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + counter, kPatience)) << Log();
    ASSERT_TRUE(posnode_->WaitForOutput("Open queue: " + kitchen, kPatience)) << Log();
  }
}

// A peripheral's registration goes through the proxy of ".env", as every
// other backend call does: behind a proxy, a box whose backend is reachable
// only through it still registers its peripherals.
TEST_F(EndToEndTest, PeripheralRegistrationGoesThroughTheProxyOfDotEnv) {
  const Config box = Provision();
  const std::string backend = "http://tarn-core.invalid";
  testing::RecordingHttpServer proxy([&](const testing::RecordedRequest& request) {
    if (request.target == backend + "/health") {
      return testing::ScriptedAnswer{.content_type = "application/json",
                                     .body = R"({"status":"OK"})"};
    }
    return testing::ScriptedAnswer{.status = 503, .content_type = "", .body = ""};
  });
  dir_.Write(".env", "POSNODE_CORE_API_URL=" + backend + "/\nhttp_proxy=" + proxy.url() + "\n");
  Start({"drawer=drawer:0fe6:0811"});
  const std::string registration = backend + "/posnodes/" + box.PosnodeId + "/peripherals";
  EXPECT_TRUE(Eventually([&] {
    for (const auto& request : proxy.requests()) {
      if (request.method == "POST" && request.target == registration) return true;
    }
    return false;
  })) << Log();
}

TEST_F(EndToEndTest, RefusedBrokerCredentialsServeNothing) {
  std::string wrong = amqp_url_;
  wrong.replace(wrong.find(':', 7) + 1, 4, "XXXX");
  StartBackend(wrong);
  Provision();
  Start({});
  ASSERT_TRUE(Eventually([&] { return Count(Log(), "failed to connect to message queue: ") >= 2; }))
      << Log();
  EXPECT_GE(Count(Log(), "ACCESS_REFUSED"), 4u) << Log();
  EXPECT_EQ(Log().find("Open queue"), std::string::npos);
}

}  // namespace
}  // namespace posnode::core
