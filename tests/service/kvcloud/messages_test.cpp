// Server messages: pulls, the handling of each kind of message, the sequence file, and a server
// that sends what it should not.
#include <fstream>
#include <set>
#include <thread>

#include "apps_fixture.h"

namespace talvex::service::kvcloud {
namespace {

using nlohmann::json;
using tools::devcloud::Fault;
using tools::devcloud::Reply;

json CloudMsg(const std::string& appid, const std::string& device, int opt = 3, const std::string& file = "a.txt") {
  return {{"msg_type", 1},
          {"content_type", 2},
          {"content", {{"version", "1"}, {"optType", opt}, {"appid", appid}, {"fileName", file},
                       {"fileSign", "sig-1"}, {"deviceid", device}}}};
}

json PasswordMsg(const std::string& meridid) {
  return {{"content_type", 1}, {"content", {{"version", "1"}, {"optType", 1}, {"meridid", meridid}}}};
}

TEST_F(AppsTest, EachMessageIsActedOnByItsRulesAndItsIdSaved) {
  SignInAsApp();
  const std::string uid = kUID;
  // Another account's password change only moves the id.
  apps_->PostMessage(uid, PasswordMsg("m-someone-else"));
  // A change made on this machine delivers nothing.
  apps_->PostMessage(uid, CloudMsg(kAppID, kHardwareID));
  // An application that is not on the list has no call-back: nothing is delivered, the id moves.
  apps_->PostMessage(uid, CloudMsg("app-unknown", "other-machine"));
  // Another kind of content is passed over.
  apps_->PostMessage(uid, {{"content_type", 9}, {"content", json::object()}});
  // The one delivery, with the file's name and signature; keys of the content in any case.
  apps_->PostMessage(uid, {{"content_type", 2},
                           {"content", {{"OPTTYPE", 3}, {"AppId", kAppID}, {"filename", "b.txt"},
                                        {"fileSign", "sig-2"}, {"deviceID", "other-machine"}}}});

  auto r = Call("PullMessage");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(app_.WaitReceived(1));
  EXPECT_EQ(Saved(), 5);
  EXPECT_EQ(app_.Received(), (std::vector<std::string>{R"({"msgType":3,"fileName":"b.txt","fileSign":"sig-2"})"}));
  EXPECT_TRUE(notifications_.Shown().empty());
  EXPECT_FALSE(Sess().KVCloudToken.empty());
  // The pull asked from the saved id, with the token and the machine id.
  auto pulls = cloud_.RequestsTo("/api/v0/msg/client");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].Query("seqid"), "0");
  EXPECT_EQ(pulls[0].Header("token"), Sess().KVCloudToken);
  EXPECT_EQ(pulls[0].Header("X-Machine-ID"), kHardwareID);
  // MsgSyncTime for each change made elsewhere (delivered or not) and for the pull; nothing for the
  // same-machine change.
  size_t stamps = 0;
  for (const auto& m : DrainEvents()) stamps += m.IType == core::MsgSyncTime ? 1 : 0;
  EXPECT_EQ(stamps, 3u);

  // Nothing new: one request, nothing handled again.
  ASSERT_TRUE(Call("PullMessage").has_value());
  EXPECT_EQ(cloud_.RequestsTo("/api/v0/msg/client").back().Query("seqid"), "5");
  EXPECT_EQ(app_.Received().size(), 1u);
}

TEST_F(AppsTest, AMessageWithTheSavedIdIsSkipped) {
  SignInAsApp();
  ASSERT_TRUE(SeqIDSave(Sess().OpenID, 7));
  // The server sends an old message again (its id equals the saved one), then a new one.
  apps_->PostRawMessage(kUID, 8, [&] {
    json m = CloudMsg(kAppID, "other", 1, "old.txt");
    m["msgid"] = "7";
    m["to_uid"] = Sess().OpenID;
    return m;
  }());
  apps_->PostRawMessage(kUID, 9, [&] {
    json m = CloudMsg(kAppID, "other", 2, "new.txt");
    m["msgid"] = "8";
    m["to_uid"] = Sess().OpenID;
    return m;
  }());
  ASSERT_TRUE(daemon_->PullMsg().has_value());
  ASSERT_TRUE(app_.WaitReceived(1));
  EXPECT_EQ(app_.Received(), (std::vector<std::string>{R"({"msgType":2,"fileName":"new.txt","fileSign":"sig-1"})"}));
  EXPECT_EQ(Saved(), 8);
}

