/*
 * Tests a configuration store that reads a box directory's ".env" and "posnode.conf", applies
 * edits under the state guard, writes them to the file and loads them back. The fixture prepares
 * the directory. The tests cover a successful update, a failed write in both OnFailedWrite modes,
 * and a load that fails when the backend address is missing. The store's callback collects reload
 * errors into reload_failures_, and the tests expect that list to stay empty.
 */
#include "core/config_store.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace posnode::core {
namespace {

// A box directory as the service leaves it at start: ".env" with the
// backend address and an empty "posnode.conf".
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write(".env", "POSNODE_CORE_API_URL=http://127.0.0.1:9/\n");
    // Load needs this file to exist, so a failure here stops the test before it runs.
    ASSERT_TRUE(CreateConfig(dir_.path()).has_value());
  }

  testing::TempDir dir_;
  std::vector<std::string> reload_failures_;
  // Members are built in declaration order, so dir_ and reload_failures_ already exist when the
  // store takes the path and a callback that writes to the list.
  ConfigStore store_{dir_.path(),
                     [this](const Error& error) { reload_failures_.push_back(error.text()); }};
  StateLock lock_;
};

TEST_F(ConfigStoreTest, UpdateWritesTheEditAndLoadsItBack) {
  StateGuard guard(lock_);
  ASSERT_TRUE(store_.Load(guard).has_value());
  ASSERT_TRUE(store_.client(guard).has_value());
  EXPECT_EQ(store_.config(guard).CoreApiUrl, "http://127.0.0.1:9/");

  auto updated = store_.Update(
      guard, [](Config& config) { config.Token = "t0ken"; }, ConfigStore::OnFailedWrite::kKeep);
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_EQ(store_.config(guard).Token, "t0ken");
  EXPECT_EQ(store_.Lookup(guard, kTokenVar), "t0ken") << "loaded back through the environment";
  EXPECT_NE(dir_.Read("posnode.conf").find("POSNODE_TOKEN=t0ken\n"), std::string::npos);
  EXPECT_TRUE(reload_failures_.empty());
}

// The edit fails because the file is removed first. With kKeep the edited Token stays in memory
// ("kept"); with kDiscard it goes back to the "" set just before.
TEST_F(ConfigStoreTest, FailedWriteKeepsOrDropsTheEditAsAsked) {
  struct Case {
    ConfigStore::OnFailedWrite on_failed_write;
    std::string token_after;
  };
  for (const Case& c : {Case{ConfigStore::OnFailedWrite::kKeep, "kept"},
                        Case{ConfigStore::OnFailedWrite::kDiscard, ""}}) {
    StateGuard guard(lock_);
    ASSERT_TRUE(store_.Load(guard).has_value());
    // Clearing Token first means each case starts from the same value, whatever the previous case
    // left behind.
    ASSERT_TRUE(
        store_
            .Update(
                guard, [](Config& config) { config.Token = ""; }, ConfigStore::OnFailedWrite::kKeep)
            .has_value());
    // The file is gone: the write fails, and the file is not made again.
    std::filesystem::remove(dir_.path() / kConfigFileName);
    testing::LogCapture log;
    auto updated = store_.Update(
        guard, [](Config& config) { config.Token = "kept"; }, c.on_failed_write);
    EXPECT_FALSE(updated.has_value());
    EXPECT_EQ(store_.config(guard).Token, c.token_after);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / kConfigFileName));
    EXPECT_TRUE(reload_failures_.empty()) << "nothing was written, so nothing is reloaded";
    // The file is recreated because the next case's Load and Update need it again.
    ASSERT_TRUE(CreateConfig(dir_.path()).has_value());
  }
}

TEST(ConfigStoreLoadTest, MissingBackendAddressFailsTheLoad) {
  testing::TempDir bare;  // "posnode.conf" only, no ".env"
  ASSERT_TRUE(CreateConfig(bare.path()).has_value());
  ConfigStore store(bare.path(), [](const Error&) { ADD_FAILURE() << "not a reload"; });
  StateLock lock;
  StateGuard guard(lock);
  if (store.Lookup(guard, kCoreApiUrlVar)) GTEST_SKIP() << "the test's own environment sets it";
  auto loaded = store.Load(guard);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "Failed to load environment variable: required key POSNODE_CORE_API_URL missing value");
  // A failed Load leaves no client behind.
  EXPECT_FALSE(store.client(guard).has_value());
}

}  // namespace
}  // namespace posnode::core
