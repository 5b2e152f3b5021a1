// The box's configuration as the service holds it: the environment the
// files are loaded into, the record filled from it, and the backend client
// made from that record. ConfigStore is their one owner: they change only
// through Load and Update, and together.
//
// Thread-safety: every member requires the service-state lock, which the
// caller holds (the service keeps other state under the same lock).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "api/api.h"
#include "apispec_v2/http.h"
#include "base/result.h"
#include "posnode/config.h"
#include "posnode/environment.h"
#include "posnode/state_lock.h"

namespace posnode::core {

class ConfigStore {
 public:
  // `reload_failed` is called when the files cannot be loaded again after
  // a write (the core ends the service, as when they can't be loaded at
  // start). The backend calls of every client made here fail once `cancel`
  // is stopped.
  ConfigStore(std::filesystem::path dir, std::function<void(const Error&)> reload_failed,
              std::stop_token cancel = {})
      : dir_(std::move(dir)),
        reload_failed_(std::move(reload_failed)),
        cancel_(std::move(cancel)) {}

  // Loads ".env" and then "posnode.conf" over the process environment, each
  // overriding the one before, and fills the record. The backend client is
  // made afresh when there is none yet or when the backend address, the
  // token or the proxies changed. Fails, changing nothing, when a required
  // variable is missing ("Failed to load environment variable: ...") or the
  // client cannot be made (its error).
  Result<void> Load(const StateGuard&);

  // What Update does with an edit whose write failed.
  enum class OnFailedWrite {
    kKeep,     // the edited record stays in memory; the next write stores it
    kDiscard,  // the record stays as it was
  };
  // The one way the configuration changes: `edit` changes a copy of the
  // record, the copy is written to "posnode.conf" (WriteConfig, which logs
  // a failure), and after a successful write the files are loaded again
  // (Load). Returns the write's error. A failed load after the write goes
  // to `reload_failed` and is returned too; it leaves the last loaded state.
  Result<void> Update(const StateGuard& guard, const std::function<void(Config&)>& edit,
                      OnFailedWrite on_failed_write);

  const Config& config(const StateGuard&) const { return config_; }
  // Null until the first successful Load.
  const std::optional<api::Client>& client(const StateGuard&) const { return client_; }
  std::optional<std::string> Lookup(const StateGuard& guard, const std::string& name) const {
    return env_.Lookup(guard, name);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // What the client is made from.
  struct ClientInputs {
    std::string url, token;
    apispec_v2::ProxySettings proxy;
    bool operator==(const ClientInputs& other) const {
      return url == other.url && token == other.token && proxy.http == other.proxy.http &&
             proxy.https == other.proxy.https && proxy.no_proxy == other.proxy.no_proxy;
    }
  };

  const std::filesystem::path dir_;
  const std::function<void(const Error&)> reload_failed_;
  const std::stop_token cancel_;
  Environment env_;
  Config config_;
  std::optional<api::Client> client_;
  ClientInputs client_inputs_;
};

}  // namespace posnode::core
