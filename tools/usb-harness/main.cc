// posnode-usb-harness: emulated USB peripherals for a real posnode process.
//
//   posnode-usb-harness [--device NAME=KIND:VID:PID[:SERIAL] ...] -- COMMAND [ARGS...]
//
// KIND is "printer" (bulk OUT 0x01, bulk IN 0x82) or "drawer" (interrupt IN
// 0x81, bulk OUT 0x02). The harness emulates the devices, runs COMMAND in
// the emulated environment, and takes commands on standard input, one a line:
//
//   plug NAME=KIND:VID:PID[:SERIAL]   add a device (on a port of its own)
//   unplug NAME              unplug a device
//   written NAME             print "harness: written NAME <hex>", the bytes
//                            written to the device since the last time
//   supply NAME HEX          bytes for the device's next IN transfer
//   hold NAME [off]          accept writes without completing them (until "off")
//   held NAME                print "harness: held NAME N", the writes waiting
//   status NAME STATE        answer printer status requests as STATE ("ready",
//                            "paper-near-end", "paper-end", "cover-open",
//                            "offline", "error", "garbage"; printers start
//                            "ready") or never ("silent")
//   queries NAME             print "harness: queries NAME N", the status
//                            requests received
//
// It reports "harness: child pid N" at start, and when the child has ended
// what each device was written since the last "written" ("harness: written
// NAME HEX") and "harness: child exited N"; it exits with the child's status.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/usb_emulator.h"

namespace {

using posnode::testing::EmulatedUsbDevice;
using posnode::testing::UsbDeviceSpec;
using posnode::testing::UsbEmulator;

struct Device {
  EmulatedUsbDevice* device;
  uint8_t out_endpoint;
  uint8_t in_endpoint;
};

std::mutex output_mu;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(output_mu);
  std::printf("harness: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class Harness {
 public:
  bool Plug(const std::string& definition) {
    // NAME=KIND:VID:PID[:SERIAL]
    size_t eq = definition.find('=');
    if (eq == std::string::npos) return false;
    std::string name = definition.substr(0, eq);
    std::string kind, vid, pid, serial;
    std::stringstream rest(definition.substr(eq + 1));
    std::getline(rest, kind, ':');
    std::getline(rest, vid, ':');
    std::getline(rest, pid, ':');
    std::getline(rest, serial);
    if (vid.empty() || pid.empty()) return false;
    uint16_t vendor = static_cast<uint16_t>(std::stoul(vid, nullptr, 16));
    uint16_t product = static_cast<uint16_t>(std::stoul(pid, nullptr, 16));
    int address = next_address_++;
    std::string port = "1-" + std::to_string(address - 1);
    std::lock_guard<std::mutex> lock(mu_);
    UsbDeviceSpec wanted;
    if (kind == "printer") {
      wanted = UsbDeviceSpec::ReceiptPrinter(vendor, product, address, port);
    } else if (kind == "drawer") {
      wanted = UsbDeviceSpec::CashDrawer(vendor, product, address, port);
    } else {
      return false;
    }
    wanted.serial = serial;
    devices_[name] = {&emulator_.Add(wanted), static_cast<uint8_t>(kind == "printer" ? 0x01 : 0x02),
                      static_cast<uint8_t>(kind == "printer" ? 0x82 : 0x81)};
    return true;
  }

  // "written NAME HEX" for every device, as the command does.
  void SayAllWritten() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, device] : devices_) {
      Say("written " + name + " " + Hex(device.device->TakeWritten(device.out_endpoint)));
    }
  }

  void Command(const std::string& line) {
    std::stringstream words(line);
    std::string verb, name, argument;
    words >> verb >> name >> argument;
    if (verb == "plug") {
      Say(Plug(name) ? "plugged " + name.substr(0, name.find('=')) : "bad device " + name);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = devices_.find(name);
    if (it == devices_.end()) {
      Say("no device " + name);
      return;
    }
    if (verb == "unplug") {
      it->second.device->Unplug();
      Say("unplugged " + name);
    } else if (verb == "written") {
      Say("written " + name + " " + Hex(it->second.device->TakeWritten(it->second.out_endpoint)));
    } else if (verb == "hold") {
      it->second.device->HoldWrites(argument != "off");
      Say("holding " + name + (argument != "off" ? " on" : " off"));
    } else if (verb == "held") {
      Say("held " + name + " " + std::to_string(it->second.device->HeldWrites()));
    } else if (verb == "status") {
      auto answers = posnode::testing::EmulatedPrinterAnswers(argument);
      if (!answers && argument != "silent") {
        Say("bad status " + argument);
        return;
      }
      it->second.device->AnswerStatusRequests(answers);
      Say("status " + name + " " + argument);
    } else if (verb == "queries") {
      Say("queries " + name + " " + std::to_string(it->second.device->StatusRequests()));
    } else if (verb == "supply") {
      it->second.device->SupplyIn(it->second.in_endpoint, Unhex(argument));
      Say("supplied " + name);
    } else {
      Say("unknown command " + verb);
    }
  }

 private:
  UsbEmulator emulator_;
  std::mutex mu_;
  std::map<std::string, Device> devices_;  // guarded by mu_
  int next_address_ = 2;
};

}  // namespace

int main(int argc, char** argv) {
  posnode::testing::ReexecUnderUmockdev(argc, argv);
  std::vector<std::string> definitions;
  int command_at = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      command_at = i + 1;
      break;
    }
    if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
      definitions.push_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: posnode-usb-harness [--device NAME=KIND:VID:PID ...] -- COMMAND\n");
      return 2;
    }
  }
  if (command_at < 0 || command_at >= argc) {
    std::fprintf(stderr,
                 "usage: posnode-usb-harness [--device NAME=KIND:VID:PID ...] -- COMMAND\n");
    return 2;
  }
  Harness harness;
  for (const std::string& definition : definitions) {
    if (!harness.Plug(definition)) {
      std::fprintf(stderr, "posnode-usb-harness: bad device %s\n", definition.c_str());
      return 2;
    }
  }
  // The child inherits the emulated environment (the preload and the
  // testbed's directory) and this process's standard output and error.
  // The child dies with the harness, however the harness ends.
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("posnode-usb-harness: fork");
    return 2;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execvp(argv[command_at], argv + command_at);
    std::perror("posnode-usb-harness: exec");
    std::_Exit(127);
  }
  Say("child pid " + std::to_string(child));
  // Reads commands until the process ends (through _Exit below).
  std::jthread commands([&harness] {
    std::string line;
    while (std::getline(std::cin, line)) harness.Command(line);
  });
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  harness.SayAllWritten();  // the devices go with the harness
  Say("child exited " + std::to_string(code));
  std::_Exit(code);
}
