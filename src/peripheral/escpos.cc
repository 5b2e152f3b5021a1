// ESC/POS command builders.
#include <optional>

#include "peripheral/escpos.h"

namespace posnode::peripheral {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a hexadecimal text, or empty text when it is not one.
std::string DecodeHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return "";
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return "";
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

}  // namespace

std::string initPrint() { return DecodeHex("1B40"); }

std::string setFontSize(int size) {
  // GS ! n: 0x10 double, 0x20 triple, 0x30 quadruple width.
  const char* n = size == 2 ? "20" : size == 3 ? "30" : "10";
  return DecodeHex(std::string("1D21") + n);
}

std::string feed(int n) { return DecodeHex("1B640" + std::to_string(n)); }

std::string println(const std::string& payload) { return payload + feed(1); }

std::string cutPaper() { return DecodeHex("0A1B69"); }

}  // namespace posnode::peripheral
