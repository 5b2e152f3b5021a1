// The USB paths against emulated devices: real libusb, umockdev underneath.
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <thread>

#include "peripheral/peripheral.h"
#include "testing/log_capture.h"
#include "testing/usb_emulator.h"

namespace posnode::peripheral {
namespace {

using std::chrono::milliseconds;

// Endpoint addresses follow the USB rule that bit 7 marks an IN endpoint, so 0x01 and 0x02 are OUT
// and 0x81 and 0x82 are IN; the error texts below show 0x01 as the printer's bulk OUT and 0x81 as
// the drawer's interrupt IN.
constexpr uint8_t kPrinterOut = 0x01;
constexpr uint8_t kPrinterIn = 0x82;
constexpr uint8_t kDrawerIn = 0x81;
constexpr uint8_t kDrawerOut = 0x02;

// Each test gets a fresh emulator with three devices, a libusb context and a registry holding one
// record per device, so no state carries from one test to the next.
class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator_ = std::make_unique<testing::UsbEmulator>();
    // The pointers stay valid only while emulator_ lives; the tests use them to feed IN bytes,
    // hold writes and read back what reached each device.
    printer_ = &emulator_->Add(testing::UsbDeviceSpec::ReceiptPrinter(0x0416, 0x5011, 2, "1-1"));
    drawer_ = &emulator_->Add(testing::UsbDeviceSpec::CashDrawer(0x0fe6, 0x0811, 3, "1-2"));
    input_only_ = &emulator_->Add(testing::UsbDeviceSpec::InputOnly(0x1234, 0x0001, 4, "1-3"));
    // Plug enumerates through context_, so the context must exist before the three records are
    // made.
    ASSERT_EQ(libusb_init(&context_), 0);
    printer_record_ = Plug(0x0416, 0x5011, apispec_v2::kReceiptPrinter, "Receipt printer");
    drawer_record_ = Plug(0x0fe6, 0x0811, apispec_v2::kCashDrawer, "Cash drawer");
    // The input-only device is registered as a cash drawer so that CashDrawerOpen reaches the
    // endpoint lookup and fails there, as NoOutEndpointReleasesTheInterface expects.
    input_record_ = Plug(0x1234, 0x0001, apispec_v2::kCashDrawer, "Input only");
  }

  void TearDown() override {
    // Every device is closed before any record is removed, and the fixture's own shared pointers
    // are dropped before libusb_exit, so no handle outlives the context.
    for (const auto& record : registry_.List()) record->Device->Close();
    for (const auto& record : registry_.List()) registry_.Remove(record->GetVidPid());
    printer_record_.reset();
    drawer_record_.reset();
    input_record_.reset();
    libusb_exit(context_);
  }

  // The emulated device with these identifiers, referenced; null if absent.
  libusb_device* Find(uint16_t vendor, uint16_t product) {
    libusb_device** list = nullptr;
    // A negative count from a failed enumeration skips the loop, and the result stays null.
    ssize_t n = libusb_get_device_list(context_, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n && found == nullptr; ++i) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      // libusb_free_device_list with unref set to 1 drops the list's references, so the match
      // takes its own; the caller must unref it.
      if (d.idVendor == vendor && d.idProduct == product) found = libusb_ref_device(list[i]);
    }
    libusb_free_device_list(list, 1);
    return found;
  }

  // Opens the emulated device as the presence monitor does and registers it.
  std::shared_ptr<const Peripheral> Plug(uint16_t vendor, uint16_t product, const std::string& type,
                                         const std::string& name) {
    std::shared_ptr<UsbDevice> device;
    if (libusb_device* found = Find(vendor, product)) {
      // The device is opened with limits_ as it stands now, so a test that changes limits_ must
      // close the device and Plug it again for the new bounds to apply.
      auto opened = UsbDevice::Open(found, limits_);
      EXPECT_TRUE(opened.has_value()) << opened.error().text();
      // When the device is missing or fails to open, Device stays null but a record is still
      // registered.
      if (opened) device = *opened;
      libusb_unref_device(found);
    }
    char vid[5], pid[5];
    // Four lowercase hex digits plus the terminator fill the five bytes: 0x0fe6 becomes "0fe6",
    // the form shown in "peripheral 0fe6:0811 not found".
    std::snprintf(vid, sizeof vid, "%04x", vendor);
    std::snprintf(pid, sizeof pid, "%04x", product);
    auto record = std::make_shared<const Peripheral>(Peripheral{.Event = "add",
                                                                .PosnodeUid = "B",
                                                                .PeripheralUid = "",
                                                                .VendorId = vid,
                                                                .ProductId = pid,
                                                                .Type = type,
                                                                .Status = apispec_v2::kAvailable,
                                                                .Name = name,
                                                                .Device = device,
                                                                .Supported = true});
    // Insert is expected to succeed, so plugging a key that is still registered fails the test;
    // callers remove the old record first.
    EXPECT_TRUE(registry_.Insert(record->GetVidPid(), record));
    return record;
  }

  // 400 ms with nothing added per 16 KiB makes every write bound exactly 400 ms whatever the size,
  // which is the figure in the write timeout text; 300 ms is the bound in the drawer read timeout
  // text.
  TransferLimits limits_{
      .write_base = milliseconds(400), .write_per_16k = milliseconds(0), .read = milliseconds(300)};
  std::unique_ptr<testing::UsbEmulator> emulator_;
  testing::EmulatedUsbDevice* printer_ = nullptr;
  testing::EmulatedUsbDevice* drawer_ = nullptr;
  testing::EmulatedUsbDevice* input_only_ = nullptr;
  libusb_context* context_ = nullptr;
  Peripherals registry_;
  std::shared_ptr<const Peripheral> printer_record_, drawer_record_, input_record_;
};

