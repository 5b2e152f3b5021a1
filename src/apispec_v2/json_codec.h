// JSON encoding and decoding of the contract's records (internal).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace posnode::apispec_v2::internal {

// A field to write: left out when `value` is null.
struct OutField {
  const char* key;
  const std::string* value;
};

// One JSON object with the fields in the given order, no white space, and
// "<", ">", "&", U+2028 and U+2029 inside texts written as \u escapes.
// Invalid UTF-8 becomes U+FFFD.
std::string EncodeObject(std::initializer_list<OutField> fields);

// A field to read into: `text` for plain fields, `optional` for optional ones.
struct InField {
  const char* key;
  std::string* text = nullptr;
  std::optional<std::string>* optional = nullptr;
};

// Reads a JSON object into the fields. Keys match exactly, else without
// regard to ASCII case; unknown keys are ignored; null leaves a field as it
// is; a later key for the same field wins. A JSON null document leaves every
// field empty. Anything that is not valid JSON, not an object, or has a
// non-text value for a field is an error naming `record`.
Result<void> DecodeObject(std::string_view json, const char* record,
                          std::initializer_list<InField> fields);

// Makes "<", ">" and "&" (and U+2028, U+2029) safe for HTML in JSON text.
std::string EscapeForHtml(std::string json);

}  // namespace posnode::apispec_v2::internal
