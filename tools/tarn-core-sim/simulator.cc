#include "tarn-core-sim/simulator.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <random>

namespace posnode::sim {
namespace {

using Json = nlohmann::ordered_json;

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void ReplyError(httplib::Response& res, int status, const std::string& code) {
  Reply(res, status, Json{{"error", code}});
}

// The request's JSON object body, or nothing.
std::optional<Json> BodyObject(const httplib::Request& req) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::string Text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

Json PeripheralJson(const PeripheralState& p) {
  return Json{{"posnodePeripheralUid", p.peripheralUid},
              {"posnodeUid", p.posnodeUid},
              {"identifier", p.identifier},
              {"name", p.name},
              {"status", p.status},
              {"type", p.type}};
}

}  // namespace

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  if (options_.workers > 0) {
    server_->new_task_queue = [workers = static_cast<size_t>(options_.workers)] {
      return new httplib::ThreadPool(workers);
    };
    server_->set_keep_alive_timeout(1);
  }
  server_->Get("/health", [this](const auto& req, auto& res) { Health(req, res); });
  server_->Post("/posnodes", [this](const auto& req, auto& res) { Register(req, res); });
  server_->Post(R"(/posnodes/([^/]+))", [this](const auto& req, auto& res) { Token(req, res); });
  server_->Post(R"(/posnodes/([^/]+)/peripherals)",
                [this](const auto& req, auto& res) { CreatePeripheral(req, res); });
  server_->Put(R"(/posnodes/([^/]+)/peripherals/([^/]+))",
               [this](const auto& req, auto& res) { UpdatePeripheral(req, res); });
  server_->Post("/admin/activate", [this](const auto& req, auto& res) { AdminActivate(req, res); });
  server_->Post("/admin/health", [this](const auto& req, auto& res) { AdminHealth(req, res); });
  server_->Get("/admin/state", [this](const auto&, auto& res) {
    res.set_content(StateJson(), "application/json");
  });
}

Simulator::~Simulator() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

Result<int> Simulator::Start(int port) {
  int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                        : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return Fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  {
    std::lock_guard<std::mutex> lock(mu_);
    port_ = bound;
  }
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  // stop() is lost on a server that has not started running yet.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

std::string Simulator::url() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string Simulator::RandomText(const char* alphabet, size_t length) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string alpha(alphabet);
  std::string out;
  for (size_t i = 0; i < length; ++i) out.push_back(alpha[rng() % alpha.size()]);
  return out;
}

void Simulator::Health(const httplib::Request&, httplib::Response& res) {
  bool healthy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    healthy = healthy_;
  }
  Json body{{"buildDate", "2026-12-01"},
            {"buildNumber", "sim"},
            {"environment", "simulator"},
            {"message", healthy ? "all systems go" : "switched off by the back office"},
            {"status", healthy ? "OK" : "UNAVAILABLE"},
            {"version", "tarn-core-sim"}};
  Reply(res, healthy ? 200 : 503, body);
}

void Simulator::Register(const httplib::Request&, httplib::Response& res) {
  const char* kHex = "0123456789abcdef";
  Box box;
  box.state.activationCode = RandomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 4) + "-" +
                             RandomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 4);
  box.state.deviceIdentifier = "dev-" + RandomText(kHex, 16);
  box.state.posnodeUid = RandomText(kHex, 8) + "-" + RandomText(kHex, 4) + "-4" +
                         RandomText(kHex, 3) + "-a" + RandomText(kHex, 3) + "-" +
                         RandomText(kHex, 12);
  Json body{{"activationCode", box.state.activationCode},
            {"deviceIdentifier", box.state.deviceIdentifier},
            {"posnodeUid", box.state.posnodeUid}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    boxes_[box.state.posnodeUid] = box;
  }
  Reply(res, 200, body);
}

void Simulator::Token(const httplib::Request& req, httplib::Response& res) {
  const std::string uid = req.matches[1];
  auto body = BodyObject(req);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = boxes_.find(uid);
  if (it == boxes_.end()) return ReplyError(res, 404, "not_found");
  Box& box = it->second;
  if (!body || Text(*body, "deviceIdentifier") != box.state.deviceIdentifier) {
    return ReplyError(res, 400, "invalid_grant");
  }
  if (!box.state.activated) {
    auto now = std::chrono::steady_clock::now();
    bool too_fast = box.last_poll && now - *box.last_poll < options_.token_pace;
    box.last_poll = now;
    return ReplyError(res, 400, too_fast ? "slow_down" : "authorization_pending");
  }
  std::string token = RandomText("0123456789abcdef", 40);
  box.tokens.insert(token);
  ++box.state.tokensIssued;
  Reply(res, 200,
        Json{{"connectionString", options_.connection_string},
             {"posnodeToken", token},
             {"posnodeUid", uid}});
}