// Each value 0 to 255 once, in order, so any byte that is dropped, translated or reordered changes
// the comparison.
std::string AllBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

TEST_F(UsbTest, PrintReachesThePrinterByteForByte) {
  testing::LogCapture log;
  // The invalid UTF-8 after the 256 bytes checks that the job passes as raw bytes, not as text.
  const std::string job = AllBytes() + "\xff\xfe not UTF-8 \xc3\x28";
  auto printed = printer_record_->Print(registry_, job);
  ASSERT_TRUE(printed.has_value()) << printed.error().text();
  EXPECT_EQ(*printed, "OK");
  EXPECT_EQ(printer_->TakeWritten(kPrinterOut), job);
  EXPECT_NE(
      log.text().find("[Receipt printer][print] writen " + std::to_string(job.size()) + " bytes\n"),
      std::string::npos);
  // The interface must be released after each job, not held between them.
  EXPECT_FALSE(printer_->InterfaceClaimed()) << "interface 0 was not released";
  // A printer takes any request as a print job, "status" included.
  EXPECT_EQ(printer_record_->Action(registry_, "status").text, "OK");
  EXPECT_EQ(printer_->TakeWritten(kPrinterOut), "status");
}

TEST_F(UsbTest, QueuedJobsGoToTheReceiptPrinterInTheRegistry) {
  testing::LogCapture log;
  // The copy differs from the registered record in name and vendor, yet its job still reaches the
  // printer, and the log carries the copy's name.
  Peripheral adopted = *printer_record_;
  adopted.Name = "adopted";
  adopted.VendorId = "dead";  // the target is found by type, not by this record's key
  ASSERT_TRUE(adopted.PrintMessageInQueue(registry_, "job").has_value());
  EXPECT_EQ(printer_->TakeWritten(kPrinterOut), "job");
  EXPECT_NE(log.text().find("[adopted][print] writen 3 bytes"), std::string::npos);
  // With the only receipt printer gone, the same copy finds no target.
  registry_.Remove(printer_record_->GetVidPid());
  auto orphan = adopted.PrintMessageInQueue(registry_, "job");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().text(), "peripheral : not found");
}

TEST_F(UsbTest, EmptyPayloadMovesNoByte) {
  auto printed = printer_record_->Print(registry_, "");
  ASSERT_FALSE(printed.has_value());
  // An empty payload is reported as a failed write on the bulk OUT endpoint rather than as
  // success.
  EXPECT_EQ(printed.error().text(),
            "could not write data to ep #1 OUT (address 0x01) bulk [64 bytes]");
  rabbitmq::HandlerReply reply = printer_record_->Action(registry_, "");
  EXPECT_EQ(reply.text, "");
  EXPECT_TRUE(reply.error.has_value());
}

