/*
 * Checks how InitEnv picks each endpoint and stores it as a default in the settings. Values can
 * come from etc/environment under the TALVEX_SYSROOT prefix, from the process environment or from
 * the built-in table, in that order of preference. Each test sets up files and variables first,
 * then resets the settings and calls InitEnv, since that call does the resolving.
 */
#include "infrastructure/storage/init_env.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/config/settings.h"
#include "support/temp_dir.h"

namespace config = talvex::infrastructure::config;
namespace storage = talvex::infrastructure::storage;

namespace {

TEST(InitEnv, StoresEachResolvedEndpointAsADefault) {
  talvex::test::TempDir root;
  ::setenv("TALVEX_SYSROOT", root.path().c_str(), 1);
  root.Write("etc/environment", "TALVEX_SYNC_SERVER_API=https://sync.test/api/v1\nLANGUAGE=zh_CN\n");
  ::setenv("OPENAPI_QVS_API", "https://open.test/v1", 1);
  ::setenv("LANGUAGE", "de_DE", 1);  // the file wins
  for (const auto& e : storage::kEndpointDefaults) {
    // Clears the variables that this test doesn't set itself, so that values from the developer's
    // shell can't take the place of the built-in ones expected below.
    if (e.key != "OPENAPI_QVS_API" && e.key != "LANGUAGE") ::unsetenv(std::string(e.key).c_str());
  }
  config::ResetForTest();
  storage::InitEnv();

  EXPECT_EQ(config::GetString("TALVEX_SYNC_SERVER_API"), "https://sync.test/api/v1");
  EXPECT_EQ(config::GetString("OPENAPI_QVS_API"), "https://open.test/v1");
  EXPECT_EQ(config::GetString("LANGUAGE"), "zh_CN");
  EXPECT_EQ(config::GetString("TALVEXID_OAUTH_URI"), "https://id.talvex.example");
  EXPECT_EQ(config::GetString("STORE_SIGN_API"), "https://store.talvex.example/api/user/app/sign");
  EXPECT_EQ(config::GetString("TALVEX_SYNC_SERVER_CALLBACK"), "https://sync.talvex.example/oauth/callback");
  EXPECT_EQ(config::GetString("TALVEX_PUSH_SERVER_API"), "https://push.talvex.example/hub/lookup");

  // Later file reads replace only the file layer: the endpoints stay.
  auto other = root.Write("etc/os-version", "[Version]\nMajorVersion=6\n");
  // The file just read has none of the endpoint keys. The two checks after it cover a value that
  // came from etc/environment and one that was built in.
  ASSERT_TRUE(config::ReadInConfig(other));
  EXPECT_EQ(config::GetString("TALVEX_SYNC_SERVER_API"), "https://sync.test/api/v1");
  EXPECT_EQ(config::GetString("TALVEXID_OAUTH_URI"), "https://id.talvex.example");
}

// The root has no etc/environment and all the endpoint variables are unset, so only the built-in
// values are left to be stored.
TEST(InitEnv, BuiltInDefaultsUseHttpsAndTheirPaths) {
  talvex::test::TempDir root;
  ::setenv("TALVEX_SYSROOT", root.path().c_str(), 1);
  for (const auto& e : storage::kEndpointDefaults) ::unsetenv(std::string(e.key).c_str());
  config::ResetForTest();
  storage::InitEnv();
  const std::pair<const char*, const char*> paths[] = {
      {"TALVEX_SYNC_SERVER_API", "/api/v1"},       {"OPENAPI_QVS_API", "/v1"},
      {"STORE_SIGN_API", "/api/user/app/sign"},    {"TALVEX_SYNC_SERVER_CALLBACK", "/oauth/callback"},
      {"TALVEX_PUSH_SERVER_API", "/hub/lookup"},
  };
  for (const auto& [key, path] : paths) {
    std::string v = config::GetString(key);
    EXPECT_EQ(v.rfind("https://", 0), 0u) << key;
    EXPECT_TRUE(v.ends_with(path)) << key << " = " << v;
  }
  std::string oauth = config::GetString("TALVEXID_OAUTH_URI");
  EXPECT_EQ(oauth.rfind("https://", 0), 0u);
  EXPECT_EQ(oauth.find('/', 8), std::string::npos) << "the account server's address has no path";
  EXPECT_EQ(config::GetString("LANGUAGE"), "en_US");
}

}  // namespace
