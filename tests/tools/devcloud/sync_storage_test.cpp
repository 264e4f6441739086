// devcloud's sync-server control route over HTTP: the S3 store it hands out with the credentials.
#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/accounts.h"
#include "devcloud/devcloud.h"
#include "devcloud/sync_storage.h"

namespace talvex::tools::devcloud {
namespace {

using nlohmann::json;

// The token is issued for machine hw-1, the id Credentials() sends along. Fields are initialized
// from those above them, so their order is part of the setup.
class SyncStorageControlTest : public ::testing::Test {
 protected:
  json Credentials() {
    auto r = http_.Get("/minio/auth", httplib::Headers{{"Cookie", "token=" + token_}, {"X-Machine-ID", "hw-1"}});
    EXPECT_TRUE(r);
    // JSON null lets the callers' lookups yield mismatches instead of crashing when no answer
    // came.
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body, nullptr, false);
  }

  DevCloud cloud_;
  std::shared_ptr<Accounts> accounts_ = InstallAccounts(cloud_);
  std::shared_ptr<SyncStorage> storage_ = InstallSyncStorage(cloud_, accounts_);
  httplib::Client http_{cloud_.BaseURL()};
  std::string token_ = accounts_->IssueToken("10001", "hw-1");
};

TEST_F(SyncStorageControlTest, TheS3StoreSetByControlIsHandedOut) {
  auto r = http_.Post("/devcloud/sync/s3", R"({"url":"http://127.0.0.1:4568","bucket":"b1","region":"eu-1"})",
                      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto c = Credentials();
  EXPECT_EQ(c["minio_url"], "http://127.0.0.1:4568");
  EXPECT_EQ(c["bucket"], "b1");
  EXPECT_EQ(c["region"], "eu-1");
  EXPECT_EQ(c["access_key_id"], "S3RVER");
  // Without a region the default one.
  ASSERT_TRUE(http_.Post("/devcloud/sync/s3", R"({"url":"http://127.0.0.1:9","bucket":"b2"})", "application/json"));
  // The second post replaces the whole store: eu-1 from the first does not carry over.
  EXPECT_EQ(Credentials()["region"], "us-east-1");
}

TEST_F(SyncStorageControlTest, BadBodiesAreRefusedAndChangeNothing) {
  // A known store is set first so that a partial update by a refused body would show up below.
  storage_->SetS3({"http://127.0.0.1:4568", "kept"});
  // The cases are an empty body, a non-object, invalid JSON, a missing bucket, a missing url, a
  // url of the wrong type and an empty url.
  for (const char* body : {"", "[]", "not json", R"({"url":"http://x"})", R"({"bucket":"b"})",
                           R"({"url":7,"bucket":"b"})", R"({"url":"","bucket":"b"})"}) {
    auto r = http_.Post("/devcloud/sync/s3", body, "application/json");
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 400) << body;
  }
  auto c = Credentials();
  EXPECT_EQ(c["bucket"], "kept");
  EXPECT_EQ(c["minio_url"], "http://127.0.0.1:4568");
}

}  // namespace
}  // namespace talvex::tools::devcloud
