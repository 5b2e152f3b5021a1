// The record, the builders, the templates, the registry and the backend
// dealings; the USB paths are in peripheral_usb_test.cc.
#include "peripheral/peripheral.h"
#include "peripheral/escpos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api.h"
#include "posnode/provisioning.h"
#include "tarn-core-sim/simulator.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace posnode::peripheral {
namespace {

// Each int is cast to char, so values above 0x7f become the matching raw byte. This lets expected
// printer output be written as numbers next to plain text.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A drawer record with no device handle and no suffix, so every device operation on it fails with
// "not found". Its PeripheralUid is set by hand to what Uid() computes.
Peripheral Drawer() {
  return Peripheral{.Event = "add",
                    .PosnodeUid = "B",
                    .PeripheralUid = "B-00fe-000a",
                    .VendorId = "00fe",
                    .ProductId = "000a",
                    .Type = apispec_v2::kCashDrawer,
                    .Status = apispec_v2::kAvailable,
                    .Name = "Cash drawer",
                    .Device = nullptr,
                    .Supported = true};
}

// With an empty Suffix none of the identifiers gets a "-<suffix>" part; the loop then checks that
// each of the three printer types counts as a printer.
TEST(PeripheralTest, Identifiers) {
  Peripheral p = Drawer();
  EXPECT_EQ(p.Uid(), "B-00fe-000a");
  EXPECT_EQ(p.MessageQueueName(), "B-00fe-000a");
  EXPECT_EQ(p.GetVidPid(), "00fe:000a");
  EXPECT_EQ(p.ConfigEntry(), "00fe000a");
  EXPECT_TRUE(p.isCashDrawer());
  EXPECT_FALSE(p.isPrinter());
  for (const char* type : {"RECEIPT_PRINTER", "BARCODE_PRINTER", "REGULAR_PRINTER"}) {
    p.Type = type;
    EXPECT_TRUE(p.isPrinter()) << type;
  }
}

// Searched with find rather than compared whole, because the log puts its own text before the
// message. An empty Name still leaves "Name:" followed by the space before the next field.
TEST(PeripheralTest, PrintInfoIsOneLine) {
  testing::LogCapture log;
  Peripheral p = Drawer();
  p.Name = "";
  p.PrintInfo();
  EXPECT_NE(log.text().find(
                " {Event:add PeripheralUid:B-00fe-000a Type:CASH_DRAWER Name: Supported:true}\n"),
            std::string::npos)
      << log.text();
}

// Upper case and a leading space both fail to match, showing the comparison is exact. A match in
// the second position is still found.
TEST(PeripheralTest, IsRegisteredComparesExactly) {
  Peripheral p = Drawer();
  EXPECT_FALSE(p.IsRegistered(Config{}));
  EXPECT_FALSE(p.IsRegistered(Config{.Peripherals = {"00FE000A"}}));
  EXPECT_FALSE(p.IsRegistered(Config{.Peripherals = {" 00fe000a"}}));
  EXPECT_TRUE(p.IsRegistered(Config{.Peripherals = {"12345678", "00fe000a"}}));
}

// Both calls append, so the entry appears twice after the existing one, which keeps its place.
TEST(PeripheralTest, AddPeripheralToConfigAppendsEveryTime) {
  Peripheral p = Drawer();
  Config config{.Peripherals = {"11112222"}};
  p.AddPeripheralToConfig(config);
  p.AddPeripheralToConfig(config);
  EXPECT_EQ(config.Peripherals, (std::vector<std::string>{"11112222", "00fe000a", "00fe000a"}));
}

// --- builders and templates ---

struct BuilderCase {
  // Serves as the gtest test name through the naming lambda and as the printed value through
  // PrintTo, so it must be a valid identifier; hence the underscores.
  const char* name;
  // The builder's output, computed when the case table is built, before the test body runs.
  std::string got;
  std::string want;
};
void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }
class BuilderTest : public ::testing::TestWithParam<BuilderCase> {};
TEST_P(BuilderTest, Bytes) { EXPECT_EQ(GetParam().got, GetParam().want); }

