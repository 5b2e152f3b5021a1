#include "posnode/config.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "base/log.h"
#include "posnode/envfile.h"
#include "posnode/environment.h"

namespace posnode {
namespace {

std::string Join(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.append(items[i]);
  }
  return out;
}

std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> items;
  if (IsBlank(value)) return items;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    items.push_back(
        value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// The lines of "posnode.conf", in file order.
std::array<std::pair<const char*, std::string>, 6> ConfigLines(const Config& c) {
  return {{{kIdentifierVar, c.Identifier},
           {kActivationCodeVar, c.ActivationCode},
           {kPosnodeIdVar, c.PosnodeId},
           {kConnectionStringVar, c.ConnectionString},
           {kPeripheralsVar, Join(c.Peripherals, ',')},
           {kTokenVar, c.Token}}};
}

bool ReadsBackAs(const std::string& line, const std::string& key, const std::string& value) {
  auto parsed = ParseEnvFile(line);
  return parsed && parsed->size() == 1 && (*parsed)[0].key == key && (*parsed)[0].value == value;
}

std::string DoubleQuoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// "KEY=value" as it must be written for the reader to give back `value`:
// plain when the reader leaves it alone, else double-quoted with escapes,
// else single-quoted. Some values mixing "#" with quote characters have no
// form at all in this syntax.
std::optional<std::string> EncodeLine(const std::string& key, const std::string& value) {
  for (const std::string& form : {value, DoubleQuoted(value), "'" + value + "'"}) {
    std::string line = key + "=" + form;
    if (ReadsBackAs(line, key, value)) return line + "\n";
  }
  return std::nullopt;
}

// Writes `content` to a new temporary file beside `target`, flushes it to
// disk and renames it over `target`, so that `target` is always whole. An
// error names `target`: the temporary file is ours, not the operator's.
Result<void> ReplaceFileAtomically(const std::filesystem::path& target,
                                   const std::string& content) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string shown = target.filename().string();
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Fail(SystemErrorText("create " + shown, errno));
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(SystemErrorText(what + " " + shown, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(SystemErrorText("close " + shown, err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(SystemErrorText("replace " + shown, err));
  }
  // Make the rename itself durable; the content is already safe if this fails.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace

Result<Config> FillConfig(const StateGuard& guard, const Environment& env) {
  Config config;
  auto text = [&](const char* name, std::string& field) -> Result<void> {
    std::optional<std::string> value = env.Lookup(guard, name);
    if (!value) return Fail(std::string("required key ") + name + " missing value");
    field = std::move(*value);
    return {};
  };
  std::string peripherals;
  for (auto [name, field] : std::array<std::pair<const char*, std::string*>, 7>{{
           {kConnectionStringVar, &config.ConnectionString},
           {kPosnodeIdVar, &config.PosnodeId},
           {kIdentifierVar, &config.Identifier},
           {kActivationCodeVar, &config.ActivationCode},
           {kPeripheralsVar, &peripherals},
           {kTokenVar, &config.Token},
           {kCoreApiUrlVar, &config.CoreApiUrl},
       }}) {
    if (auto filled = text(name, *field); !filled) return std::unexpected(filled.error());
  }
  config.Peripherals = SplitList(peripherals);
  return config;
}

void LoadConfigFiles(const StateGuard& guard, Environment& env, const std::filesystem::path& dir) {
  for (const char* name : {kEnvFileName, kConfigFileName}) {
    auto read = ReadEnvFile(dir / name);
    if (!read) {
      log::Printf("Failed to read %s: %s", name, read.error().text().c_str());
      continue;
    }
    if (!read->has_value()) continue;
    for (const EnvEntry& entry : **read) {
      if (!env.Set(guard, entry.key, entry.value)) {
        log::Printf("Failed to read %s: key \"%s\" cannot be set in the environment", name,
                    entry.key.c_str());
      }
    }
  }
}

Result<std::string> FormatConfigFile(const Config& config) {
  std::string content;
  std::map<std::string, std::string> expected;
  for (const auto& [key, value] : ConfigLines(config)) {
    std::optional<std::string> line = EncodeLine(key, value);
    if (!line) {
      return Fail(std::string("cannot store ") + key + " in " + kConfigFileName +
                  ": the value would not read back unchanged");
    }
    content += *line;
    expected[key] = value;
  }
  // The file as a whole must read back as written (line limits, references).
  auto parsed = ParseEnvFile(content);
  if (!parsed)
    return Fail(std::string("cannot store ") + kConfigFileName + ": " + parsed.error().text());
  std::map<std::string, std::string> got;
  for (const EnvEntry& entry : *parsed) got[entry.key] = entry.value;
  if (got != expected) {
    return Fail(std::string("cannot store ") + kConfigFileName +
                ": the content would not read back unchanged");
  }
  return content;
}

Result<void> CreateConfig(const std::filesystem::path& dir) {
  auto content = FormatConfigFile(Config{});
  Result<void> created = content ? ReplaceFileAtomically(dir / kConfigFileName, *content)
                                 : Result<void>(std::unexpected(content.error()));
  if (!created) log::Print(created.error().text());
  return created;
}

apispec_v2::ProxySettings ProxySettingsFrom(const StateGuard& guard, const Environment& env) {
  auto first = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      if (auto value = env.Lookup(guard, name); value && !value->empty()) return *value;
    }
    return "";
  };
  return {.http = first({"http_proxy", "all_proxy", "ALL_PROXY"}),
          .https = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}),
          .no_proxy = first({"no_proxy", "NO_PROXY"})};
}

void RemoveStaleConfigTemporaries(const std::filesystem::path& dir) {
  // The pattern ReplaceFileAtomically gives mkostemp: a dot, the name, a dot
  // and six characters.
  const std::string prefix = std::string(".") + kConfigFileName + ".";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code removed;
    if (std::filesystem::remove(entry.path(), removed)) {
      log::Printf("Removed %s, left by an interrupted rewrite of %s\n", name.c_str(),
                  kConfigFileName);
    }
  }
}

Result<void> WriteConfig(const StateGuard&, const std::filesystem::path& dir, Config config) {
  const std::filesystem::path path = dir / kConfigFileName;
  // The file is rewritten, never created here.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Error error(SystemErrorText(std::string("open ") + kConfigFileName, errno));
    log::Print(error.text());
    return std::unexpected(error);
  }
  ::close(fd);
  auto content = FormatConfigFile(config);
  Result<void> written = content ? ReplaceFileAtomically(path, *content)
                                 : Result<void>(std::unexpected(content.error()));
  if (!written) log::Print(written.error().text());
  return written;
}

}  // namespace posnode
