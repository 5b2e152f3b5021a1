// Reader of ".env"-style files ("posnode.conf" and ".env").
//
// The syntax, line by line (a line ends in LF or CRLF):
//  - blank lines and lines whose first non-blank character is "#" are skipped;
//  - "#" starts a comment unless it stands inside a quoted stretch; quoting
//    is judged per stretch between "#" characters: a stretch holding exactly
//    one double quote or exactly one single quote opens or closes one;
//  - KEY=value, or KEY: value when a ":" comes before any "=";
//  - the key loses surrounding white space and a leading "export ";
//  - the value loses surrounding spaces; 'single quoted' is literal;
//    "double quoted" turns \n and \r into line ends and drops a backslash
//    before any other character except "$";
//  - in unquoted and double-quoted values of two or more characters, $NAME
//    and ${NAME} (NAME of A-Z, 0-9 and _) become the value NAME has earlier
//    in the same file, or nothing; \$ keeps the reference as written.
// A line that cannot be split, one longer than kMaxEnvLineBytes, a value
// longer than kMaxEnvValueBytes once its references are expanded, or values
// longer than kMaxEnvExpandedBytes in all, fail the whole file (references
// can double a value at every line).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace posnode {

inline constexpr size_t kMaxEnvLineBytes = 64 * 1024;
inline constexpr size_t kMaxEnvValueBytes = 64 * 1024;
inline constexpr size_t kMaxEnvExpandedBytes = 16 * 1024 * 1024;

struct EnvEntry {
  std::string key;
  std::string value;
  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};

// Parses file content. Entries come in file order; a key may appear more
// than once, and the last one counts. Errors read "line N: reason".
Result<std::vector<EnvEntry>> ParseEnvFile(std::string_view content);

// Reads and parses the file at `path`. Returns nothing when the file does
// not exist; an error when it cannot be read or does not parse.
Result<std::optional<std::vector<EnvEntry>>> ReadEnvFile(const std::filesystem::path& path);

}  // namespace posnode
