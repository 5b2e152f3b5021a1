// tarn-core-sim: the Tarn Core stand-in, and its back-office commands.
//
//   tarn-core-sim serve [--port N] [--connection-string URI] [--token-pace-ms N] [--workers N]
//   tarn-core-sim activate --url URL CODE
//   tarn-core-sim health --url URL up|down
//   tarn-core-sim state --url URL
#include <httplib.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "tarn-core-sim/simulator.h"

namespace {

int Usage() {
  std::fputs(
      "usage: tarn-core-sim serve [--port N] [--connection-string URI] [--token-pace-ms N]\n"
      "                           [--workers N]\n"
      "       tarn-core-sim activate --url URL CODE\n"
      "       tarn-core-sim health --url URL up|down\n"
      "       tarn-core-sim state --url URL\n",
      stderr);
  return 2;
}

bool ParseInt(const std::string& text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

int Serve(const std::vector<std::string>& args) {
  posnode::sim::SimulatorOptions options;
  long port = 0;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    long n = 0;
    if (args[i] == "--port" && ParseInt(args[i + 1], n) && n < 65536) {
      port = n;
    } else if (args[i] == "--connection-string") {
      options.connection_string = args[i + 1];
    } else if (args[i] == "--token-pace-ms" && ParseInt(args[i + 1], n)) {
      options.token_pace = std::chrono::milliseconds(n);
    } else if (args[i] == "--workers" && ParseInt(args[i + 1], n) && n <= 4096) {
      options.workers = static_cast<int>(n);
    } else {
      return Usage();
    }
  }
  if (args.size() % 2 != 0) return Usage();
  // Wait for the stop signal on this thread; the server's threads never see it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  posnode::sim::Simulator simulator(options);
  auto bound = simulator.Start(static_cast<int>(port));
  if (!bound) {
    std::fprintf(stderr, "tarn-core-sim: %s\n", bound.error().text().c_str());
    return 1;
  }
  std::printf("tarn-core-sim listening on %s\n", simulator.url().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

// Sends one back-office request and prints the answer.
int Admin(const std::string& url, const std::string& method, const std::string& path,
          const std::string& body) {
  httplib::Client client(url);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto answer =
      method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "text/plain");
  if (!answer) {
    std::fprintf(stderr, "tarn-core-sim: %s: %s\n", url.c_str(),
                 httplib::to_string(answer.error()).c_str());
    return 1;
  }
  std::fputs(answer->body.c_str(), stdout);
  if (!answer->body.empty() && answer->body.back() != '\n') std::fputs("\n", stdout);
  return answer->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "serve") return Serve(args);
  if (args.size() < 2 || args[0] != "--url") return Usage();
  std::string url = args[1];
  if (url.size() > 1 && url.back() == '/') url.pop_back();
  if (command == "activate" && args.size() == 3)
    return Admin(url, "POST", "/admin/activate", args[2]);
  if (command == "health" && args.size() == 3) {
    return Admin(url, "POST", "/admin/health?state=" + args[2], "");
  }
  if (command == "state" && args.size() == 2) return Admin(url, "GET", "/admin/state", "");
  return Usage();
}