TEST_F(AppsTest, PasswordChangeSignsOutAndNotifiesInTheSettingsLanguage) {
  SignInAsApp();
  struct Case {
    std::string language;
    std::string text;
  };
  const Case cases[] = {
      {"zh_TW", "您的QVS ID密碼已被修改，需要重新登入以確保帳號安全。"},
      {"zh_CN", "您的QVS ID密码已被修改，需要重新登录以确保帐号安全。"},
      {"en_US", "Your QVS ID password has been modified. Log in again to ensure account security."},
      {"", "Your QVS ID password has been modified. Log in again to ensure account security."},
  };
  size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    infrastructure::config::SetDefault("LANGUAGE", c.language);
    apps_->PostMessage(kUID, PasswordMsg(Sess().MeridID));
    ASSERT_TRUE(Call("PullMessage").has_value());
    ASSERT_TRUE(notifications_.WaitShown(++shown));
    const auto n = notifications_.Shown().back();
    EXPECT_EQ(n.body, c.text);
    EXPECT_EQ(n.app_name, "QVS ID");
    EXPECT_EQ(n.icon, "qvs-id");
    EXPECT_EQ(n.summary, "");
    EXPECT_EQ(n.replaces_id, 0u);
    EXPECT_EQ(n.timeout, -1);
    // The sign-out goes through the event queue, with the token.
    bool cleared = false;
    for (const auto& m : DrainEvents()) {
      cleared |= m == core::MsgSt{core::MsgSessionClear, Sess().KVCloudToken};
    }
    EXPECT_TRUE(cleared);
  }
}

TEST_F(AppsTest, BadMessagesArePassedOverAndTheGoodOnesHandled) {
  SignInAsApp();
  const std::string me = Sess().OpenID;
  auto with = [&](json m, const std::string& id, const std::string& to) {
    m["msgid"] = id;
    m["to_uid"] = to;
    return m;
  };
  int order = 0;
  // Another account's message, a non-numeric id, a field out of range, content that does not
  // decode, a message that is not an object: none of them may hold up the ones behind it.
  apps_->PostRawMessage(kUID, ++order, with(CloudMsg(kAppID, "x"), "1", "o-someone-else"));
  apps_->PostRawMessage(kUID, ++order, with(CloudMsg(kAppID, "x"), "two", me));
  apps_->PostRawMessage(kUID, ++order, with(json{{"content_type", 300}, {"content", json::object()}}, "3", me));
  apps_->PostRawMessage(kUID, ++order, with(json{{"content_type", 2}, {"content", {{"optType", "x"}}}}, "4", me));
  apps_->PostRawMessage(kUID, ++order, json("not a message"));
  apps_->PostRawMessage(kUID, ++order, with(CloudMsg(kAppID, "other", 5, "good.txt"), "6", me));
  // A password change behind them is still acted on.
  apps_->PostRawMessage(kUID, ++order, with(PasswordMsg(Sess().MeridID), "7", me));

  ASSERT_TRUE(Call("PullMessage").has_value());
  ASSERT_TRUE(app_.WaitReceived(1));
  EXPECT_EQ(app_.Received(), (std::vector<std::string>{R"({"msgType":5,"fileName":"good.txt","fileSign":"sig-1"})"}));
  ASSERT_TRUE(notifications_.WaitShown(1));
  EXPECT_EQ(Saved(), 7);
}

