/*
 * Escapes bytes as "%xx" with lower-case hex digits, and turns such text back into bytes. Both
 * encoders share Encode, which differs only in whether the space stays. Decoding accepts only the
 * lower-case digits the encoder writes.
 */
#include "base/percent.h"

namespace posnode {
namespace {

std::string Encode(std::string_view bytes, bool keep_space) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // Control bytes, 0x7f and above, and '%' itself are escaped, so every '%' in the output starts
    // an escape; for example '\n' (0x0a) gives "%0a".
    if ((c < ' ' || (c == ' ' && !keep_space)) || c >= 0x7f || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string PercentEncode(std::string_view bytes) { return Encode(bytes, /*keep_space=*/false); }

std::string PercentEncodeLine(std::string_view bytes) { return Encode(bytes, /*keep_space=*/true); }

bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Needs two more characters: for "a%2" at i=1, i+2=3 equals the size, so decoding fails rather
    // than reading past the end.
    if (i + 2 >= text.size()) return false;
    int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

}  // namespace posnode
