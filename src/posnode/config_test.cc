#include "posnode/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "posnode/envfile.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace posnode {
namespace {

constexpr const char* kAllVars[] = {kConnectionStringVar, kPosnodeIdVar,   kIdentifierVar,
                                    kActivationCodeVar,   kPeripheralsVar, kTokenVar,
                                    kCoreApiUrlVar};

constexpr char kEmptyFile[] =
    "POSNODE_IDENTIFIER=\nPOSNODE_ACTIVATION_CODE=\nPOSNODE_POSNODE_ID=\n"
    "POSNODE_CONNECTION_STRING=\nPOSNODE_PERIPHERALS=\nPOSNODE_TOKEN=\n";

// Each test starts with none of the seven variables in the process
// environment and a fresh service environment.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kAllVars) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kAllVars) ::unsetenv(name);
  }

  Result<Config> Load() {
    StateGuard guard(lock_);
    LoadConfigFiles(guard, env_, dir_.path());
    return FillConfig(guard, env_);
  }

  void Set(const char* name, const std::string& value) {
    StateGuard guard(lock_);
    ASSERT_TRUE(env_.Set(guard, name, value));
  }

  Result<void> Write(const Config& config) {
    StateGuard guard(lock_);
    return WriteConfig(guard, dir_.path(), config);
  }

  mode_t Mode(const std::string& name) {
    struct stat info {};
    EXPECT_EQ(::stat((dir_.path() / name).c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  testing::TempDir dir_;
  StateLock lock_;
  Environment env_;
};

// --- filling the record ---

struct FillCase {
  const char* name;
  std::vector<const char*> unset;  // of the seven, these are left out
  std::string want_error;
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class FillConfigTest : public ConfigTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillConfigTest, ReportsTheFirstMissingVariable) {
  for (const char* name : kAllVars) {
    if (std::find(GetParam().unset.begin(), GetParam().unset.end(), name) ==
        GetParam().unset.end()) {
      Set(name, "");
    }
  }
  StateGuard guard(lock_);
  auto got = FillConfig(guard, env_);
  if (GetParam().want_error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, Config{});
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), GetParam().want_error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    MissingVariables, FillConfigTest,
    ::testing::Values(FillCase{"all_present_and_empty", {}, ""},
                      FillCase{"all_missing",
                               {kConnectionStringVar, kPosnodeIdVar, kIdentifierVar,
                                kActivationCodeVar, kPeripheralsVar, kTokenVar, kCoreApiUrlVar},
                               "required key POSNODE_CONNECTION_STRING missing value"},
                      FillCase{"record_order_wins",
                               {kCoreApiUrlVar, kTokenVar, kPosnodeIdVar},
                               "required key POSNODE_POSNODE_ID missing value"},
                      FillCase{"only_the_url",
                               {kCoreApiUrlVar},
                               "required key POSNODE_CORE_API_URL missing value"}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return info.param.name; });

struct ListCase {
  const char* value;
  std::vector<std::string> want;
};

TEST_F(ConfigTest, PeripheralListIsSplitWithoutTrimming) {
  for (const ListCase& c : std::vector<ListCase>{
           {"12ab00cd,34ef0001", {"12ab00cd", "34ef0001"}},
           {"", {}},
           {"   ", {}},
           {" 12ab00cd", {" 12ab00cd"}},
           {"12ab00cd,,34ef0001,", {"12ab00cd", "", "34ef0001", ""}},
       }) {
    for (const char* name : kAllVars) Set(name, "");
    Set(kPeripheralsVar, c.value);
    StateGuard guard(lock_);
    auto got = FillConfig(guard, env_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Peripherals, c.want) << "value \"" << c.value << "\"";
  }
}

// --- loading the files ---

TEST_F(ConfigTest, FileBeatsDotEnvBeatsProcessEnvironment) {
  ::setenv(kTokenVar, "from-process", 1);
  ::setenv(kIdentifierVar, "id-from-process", 1);
  dir_.Write(".env",
             "POSNODE_CORE_API_URL=https://core.example/api\nPOSNODE_TOKEN=from-dotenv\n"
             "POSNODE_ACTIVATION_CODE=code-from-dotenv\n");
  dir_.Write("posnode.conf",
             "POSNODE_IDENTIFIER=\nPOSNODE_ACTIVATION_CODE=\nPOSNODE_POSNODE_ID=p1\n"
             "POSNODE_CONNECTION_STRING=amqp://u:p@broker:5672/\nPOSNODE_PERIPHERALS=\n"
             "POSNODE_TOKEN=from-file\n");
  auto got = Load();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Token, "from-file");
  EXPECT_EQ(got->ActivationCode, "");  // the file's empty value wins too
  EXPECT_EQ(got->Identifier, "");
  EXPECT_EQ(got->CoreApiUrl, "https://core.example/api");
  EXPECT_EQ(got->PosnodeId, "p1");
  EXPECT_EQ(got->ConnectionString, "amqp://u:p@broker:5672/");
}

TEST_F(ConfigTest, FileIsReadWithoutDotEnv) {
  Set(kCoreApiUrlVar, "http://127.0.0.1:1/");
  dir_.Write("posnode.conf", std::string(kEmptyFile) + "POSNODE_TOKEN=kept\n");
  auto got = Load();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Token, "kept");
}

