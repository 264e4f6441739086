// devcloud's cloud-API accounts: sign-in codes, tokens, renewal and revocation.
#include "devcloud/accounts.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "devcloud/services.h"

namespace talvex::tools::devcloud {
namespace {

using nlohmann::json;

// Runs the accounts service on a live emulator with one extra account, uid 7. Declaration order
// matters: accounts_ and http_ are built from cloud_, so cloud_ comes first and is destroyed last.
class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() : accounts_(InstallAccounts(cloud_)), http_(cloud_.BaseURL()) {
    Account bob;
    bob.uid = "7";
    bob.username = "bob";
    bob.nickname = "Bob";
    accounts_->AddAccount(bob);
  }

  // The envelope of a login with this code and state (status must be 200).
  json Login(const std::string& code, const std::string& state, const std::string& machine = "hw-1") {
    httplib::Headers headers;
    // An empty machine leaves the header out altogether, which is how the missing-id case is
    // produced.
    if (!machine.empty()) headers.emplace("X-Machine-ID", machine);
    auto res = http_.Post("/api/v0/login", headers, json{{"code", code}, {"state", state}}.dump(), "text/plain");
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200);
    // With exceptions off, a malformed body gives a discarded value instead of a throw.
    return json::parse(res->body, nullptr, false);
  }
  int Status(const std::string& path, const std::string& token) {
    auto res = http_.Get(path, {{"token", token}});
    // -1 stands for no HTTP answer, so it cannot match an expected status.
    return res ? res->status : -1;
  }

  DevCloud cloud_;
  std::shared_ptr<Accounts> accounts_;
  httplib::Client http_;
};

TEST_F(AccountsTest, CodesAreSingleUseAndBoundToTheirState) {
  // The code is tied to uid 7 and state st-1. The steps run in this order because a successful
  // login consumes the code: the wrong-state attempt has to precede it, and the repeat with the
  // right state has to follow it.
  const std::string code = accounts_->MintCode("7", "st-1");
  EXPECT_EQ(Login(code, "other")["code"], 10006);  // wrong state: refused, code still good
  json ok = Login(code, "st-1");
  ASSERT_EQ(ok["result"], true) << ok;
  const json& data = ok["data"];
  EXPECT_EQ(data["uid"], "7");
  EXPECT_EQ(data["meridid"], "m-7");
  EXPECT_EQ(data["openid"], "o-7");
  EXPECT_EQ(data["username"], "bob");
  EXPECT_EQ(data["machine_id"], "hw-1");
  EXPECT_TRUE(accounts_->TokenValid(data["token"].get<std::string>()));
  EXPECT_EQ(accounts_->FindToken(data["token"].get<std::string>())->machine_id, "hw-1");
  EXPECT_EQ(Login(code, "st-1")["code"], 10006);  // used

  // 10000 rather than 10006 tells a missing machine id apart from a rejected code.
  EXPECT_EQ(Login(accounts_->MintCode("7"), "any", "")["code"], 10000);  // no machine id
  EXPECT_EQ(accounts_->MintCode("no-such-uid"), "");
}

TEST_F(AccountsTest, RefreshIssuesANewTokenAndLogoutRevokes) {
  const std::string token = accounts_->IssueToken("7");
  auto res = http_.Get("/api/v0/refresh", {{"token", token}, {"X-Session-id", "sid"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json data = json::parse(res->body)["data"];
  const std::string fresh = data["token"];
  EXPECT_NE(fresh, token);
  // Here the UID is the number 7, while login returns the string "7".
  EXPECT_EQ(data["info"]["UID"], 7);
  EXPECT_EQ(data["info"]["NickName"], "Bob");
  EXPECT_TRUE(accounts_->TokenValid(token));  // the old one lives until its own expiry

  EXPECT_EQ(Status("/api/v0/logout", fresh), 200);
  EXPECT_FALSE(accounts_->TokenValid(fresh));
  // A revoked token gets the same 401 as one that was never issued, and cannot be traded for a new
  // one.
  EXPECT_EQ(Status("/api/v0/refresh", fresh), 401);
  EXPECT_EQ(Status("/api/v0/logout", fresh), 401);
  EXPECT_EQ(Status("/api/v0/refresh", "tok-unknown"), 401);

  // A lifetime of -1 second makes the token issued next count as expired at once, so the test need
  // not sleep.
  accounts_->SetTokenLifetime(std::chrono::seconds(-1));
  EXPECT_EQ(Status("/api/v0/refresh", accounts_->IssueToken("7")), 401);  // expired
}

TEST_F(AccountsTest, ControlRoutesAddAccountsAndMintCodes) {
  auto added = http_.Post("/devcloud/accounts", R"({"uid":"9","username":"carol","region":"US"})", "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200);
  EXPECT_EQ(accounts_->FindAccount("9")->region, "US");
  auto minted = http_.Post("/devcloud/accounts/code", R"({"uid":"9","state":"s"})", "application/json");
  ASSERT_TRUE(minted);
  const std::string code = json::parse(minted->body)["data"]["code"];
  EXPECT_EQ(Login(code, "s")["data"]["username"], "carol");
}

TEST(AccountsService, InstalledWithEveryServiceAndADemoAccount) {
  DevCloud cloud;
  InstallServices(cloud);
  httplib::Client http(cloud.BaseURL());
  // The test adds no account itself, so a code for uid 10001 shows that InstallServices brought
  // both the control route and the account.
  auto minted = http.Post("/devcloud/accounts/code", R"({"uid":"10001"})", "application/json");
  ASSERT_TRUE(minted);
  EXPECT_EQ(json::parse(minted->body)["result"], true) << minted->body;
}

}  // namespace
}  // namespace talvex::tools::devcloud