TEST_F(UsbTest, DrawerOpens) {
  testing::LogCapture log;
  rabbitmq::HandlerReply reply = drawer_record_->Action(registry_, "open");
  EXPECT_EQ(reply.text, "OK");
  EXPECT_FALSE(reply.error.has_value());
  // The drawer's open command is a fixed three-byte write on its OUT endpoint.
  EXPECT_EQ(drawer_->TakeWritten(kDrawerOut), "\x5e\x48\x48");
  EXPECT_NE(log.text().find("[Cash drawer][cashdrawer-open] writen 3 bytes"), std::string::npos);
}

TEST_F(UsbTest, DrawerStatusByte) {
  struct Case {
    std::string bytes;
    std::string text;
    std::string error;
  };
  // Only the first byte of a reading counts: 00 is closed, 80 is open, and 00 80 80 still reads
  // closed; a byte with bit 0 set, 81 or 01, gives "unknown status".
  for (const Case& c : std::vector<Case>{{std::string(1, '\x00'), "closed", ""},
                                         {"\x80", "open", ""},
                                         {std::string("\x00\x80\x80", 3), "closed", ""},
                                         {"\x81", "", "unknown status"},
                                         {"\x01", "", "unknown status"}}) {
    drawer_->SupplyIn(kDrawerIn, c.bytes);
    rabbitmq::HandlerReply reply = drawer_record_->Action(registry_, "status");
    EXPECT_EQ(reply.text, c.text);
    EXPECT_EQ(reply.error ? reply.error->text() : "", c.error);
  }
  // Five status reads leave the OUT endpoint untouched.
  EXPECT_EQ(drawer_->TakeWritten(kDrawerOut), "") << "a status read writes nothing";
}

TEST_F(UsbTest, SilentDrawerStatusFailsAtTheBound) {
  // Nothing is supplied on the interrupt IN, so the read runs until the 300 ms bound in
  // limits_.read.
  auto status = drawer_record_->CashDrawerStatus(registry_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(),
            "transfer on ep #1 IN (address 0x81) interrupt [8 bytes] timed out after 300 ms");
  EXPECT_FALSE(drawer_->InterfaceClaimed());
}

TEST_F(UsbTest, NoOutEndpointReleasesTheInterface) {
  auto opened = input_record_->CashDrawerOpen(registry_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "No OUT endpoint found");
  EXPECT_FALSE(input_only_->InterfaceClaimed());
}

TEST_F(UsbTest, UnpluggedDeviceIsNotFound) {
  // The device goes and its record is removed and closed, as the presence monitor would; the
  // lookup then fails on the record's vendor:product key.
  drawer_->Unplug();
  auto removed = registry_.Remove(drawer_record_->GetVidPid());
  removed->Device->Close();
  auto opened = drawer_record_->CashDrawerOpen(registry_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "peripheral 0fe6:0811 not found");
}

TEST_F(UsbTest, DeviceThatNeverAnswersFailsAtTheBound) {
  // Held writes never complete, so the print ends at the 400 ms write bound and must still release
  // the interface.
  printer_->HoldWrites(true);
  auto printed = printer_record_->Print(registry_, "stuck");
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().text(),
            "transfer on ep #1 OUT (address 0x01) bulk [64 bytes] timed out after 400 ms");
  EXPECT_FALSE(printer_->InterfaceClaimed());
}

TEST_F(UsbTest, JobsForOnePrinterNeverInterleave) {
  // 30 s keeps the held write from timing out while the test watches it; the printer is reopened
  // so this bound takes effect.
  limits_.write_base = std::chrono::seconds(30);
  registry_.Remove(printer_record_->GetVidPid());
  printer_record_->Device->Close();
  printer_record_ = Plug(0x0416, 0x5011, apispec_v2::kReceiptPrinter, "Receipt printer");
  printer_->HoldWrites(true);
  const std::string a(5000, 'a'), b(3000, 'b');
  // The second job starts only once the first one's write is held at the device.
  std::jthread first([&] { EXPECT_TRUE(printer_record_->Print(registry_, a).has_value()); });
  while (printer_->HeldWrites() == 0) std::this_thread::sleep_for(milliseconds(5));
  std::jthread second([&] { EXPECT_TRUE(printer_record_->Print(registry_, b).has_value()); });
  std::this_thread::sleep_for(milliseconds(200));
  // After 200 ms the second job still has not reached the device, so one job's bytes cannot land
  // inside another's.
  EXPECT_EQ(printer_->HeldWrites(), 1) << "the second job reached the device during the first";
  printer_->HoldWrites(false);
  first.join();
  second.join();
  std::string written = printer_->TakeWritten(kPrinterOut);
  // Which job wins the device is not fixed, only that each arrives whole.
  EXPECT_TRUE(written == a + b || written == b + a);
}