// Font sizes 0, 1 and 7 give the same bytes, so sizes outside 1 to 3 fall back to size 1. feed
// accepts 0 to 9 and returns an empty string for 10 and -1. println passes its bytes through
// untouched, 0xff included, and adds the same line end that println("") gives on its own.
INSTANTIATE_TEST_SUITE_P(
    EscPos, BuilderTest,
    ::testing::Values(BuilderCase{"init", initPrint(), Bytes({0x1b, 0x40})},
                      BuilderCase{"font_0", setFontSize(0), Bytes({0x1d, 0x21, 0x10})},
                      BuilderCase{"font_1", setFontSize(1), Bytes({0x1d, 0x21, 0x10})},
                      BuilderCase{"font_2", setFontSize(2), Bytes({0x1d, 0x21, 0x20})},
                      BuilderCase{"font_3", setFontSize(3), Bytes({0x1d, 0x21, 0x30})},
                      BuilderCase{"font_7", setFontSize(7), Bytes({0x1d, 0x21, 0x10})},
                      BuilderCase{"feed_0", feed(0), Bytes({0x1b, 0x64, 0x00})},
                      BuilderCase{"feed_9", feed(9), Bytes({0x1b, 0x64, 0x09})},
                      BuilderCase{"feed_10_fails", feed(10), ""},
                      BuilderCase{"feed_negative_fails", feed(-1), ""},
                      BuilderCase{"println_empty", println(""), Bytes({0x1b, 0x64, 0x01})},
                      BuilderCase{"println_passes_bytes", println(Bytes({0x1b, 0x45, 0xff})),
                                  Bytes({0x1b, 0x45, 0xff, 0x1b, 0x64, 0x01})},
                      BuilderCase{"cut", cutPaper(), Bytes({0x0a, 0x1b, 0x69})}),
    [](const ::testing::TestParamInfo<BuilderCase>& info) { return info.param.name; });

// Runs `make` on a fresh queue of the service's capacity and returns the first job. The
// dereference assumes `make` queued at least one job.
std::string Job(const std::function<void(PrintQueue&)>& make) {
  PrintQueue q(kPrintQueueCapacity);
  make(q);
  return *q.Receive();
}

// The head is 8 + 15 + 6 = 29 bytes and the tail 9, so an empty code gives 38 bytes. "ABCD-12345"
// adds 10, making 48, and starts at index 29, right after the head.
TEST(TemplateTest, ActivationCode) {
  const std::string head = Bytes({0x1b, 0x40, 0x1b, 0x64, 0x05, 0x1d, 0x21, 0x10}) +
                           "Activation Code" + Bytes({0x1b, 0x64, 0x01, 0x1d, 0x21, 0x30});
  const std::string tail = Bytes({0x1b, 0x64, 0x01, 0x1b, 0x64, 0x08, 0x0a, 0x1b, 0x69});
  Peripheral printer;
  EXPECT_EQ(Job([&](PrintQueue& q) { printer.PrintTemplateActivationCode("", q); }), head + tail);
  std::string job =
      Job([&](PrintQueue& q) { printer.PrintTemplateActivationCode("ABCD-12345", q); });
  EXPECT_EQ(job.size(), 48u);
  EXPECT_EQ(job.substr(29, 10), "ABCD-12345");  // bytes 30 to 39, counting from 1
  EXPECT_EQ(job, head + "ABCD-12345" + tail);
}