TEST_F(ConfigTest, BrokenFileIsIgnoredWholeAndLogged) {
  testing::LogCapture log;
  dir_.Write(".env", "POSNODE_CORE_API_URL=http://core/\n");
  dir_.Write("posnode.conf", std::string(kEmptyFile) + "POSNODE_TOKEN=t\nedited by hand\n");
  auto got = Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "required key POSNODE_CONNECTION_STRING missing value");
  EXPECT_NE(log.text().find("Failed to read posnode.conf: line 8: Can't separate key from value"),
            std::string::npos)
      << log.text();
}

TEST_F(ConfigTest, BrokenDotEnvDoesNotHideTheFile) {
  testing::LogCapture log;
  Set(kCoreApiUrlVar, "http://core/");
  dir_.Write(".env", std::string("POSNODE_CORE_API_URL=") + std::string(kMaxEnvLineBytes, 'x'));
  dir_.Write("posnode.conf", std::string(kEmptyFile) + "POSNODE_TOKEN=t\n");
  auto got = Load();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->CoreApiUrl, "http://core/");
  EXPECT_EQ(got->Token, "t");
  EXPECT_NE(log.text().find("Failed to read .env: line 1: longer than 65536 bytes"),
            std::string::npos)
      << log.text();
}

TEST_F(ConfigTest, KeyThatCannotBeSetIsSkippedAndLogged) {
  testing::LogCapture log;
  static constexpr char kDotEnv[] = "POSNODE_CORE_API_URL=http://core/\nPOSNODE_TOKEN=a\0b\n";
  dir_.Write(".env", std::string(kDotEnv, sizeof kDotEnv - 1));
  dir_.Write("posnode.conf", kEmptyFile);
  auto got = Load();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->CoreApiUrl, "http://core/");
  EXPECT_NE(log.text().find("key \"POSNODE_TOKEN\" cannot be set"), std::string::npos)
      << log.text();
}

TEST_F(ConfigTest, ValuesRemovedFromTheFilesKeepTheirLastValue) {
  dir_.Write(".env", "POSNODE_CORE_API_URL=http://core/\n");
  dir_.Write("posnode.conf", std::string(kEmptyFile) + "POSNODE_TOKEN=first\n");
  ASSERT_TRUE(Load().has_value());
  dir_.Write("posnode.conf", "POSNODE_IDENTIFIER=id\n");
  auto got = Load();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Token, "first");
  EXPECT_EQ(got->Identifier, "id");
}

// --- creating and writing the file ---

TEST_F(ConfigTest, CreateConfigWritesSixEmptyKeysForTheOwnerOnly) {
  mode_t old_mask = ::umask(0);
  auto created = CreateConfig(dir_.path());
  ::umask(old_mask);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(dir_.Read("posnode.conf"), kEmptyFile);
  EXPECT_EQ(Mode("posnode.conf"), 0600u);
}

TEST_F(ConfigTest, CreateConfigFailsInAMissingDirectory) {
  testing::LogCapture log;
  auto created = CreateConfig(dir_.path() / "missing");
  ASSERT_FALSE(created.has_value());
  EXPECT_NE(created.error().text().find("no such file or directory"), std::string::npos);
  EXPECT_NE(log.text().find(created.error().text()), std::string::npos);
}

