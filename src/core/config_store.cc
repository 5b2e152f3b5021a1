/*
 * Load fills the record and the backend client from the files. Update writes an edited copy and
 * then loads again, so memory follows what was written.
 */
#include "core/config_store.h"

namespace posnode::core {

Result<void> ConfigStore::Load(const StateGuard& guard) {
  LoadConfigFiles(guard, env_, dir_);
  auto filled = FillConfig(guard, env_);
  if (!filled) return Fail("Failed to load environment variable: " + filled.error().text());
  ClientInputs inputs{filled->CoreApiUrl, filled->Token, ProxySettingsFrom(guard, env_)};
  // The client is rebuilt only when none exists or when its URL, token or proxies differ, so
  // unchanged settings keep the existing client.
  if (!client_ || !(inputs == client_inputs_)) {
    auto client = api::NewClient(inputs.url, inputs.token, inputs.proxy, cancel_);
    if (!client) return std::unexpected(client.error());
    client_ = std::move(*client);
    client_inputs_ = std::move(inputs);
  }
  config_ = std::move(*filled);
  return {};
}

Result<void> ConfigStore::Update(const StateGuard& guard, const std::function<void(Config&)>& edit,
                                 OnFailedWrite on_failed_write) {
  Config edited = config_;
  edit(edited);
  if (auto written = WriteConfig(guard, dir_, edited); !written) {
    // With kDiscard, config_ is untouched, since the edit went only to the copy.
    if (on_failed_write == OnFailedWrite::kKeep) config_ = std::move(edited);
    return written;
  }
  auto loaded = Load(guard);
  if (!loaded) reload_failed_(loaded.error());
  return loaded;
}

}  // namespace posnode::core