// The presence check opens and closes each device every cycle, beside the
// handle the driver uses; libusb then reaps on both descriptors.
TEST_F(UsbTest, TransfersHoldWhileTheDeviceIsOpenedAgain) {
  // Find returns a referenced device; the reference is dropped at the end of the test.
  libusb_device* device = Find(0x0fe6, 0x0811);
  ASSERT_NE(device, nullptr);
  std::atomic<bool> stop{false};
  // Opens and closes the drawer every few milliseconds beside the driver's own handle until stop
  // is set.
  std::jthread presence([&] {
    while (!stop) {
      libusb_device_handle* handle = nullptr;
      if (libusb_open(device, &handle) == 0) {
        std::this_thread::sleep_for(milliseconds(3));
        libusb_close(handle);
      }
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Even rounds expect "open" and odd ones "closed", so a reply from a stale or crossed transfer
    // shows up as a mismatch.
    const bool open = i % 2 == 0;
    // The drawer answers while the read is in flight.
    std::jthread answer([&] {
      // Waits 1 to 5 ms, varying with i, so the answer comes while the status read is already in
      // flight.
      std::this_thread::sleep_for(milliseconds(1 + i % 5));
      drawer_->SupplyIn(kDrawerIn, open ? "\x80" : std::string(1, '\x00'));
    });
    EXPECT_EQ(drawer_record_->Action(registry_, "status").text, open ? "open" : "closed") << i;
    // Joined before the next step so each round's answer is used by that round's read.
    answer.join();
    EXPECT_EQ(drawer_record_->Action(registry_, "open").text, "OK") << i;
  }
  stop = true;
  presence.join();
  libusb_unref_device(device);
  // Forty rounds each send one open command, and nothing else reaches the OUT endpoint.
  EXPECT_EQ(drawer_->TakeWritten(kDrawerOut), [] {
    std::string all;
    for (int i = 0; i < 40; ++i) all += "\x5e\x48\x48";
    return all;
  }());
}

// The kernel's printer driver binds a printer when it is plugged in. It is
// taken off at the first job and stays off, status reads included, until
// the device is closed; then it gets the printer back.
TEST_F(UsbTest, KernelDriverIsKeptOffBetweenJobsAndHandedBackAtClose) {
  printer_->BindKernelDriver("usblp");
  for (int i = 0; i < 3; ++i) {
    rabbitmq::HandlerReply reply = printer_record_->Action(registry_, "job");
    ASSERT_EQ(reply.text, "OK") << "job " << i;
    // The driver is detached by the first job and stays detached after every later one.
    EXPECT_EQ(printer_->KernelDriver(), "") << "after job " << i;
  }
  EXPECT_EQ(printer_->TakeWritten(kPrinterOut), "jobjobjob");
  EXPECT_EQ(printer_->KernelDriverBinds(), 0) << "the driver was bound again between jobs";
  printer_record_->Device->Close();
  EXPECT_EQ(printer_->KernelDriver(), "usblp");
  // Close binds the driver back exactly once.
  EXPECT_EQ(printer_->KernelDriverBinds(), 1);
}

TEST_F(UsbTest, HandleIsNotClosedUnderARunningTransfer) {
  // 30 s keeps the held write alive while the device is closed under it.
  limits_.write_base = std::chrono::seconds(30);
  registry_.Remove(printer_record_->GetVidPid());
  printer_record_->Device->Close();
  printer_record_ = Plug(0x0416, 0x5011, apispec_v2::kReceiptPrinter, "Receipt printer");
  printer_->HoldWrites(true);
  std::atomic<bool> done{false};
  Result<std::string> printed = std::string();
  std::jthread job([&] {
    printed = printer_record_->Print(registry_, "long job");
    done = true;
  });
  while (printer_->HeldWrites() == 0) std::this_thread::sleep_for(milliseconds(5));
  // The monitor lets the device go while the job runs.
  registry_.Remove(printer_record_->GetVidPid());
  printer_record_->Device->Close();
  // Close has returned while the job is still running, so Close did not wait for the job to
  // finish.
  EXPECT_FALSE(done.load());
  printer_->HoldWrites(false);
  job.join();
  // The job finishes once writes are released, though the device was closed during it.
  ASSERT_TRUE(printed.has_value()) << printed.error().text();
  EXPECT_EQ(printer_->TakeWritten(kPrinterOut), "long job");
  // Once the job let go, the handle is closed for good.
  ASSERT_TRUE(registry_.Insert(printer_record_->GetVidPid(), printer_record_));
  auto after = printer_record_->Print(registry_, "x");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "the device has been closed");
}

// --- the receipt printer's status ---

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one byte past each match, so overlaps count: Count("aaa", "aa") is 2.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(UsbTest, JobReplyCarriesTheStateThePrinterReportsAfterIt) {
  // Each of six jobs triggers one status request after it, which makes six in all.
  for (const char* state :
       {"ready", "paper-near-end", "paper-end", "cover-open", "offline", "error"}) {
    printer_->AnswerStatusRequests(testing::EmulatedPrinterAnswers(state));
    rabbitmq::HandlerReply reply = printer_record_->Action(registry_, "job");
    EXPECT_EQ(reply.text, "OK") << state;
    EXPECT_FALSE(reply.error.has_value()) << state;
    EXPECT_EQ(reply.headers, (rabbitmq::Table{{"x-printer-status", state}}));
    // The request is a transfer of its own, never part of the job's bytes.
    EXPECT_EQ(printer_->TakeWritten(kPrinterOut), "job") << state;
    EXPECT_FALSE(printer_->InterfaceClaimed());
  }
  EXPECT_EQ(printer_->StatusRequests(), 6);
}

TEST_F(UsbTest, PrinterThatCannotTellIsUnknownAndTheJobStillOk) {
  struct Case {
    const char* name;
    std::optional<std::array<uint8_t, 4>> answers;
    std::string detail;
  };
  // The status bound is 100 ms and the read bound 20 s; staying under 10 s per job shows the
  // status query used the status bound.
  limits_.status = milliseconds(100);
  limits_.read = std::chrono::seconds(20);  // must not be the bound of a status read
  registry_.Remove(printer_record_->GetVidPid());
  printer_record_->Device->Close();
  printer_record_ = Plug(0x0416, 0x5011, apispec_v2::kReceiptPrinter, "Receipt printer");
  testing::LogCapture log;
  // No answer and answers that are not status bytes both give "unknown", each with its own detail
  // for the log.
  for (const Case& c :
       {Case{"silent", std::nullopt, "no answer to 10 04 01"},
        Case{"garbage", testing::EmulatedPrinterAnswers("garbage"), "answers ff 00 ff 00"}}) {
    printer_->AnswerStatusRequests(c.answers);
    const auto start = std::chrono::steady_clock::now();
    rabbitmq::HandlerReply reply = printer_record_->Action(registry_, "job");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(reply.text, "OK") << c.name;
    EXPECT_FALSE(reply.error.has_value()) << c.name;
    EXPECT_EQ(reply.headers, (rabbitmq::Table{{"x-printer-status", "unknown"}})) << c.name;
    EXPECT_EQ(printer_record_->Device->printer_status()->detail, c.detail);
    EXPECT_EQ(printer_->TakeWritten(kPrinterOut), "job");
  }
  // Unknown is logged once, not on every job.
  EXPECT_EQ(Count(log.text(), "[printer-status]"), 1u) << log.text();
  EXPECT_NE(log.text().find("[Receipt printer][printer-status] unknown (no answer to 10 04 01), "
                            "was not read yet"),
            std::string::npos)
      << log.text();
}

TEST_F(UsbTest, BytesLeftInThePrinterAreNotTakenForItsAnswer) {
  // Waiting from before the device was opened.
  printer_->SupplyIn(kPrinterIn, "\x1a\x32\x12\x7e");
  std::optional<PrinterState> after;
  ASSERT_TRUE(printer_record_->Print(registry_, "a", &after).has_value());
  // The stale bytes are discarded and the reading comes from the printer's answer to this job's
  // query.
  EXPECT_EQ(after, PrinterState::kReady);
  // An answer that comes too late for its query waits for the next one.
  printer_->AnswerStatusRequests(std::nullopt);
  ASSERT_TRUE(printer_record_->Print(registry_, "b", &after).has_value());
  EXPECT_EQ(after, PrinterState::kUnknown);
  // Bytes that arrive after the previous query gave up must be dropped before the next query, or
  // they would be read as its answer.
  printer_->SupplyIn(kPrinterIn, "\x1a\x16\x12\x12");  // cover open, late
  printer_->AnswerStatusRequests(testing::EmulatedPrinterAnswers("paper-near-end"));
  ASSERT_TRUE(printer_record_->Print(registry_, "c", &after).has_value());
  EXPECT_EQ(after, PrinterState::kPaperNearEnd);
  EXPECT_EQ(printer_->TakeWritten(kPrinterOut), "abc");
}

// A job may ask the printer itself (DLE EOT among its bytes): the answer it
// provokes must not pass for the first byte of the reading after it, nor
// leave every later reading one byte off, as it would with a printer that
// sends each answer in a packet of its own.
TEST_F(UsbTest, AnswersAJobProvokedAreNotTakenForItsState) {
  // With the printer answering one byte per packet, an answer the job provoked could shift every
  // later reading by one byte.
  printer_->AnswerByteByByte(true);
  printer_->AnswerStatusRequests(testing::EmulatedPrinterAnswers("paper-end"));
  ASSERT_EQ(printer_record_->ReadPrinterStatus(registry_), PrinterState::kPaperEnd);
  // Twelve bytes with the length given explicitly; the DLE EOT 1 in the middle makes
  // MayProvokeAnswers true for this job.
  const std::string job("\x1b@\x10\x04\x01receipt", 12);
  rabbitmq::HandlerReply reply = printer_record_->Action(registry_, job);
  EXPECT_EQ(reply.text, "OK");
  EXPECT_EQ(reply.headers, (rabbitmq::Table{{"x-printer-status", "paper-end"}}));
  for (int i = 0; i < 3; ++i) {
    // Three readings in a row give paper-end, so no stray byte from the job's own answer is left
    // behind.
    EXPECT_EQ(printer_record_->ReadPrinterStatus(registry_), PrinterState::kPaperEnd) << i;
  }
  EXPECT_EQ(printer_->TakeWritten(kPrinterOut), job);
}

// A job that fails (the printer takes no more of it: out of paper) is
// answered with the printer's state too, read under the same hold of the
// device, so that the back office learns why.
TEST_F(UsbTest, FailedJobReplyCarriesThePrintersState) {
  printer_->AnswerStatusRequests(testing::EmulatedPrinterAnswers("paper-end"));
  // The held write fails the job, yet the reply still carries the state read while the device is
  // held.
  printer_->HoldWrites(true);
  rabbitmq::HandlerReply reply = printer_record_->Action(registry_, "job");
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->kind(), ErrorKind::kIncomplete) << reply.error->text();
  EXPECT_EQ(reply.headers, (rabbitmq::Table{{"x-printer-status", "paper-end"}}));
  EXPECT_EQ(printer_record_->Device->printer_status()->state, PrinterState::kPaperEnd);
  EXPECT_FALSE(printer_->InterfaceClaimed());
}