TEST(TemplateTest, UnsupportedDeviceNotice) {
  struct Case {
    std::string type;
    std::string caption;
  };
  // An empty type and an unrecognised one ("SCALE") both print the same fallback caption.
  for (const Case& c : std::vector<Case>{{"CASH_DRAWER", "Cash Drawer"},
                                         {"BARCODE_PRINTER", "Barcode Printer"},
                                         {"RECEIPT_PRINTER", "Receipt Printer"},
                                         {"REGULAR_PRINTER", "Printer"},
                                         {"", "Unkown"},
                                         {"SCALE", "Unkown"}}) {
    Peripheral p{.VendorId = "00ab", .ProductId = "00c3", .Type = c.type, .Name = "Label 9000"};
    std::string job = Job([&](PrintQueue& q) { p.PrintTemplateUnsupportedPeripheral(q); });
    const std::string end_line = Bytes({0x1b, 0x64, 0x01});
    const std::string want =
        Bytes({0x1b, 0x40, 0x1b, 0x64, 0x05, 0x1d, 0x21, 0x20}) + "Non-supported device" +
        end_line + Bytes({0x1d, 0x21, 0x10}) + std::string(21, '*') + end_line + c.caption +
        end_line + std::string(21, '-') + end_line + "Label 9000" + end_line +
        std::string(21, '-') + end_line + "00ab:00c3" + Bytes({0x1b, 0x64, 0x08, 0x0a, 0x1b, 0x69});
    EXPECT_EQ(job, want) << c.type;
    // The fixed bytes add up to 127: an 8-byte head, the 20-byte title, six 3-byte line ends,
    // three 21-character rules, the 9-byte "00ab:00c3" and a 6-byte end. The vid:pid line has no
    // line end of its own; the end bytes close it.
    EXPECT_EQ(job.size(), 127u + c.caption.size() + p.Name.size());
  }
}

TEST(PrintQueueTest, SeventeenthJobWaitsForTheReader) {
  PrintQueue q(kPrintQueueCapacity);
  Peripheral printer;
  // Sixteen jobs fill the queue to kPrintQueueCapacity without blocking.
  for (int i = 0; i < 16; ++i) printer.PrintTemplateActivationCode(std::to_string(i), q);
  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    printer.PrintTemplateActivationCode("16", q);
    returned = true;
  });
  // The 200 ms wait only shows the 17th send had not returned by then; it cannot prove the send
  // would block forever.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load()) << "the 17th job did not wait";
  ASSERT_TRUE(q.Receive().has_value());
  sender.join();
  EXPECT_TRUE(returned.load());
  // One job taken and one added leaves the queue full again.
  EXPECT_EQ(q.size(), 16u);
}

// --- the registry ---

TEST(RegistryTest, OneEntryPerKey) {
  // The twin has the same key, so Insert refuses it. Lookup and Remove then return the first
  // pointer itself, not a copy, and a second Remove finds nothing.
  Peripherals registry;
  auto first = std::make_shared<const Peripheral>(Drawer());
  auto twin = std::make_shared<const Peripheral>(Drawer());
  EXPECT_TRUE(registry.Insert(first->GetVidPid(), first));
  EXPECT_FALSE(registry.Insert(twin->GetVidPid(), twin));
  EXPECT_EQ(registry.Lookup("00fe:000a"), first);
  EXPECT_EQ(registry.List().size(), 1u);
  EXPECT_TRUE(first->IsConnected(registry));
  EXPECT_EQ(registry.Remove("00fe:000a"), first);
  EXPECT_FALSE(first->IsConnected(registry));
  EXPECT_EQ(registry.Remove("00fe:000a"), nullptr);
}

// Print looks the record up by Key(), so its error names "00fe:000a". PrintMessageInQueue looks
// for any receipt printer instead, finds none, and its error carries no vid:pid.
TEST(RegistryTest, UnpluggedDeviceIsNotFound) {
  Peripherals registry;
  Peripheral p = Drawer();
  auto printed = p.Print(registry, "x");
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().text(), "peripheral 00fe:000a not found");
  auto queued = p.PrintMessageInQueue(registry, "x");
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().text(), "peripheral : not found");
  rabbitmq::HandlerReply reply = p.Action(registry, "open");
  EXPECT_EQ(reply.text, "");
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->text(), "peripheral 00fe:000a not found");
  // Words a drawer does not know, and types that take no commands, answer
  // empty text without an error and touch nothing.
  for (const char* word : {"OPEN", "open ", "open\n", "", "print"}) {
    // Only the exact word "open" reaches the device. Case changes, trailing whitespace, an empty
    // body and other words are ignored without an error.
    reply = p.Action(registry, word);
    EXPECT_EQ(reply.text, "");
    EXPECT_FALSE(reply.error.has_value()) << word;
  }
  p.Type = "SCALE";
  EXPECT_FALSE(p.Action(registry, "open").error.has_value());
}

// --- the backend ---