TEST_F(AppsTest, ConcurrentPullsHandleEveryMessageOnce) {
  SignInAsApp();
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) apps_->PostMessage(kUID, CloudMsg(kAppID, "other", 1, std::to_string(i)));
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      auto conn = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
      if (!conn) return;
      for (int k = 0; k < 3; ++k) (void)(*conn)->Call(kBusName, kPath, kInterface, "PullMessage", {}, kWait);
    });
  }
  for (int t = 0; t < 4; ++t) callers.emplace_back([&] { (void)daemon_->PullMsg(); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(app_.WaitReceived(kMessages));
  auto got = app_.Received();
  EXPECT_EQ(got.size(), static_cast<size_t>(kMessages));
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
  EXPECT_EQ(Saved(), kMessages);
}

TEST_F(AppsTest, PullMessageNeedsASessionAndTheRegionCN) {
  SetAllowList(json::array());
  StartDaemon();
  auto signed_out = Call("PullMessage");
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(RemoteName(signed_out.error()), "com.talvex.kvcloud.Daemon.PullMessage");
  EXPECT_NE(signed_out.error().Text().find("7501"), std::string::npos) << signed_out.error().Text();

  auto account = *accounts_->FindAccount(kUID);
  account.region = "US";
  accounts_->UpdateAccount(account);
  SignIn();
  apps_->PostMessage(kUID, CloudMsg(kAppID, "other"));
  auto r = Call("PullMessage");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(RemoteName(r.error()), "com.talvex.kvcloud.Daemon.PullMessage");
  EXPECT_NE(r.error().Text().find(R"("code":7517)"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(cloud_.RequestsTo("/api/v0/msg/client").empty());

  // A cloud-file message pulled outside CN (the sign-in's pull) stays unhandled.
  ASSERT_TRUE(daemon_->PullMsg().has_value());
  EXPECT_EQ(Saved(), 0);
}

TEST_F(AppsTest, ABrokenServerGivesAnErrorAndMovesNothing) {
  SignInAsApp();
  apps_->PostMessage(kUID, CloudMsg(kAppID, "other"));
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"garbage", [&] { cloud_.InjectFault("GET", "/api/v0/msg/client", Fault::Garbage()); }},
      {"cut short", [&] { cloud_.InjectFault("GET", "/api/v0/msg/client", Fault::Truncated()); }},
      {"server error", [&] { cloud_.InjectFault("GET", "/api/v0/msg/client", Fault::WithStatus(500)); }},
      {"data not an array",
       [&] { cloud_.InjectFault("GET", "/api/v0/msg/client", Fault::WithStatus(200, R"({"result":true,"data":{"a":1}})")); }},
      {"no data", [&] { cloud_.InjectFault("GET", "/api/v0/msg/client", Fault::WithStatus(200, R"({"result":true})")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearFaults();
    c.arrange();
    auto r = Call("PullMessage");
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(Saved(), 0);
  }
  cloud_.ClearFaults();
  ASSERT_TRUE(Call("PullMessage").has_value());
  ASSERT_TRUE(app_.WaitReceived(1));
  EXPECT_EQ(Saved(), 1);
}

TEST_F(AppsTest, TheSequenceFileKeepsOtherAccountsAndRefusesACorruptOne) {
  SignInAsApp();
  ASSERT_TRUE(SeqIDSave("o-other", 41));
  apps_->PostMessage(kUID, CloudMsg(kAppID, "other"));
  ASSERT_TRUE(Call("PullMessage").has_value());
  auto stored = json::parse(test::Slurp(SeqIDPath()));
  EXPECT_EQ(stored, (json{{"o-other", 41}, {Sess().OpenID, 1}}));

  // A corrupt file fails the pull until repaired; it is not overwritten.
  { std::ofstream(SeqIDPath()) << "{\"o-other\":"; }
  apps_->PostMessage(kUID, CloudMsg(kAppID, "other"));
  EXPECT_FALSE(Call("PullMessage").has_value());
  EXPECT_EQ(test::Slurp(SeqIDPath()), "{\"o-other\":");
  EXPECT_EQ(app_.Received().size(), 1u);
}

TEST_F(AppsTest, SignInPullsAtOnce) {
  SetAllowList(json::array({Entry(SelfExe())}));
  apps_->PostMessage(kUID, CloudMsg(kAppID, "other"));
  StartDaemon();
  daemon_->TaskDealing();
  SignIn();
  ASSERT_TRUE(app_.WaitReceived(1));
  ASSERT_TRUE(test::WaitFor([&] { return Saved() == 1; }, kWait));
}

}  // namespace
}  // namespace talvex::service::kvcloud
