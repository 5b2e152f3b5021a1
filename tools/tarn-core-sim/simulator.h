// A stand-in for the Tarn Core backend, for tests and the no-hardware demo.
//
// It serves the five operations of the REST contract on 127.0.0.1 and keeps
// state like the real backend: registering a box issues an activation code,
// a device identifier and a posnodeUid; the token operation answers
// "authorization_pending" until a person activates the box by its code (and
// "slow_down" when polled faster than the set pace), then the broker
// connection string and a fresh token; peripheral create and update need the
// box's token. A back-office interface under /admin activates boxes,
// switches the health answer and shows what was recorded.
//
// Thread-safety: all public members may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace posnode::sim {

struct SimulatorOptions {
  // Handed to every activated box.
  std::string connection_string = "amqp://guest:guest@127.0.0.1:5672/";
  // While a box waits for activation, polls closer together than this are
  // answered "slow_down".
  std::chrono::milliseconds token_pace{5000};
  // Worker threads; 0 for the HTTP server's default. Each connection a box
  // keeps open holds a worker while it waits for its next request, so a
  // fleet needs about one worker per box; with workers set, an idle kept
  // connection is let go after a second.
  int workers = 0;
};

struct BoxState {
  std::string posnodeUid;
  std::string deviceIdentifier;
  std::string activationCode;
  bool activated = false;
  int tokensIssued = 0;
};

struct PeripheralState {
  std::string posnodeUid;
  std::string peripheralUid;
  std::string identifier;
  std::string name;
  std::string status;
  std::string type;
  int creates = 0;
  int updates = 0;
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free port) and serves in the
  // background. Returns the port.
  Result<int> Start(int port);
  // "http://127.0.0.1:PORT/"
  std::string url() const;

  // Back office: activates the box registered with `activation_code`.
  Result<std::string> Activate(const std::string& activation_code);
  // Switches the health answer between 200 "OK" and 503.
  void SetHealthy(bool healthy);

  std::vector<BoxState> Boxes() const;
  std::vector<PeripheralState> Peripherals() const;
  // Boxes and peripherals as JSON text, as GET /admin/state serves them.
  std::string StateJson() const;

 private:
  struct Box {
    BoxState state;
    std::set<std::string> tokens;
    std::optional<std::chrono::steady_clock::time_point> last_poll;
  };

  void Health(const httplib::Request& req, httplib::Response& res);
  void Register(const httplib::Request& req, httplib::Response& res);
  void Token(const httplib::Request& req, httplib::Response& res);
  void CreatePeripheral(const httplib::Request& req, httplib::Response& res);
  void UpdatePeripheral(const httplib::Request& req, httplib::Response& res);
  void AdminActivate(const httplib::Request& req, httplib::Response& res);
  void AdminHealth(const httplib::Request& req, httplib::Response& res);
  // The box `uid` when the request carries one of its tokens; guarded by mu_.
  Box* Authorized(const httplib::Request& req, const std::string& uid);
  std::string RandomText(const char* alphabet, size_t length);

  // Constant after construction.
  const SimulatorOptions options_;
  const std::unique_ptr<httplib::Server> server_;

  mutable std::mutex mu_;
  std::map<std::string, Box> boxes_;                    // by posnodeUid; guarded by mu_
  std::map<std::string, PeripheralState> peripherals_;  // by peripheralUid; guarded by mu_
  bool healthy_ = true;                                 // guarded by mu_
  int port_ = 0;                                        // guarded by mu_

  std::jthread thread_;
};

}  // namespace posnode::sim
