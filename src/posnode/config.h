// The box's configuration record and its file, "posnode.conf".
//
// Every setting travels through the service's Environment: ".env" (written
// by the installer) and then "posnode.conf" (written by the service) are
// loaded into it, each overriding what is there, and Config is filled from
// seven variables. The service writes only "posnode.conf".
//
// Thread-safety: the functions that touch the environment or the file take
// a StateGuard; CreateConfig runs at start-up before any other task.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "apispec_v2/http.h"
#include "base/result.h"
#include "posnode/environment.h"
#include "posnode/state_lock.h"

namespace posnode {

inline constexpr char kConfigFileName[] = "posnode.conf";
inline constexpr char kEnvFileName[] = ".env";

inline constexpr char kConnectionStringVar[] = "POSNODE_CONNECTION_STRING";
inline constexpr char kPosnodeIdVar[] = "POSNODE_POSNODE_ID";
inline constexpr char kIdentifierVar[] = "POSNODE_IDENTIFIER";
inline constexpr char kActivationCodeVar[] = "POSNODE_ACTIVATION_CODE";
inline constexpr char kPeripheralsVar[] = "POSNODE_PERIPHERALS";
inline constexpr char kTokenVar[] = "POSNODE_TOKEN";
inline constexpr char kCoreApiUrlVar[] = "POSNODE_CORE_API_URL";

// An empty text means "not yet known".
struct Config {
  std::string ConnectionString{};          // the broker's connection URI
  std::string PosnodeId{};                 // the box's identifier at the backend
  std::string Identifier{};                // the device identifier issued at registration
  std::string ActivationCode{};            // the code a person enters to activate the box
  std::vector<std::string> Peripherals{};  // registered peripherals, "<vid><pid>"
  std::string Token{};                     // the backend's bearer token
  std::string CoreApiUrl{};                // the backend's base address; never written

  friend bool operator==(const Config&, const Config&) = default;
};

// Fills a Config from the environment, field by field in record order. The
// first absent variable fails the fill with "required key NAME missing
// value"; an empty value is accepted. The peripheral list is empty when its
// value is empty or blank, and otherwise split at every "," without trimming.
Result<Config> FillConfig(const StateGuard&, const Environment& env);

// The proxies for backend calls from the service's environment, read as
// libcurl reads the process environment: "http_proxy" (lower case only),
// "https_proxy" or "HTTPS_PROXY", then "all_proxy" or "ALL_PROXY" for both,
// and "no_proxy" or "NO_PROXY". A proxy set in ".env" reaches the calls so.
apispec_v2::ProxySettings ProxySettingsFrom(const StateGuard&, const Environment& env);

// Loads "<dir>/.env" and then "<dir>/posnode.conf" into the environment. A
// missing file is passed over; a file that cannot be read or does not parse
// is ignored whole and logged with its name, the line and the reason.
void LoadConfigFiles(const StateGuard&, Environment& env, const std::filesystem::path& dir);

// Creates "<dir>/posnode.conf" with the six keys and empty values, readable
// by the owner only. Logs and returns the error when the file can't be made.
Result<void> CreateConfig(const std::filesystem::path& dir);

// Removes the temporary files that a rewrite of "posnode.conf" leaves when
// the process is killed mid-way (".posnode.conf.XXXXXX"; they may hold the
// token), logging each. For the start, before anything writes the file.
void RemoveStaleConfigTemporaries(const std::filesystem::path& dir);

// Replaces the content of the existing "<dir>/posnode.conf" with `config`
// (all fields but CoreApiUrl), atomically: a crash at any moment leaves the
// old or the new file whole. Values are written plainly unless the reader
// would change them, and then quoted so that they read back unchanged. Logs
// and returns an error, leaving the file as it was, when the file is
// missing or cannot be opened, a value cannot be stored so that it reads
// back unchanged, or the write fails.
Result<void> WriteConfig(const StateGuard&, const std::filesystem::path& dir, Config config);

// The file content WriteConfig stores for `config`, or why it can't.
Result<std::string> FormatConfigFile(const Config& config);

}  // namespace posnode
