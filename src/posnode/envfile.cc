#include "posnode/envfile.h"

#include "base/files.h"
#include "base/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace posnode {
namespace {

// Larger files are refused rather than read into memory.
constexpr size_t kMaxEnvFileBytes = 16 * 1024 * 1024;

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool IsIgnoredLine(std::string_view line) {
  std::string_view trimmed = TrimSpace(line);
  return trimmed.empty() || trimmed.front() == '#';
}

// Drops a trailing comment while keeping "#" inside quoted stretches.
std::string StripComment(std::string_view line) {
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::string kept;
  bool have_kept = false;
  bool quote_open = false;
  size_t start = 0;
  while (true) {
    size_t hash = line.find('#', start);
    std::string_view segment =
        line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    size_t doubles = 0, singles = 0;
    for (char c : segment) {
      doubles += c == '"';
      singles += c == '\'';
    }
    bool keep = false;
    if (doubles == 1 || singles == 1) {
      if (quote_open) {
        quote_open = false;
        keep = true;
      } else {
        quote_open = true;
      }
    }
    if (!have_kept || quote_open) keep = true;
    if (keep) {
      if (have_kept) kept.push_back('#');
      kept.append(segment);
      have_kept = true;
    }
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return kept;
}

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// `s` with its references expanded; nothing when the result would be longer
// than kMaxEnvValueBytes.
std::optional<std::string> ExpandVariables(std::string_view s,
                                           const std::map<std::string, std::string>& seen) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (out.size() > kMaxEnvValueBytes) return std::nullopt;
    bool escaped = false;
    size_t j;
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      escaped = true;
      j = i + 2;
    } else if (s[i] == '$') {
      j = i + 1;
    } else {
      out.push_back(s[i++]);
      continue;
    }
    if (j < s.size() && s[j] == '(') ++j;
    if (j < s.size() && s[j] == '{') ++j;
    size_t name_start = j;
    while (j < s.size() && IsNameChar(s[j])) ++j;
    std::string name(s.substr(name_start, j - name_start));
    if (j < s.size() && s[j] == '}') ++j;
    std::string_view match = s.substr(i, j - i);
    if (escaped) {
      out.append(match.substr(1));
    } else if (!name.empty()) {
      auto it = seen.find(name);
      if (it != seen.end()) {
        if (out.size() + it->second.size() > kMaxEnvValueBytes) return std::nullopt;
        out.append(it->second);
      }
    } else {
      out.append(match);
    }
    i = j;
  }
  if (out.size() > kMaxEnvValueBytes) return std::nullopt;
  return out;
}

// The escapes of a double-quoted value: \n and \r become line ends, then a
// backslash before any character other than "$" is dropped.
std::string UnescapeDoubleQuoted(std::string_view s) {
  std::string first;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[i + 1];
      if (c == 'n') {
        first.push_back('\n');
      } else if (c == 'r') {
        first.push_back('\r');
      } else {
        first.push_back('\\');
        first.push_back(c);
      }
      ++i;
    } else {
      first.push_back(s[i]);
    }
  }
  std::string out;
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] == '\\' && i + 1 < first.size() && first[i + 1] != '$') {
      out.push_back(first[++i]);
    } else {
      out.push_back(first[i]);
    }
  }
  return out;
}

// The value of an entry; nothing when its expansion is too long.
std::optional<std::string> ParseValue(std::string_view raw,
                                      const std::map<std::string, std::string>& seen) {
  std::string_view value = TrimSpaces(raw);
  if (value.size() < 2) return std::string(value);
  bool single = value.front() == '\'' && value.back() == '\'';
  bool dbl = value.front() == '"' && value.back() == '"';
  if (single) return std::string(value.substr(1, value.size() - 2));
  std::string text;
  if (dbl) {
    text = UnescapeDoubleQuoted(value.substr(1, value.size() - 2));
  } else {
    text = std::string(value);
  }
  return ExpandVariables(text, seen);
}

std::string ParseKey(std::string_view raw) {
  std::string_view key = TrimSpace(raw);
  constexpr std::string_view kExport = "export";
  if (key.size() > kExport.size() && key.substr(0, kExport.size()) == kExport &&
      IsSpace(key[kExport.size()])) {
    key = TrimSpace(key.substr(kExport.size()));
  }
  return std::string(key);
}

}  // namespace

Result<std::vector<EnvEntry>> ParseEnvFile(std::string_view content) {
  std::vector<EnvEntry> entries;
  std::map<std::string, std::string> seen;
  size_t line_number = 0;
  size_t expanded = 0;  // bytes of all values so far
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    ++line_number;
    if (line.size() > kMaxEnvLineBytes) {
      return Fail("line " + std::to_string(line_number) + ": longer than " +
                  std::to_string(kMaxEnvLineBytes) + " bytes");
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (IsIgnoredLine(line)) continue;

    std::string stripped = StripComment(line);
    size_t equals = stripped.find('=');
    size_t colon = stripped.find(':');
    size_t split = equals;
    if (colon != std::string::npos && (equals == std::string::npos || colon < equals)) {
      split = colon;
    }
    if (split == std::string::npos) {
      return Fail("line " + std::to_string(line_number) + ": Can't separate key from value");
    }
    std::string_view view(stripped);
    std::optional<std::string> value = ParseValue(view.substr(split + 1), seen);
    if (!value) {
      return Fail("line " + std::to_string(line_number) + ": value longer than " +
                  std::to_string(kMaxEnvValueBytes) + " bytes once expanded");
    }
    expanded += value->size();
    if (expanded > kMaxEnvExpandedBytes) {
      return Fail("line " + std::to_string(line_number) + ": values longer than " +
                  std::to_string(kMaxEnvExpandedBytes) + " bytes in all once expanded");
    }
    EnvEntry entry{ParseKey(view.substr(0, split)), std::move(*value)};
    seen[entry.key] = entry.value;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::optional<std::vector<EnvEntry>>> ReadEnvFile(const std::filesystem::path& path) {
  auto content = ReadWholeFile(path, path.string(), kMaxEnvFileBytes);
  if (!content && content.error().kind() == ErrorKind::kGone) {
    return std::optional<std::vector<EnvEntry>>();
  }
  if (!content) return std::unexpected(content.error());
  auto parsed = ParseEnvFile(*content);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<std::vector<EnvEntry>>(std::move(*parsed));
}

}  // namespace posnode