TEST(BackendTest, RegisterAndSaveAgainstTheSimulator) {
  // The box has to be created in the simulator and activated before GetApiToken can get a token
  // for it.
  sim::Simulator simulator(
      {.connection_string = "amqp://x/", .token_pace = std::chrono::milliseconds(0)});
  ASSERT_TRUE(simulator.Start(0).has_value());
  auto client = *api::NewClient(simulator.url(), "");
  auto box = **CreatePosnodeInCore(client);
  ASSERT_TRUE(simulator.Activate(box.ActivationCode).has_value());
  Config config{.PosnodeId = box.PosnodeUid,
                .Identifier = box.DeviceIdentifier,
                .CoreApiUrl = simulator.url()};
  config.Token = *GetApiToken(client, config);

  Peripheral p = Drawer();
  p.PosnodeUid = box.PosnodeUid;
  p.PeripheralUid = p.Uid();
  p.Status = std::nullopt;  // RegisterDevice sends AVAILABLE whatever the record says
  auto with_token = *api::NewAPIClient(simulator.url(), config.Token);
  // Registration goes through a client that carries the token; the client made before activation
  // has none.
  auto registered = p.RegisterDevice(with_token, config);
  ASSERT_TRUE(registered.has_value()) << registered.error().text();
  EXPECT_EQ(registered->Identifier, p.Uid());
  ASSERT_EQ(simulator.Peripherals().size(), 1u);
  EXPECT_EQ(simulator.Peripherals()[0].status, "AVAILABLE");

  // Status absent: no "status" key is sent, so the backend keeps its value.
  ASSERT_TRUE(p.Save(with_token).has_value());
  EXPECT_EQ(simulator.Peripherals()[0].status, "AVAILABLE");
  // The simulator counts updates, so this shows the first Save reached it even though the status
  // did not change.
  EXPECT_EQ(simulator.Peripherals()[0].updates, 1);
  p.Status = apispec_v2::kUnavailable;
  ASSERT_TRUE(p.Save(with_token).has_value());
  EXPECT_EQ(simulator.Peripherals()[0].status, "UNAVAILABLE");

  // A refused registration still decodes its JSON body: no error.
  EXPECT_TRUE(p.RegisterDevice(*api::NewAPIClient(simulator.url(), "wrong"), config).has_value());
  // No backend at all: the transport error, logged by Save.
  testing::LogCapture log;
  // Nothing is expected to listen on port 1 of the loopback address, so every call through this
  // client fails in transport.
  auto nowhere = *api::NewAPIClient("http://127.0.0.1:1/", "t");
  EXPECT_FALSE(p.Save(nowhere).has_value());
  EXPECT_NE(log.text().find("127.0.0.1:1"), std::string::npos);
  // Unlike a refused registration, a transport failure is returned as an error.
  EXPECT_FALSE(p.RegisterDevice(nowhere, config).has_value());
}

// --- jobs with the journal ---

// A message id is the sender's to choose: the log shows one that holds
// control characters encoded, on one line, and a finished job's reply
// comes back from the journal with the printer's state it recorded.
TEST(JobsTest, JournalAnswersAndLogsTheIdOnOneLine) {
  // The log is captured before the journal and handler exist, so their lines are caught too.
  testing::TempDir dir;
  testing::LogCapture log;
  JobJournal journal(dir.path() / kJobJournalFileName);
  auto printer = std::make_shared<const Peripheral>(Drawer());
  const std::string queue = printer->MessageQueueName();
  // The id holds a newline, spaces and "%", to show how PercentEncode writes them in the log.
  ASSERT_TRUE(journal.Start(queue, "job\n2026/12/16 12:00:00 forged %"));
  // The job is recorded as finished with the reply "OK" and the printer state "paper-end"; the
  // handler below should give back both without touching any device.
  journal.Finish(queue, "job\n2026/12/16 12:00:00 forged %", "OK", false, "paper-end");
  Peripherals registry;
  rabbitmq::Handler handler = BindAction(printer, registry, &journal);
  rabbitmq::HandlerReply reply =
      handler({.body = "open", .message_id = "job\n2026/12/16 12:00:00 forged %"});
  EXPECT_EQ(reply.text, "OK");
  // The state header comes from the journal entry, even though the record is a drawer and no
  // printer was asked.
  EXPECT_EQ(reply.headers, (rabbitmq::Table{{"x-printer-status", "paper-end"}}));
  // In the log the newline becomes "%0a", each space "%20" and the "%" "%25", so the forged text
  // stays on the line of the real entry.
  EXPECT_NE(log.text().find(queue + ": job job%0a2026/12/16%2012:00:00%20forged%20%25 answered "
                                    "from the journal, not printed again\n"),
            std::string::npos)
      << log.text();
  // No raw newline followed by the rest of the id may appear anywhere in the log.
  EXPECT_EQ(log.text().find("\n2026/12/16 12:00:00 forged"), std::string::npos) << log.text();
}

