// The records and text enumerations of the Tarn Core REST contract.
//
// Optional fields are std::optional and are left out of the JSON when
// absent; required fields are always written. On reading nothing is
// enforced: absent keys leave fields empty, unknown keys are ignored, null
// leaves a field empty, keys match exactly or else without regard to case.
#pragma once

#include <optional>
#include <string>

namespace posnode::apispec_v2 {

// Text enumerations: any text is accepted on reading; these are the values
// the system sends and compares.
using PosnodePeripheralTypeENUM = std::string;
inline constexpr char kCashDrawer[] = "CASH_DRAWER";
inline constexpr char kReceiptPrinter[] = "RECEIPT_PRINTER";
inline constexpr char kBarcodePrinter[] = "BARCODE_PRINTER";
inline constexpr char kRegularPrinter[] = "REGULAR_PRINTER";

using PosnodePeripheralStatusENUM = std::string;
inline constexpr char kAvailable[] = "AVAILABLE";
inline constexpr char kUnavailable[] = "UNAVAILABLE";

using DeviceAuthorizationStatusENUM = std::string;
inline constexpr char kAuthorizationPending[] = "authorization_pending";
inline constexpr char kSlowDown[] = "slow_down";

using HealthStatusENUM = std::string;
inline constexpr char kHealthOK[] = "OK";

using EnvironmentENUM = std::string;
using PosnodePeripheralErrorENUM = std::string;

// Body of PostPosnodesToken.
struct PosnodeTokenCreateSchema {
  std::string DeviceIdentifier{};  // "deviceIdentifier", required
};

// Body of PostPosnodesPeripherals.
struct PosnodePeripheralCreateSchema {
  std::string Identifier{};                             // "identifier", required
  std::optional<std::string> Name{};                    // "name"
  std::optional<std::string> PeripheralUid{};           // "peripheralUid"
  std::optional<PosnodePeripheralStatusENUM> Status{};  // "status"
  PosnodePeripheralTypeENUM Type{};                     // "type", required
};

// Body of PutPosnodesPeripheralsDetails.
struct PosnodePeripheralUpdateSchema {
  std::optional<std::string> Name{};                    // "name"
  std::optional<PosnodePeripheralStatusENUM> Status{};  // "status"
  PosnodePeripheralTypeENUM Type{};                     // "type", required
};

// 200 answer of PostPosnodes.
struct PosnodeAutoRegisterResponse {
  std::string ActivationCode{};    // "activationCode"
  std::string DeviceIdentifier{};  // "deviceIdentifier"
  std::string PosnodeUid{};        // "posnodeUid"
};

// 200 answer of PostPosnodesToken.
struct PosnodeTokenResponse {
  std::string ConnectionString{};  // "connectionString"
  std::string PosnodeToken{};      // "posnodeToken"
  std::string PosnodeUid{};        // "posnodeUid"
};

// 400 answer of PostPosnodesToken.
struct DeviceAuthorizationErrorResponse {
  DeviceAuthorizationStatusENUM Error{};  // "error"
};

// Answer of PostPosnodesPeripherals, 200 answer of PutPosnodesPeripheralsDetails.
struct PosnodePeripheralResponseSchema {
  std::optional<PosnodePeripheralErrorENUM> Error{};  // "error"
  std::string PosnodePeripheralUid{};                 // "posnodePeripheralUid"
  std::string PosnodeUid{};                           // "posnodeUid"
  std::string Identifier{};                           // "identifier"
  std::string Name{};                                 // "name"
  PosnodePeripheralStatusENUM Status{};               // "status"
  PosnodePeripheralTypeENUM Type{};                   // "type"
};

// 200 and 503 answers of GetHealth.
struct HealthStatusResponse {
  std::string BuildDate{};        // "buildDate"
  std::string BuildNumber{};      // "buildNumber"
  EnvironmentENUM Environment{};  // "environment"
  std::string Message{};          // "message"
  HealthStatusENUM Status{};      // "status"
  std::string Version{};          // "version"
};

}  // namespace posnode::apispec_v2
