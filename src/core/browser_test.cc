// The status page of the real binary, loaded in a real browser (headless
// Chromium): the rendered text of its tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "tarn-core-sim/simulator.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace posnode::core {
namespace {

using std::chrono::seconds;
using testing::Process;

// Starts a simulated backend and the real binary, and waits until the box has registered. Chromium
// then screenshots the status page and prints it to PDF, and the PDF's text is searched for the
// page's headings and the box's activation code.
TEST(BrowserTest, StatusPageRendersItsTables) {
  // Skipped rather than failed where Chromium is not installed at that path.
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium (run scripts/test.sh)";
  testing::TempDir dir;
  sim::Simulator backend(
      {.connection_string = "amqp://u:p@127.0.0.1:1/", .token_pace = std::chrono::milliseconds(0)});
  ASSERT_TRUE(backend.Start(0).has_value());
  // The .env gives the service the simulated backend's URL and the two addresses that the page
  // later shows under Puppet and NETS ECR.
  dir.Write(".env", "POSNODE_CORE_API_URL=" + backend.url() +
                        "\nPOSNODE_PUPPET_IP=127.0.0.1\nPOSNODE_NETS_IP=::1\n");
  dir.Write("allowed_peripherals.yaml", "");
  const int port = testing::FreeLoopbackPort();
  // The *_FOR_TEST variables point syslog at a path that does not exist and put the status server
  // on the free loopback port found above.
  auto posnode = Process::Start({.args = {POSNODE_BINARY, "-v"},
                                 .cwd = dir.path(),
                                 .env = {{"POSNODE_SYSLOG_SOCKET_FOR_TEST", "/nonexistent"},
                                         {"POSNODE_STATUS_HOST_FOR_TEST", "127.0.0.1"},
                                         {"POSNODE_STATUS_PORT_FOR_TEST", std::to_string(port)}}});
  ASSERT_TRUE(posnode->WaitForOutput("Starting server on :", seconds(30))) << posnode->Stderr();
  // The box registers in its first run; its identity then shows on the page.
  testing::Eventually([&] { return !backend.Boxes().empty(); }, seconds(30));
  ASSERT_EQ(backend.Boxes().size(), 1u);
  const std::string code = backend.Boxes()[0].activationCode;

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/any/path";
  // Flags shared by both browser runs; the profile directory lies inside the test's temporary
  // directory.
  std::vector<std::string> chromium = {"/usr/bin/chromium",
                                       "--headless",
                                       "--no-sandbox",
                                       "--disable-gpu",
                                       "--disable-quic",
                                       "--no-first-run",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--user-data-dir=" + (dir.path() / "profile").string()};
  auto screenshot = chromium;
  screenshot.push_back("--screenshot=" + (dir.path() / "page.png").string());
  screenshot.push_back("--window-size=1280,2400");
  screenshot.push_back(url);
  auto shot = Process::Start({.args = screenshot});
  EXPECT_EQ(shot->Wait(seconds(120)), 0) << shot->Stderr();
  // More than 10000 bytes is taken as a sign that a page was drawn. The exit status above is only
  // expected, so the text check below still runs.
  EXPECT_GT(std::filesystem::file_size(dir.path() / "page.png"), 10000u);
  // Set POSNODE_KEEP_SCREENSHOT to a path to keep a copy of the image.
  if (const char* keep = std::getenv("POSNODE_KEEP_SCREENSHOT")) {
    std::filesystem::copy_file(dir.path() / "page.png", keep,
                               std::filesystem::copy_options::overwrite_existing);
  }

  auto pdf = chromium;
  pdf.push_back("--print-to-pdf=" + (dir.path() / "page.pdf").string());
  pdf.push_back(url);
  auto printed = Process::Start({.args = pdf});
  ASSERT_EQ(printed->Wait(seconds(120)), 0) << printed->Stderr();
  // With -layout, pdftotext keeps the physical layout of the page, and "-" writes the text to
  // standard output.
  auto text = Process::Start(
      {.args = {"/usr/bin/pdftotext", "-layout", (dir.path() / "page.pdf").string(), "-"}});
  ASSERT_EQ(text->Wait(seconds(60)), 0);
  const std::string rendered = text->Stdout();
  // The headings are matched as the page spells them; the IPv6 NETS address appears in brackets
  // before its port.
  for (const char* expected : {"Posnode Stats",
                               "Hostname:",
                               "System Stats",
                               "Metric",
                               "Uptime",
                               "CPU Usage",
                               "CPU Temp",
                               "Total:",
                               "Network",
                               "PosNode",
                               "ActivationCode",
                               "Available USB Devices",
                               "Desctiption",
                               "Allowed Peripherals",
                               "PeripheralUid",
                               "Supported",
                               "RabbitMQ Queues",
                               "Firewall Service Check",
                               "Puppet (127.0.0.1:8140)",
                               "NETS ECR ([::1]:6001)",
                               "false"}) {
    EXPECT_NE(rendered.find(expected), std::string::npos) << expected << "\n" << rendered;
  }
  EXPECT_NE(rendered.find(code), std::string::npos) << rendered;
  // An interrupt must end the service with status 0.
  posnode->Signal(SIGINT);
  EXPECT_EQ(posnode->Wait(seconds(20)), 0);
}

}  // namespace
}  // namespace posnode::core
