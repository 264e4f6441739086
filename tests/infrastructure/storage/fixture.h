/*
 * Prepares a signed-in cloud before each storage test. The base SetUp runs first because the
 * services are installed into its cloud_, and accounts come before sync storage, which is given
 * them. Settings are reset before the endpoint defaults are written, and the sign-in comes last,
 * once its account and tokens_ exist.
 */
#pragma once
// The storage tests' world: devcloud with accounts and the sync-storage services, one signed-in
// account, and the settings pointing every endpoint at devcloud.
#include <memory>
#include <mutex>
#include <string>

#include "devcloud/accounts.h"
#include "devcloud/sync_storage.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/storage/backend.h"
#include "infrastructure/storage/init_env.h"
#include "infrastructure/storage/storage.h"
#include "support/devcloud_test.h"
#include "support/test_tokens.h"

namespace talvex::test {

class StorageTest : public DevCloudTest {
 protected:
  void SetUp() override {
    DevCloudTest::SetUp();
    namespace config = infrastructure::config;
    namespace storage = infrastructure::storage;
    accounts_ = tools::devcloud::InstallAccounts(cloud_);
    sync_ = tools::devcloud::InstallSyncStorage(cloud_, accounts_);
    for (const char* uid : {"42", "43"}) {
      tools::devcloud::Account a;
      a.uid = uid;
      a.username = std::string("user") + uid;
      accounts_->AddAccount(a);
    }
    config::ResetForTest();
    config::SetDefault("kvcloud.Server", cloud_.BaseURL());
    config::SetDefault(storage::kTalvexSyncServerAPI, cloud_.BaseURL());
    config::SetDefault(storage::kUCloudEndpointKey, tools::devcloud::SyncStorage::UCloudEndpoint(cloud_));
    config::SetDefault(storage::kUpyunEndpointKey, tools::devcloud::SyncStorage::UpyunEndpoint(cloud_));
    tokens_ = std::make_shared<TestTokens>();
    SignIn("42");
  }

  // Puts a new token and its uid into the shared tokens_, so a test can call it again with "43" to
  // change user. Tokens are issued for "hw-1", the hardware ID to open storage with.
  void SignIn(const std::string& uid) { tokens_->Set(accounts_->IssueToken(uid, "hw-1"), uid); }

  std::shared_ptr<tools::devcloud::Accounts> accounts_;
  std::shared_ptr<tools::devcloud::SyncStorage> sync_;
  std::shared_ptr<TestTokens> tokens_;
};

}  // namespace talvex::test