TEST_F(ConfigTest, WriteConfigReplacesTheWholeContent) {
  dir_.Write("posnode.conf", kEmptyFile);
  ::chmod((dir_.path() / "posnode.conf").c_str(), 0644);
  Config config{.ConnectionString = "amqps://user:pw@broker.example:5671/shop",
                .PosnodeId = "pn-1",
                .Identifier = "dev-1",
                .ActivationCode = "ABCD-1234",
                .Peripherals = {"04b80202", "0fe60811"},
                .Token = std::string(300, 't'),
                .CoreApiUrl = "https://never.written/"};
  ASSERT_TRUE(Write(config).has_value());
  config.Token = "short";
  ASSERT_TRUE(Write(config).has_value());
  EXPECT_EQ(dir_.Read("posnode.conf"),
            "POSNODE_IDENTIFIER=dev-1\nPOSNODE_ACTIVATION_CODE=ABCD-1234\n"
            "POSNODE_POSNODE_ID=pn-1\n"
            "POSNODE_CONNECTION_STRING=amqps://user:pw@broker.example:5671/shop\n"
            "POSNODE_PERIPHERALS=04b80202,0fe60811\nPOSNODE_TOKEN=short\n");
  EXPECT_EQ(Mode("posnode.conf"), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ConfigTest, WriteConfigNeverCreatesTheFile) {
  testing::LogCapture log;
  auto written = Write(Config{.Token = "t"});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "open posnode.conf: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "posnode.conf"));
  EXPECT_NE(log.text().find("open posnode.conf: no such file or directory"), std::string::npos);
}

TEST_F(ConfigTest, FailedWriteIsAnErrorAndKeepsTheOldFile) {
  dir_.Write("posnode.conf", kEmptyFile);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Files may not grow past 16 bytes in the child, so the write fails.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    StateGuard guard(lock_);
    auto written = WriteConfig(guard, dir_.path(), Config{.Token = "a-token-to-store"});
    // The error names the file the operator knows, not the temporary one.
    std::_Exit(!written.has_value() &&
                       written.error().text().starts_with("write posnode.conf: ") &&
                       written.error().text().find("file too large") != std::string::npos
                   ? 0
                   : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not report the failure";
  EXPECT_EQ(dir_.Read("posnode.conf"), kEmptyFile);
}

// Values the reader would change are quoted so they read back as written.
TEST_F(ConfigTest, SpecialValuesReadBackUnchanged) {
  dir_.Write(".env", "POSNODE_CORE_API_URL=http://core/\n");
  dir_.Write("posnode.conf", kEmptyFile);
  for (const std::string& value : std::vector<std::string>{
           "amqp://user:pa#ss@host/", "amqp://user:$SECRET@host/", "${HOME}", "\\$X",
           " leading and trailing ", "'single'", "\"double\"", "back\\slash\\n", "two\nlines\r",
           "#", "\"", "'", "$", "a'b#c", "x\"y#z\"", "=:", "\xff\xfe"}) {
    ASSERT_TRUE(Write(Config{.ConnectionString = value, .Token = value}).has_value()) << value;
    auto got = Load();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->ConnectionString, value);
    EXPECT_EQ(got->Token, value);
  }
}

// Random values over every special character: each either reads back exactly
// or is refused with the file left as it was.
TEST_F(ConfigTest, RandomValuesRoundTrip) {
  dir_.Write(".env", "POSNODE_CORE_API_URL=http://core/\n");
  dir_.Write("posnode.conf", kEmptyFile);
  const std::string alphabet = "aZ09 \t#$\"'\\{}()=:,\n\r-_./@\xc3\xa9\x01\x7f";
  std::mt19937 rng(20261215);
  auto random_text = [&](bool with_hash) {
    std::string s;
    size_t length = rng() % 24;
    for (size_t i = 0; i < length; ++i) {
      char c = alphabet[rng() % alphabet.size()];
      if (c == '#' && !with_hash) c = '$';
      s.push_back(c);
    }
    return s;
  };
  for (int i = 0; i < 400; ++i) {
    bool with_hash = i % 2 == 0;
    Config config{.ConnectionString = random_text(with_hash),
                  .PosnodeId = random_text(with_hash),
                  .Identifier = random_text(with_hash),
                  .ActivationCode = random_text(with_hash),
                  .Peripherals = {},
                  .Token = random_text(with_hash),
                  .CoreApiUrl = "http://core/"};
    for (size_t n = rng() % 3; n > 0; --n)
      config.Peripherals.push_back("0a0b0c0" + std::to_string(n));
    std::string before = dir_.Read("posnode.conf");
    auto written = Write(config);
    if (!written) {
      EXPECT_TRUE(with_hash) << "refused a value without \"#\": " << written.error().text();
      EXPECT_EQ(dir_.Read("posnode.conf"), before);
      continue;
    }
    auto got = Load();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, config) << "file:\n" << dir_.Read("posnode.conf");
  }
}

// A rewrite killed at any moment leaves the old or the new file whole.
TEST_F(ConfigTest, RewriteIsAtomicUnderKill) {
  dir_.Write("posnode.conf", kEmptyFile);
  const Config long_config{.ConnectionString = "amqp://" + std::string(5000, 'c'),
                           .Token = std::string(20000, 'l')};
  const Config short_config{.Identifier = "id", .Token = "s"};
  const std::string long_file = *FormatConfigFile(long_config);
  const std::string short_file = *FormatConfigFile(short_config);
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        StateGuard guard(lock_);
        (void)WriteConfig(guard, dir_.path(), i % 2 == 0 ? long_config : short_config);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string content = dir_.Read("posnode.conf");
    ASSERT_TRUE(content == long_file || content == short_file || content == kEmptyFile)
        << "round " << round << ": a torn file of " << content.size() << " bytes";
    ASSERT_TRUE(ParseEnvFile(content).has_value());
  }
  // Whatever the kills left beside the file is for the owner only, and goes
  // at the next start.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename() == "posnode.conf") continue;  // may still be the test's own
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
  }
  RemoveStaleConfigTemporaries(dir_.path());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"posnode.conf"});
}

TEST_F(ConfigTest, OnlyTheRewritesTemporariesAreRemovedAtStart) {
  for (const char* name : {"posnode.conf", ".posnode.conf.Ab12Cd", ".posnode.conf.keep",
                           ".posnode.conf.toolong", ".env.Ab12Cd", "notes"}) {
    dir_.Write(name, "x");
  }
  testing::LogCapture log;
  RemoveStaleConfigTemporaries(dir_.path());
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"posnode.conf", ".posnode.conf.keep",
                                         ".posnode.conf.toolong", ".env.Ab12Cd", "notes"}));
  EXPECT_NE(log.text().find("Removed .posnode.conf.Ab12Cd, left by an interrupted rewrite of "
                            "posnode.conf\n"),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace posnode