// A printer that never answers status requests is learnt after two
// queries in a row: its jobs are then answered "unknown" at once, without
// a query and its wait, while the idle poll goes on asking and finds out
// when it answers again.
TEST_F(UsbTest, SilentPrinterIsNotAskedAfterEachJob) {
  printer_->AnswerStatusRequests(std::nullopt);
  testing::LogCapture log;
  // Four jobs, but only the first two send a query; after two misses in a row, jobs answer
  // "unknown" without asking.
  for (int i = 0; i < 4; ++i) {
    rabbitmq::HandlerReply reply = printer_record_->Action(registry_, "job");
    EXPECT_EQ(reply.text, "OK") << i;
    EXPECT_EQ(reply.headers, (rabbitmq::Table{{"x-printer-status", "unknown"}})) << i;
  }
  EXPECT_EQ(printer_->StatusRequests(), 2);
  EXPECT_EQ(Count(log.text(), "no answer to 2 status requests in a row"), 1u) << log.text();
  // The idle read still asks the silent printer, which brings the count to three.
  EXPECT_EQ(printer_record_->ReadPrinterStatus(registry_), PrinterState::kUnknown);
  EXPECT_EQ(printer_->StatusRequests(), 3) << "the idle poll asks";
  printer_->AnswerStatusRequests(testing::EmulatedPrinterAnswers("ready"));
  EXPECT_EQ(printer_record_->ReadPrinterStatus(registry_), PrinterState::kReady);
  rabbitmq::HandlerReply reply = printer_record_->Action(registry_, "job");
  EXPECT_EQ(reply.headers, (rabbitmq::Table{{"x-printer-status", "ready"}}));
  // One more request from the idle read that finds "ready" and one after the next job make five.
  EXPECT_EQ(printer_->StatusRequests(), 5);
  EXPECT_EQ(printer_->TakeWritten(kPrinterOut), "jobjobjobjobjob");
}

