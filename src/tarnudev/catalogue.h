// The allowed-peripheral catalogue, "allowed_peripherals.yaml": the USB
// devices the box treats as shop peripherals, by category.
//
// Thread-safety: read-only after loading.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apispec_v2/types.h"
#include "base/result.h"

namespace posnode::tarnudev {

inline constexpr char kCatalogueFileName[] = "allowed_peripherals.yaml";

struct Info {
  std::string Title;
};

struct PeripheralData {
  std::string Vidpid;  // "12ab:00cd": four lower-case hexadecimal digits each
  std::string Name;
  bool Supported = false;
};

struct CatalogueMatch {
  std::optional<apispec_v2::PosnodePeripheralTypeENUM> type;  // absent: not catalogued
  std::string name;
  bool supported = false;
};

struct AllowedPeripherals {
  std::string Version;
  tarnudev::Info Info;
  std::vector<PeripheralData> Cashdrawers;
  std::vector<PeripheralData> ReceiptPrinters;
  std::vector<PeripheralData> BarcodePrinters;
  std::vector<PeripheralData> RegularPrinters;

  // The first entry whose Vidpid equals `vidpid` exactly, searching cash
  // drawers, receipt printers, barcode printers, then regular printers. Not
  // catalogued: no type, the name "N/A", not supported.
  CatalogueMatch isVidPidValid(const std::string& vidpid) const;
};

// Decodes the catalogue. Unknown keys are ignored; missing lists are empty;
// an entry that is a bare "-" is an empty entry;
// "supported" takes the YAML 1.1 boolean words; a value of the wrong shape
// fails the whole read; an empty text is an empty catalogue.
Result<AllowedPeripherals> ParseAllowedPeripherals(const std::string& yaml);

}  // namespace posnode::tarnudev
