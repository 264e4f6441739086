// The methods behind single requests: nickname, emptying the storage, auto-login key, access token.
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace talvex::service::kvcloud {
namespace {

using tools::devcloud::Fault;
using tools::devcloud::Reply;

// The JSON body of a coded D-Bus error.
nlohmann::json CodedBody(const base::Error& e) {
  // An error that isn't remote, or that carries another D-Bus name, gives JSON null. Indexing that
  // null by "code" yields null again, so a caller's comparison with a number fails as an ordinary
  // expectation.
  const auto* r = e.Find<dc::RemoteError>();
  if (r == nullptr || r->name != "org.freedesktop.DBus.Error.Failed") return nullptr;
  // With exceptions switched off, text that isn't JSON comes back as a discarded value instead of
  // throwing here.
  return nlohmann::json::parse(r->message, nullptr, false);
}

// One call has to reach five places: the server's account, the session in memory, the userInfo
// property, the UserData signal and the keyring entry. Each is checked for the trimmed "Neo", so
// an update that skips one of them shows up.
TEST_F(DaemonTest, SetNicknameStoresAndAnnouncesTheTrimmedName) {
  StartDaemon();
  SignIn();
  auto r = Call("SetNickname", {dc::MakeString("  Neo \t")});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->at(0).Get<bool>(), true);
  EXPECT_EQ(accounts_->FindAccount(kUID)->nickname, "Neo");
  auto req = cloud_.RequestsTo("/api/daemon/userinfo");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Header("X-TalvexID-SessionID"), Sess().SessionID);
  EXPECT_EQ(nlohmann::json::parse(req[0].body), (nlohmann::json{{"nickname", "Neo"}}));
  EXPECT_EQ(Sess().Nickname, "Neo");
  EXPECT_EQ(MapString(daemon_->userInfo.Get(), "nickname"), "Neo");
  ASSERT_TRUE(signals_->Wait([](const dc::Message& m) {
    auto u = UserDataChange(m);
    return u && MapString(*u, "nickname") == "Neo";
  }));
  // A missing keyring entry becomes "", where the search finds nothing and the check fails. The
  // search is on raw text, so it also relies on the entry being written without a space after the
  // colon.
  EXPECT_NE(Stored().value_or("").find("\"nickname\":\"Neo\""), std::string::npos);
}

TEST_F(DaemonTest, SetNicknameFailuresAreCodedAndChangeNothing) {
  StartDaemon();
  SignIn();
  const std::string before = Sess().Nickname;

  // Blanks only: 7501 without any request.
  auto blank = Call("SetNickname", {dc::MakeString(" \t\n ")});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(CodedBody(blank.error())["code"], 7501);
  EXPECT_TRUE(cloud_.RequestsTo("/api/daemon/userinfo").empty());

  // Each pair is the code the server answers with and the code the caller must see: 10011 comes
  // out as 7515, 10021 as 7518.
  for (auto [server_code, want] : {std::pair{10011, 7515}, std::pair{10021, 7518}}) {
    server_->FailNicknames(server_code);
    auto r = Call("SetNickname", {dc::MakeString("Neo")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodedBody(r.error())["code"], want) << r.error().Text();
  }
  EXPECT_EQ(Sess().Nickname, before);
  EXPECT_EQ(accounts_->FindAccount(kUID)->nickname, before);
}

TEST_F(DaemonTest, EmptyAnnouncesOnlyWhatTheServerConfirmed) {
  StartDaemon();
  SignIn();
  // The fault is used up by the first call, so the second one succeeds without the faults being
  // cleared.
  cloud_.InjectFault("DELETE", "/api/v1/yun/empty", Fault::WithStatus(500), 1);
  auto failed = Call("Empty");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodedBody(failed.error())["code"], 7506);
  EXPECT_EQ(server_->EmptiedCount(kUID), 0);

  auto r = Call("Empty");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(server_->EmptiedCount(kUID), 1);
  // The last request is taken because it belongs to the successful second call.
  EXPECT_EQ(cloud_.RequestsTo("/api/v1/yun/empty").back().Header("token"), Sess().KVCloudToken);
  ASSERT_TRUE(signals_->Wait(IntSignal("CloudStorageEmpty", 1)));
  // This counts the signal whatever its value and over both calls, so an announcement made by the
  // failed first call would raise the count to 2.
  EXPECT_EQ(signals_->Count([](const dc::Message& m) { return IsKVSignal(m, "CloudStorageEmpty"); }), 1u);
}

TEST_F(DaemonTest, EmptyWithoutSessionGivesTheTokenError) {
  StartDaemon();
  auto r = Call("Empty");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodedBody(r.error())["code"], 7501);
  EXPECT_TRUE(cloud_.RequestsTo("/api/v1/yun/empty").empty());
}

TEST_F(DaemonTest, AutoLoginKeyAndAccessToken) {
  StartDaemon();
  SignIn();
  auto key = Call("MeridLoginToken");
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  ASSERT_EQ(server_->LoginKeys().size(), 1u);
  EXPECT_EQ(key->at(0).Get<std::string>(), server_->LoginKeys()[0].key);
  auto req = cloud_.RequestsTo("/api/daemon/registerloginkey").at(0);
  EXPECT_EQ(req.Query("username"), "demo");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");

  // The request key is md5(secret + token): devcloud checks it.
  const std::string access = daemon_->GetAccessToken();
  // An empty string is how GetAccessToken reports failure, so it is ruled out before the value is
  // compared.
  ASSERT_FALSE(access.empty());
  EXPECT_EQ(access, server_->AccessTokens().at(Sess().KVCloudToken));
  auto at = cloud_.RequestsTo("/api/v0/meridAccessToken").at(0);
  EXPECT_EQ(at.Query("key"), tools::devcloud::Md5Hex(std::string(tools::devcloud::kDefaultClientSecret) +
                                                      Sess().KVCloudToken));
  EXPECT_EQ(at.Cookie("token"), Sess().KVCloudToken);
  EXPECT_EQ(at.Header("Referer"), cloud_.BaseURL());

  // Another secret on the server's side: no access token, never an error.
  server_->SetClientSecret("another-secret-0000000000000000");
  // The earlier call succeeded with the same session token, so an empty result here also shows
  // that its access token isn't reused.
  EXPECT_EQ(daemon_->GetAccessToken(), "");
}

