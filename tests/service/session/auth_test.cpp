// Authorization and renewal of the session record against devcloud and the harness keyring.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/accounts.h"
#include "devcloud/devcloud.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/log/log.h"
#include "service/core/msg.h"
#include "service/session/session.h"
#include "support/bus.h"
#include "support/temp_dir.h"

namespace talvex::service::session {
namespace {

using namespace std::chrono_literals;
namespace keyring = infrastructure::keyring;
namespace errno_ = infrastructure::errno_;
namespace json = infrastructure::base::json;
using tools::devcloud::Account;
using tools::devcloud::DevCloud;
using tools::devcloud::Fault;
using tools::devcloud::Reply;

// Each test gets a session bus of its own with a keyring on it, a devcloud server with one
// account, uid 42, and a clock that moves only when told. The record under test talks to the
// server over HTTP, and what it saves is read back through Stored().
class SessionCloudTest : public ::testing::Test {
 protected:
  SessionCloudTest() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    bus_.Export();
    keyring_ = std::make_unique<test::TestKeyring>(bus_);
    // The address is set with blanks and a line end around it, so the tests below also need the
    // setting to be trimmed before use.
    infrastructure::config::SetDefault("kvcloud.Server", "  " + cloud_.BaseURL() + "\n");
    accounts_ = tools::devcloud::InstallAccounts(cloud_);
    Account alice;
    alice.uid = "42";
    alice.meridid = "m-42";
    alice.openid = "o-42";
    alice.username = "alice";
    alice.nickname = "Alice";
    alice.email = "alice@example.com";
    alice.phone = "13800000000";
    alice.wechat_nickname = "wx-alice";
    alice.profile_image = "https://img.example/alice.png";
    accounts_->AddAccount(alice);
  }

  static std::optional<std::string> Stored() {
    auto got = keyring::Get(kSessionService, kSessionUser);
    if (!got) return std::nullopt;
    return *got;
  }

  // A signed-in record holding a token devcloud issued.
  SessionData SignedIn() {
    // Built by hand and not saved: Stored() stays empty until a renewal writes the record, and the
    // tests of failed renewals rely on that.
    SessionData s;
    s.SetClock(clock_);
    s.MeridID = "m-42";
    s.OpenID = "o-42";
    s.UID = "42";
    s.KVCloudToken = accounts_->IssueToken("42", "hw-1");
    s.Expiry = clock_->Now() + 1h;
    s.SessionID = "sid-secret-1";
    s.HardwareID = "hw-1";
    s.KVCloudLogin = true;
    return s;
  }

  // bus_ stands first because the keyring is built on it; members are destroyed in reverse order,
  // so the keyring goes before the bus.
  test::TestBus bus_{test::TestBus::Kind::Session};
  std::unique_ptr<test::TestKeyring> keyring_;
  DevCloud cloud_;
  std::shared_ptr<tools::devcloud::Accounts> accounts_;
  std::shared_ptr<infrastructure::base::FakeClock> clock_ =
      std::make_shared<infrastructure::base::FakeClock>(std::chrono::system_clock::now());
};

TEST_F(SessionCloudTest, DoAuthorizedFillsAndStoresTheSession) {
  const std::string code = accounts_->MintCode("42", "st-1");
  SessionData s;
  s.HardwareID = "hw-1";
  s.SessionID = "sid-from-account-object";
  ASSERT_TRUE(s.DoAuthorized(code, "st-1", "hw-1"));

  auto req = cloud_.LastRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->path, "/api/v0/login");
  EXPECT_EQ(req->Header("X-Machine-ID"), "hw-1");
  // The body is JSON, yet the request must carry no Content-Type header.
  EXPECT_FALSE(req->HasHeader("Content-Type"));
  EXPECT_EQ(nlohmann::json::parse(req->body), (nlohmann::json{{"code", code}, {"state", "st-1"}}));

  EXPECT_EQ(s.MeridID, "m-42");
  EXPECT_EQ(s.OpenID, "o-42");
  EXPECT_EQ(s.UID, "42");
  EXPECT_EQ(s.Username, "alice");
  EXPECT_EQ(s.WechatNickname, "wx-alice");
  EXPECT_EQ(s.MachineID, "hw-1");
  EXPECT_TRUE(accounts_->TokenValid(s.KVCloudToken));
  // devcloud writes whole seconds.
  EXPECT_EQ(s.Expiry, std::chrono::floor<std::chrono::seconds>(accounts_->FindToken(s.KVCloudToken)->expiry));
  EXPECT_EQ(s.FileSzMax, 104857600);
  EXPECT_EQ(s.RefreshCycle, 86400);
  EXPECT_TRUE(s.KVCloudLogin);
  EXPECT_EQ(s.SessionID, "sid-from-account-object");  // not part of the answer
  EXPECT_EQ(s.HardwareID, "hw-1");
  EXPECT_FALSE(s.IsExpired());
  // The entry must equal the finished record, so the save has to come after the last field is
  // filled.
  EXPECT_EQ(Stored(), s.ToJSON());
}