// Only a request that acts on the device, with an id that is not empty, is
// kept in the journal: an empty id is no id, and a drawer's "status" is a
// reading that must be taken afresh each time. Each case finds a journal
// that already holds a finished job under its id; with no device present,
// a request that really runs fails.
TEST(JobsTest, OnlyKeyedRequestsThatActAreAnsweredFromTheJournal) {
  struct Case {
    const char* what;
    apispec_v2::PosnodePeripheralTypeENUM type;
    std::string body;
    std::string id;
    bool from_journal;
  };
  // A drawer's "status" and any request with an empty id run afresh even though the journal holds
  // a finished entry under the same id.
  for (const Case& c : std::vector<Case>{
           {"a print job", apispec_v2::kReceiptPrinter, "\x1b@hello", "job-1", true},
           {"a label", apispec_v2::kBarcodePrinter, "^XA^XZ", "job-1", true},
           {"a print job with an empty id", apispec_v2::kReceiptPrinter, "\x1b@hello", "", false},
           {"open", apispec_v2::kCashDrawer, "open", "poll-1", true},
           {"open with an empty id", apispec_v2::kCashDrawer, "open", "", false},
           {"status", apispec_v2::kCashDrawer, "status", "poll-1", false},
       }) {
    SCOPED_TRACE(c.what);
    // Each case gets its own directory, so no journal entry carries over from one case to the
    // next.
    testing::TempDir dir;
    JobJournal journal(dir.path() / kJobJournalFileName);
    Peripheral record = Drawer();
    record.Type = c.type;
    auto shared = std::make_shared<const Peripheral>(record);
    // Start accepts an empty id too, so the empty-id cases really do find a finished entry under
    // "" that the handler must ignore.
    ASSERT_TRUE(journal.Start(shared->MessageQueueName(), c.id));
    journal.Finish(shared->MessageQueueName(), c.id, "recorded", false);
    // With no device present, any request that actually runs fails with "not found", which tells
    // it apart from a reply taken from the journal.
    Peripherals registry;  // the device is not there
    rabbitmq::HandlerReply reply =
        BindAction(shared, registry, &journal)({.body = c.body, .message_id = c.id});
    if (c.from_journal) {
      EXPECT_EQ(reply.text, "recorded");
      EXPECT_FALSE(reply.error.has_value());
    } else {
      EXPECT_EQ(reply.text, "");
      ASSERT_TRUE(reply.error.has_value());
      EXPECT_NE(reply.error->text().find("not found"), std::string::npos) << reply.error->text();
    }
  }
}

// --- the receipt printer's status bytes ---