TEST_F(DaemonTest, MalformedAnswersToKeyAndTokenRequestsAreErrors) {
  StartDaemon();
  SignIn();
  // Taken after sign-in and compared at the very end, so one check covers all the bad answers in
  // between.
  const auto before = Stored();
  // The auto-login key's answer is decoded like a record: a missing or null key is an empty key.
  struct KeyCase {
    std::string body;
    // True expects code 7500; false expects a successful call that returns an empty string.
    bool error;
  };
  // The failing bodies differ in kind: text that isn't JSON, a key of the wrong type, and valid
  // JSON that isn't an object.
  for (const auto& c : {KeyCase{"not json", true}, KeyCase{R"({"autoLoginKey":5})", true}, KeyCase{"[1]", true},
                        KeyCase{"{}", false}, KeyCase{R"({"autoLoginKey":null})", false}}) {
    SCOPED_TRACE(c.body);
    cloud_.Respond("GET", "/api/daemon/registerloginkey", Reply::Json(c.body));
    auto r = Call("MeridLoginToken");
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(CodedBody(r.error())["code"], 7500) << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->at(0).Get<std::string>(), "");
    }
  }
  // A failed request gives the transport error itself (uncoded: 7500 with its text), not 7506.
  cloud_.InjectFault("GET", "/api/daemon/registerloginkey", Fault::Drop());
  // The last canned answer above would make this call succeed, so the failure shows that the
  // dropped connection takes precedence over it.
  auto dropped = Call("MeridLoginToken");
  ASSERT_FALSE(dropped.has_value());
  auto body = CodedBody(dropped.error());
  EXPECT_EQ(body["code"], 7500) << dropped.error().Text();
  EXPECT_NE(body["msg"], "network error");
  // The inequality above would also hold for a missing msg. Reading it as a string throws in that
  // case, so this line demands a real, non-empty text.
  EXPECT_FALSE(body["msg"].get<std::string>().empty());
  cloud_.ClearFaults();
  // The bodies are not JSON, a token of the wrong type, and no data at all. A "result" of true
  // doesn't rescue the last two.
  for (const auto& body : {std::string("<html/>"), std::string(R"({"result":true,"data":{"access_token":[]}})"),
                           std::string(R"({"result":true})")}) {
    SCOPED_TRACE(body);
    cloud_.Respond("GET", "/api/v0/meridAccessToken", Reply::Json(body));
    // Unlike MeridLoginToken, which reports an undecodable answer as an error, GetAccessToken
    // returns a plain string, and an empty one stands for every bad answer here.
    EXPECT_EQ(daemon_->GetAccessToken(), "");
  }
  EXPECT_EQ(Stored(), before);
}

}  // namespace
}  // namespace talvex::service::kvcloud

namespace talvex::service::kvcloud {
namespace {

TEST_F(DaemonTest, ConstructionNeedsTheOsVersionAndLoadsTheStoredSession) {
  std::filesystem::remove(dir_.path() / "root/etc/os-version");
  infrastructure::hardware::Hardware hw;
  hw.ID = kHardwareID;
  auto missing = newDaemon(hw, *sess_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Find<OsInfoFetchError>(), nullptr) << missing.error().Text();
  // A failed construction must not leave itself behind as the global instance.
  EXPECT_EQ(Instance(), nullptr);

  // The file has to be back before StartDaemon, or construction would fail as it did above.
  dir_.Write("root/etc/os-version", "[Version]\nEditionName=Professional\nMajorVersion=6\nMinorVersion=1\n");
  // The session is stored before the daemon starts because construction is what loads it.
  ASSERT_TRUE(infrastructure::keyring::Set(session::kSessionService, session::kSessionUser,
                                           R"({"meridid":"m-7","uid":"7","region":"CN","username":"bob"})"));
  StartDaemon();
  EXPECT_EQ(Instance(), daemon_.get());
  EXPECT_EQ(daemon_->osinfo().OsName, "qvs");
  EXPECT_EQ(daemon_->osinfo().OsEdition, "Professional");
  // Major 6 and minor 1 are joined with a dot.
  EXPECT_EQ(daemon_->osinfo().OsVerion, "6.1");
  EXPECT_EQ(MapString(daemon_->userInfo.Get(), "meridid"), "m-7");
  auto info = daemon_->GetUserInfo();
  // The stored uid is the string "7" and is converted to a number.
  EXPECT_EQ(info.UserID, 7);
  EXPECT_EQ(info.Region, "CN");
  EXPECT_EQ(info.HardwareID, kHardwareID);
  // The stored record has the username "bob", yet GetUserInfo leaves this field empty.
  EXPECT_EQ(info.Username, "");
  // The cloud settings stay readable after the os-version file was read.
  EXPECT_EQ(daemon_->CfgItem().SyncCycleMin, 30);
  EXPECT_EQ(infrastructure::config::GetString("kvcloud.ClientID"), "kv-client-id");
}

}  // namespace
}  // namespace talvex::service::kvcloud