TEST_F(SessionCloudTest, DoAuthorizedFailuresLeaveTheSessionAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<int> code;  // the coded error expected, if any
  };
  // In the wrong types case openid is a good string and token a number: a decoder that wrote
  // straight into the record would leave o-x behind. The answer has to be decoded in full before a
  // field is copied. nullopt leaves the kind of error unchecked.
  const Case cases[] = {
      {"unknown code", [] {}, 7521},
      {"server down (500)", [&] { cloud_.InjectFault("POST", "/api/v0/login", Fault::WithStatus(500)); }, 7506},
      {"garbage", [&] { cloud_.InjectFault("POST", "/api/v0/login", Fault::Garbage()); }, std::nullopt},
      {"wrong types",
       [&] { cloud_.Respond("POST", "/api/v0/login", Reply::Success(R"({"openid":"o-x","token":42})")); },
       std::nullopt},
      {"not an object", [&] { cloud_.Respond("POST", "/api/v0/login", Reply::Success(R"(["x"])")); }, std::nullopt},
      {"no data", [&] { cloud_.Respond("POST", "/api/v0/login", Reply::Success()); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearFaults();
    c.arrange();
    SessionData s;
    s.Nickname = "before";
    s.HardwareID = "hw-1";
    const SessionData before = s;
    auto st = s.DoAuthorized("code-unknown", "st", "hw-1");
    ASSERT_FALSE(st);
    if (c.code) {
      EXPECT_EQ(errno_::CodeOf(st.error()), c.code) << st.error().Text();
    }
    EXPECT_TRUE(s.SameFields(before)) << s.Dump();
    EXPECT_FALSE(Stored());
  }
}

TEST_F(SessionCloudTest, RefreshSessionCopiesTheAnswerAndSaves) {
  SessionData s = SignedIn();
  const std::string old_token = s.KVCloudToken;
  // The account changes after the token was issued, so the new nickname, region and cycle can
  // reach the record only through the renewal answer.
  Account changed = *accounts_->FindAccount("42");
  changed.nickname = "Alice 2";
  changed.region = "US";
  accounts_->UpdateAccount(changed);
  accounts_->SetRefreshCycle(3600);

  ASSERT_TRUE(s.RefreshSession());

  auto req = cloud_.LastRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->path, "/api/v0/refresh");
  EXPECT_EQ(req->Header("token"), old_token);
  EXPECT_EQ(req->Cookie("token"), old_token);
  EXPECT_EQ(req->Header("X-Session-id"), "sid-secret-1");

  EXPECT_NE(s.KVCloudToken, old_token);
  EXPECT_TRUE(accounts_->TokenValid(s.KVCloudToken));
  EXPECT_EQ(s.Nickname, "Alice 2");
  EXPECT_EQ(s.Region, "US");
  EXPECT_EQ(s.Username, "alice");
  EXPECT_EQ(s.Email, "alice@example.com");
  EXPECT_EQ(s.Phone, "13800000000");
  EXPECT_EQ(s.WechatNickname, "wx-alice");
  EXPECT_EQ(s.ProfileImage, "https://img.example/alice.png");
  EXPECT_EQ(s.RefreshCycle, 3600);
  EXPECT_EQ(s.FileSzMax, 104857600);
  // Exact equality holds because the fake clock does not move between the renewal and this line.
  EXPECT_EQ(s.RefreshSessionTime, clock_->Now());
  EXPECT_EQ(s.SessionID, "sid-secret-1");
  EXPECT_EQ(s.MeridID, "m-42");
  EXPECT_EQ(Stored(), s.ToJSON());
}

TEST_F(SessionCloudTest, RefreshAnswerWithoutTokenChangesNothing) {
  // An empty token means there is nothing to take over: the renewal reports success, but the new
  // nickname in the same answer is ignored and no entry is written.
  cloud_.Respond("GET", "/api/v0/refresh", Reply::Success(R"({"token":"","info":{"NickName":"changed"}})"));
  SessionData s = SignedIn();
  const SessionData before = s;
  ASSERT_TRUE(s.RefreshSession());
  EXPECT_TRUE(s.SameFields(before));
  EXPECT_FALSE(Stored());
}