TEST(PrinterStatusTest, AnswersAddUpToOneState) {
  // The case names give the order of precedence: cover open, then paper end, then an error, then
  // offline, then paper near end, then ready.
  struct Case {
    const char* what;
    PrinterStatusAnswers answers;
    PrinterState state;
  };
  using S = PrinterState;
  constexpr uint8_t k = 0x12;  // a status byte with nothing to report
  const std::optional<uint8_t> none;
  // Any answer that is missing or malformed makes the result unknown, whatever the other answers
  // say.
  for (const Case& c : std::vector<Case>{
           {"nothing to report", {k, k, k, k}, S::kReady},
           {"bits 2, 5 and 6 of n=1 say nothing", {0x76, k, k, k}, S::kReady},
           {"offline", {0x1a, k, k, k}, S::kOffline},
           {"cover open", {0x1a, 0x16, k, k}, S::kCoverOpen},
           {"stopped by paper end", {0x1a, 0x32, k, k}, S::kPaperEnd},
           {"paper end by the roll sensor, both bits", {k, k, k, 0x72}, S::kPaperEnd},
           {"paper end by the roll sensor, one bit", {k, k, k, 0x32}, S::kPaperEnd},
           {"error occurred", {0x1a, 0x52, k, k}, S::kError},
           {"autocutter error", {0x1a, k, 0x1a, k}, S::kError},
           {"unrecoverable error", {0x1a, k, 0x32, k}, S::kError},
           {"auto-recoverable error", {k, k, 0x52, k}, S::kError},
           {"near end, both bits", {k, k, k, 0x1e}, S::kPaperNearEnd},
           {"near end, one bit", {k, k, k, 0x16}, S::kPaperNearEnd},
           {"cover open beats paper end", {0x1a, 0x36, k, 0x7e}, S::kCoverOpen},
           {"paper end beats an error", {0x1a, 0x72, 0x32, 0x7e}, S::kPaperEnd},
           {"an error beats offline", {0x1a, 0x52, k, k}, S::kError},
           {"offline beats near end", {0x1a, k, k, 0x1e}, S::kOffline},
           {"bit 0 set", {0x13, k, k, k}, S::kUnknown},
           {"bit 1 clear", {0x10, k, k, k}, S::kUnknown},
           {"bit 4 clear", {k, 0x02, k, k}, S::kUnknown},
           {"bit 7 set", {k, k, 0x92, k}, S::kUnknown},
           {"0xff", {0xff, 0xff, 0xff, 0xff}, S::kUnknown},
           {"0x00", {0x00, 0x00, 0x00, 0x00}, S::kUnknown},
           {"no answer at all", {none, none, none, none}, S::kUnknown},
           {"the paper sensor did not answer", {k, k, k, none}, S::kUnknown},
           {"garbage among good answers", {0x1a, 0x32, 0x80, 0x7e}, S::kUnknown},
       }) {
    EXPECT_EQ(DecodePrinterStatus(c.answers), c.state) << c.what;
  }
}

TEST(PrinterStatusTest, JobsThatMayMakeThePrinterAnswer) {
  struct Case {
    std::string job;
    bool answered;
  };
  // A job counts as possibly answered when it contains one of the listed sequences anywhere, even
  // after plain text. An empty job, an ordinary one, and a lead byte with nothing after it do not
  // count.
  for (const Case& c : std::vector<Case>{
           {"", false},
           {"\x1b@hello\n\x1dV\x00", false},
           {std::string("\x10\x04\x01", 3), true},
           {"text\x1bv", true},
           {"\x1bu\x00", true},
           {"\x1dr\x01", true},
           {"\x1dI\x01", true},
           {"\x1d" "a\xff", true},
           {"\x1d(H", true},
           {"\x10", false},           // a lead byte at the very end
           {"\x10\x05\x02", false},  // DLE ENQ is not answered
       }) {
    EXPECT_EQ(MayProvokeAnswers(c.job), c.answered) << ::testing::PrintToString(c.job);
  }
}

// Every state's name parses back to the same state. Parsing is case-sensitive, so "Ready" is
// rejected, and PrinterStateWords gives a wording separate from the name.
TEST(PrinterStatusTest, NamesGoBothWays) {
  for (PrinterState state :
       {PrinterState::kUnknown, PrinterState::kReady, PrinterState::kPaperNearEnd,
        PrinterState::kPaperEnd, PrinterState::kCoverOpen, PrinterState::kOffline,
        PrinterState::kError}) {
    EXPECT_EQ(PrinterStateFromName(PrinterStateName(state)), state);
  }
  EXPECT_STREQ(PrinterStateName(PrinterState::kPaperEnd), "paper-end");
  EXPECT_STREQ(PrinterStateWords(PrinterState::kPaperEnd), "out of paper");
  EXPECT_EQ(PrinterStateFromName("Ready"), std::nullopt);
}

}  // namespace
}  // namespace posnode::peripheral
