/*
 * Turns the contract's records into compact JSON and back. EncodeObject writes the non-null fields
 * in the given order through an ordered nlohmann document, and EscapeForHtml then rewrites the
 * dump. DecodeObject first repairs stray UTF-8 bytes, parses without exceptions, and copies each
 * string value into the field that FindField picks for its key.
 */
#include "apispec_v2/json_codec.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace posnode::apispec_v2::internal {
namespace {

using OrderedJson = nlohmann::ordered_json;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An exact match anywhere in the list beats a case-insensitive one: with fields "id" then "ID",
// the key "ID" goes to the second field.
const InField* FindField(std::initializer_list<InField> fields, const std::string& key) {
  for (const InField& field : fields) {
    if (key == field.key) return &field;
  }
  for (const InField& field : fields) {
    if (EqualFoldAscii(key, field.key)) return &field;
  }
  return nullptr;
}

}  // namespace

std::string EscapeForHtml(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; the whole sequence becomes one
      // six-character escape, and i skips its two continuation bytes.
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EncodeObject(std::initializer_list<OutField> fields) {
  OrderedJson object = OrderedJson::object();
  for (const OutField& field : fields) {
    if (field.value != nullptr) object[field.key] = *field.value;
  }
  // The replace handler makes dump write U+FFFD for invalid UTF-8 instead of throwing. "<", ">"
  // and "&" occur only inside JSON strings, so escaping them after the dump keeps the text valid
  // JSON.
  return EscapeForHtml(object.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

namespace {

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD. The backend's texts are not checked by the
// contract, and one stray Latin-1 byte must not make a whole answer unreadable.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;   // no overlong forms
      if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;   // no overlong forms
      if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    }
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char c = byte(i + k);
      valid = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xbf);
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only the offending lead byte is replaced, and the scan resumes at the next byte: C3 28
      // becomes U+FFFD followed by "(".
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<void> DecodeObject(std::string_view json, const char* record,
                          std::initializer_list<InField> fields) {
  OrderedJson doc =
      OrderedJson::parse(ReplaceInvalidUtf8(json), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return Fail(std::string("decoding ") + record + ": invalid JSON");
  }
  // A bare null document is a success and leaves every field untouched.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Fail(std::string("decoding ") + record + ": a JSON " + doc.type_name() +
                " is not an object");
  }
  for (const auto& [key, value] : doc.items()) {
    const InField* field = FindField(fields, key);
    // Unknown keys and null values are skipped before the type check, so a number under an unknown
    // key is no error.
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      return Fail(std::string("decoding ") + record + ": field \"" + key + "\" is a JSON " +
                  value.type_name() + ", not a string");
    }
    if (field->text != nullptr) *field->text = value.get<std::string>();
    if (field->optional != nullptr) *field->optional = value.get<std::string>();
  }
  return {};
}

}  // namespace posnode::apispec_v2::internal