TEST_F(SessionCloudTest, RefreshFailuresLeaveTheSessionAsItWas) {
  struct Case {
    const char* name;
    std::function<void(SessionData&)> arrange;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"revoked token (401)", [&](SessionData& s) { accounts_->Revoke(s.KVCloudToken); }, 7502},
      {"unknown token (401)", [](SessionData& s) { s.KVCloudToken = "tok-unknown"; }, 7502},
      {"no route (404): empty payload",
       [&](SessionData&) { cloud_.InjectFault("GET", "/api/v0/refresh", Fault::WithStatus(404)); }, std::nullopt},
      {"garbage", [&](SessionData&) { cloud_.InjectFault("GET", "/api/v0/refresh", Fault::Garbage()); },
       std::nullopt},
      {"wrong type", [&](SessionData&) {
         cloud_.Respond("GET", "/api/v0/refresh", Reply::Success(R"({"token":"t-new","info":{"UID":"x"}})"));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearFaults();
    SessionData s = SignedIn();
    // The arrangement may edit the record, as the unknown token case does, so the copy for
    // comparison is taken after it. Each round signs in with a newly issued token, so the one
    // revoked in the first case is not used again.
    c.arrange(s);
    const SessionData before = s;
    auto st = s.RefreshSession();
    ASSERT_FALSE(st);
    if (c.code) {
      EXPECT_EQ(errno_::CodeOf(st.error()), c.code) << st.error().Text();
    } else {
      // Unlike the sign-in test, a case without a code asserts that the error has none: 401 gives
      // 7502, while 404, garbage and wrong types give plain errors.
      EXPECT_FALSE(errno_::CodeOf(st.error())) << st.error().Text();
    }
    EXPECT_TRUE(s.SameFields(before));
    EXPECT_FALSE(Stored());
  }
}

TEST_F(SessionCloudTest, RefreshOfAnExpiredSessionAsksNobodyAndSignsOut) {
  SessionData s = SignedIn();
  // The record expires after 1 hour and the clock moves by 2, so RefreshSession must stop before
  // it sends a request.
  clock_->Advance(2h);
  auto st = s.RefreshSession();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errno_::IsCoded(st.error(), errno_::ErrLoginExpired));
  EXPECT_TRUE(cloud_.RequestsTo("/api/v0/refresh").empty());
  // No wait is needed: the event must be in the queue by the time RefreshSession returns.
  auto msg = core::CloudEventQueue().PopFor(0ms);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->IType, core::MsgSessionClear);
}

TEST_F(SessionCloudTest, NoTokenOrSessionIdReachesTheLog) {
  test::TempDir dir;
  infrastructure::log::Options options;
  options.file = dir.path() / "session.log";
  options.level = infrastructure::log::Level::Debug;
  options.to_stdout = false;
  options.signal_watcher = false;
  infrastructure::log::InitWithOptions(options);

  // Sign in, renew, store an older entry with a session id, load, expire, clear.
  SessionData s;
  s.SetClock(clock_);
  s.SessionID = "sid-secret-1";
  ASSERT_TRUE(s.DoAuthorized(accounts_->MintCode("42"), "st", "hw-1"));
  // Each renewal brings a new token, so the current one is added to the list after each step; a
  // token already replaced must not turn up in the log either.
  std::vector<std::string> secrets = {s.KVCloudToken, "sid-secret-1", "sid-old-secret"};
  ASSERT_TRUE(s.RefreshSession());
  secrets.push_back(s.KVCloudToken);
  s.RefreshSession();  // once more, for the request lines
  secrets.push_back(s.KVCloudToken);
  ASSERT_TRUE(keyring::Set(kOldSessionService, kOldSessionUser, R"({"SessionID":"sid-old-secret"})"));
  ASSERT_TRUE(keyring::Set(kSessionService, kSessionUser, R"({"meridid":"m-42","token":"tok-loaded-secret"})"));
  secrets.push_back("tok-loaded-secret");
  SessionData loaded;
  loaded.SetClock(clock_);
  ASSERT_TRUE(loaded.Load());
  clock_->Advance(24h);
  EXPECT_FALSE(loaded.Token());
  // The body is not valid JSON, yet holds a token, so masking it cannot rely on parsing the
  // answer.
  cloud_.InjectFault("GET", "/api/v0/refresh", Fault::Garbage(R"(oops "token":"tok-garbage-secret")"));
  secrets.push_back("tok-garbage-secret");
  // The clock has moved 24 hours on, so the expiry is moved as well. An expired record would end
  // the renewal before the request, and the garbage body would not be received.
  s.Expiry = clock_->Now() + 1h;
  EXPECT_FALSE(s.RefreshSession());
  ASSERT_TRUE(loaded.Clear("tok-loaded-secret"));
  ASSERT_TRUE(infrastructure::log::Flush());

  const std::string log = test::Slurp(options.file);
  // These four checks prove that the steps did write to the log. Without them the search below
  // would also pass on an empty file.
  ASSERT_NE(log.find("程序启动session="), std::string::npos) << log;
  ASSERT_NE(log.find("kvcloud token is expired."), std::string::npos) << log;
  ASSERT_NE(log.find("sd 清空 sd="), std::string::npos) << log;
  ASSERT_NE(log.find("refresh uri="), std::string::npos) << log;
  for (const auto& secret : secrets) {
    // An empty string is found in any text at position 0, so a missing token is reported here
    // rather than as a false match.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

}  // namespace
}  // namespace talvex::service::session