TEST_F(UsbTest, OnlyReceiptPrintersAreAsked) {
  // The copy typed as a regular printer prints but gets no status header and no status read.
  Peripheral regular = *printer_record_;
  regular.Type = apispec_v2::kRegularPrinter;
  rabbitmq::HandlerReply reply = regular.Action(registry_, "page");
  EXPECT_EQ(reply.text, "OK");
  EXPECT_TRUE(reply.headers.empty());
  EXPECT_EQ(regular.ReadPrinterStatus(registry_), std::nullopt);
  EXPECT_EQ(drawer_record_->Action(registry_, "open").headers, rabbitmq::Table{});
  EXPECT_EQ(drawer_record_->ReadPrinterStatus(registry_), std::nullopt);
  // Neither the regular printer nor the drawer triggers a single status request.
  EXPECT_EQ(printer_->StatusRequests(), 0);
  EXPECT_EQ(printer_->TakeWritten(kPrinterOut), "page");
  EXPECT_EQ(drawer_->TakeWritten(kDrawerOut), "\x5e\x48\x48");
}

TEST_F(UsbTest, StateIsLoggedWhenItChanges) {
  testing::LogCapture log;
  // Five readings with three changes (unread to ready, ready to paper-end, paper-end to ready)
  // give three log lines; repeats are not logged.
  for (const char* state : {"ready", "ready", "paper-end", "paper-end", "ready"}) {
    printer_->AnswerStatusRequests(testing::EmulatedPrinterAnswers(state));
    EXPECT_EQ(printer_record_->ReadPrinterStatus(registry_), PrinterStateFromName(state).value());
  }
  EXPECT_EQ(Count(log.text(), "[printer-status]"), 3u) << log.text();
  EXPECT_NE(log.text().find("[Receipt printer][printer-status] paper-end (answers 1a 32 12 7e), "
                            "was ready"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(printer_record_->Device->printer_status()->state, PrinterState::kReady);
}

TEST_F(UsbTest, IdleReadLeavesAPrinterThatAJobHolds) {
  limits_.write_base = std::chrono::seconds(30);
  registry_.Remove(printer_record_->GetVidPid());
  printer_record_->Device->Close();
  printer_record_ = Plug(0x0416, 0x5011, apispec_v2::kReceiptPrinter, "Receipt printer");
  printer_->HoldWrites(true);
  printer_->AnswerStatusRequests(testing::EmulatedPrinterAnswers("paper-end"));
  const std::string job(4000, 'j');
  std::optional<PrinterState> after;
  // The job holds the device while its write is held, and its state after the job lands in after.
  std::jthread printing([&] { EXPECT_TRUE(printer_record_->Print(registry_, job, &after)); });
  while (printer_->HeldWrites() == 0) std::this_thread::sleep_for(milliseconds(5));
  for (int i = 0; i < 5; ++i) {
    // While the job holds the printer, the idle read returns nullopt without queuing behind the
    // job or touching the device.
    EXPECT_EQ(printer_record_->ReadPrinterStatus(registry_), std::nullopt);
  }
  EXPECT_EQ(printer_->HeldWrites(), 1) << "a status request reached the device during the job";
  printer_->HoldWrites(false);
  printing.join();
  EXPECT_EQ(after, PrinterState::kPaperEnd);
  // The only status request is the one after the job; the five idle reads sent none.
  EXPECT_EQ(printer_->StatusRequests(), 1);
  EXPECT_EQ(printer_->TakeWritten(kPrinterOut), job);
}

}  // namespace
}  // namespace posnode::peripheral

int main(int argc, char** argv) {
  // Called first, before Google Test parses argc and argv.
  posnode::testing::ReexecUnderUmockdev(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