Simulator::Box* Simulator::Authorized(const httplib::Request& req, const std::string& uid) {
  auto it = boxes_.find(uid);
  if (it == boxes_.end()) return nullptr;
  std::string header = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (header.rfind(prefix, 0) != 0) return nullptr;
  return it->second.tokens.contains(header.substr(prefix.size())) ? &it->second : nullptr;
}

void Simulator::CreatePeripheral(const httplib::Request& req, httplib::Response& res) {
  const std::string uid = req.matches[1];
  auto body = BodyObject(req);
  std::lock_guard<std::mutex> lock(mu_);
  if (Authorized(req, uid) == nullptr) return ReplyError(res, 401, "unauthorized");
  if (!body || Text(*body, "identifier").empty() || Text(*body, "type").empty()) {
    return ReplyError(res, 400, "invalid_body");
  }
  std::string peripheral_uid = Text(*body, "peripheralUid");
  if (peripheral_uid.empty()) peripheral_uid = Text(*body, "identifier");
  PeripheralState& p = peripherals_[peripheral_uid];
  p.posnodeUid = uid;
  p.peripheralUid = peripheral_uid;
  p.identifier = Text(*body, "identifier");
  p.name = Text(*body, "name");
  p.status = body->contains("status") ? Text(*body, "status") : "AVAILABLE";
  p.type = Text(*body, "type");
  ++p.creates;
  Reply(res, 200, PeripheralJson(p));
}

void Simulator::UpdatePeripheral(const httplib::Request& req, httplib::Response& res) {
  const std::string uid = req.matches[1];
  const std::string peripheral_uid = req.matches[2];
  auto body = BodyObject(req);
  std::lock_guard<std::mutex> lock(mu_);
  if (Authorized(req, uid) == nullptr) return ReplyError(res, 401, "unauthorized");
  auto it = peripherals_.find(peripheral_uid);
  if (it == peripherals_.end() || it->second.posnodeUid != uid) {
    return ReplyError(res, 404, "not_found");
  }
  if (!body || Text(*body, "type").empty()) return ReplyError(res, 400, "invalid_body");
  PeripheralState& p = it->second;
  if (body->contains("name")) p.name = Text(*body, "name");
  if (body->contains("status")) p.status = Text(*body, "status");
  p.type = Text(*body, "type");
  ++p.updates;
  Reply(res, 200, PeripheralJson(p));
}

Result<std::string> Simulator::Activate(const std::string& activation_code) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [uid, box] : boxes_) {
    if (box.state.activationCode == activation_code) {
      box.state.activated = true;
      return uid;
    }
  }
  return Fail("no box with activation code " + activation_code);
}

void Simulator::SetHealthy(bool healthy) {
  std::lock_guard<std::mutex> lock(mu_);
  healthy_ = healthy;
}

void Simulator::AdminActivate(const httplib::Request& req, httplib::Response& res) {
  std::string code = req.has_param("code") ? req.get_param_value("code") : req.body;
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  auto activated = Activate(code);
  if (!activated) return ReplyError(res, 404, activated.error().text());
  Reply(res, 200, Json{{"posnodeUid", *activated}, {"activated", true}});
}

void Simulator::AdminHealth(const httplib::Request& req, httplib::Response& res) {
  std::string state = req.get_param_value("state");
  if (state != "up" && state != "down") return ReplyError(res, 400, "state must be up or down");
  SetHealthy(state == "up");
  Reply(res, 200, Json{{"healthy", state == "up"}});
}

std::vector<BoxState> Simulator::Boxes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<BoxState> out;
  for (const auto& [uid, box] : boxes_) out.push_back(box.state);
  return out;
}

std::vector<PeripheralState> Simulator::Peripherals() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PeripheralState> out;
  for (const auto& [uid, p] : peripherals_) out.push_back(p);
  return out;
}

std::string Simulator::StateJson() const {
  Json boxes = Json::array();
  for (const BoxState& b : Boxes()) {
    boxes.push_back(Json{{"posnodeUid", b.posnodeUid},
                         {"deviceIdentifier", b.deviceIdentifier},
                         {"activationCode", b.activationCode},
                         {"activated", b.activated},
                         {"tokensIssued", b.tokensIssued}});
  }
  Json peripherals = Json::array();
  for (const PeripheralState& p : Peripherals()) {
    Json entry = PeripheralJson(p);
    entry["creates"] = p.creates;
    entry["updates"] = p.updates;
    peripherals.push_back(entry);
  }
  return Json{{"boxes", boxes}, {"peripherals", peripherals}}.dump(2) + "\n";
}

}  // namespace posnode::sim
