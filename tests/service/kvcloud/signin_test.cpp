// Sign-in through the sign-in client, authorization failures, and sign-out, end to end.
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "infrastructure/errno/coded_error.h"
#include "service/core/msg.h"

namespace talvex::service::kvcloud {
namespace {

using tools::devcloud::Fault;
using tools::devcloud::Reply;

std::string RemoteName(const base::Error& e) {
  const auto* r = e.Find<dc::RemoteError>();
  return r ? r->name : "<not remote>";
}

TEST_F(DaemonTest, SignInThroughTheSignInClientStoresAndAnnouncesTheSession) {
  StartDaemon();
  SignIn();

  // The sign-in client was handed this object's coordinates and the configured request.
  auto regs = desktop_->Registers();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].client_id, "kv-client-id");
  EXPECT_EQ(regs[0].bus_name, "com.talvex.kvcloud.Daemon");
  EXPECT_EQ(regs[0].path, "/com/talvex/kvcloud/Daemon");
  EXPECT_EQ(regs[0].interface, "com.talvex.kvcloud.Daemon");
  auto auths = desktop_->Authorizes();
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].client_id, "kv-client-id");
  EXPECT_EQ(auths[0].scopes, (std::vector<std::string>{"base", "user"}));
  EXPECT_EQ(auths[0].redirect, cloud_.BaseURL() + "/oauth/callback");
  EXPECT_EQ(auths[0].state, "st-42");

  // The code went to the cloud API with this machine's id.
  auto logins = cloud_.RequestsTo("/api/v0/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Header("X-Machine-ID"), kHardwareID);

  // LoginState: three separate arguments on the account object's path.
  const dc::Message& state = signals_->seen().back();
  ASSERT_EQ(state.args.size(), 3u);
  EXPECT_EQ(dc::ReadInt32(state.args[0]), 1);
  EXPECT_EQ(dc::ReadString(state.args[1]), "m-10001");
  EXPECT_EQ(dc::ReadString(state.args[2]), "10001");
  // LoginStatus 1 as one "av" argument, and UserData, before it.
  EXPECT_EQ(signals_->Count(LoginStatus(1)), 1u);
  std::optional<dc::VariantMap> user_data;
  for (const auto& m : signals_->seen()) {
    if (auto u = UserDataChange(m)) user_data = u;
  }
  ASSERT_TRUE(user_data.has_value());
  EXPECT_EQ(MapString(*user_data, "meridid"), "m-10001");
  EXPECT_EQ(MapString(*user_data, "openid"), "o-10001");
  EXPECT_EQ(MapString(*user_data, "username"), "demo");
  EXPECT_EQ(user_data->count("token"), 0u);

  // Stored in the keyring, and the event loop is told.
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  auto j = nlohmann::json::parse(*stored);
  EXPECT_EQ(j["token"], Sess().KVCloudToken);
  EXPECT_EQ(j["kv_cloud_login"], true);
  EXPECT_EQ(j["session_id"], Sess().SessionID);
  ASSERT_EQ(Sess().MeridID, "m-10001");
  PopSignInEvents();

  // The properties read back live.
  auto prop = client_->Call(kBusName, kPath, "org.freedesktop.DBus.Properties", "Get",
                            {dc::MakeString(kInterface), dc::MakeString("MachineID")}, kWait);
  ASSERT_TRUE(prop.has_value()) << prop.error().Text();
  EXPECT_EQ(prop->at(0).Get<dc::Variant>()->Get<std::string>(), kHardwareID);
}

TEST_F(DaemonTest, SignInClientFailuresEndLoginWithTheirError) {
  StartDaemon();
  desktop_->SetAnswer(tools::devdesktop::Answer::Refuse);
  auto r = Call("Login");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(RemoteName(r.error()), "com.talvex.kvcloud.Daemon.Login");
  EXPECT_NE(r.error().Text().find("the sign-in page cannot be shown"), std::string::npos) << r.error().Text();

  // Cancelled on the sign-in page: LoginStatus 2, nothing stored.
  desktop_->SetAnswer(tools::devdesktop::Answer::Cancel);
  ASSERT_TRUE(Call("Login").has_value());
  ASSERT_TRUE(signals_->Wait(LoginStatus(2)));
  EXPECT_FALSE(Stored().has_value());
  EXPECT_TRUE(Sess().KVCloudToken.empty());
}

// The object's answer to an authorization the cloud API refuses or answers badly: the error, no
// signal, and the stored session exactly as it was.
TEST_F(DaemonTest, RejectedOrMalformedAuthorizationChangesNothing) {
  const std::string before =
      R"({"meridid":"m-7","openid":"o-7","uid":"7","token":"tok-before","username":"old","kv_cloud_login":true})";
  ASSERT_TRUE(infrastructure::keyring::Set(session::kSessionService, session::kSessionUser, before));
  StartDaemon();
  ASSERT_EQ(Sess().KVCloudToken, "tok-before");
  // Construction's own look at the stored session (it has no expiry: its sign-out is posted).
  for (const auto& m : DrainEvents()) EXPECT_EQ(m.IType, core::MsgSessionClear);
  desktop_->SetAnswer(tools::devdesktop::Answer::Ignore);  // each Login waits for the answer below

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
    int want_code;  // in the error's JSON; 0 = not a coded error
  };
  const std::vector<Case> cases = {
      {"unknown code", [] {}, "code-never-minted", 7521},
      {"garbage", [&] { cloud_.InjectFault("POST", "/api/v0/login", Fault::Garbage()); }, "any", 0},
      {"wrong types",
       [&] {
         cloud_.Respond("POST", "/api/v0/login", Reply::Json(R"({"result":true,"data":{"token":5,"openid":[]}})"));
       },
       "any", 0},
      {"server error", [&] { cloud_.InjectFault("POST", "/api/v0/login", Fault::WithStatus(500)); }, "any", 7506},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearFaults();
    c.arrange();
    ASSERT_TRUE(Call("Login").has_value());
    auto r = CallAsSignInClient("OnAuthorized", {dc::MakeString(c.code), dc::MakeString("st-42")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(RemoteName(r.error()), "com.talvex.kvcloud.Daemon.OnAuthorized");
    if (c.want_code != 0) {
      EXPECT_NE(r.error().Text().find("\"code\":" + std::to_string(c.want_code)), std::string::npos)
          << r.error().Text();
    }
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(Sess().KVCloudToken, "tok-before");
    EXPECT_EQ(Sess().Username, "old");
  }
  // Nothing was announced: the first signal of the object is the marker below.
  SendMarker();
  ASSERT_TRUE(signals_->Wait(LoginStatus(2)));
  EXPECT_EQ(signals_->Count(LoginStatus(1)), 0u);
  EXPECT_EQ(signals_->Count(IsLoginState), 0u);
  EXPECT_EQ(signals_->Count([](const dc::Message& m) { return UserDataChange(m).has_value(); }), 0u);
  EXPECT_EQ(core::CloudEventQueue().Size(), 0u);
}

// The sign-in client's answers are taken only from the owner of its bus name, and only while a
// Login waits for them; anything else is refused with the method's named error and changes nothing.
TEST_F(DaemonTest, SignInAnswersAreTakenOnlyFromTheSignInClientWhileALoginWaits) {
  StartDaemon();
  desktop_->SetAnswer(tools::devdesktop::Answer::Ignore);
  auto code = [&] {
    auto minted = tools::devdesktop::DevCloudCodes(cloud_.BaseURL(), kUID)({"kv-client-id", {}, "", "st-42"});
    EXPECT_TRUE(minted.has_value());
    return minted.value_or("");
  };
  struct Case {
    std::string name;
    bool login_first;
    bool from_sign_in_client;
    std::string method;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"authorized without a Login", false, true, "OnAuthorized", "no sign-in is waiting"},
      {"cancel without a Login", false, true, "OnCancel", "no sign-in is waiting"},
      {"authorized from another program", true, false, "OnAuthorized", "the caller is not the sign-in client"},
      {"cancel from another program", true, false, "OnCancel", "the caller is not the sign-in client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.login_first) {
      ASSERT_TRUE(Call("Login").has_value());
    }
    std::vector<dc::Variant> args;
    if (c.method == "OnAuthorized") args = {dc::MakeString(code()), dc::MakeString("st-42")};
    auto r = c.from_sign_in_client ? CallAsSignInClient(c.method, args) : Call(c.method, args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(RemoteName(r.error()), "com.talvex.kvcloud.Daemon." + c.method);
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
  EXPECT_TRUE(cloud_.RequestsTo("/api/v0/login").empty());
  EXPECT_FALSE(Stored().has_value());
  EXPECT_TRUE(Sess().KVCloudToken.empty());
  SendMarker();
  ASSERT_TRUE(signals_->Wait(LoginStatus(2)));
  EXPECT_EQ(signals_->Count(AnyLoginStatus), 1u);  // only the marker
  EXPECT_EQ(signals_->Count(IsLoginState), 0u);

  // The waiting Login (the last refused answers left it waiting) takes the sign-in client's answer,
  // once.
  ASSERT_TRUE(CallAsSignInClient("OnAuthorized", {dc::MakeString(code()), dc::MakeString("st-42")}).has_value());
  EXPECT_EQ(Sess().MeridID, "m-10001");
  auto again = CallAsSignInClient("OnCancel");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find("no sign-in is waiting"), std::string::npos) << again.error().Text();
}

TEST_F(DaemonTest, LogoutSignsOutEverywhereWithTheCredentialsFromBeforeTheClear) {
  StartDaemon();
  SignIn();
  // An entry of the older layout is dropped with the current one.
  ASSERT_TRUE(infrastructure::keyring::Set(session::kOldSessionService, session::kOldSessionUser,
                                           R"({"SessionID":"sid-old"})"));
  const std::string token = Sess().KVCloudToken;
  const std::string sid = Sess().SessionID;
  PopSignInEvents();  // their handling is the server messages' and the switches'
  daemon_->TaskDealing();

  ASSERT_TRUE(Call("Logout").has_value());
  auto state = signals_->Wait([](const dc::Message& m) { return IsLoginState(m) && !m.args.empty() &&
                                                                dc::ReadInt32(m.args[0]) == 2; });
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->args.size(), 2u);
  EXPECT_EQ(dc::ReadString(state->args[1]), "");
  EXPECT_EQ(signals_->Count(LoginStatus(3)), 1u);
  std::optional<dc::VariantMap> user_data;
  for (const auto& m : signals_->seen()) {
    if (auto u = UserDataChange(m)) user_data = u;
  }
  ASSERT_TRUE(user_data.has_value());
  EXPECT_EQ(MapString(*user_data, "meridid"), "");

  EXPECT_FALSE(Stored().has_value());
  EXPECT_FALSE(Stored(session::kOldSessionService).has_value());
  EXPECT_TRUE(Sess().KVCloudToken.empty());
  EXPECT_TRUE(Sess().MeridID.empty());
  EXPECT_TRUE(Sess().SessionID.empty());

  // Both servers were told, with what the session held before it was emptied.
  ASSERT_TRUE(test::WaitFor([&] { return !accounts_->TokenValid(token) && !server_->SessionOpen(sid); }, kWait));
  auto id_logout = cloud_.RequestsTo("/oauth2/logout");
  ASSERT_EQ(id_logout.size(), 1u);
  EXPECT_EQ(id_logout[0].Cookie("kalvorine"), sid);
  EXPECT_EQ(id_logout[0].Header("Referer"), cloud_.BaseURL());
  auto cloud_logout = cloud_.RequestsTo("/api/v0/logout");
  ASSERT_EQ(cloud_logout.size(), 1u);
  EXPECT_EQ(cloud_logout[0].Header("token"), token);

  // Neither the token nor the session id reached the log.
  const std::string log = Log();
  EXPECT_NE(log.find("【KVCloud】触发信号登出"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(sid), std::string::npos);
}

TEST_F(DaemonTest, LogoutWhileSignedOutFailsAndPostsNothing) {
  StartDaemon();
  auto available = Call("Available");
  ASSERT_TRUE(available.has_value());
  EXPECT_EQ(available->at(0).Get<bool>(), true);

  auto r = Call("Logout");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(RemoteName(r.error()), "com.talvex.kvcloud.Daemon.Logout");
  EXPECT_NE(r.error().Text().find("\"code\":7501"), std::string::npos) << r.error().Text();
  EXPECT_EQ(core::CloudEventQueue().Size(), 0u);
  EXPECT_TRUE(cloud_.RequestsTo("/oauth2/logout").empty());
  EXPECT_TRUE(cloud_.RequestsTo("/api/v0/logout").empty());

  // A sign-out event for a session that is already gone only logs.
  daemon_->SessionClear();
  EXPECT_NE(Log().find("KVCloudToken 和SessionID  session 被清空完毕"), std::string::npos);
  EXPECT_EQ(signals_->Count(AnyLoginStatus), 0u);
}

// The start-up check drops only a session that has a user name but no token.
TEST_F(DaemonTest, TokenErrLogoutDropsOnlyASessionWithUserNameAndNoToken) {
  StartDaemon();
  struct Case {
    std::string username;
    std::string token;
    bool dropped;
  };
  for (const Case& c : {Case{"alice", "tok-1", false}, Case{"", "", false}, Case{"alice", "", true}}) {
    SCOPED_TRACE(c.username + "/" + c.token);
    sess_->Change([&](session::SessionData& s) {
      s.MeridID = "m-1";
      s.Username = c.username;
      s.KVCloudToken = c.token;
    });
    daemon_->KVCloudTokenErrLogout();
    SendMarker();
    ASSERT_TRUE(signals_->Wait(LoginStatus(2)));
    EXPECT_EQ(Sess().MeridID.empty(), c.dropped);
    EXPECT_EQ(signals_->Count(LoginStatus(3)), c.dropped ? 1u : 0u);
    EXPECT_EQ(signals_->Count(IsLoginState), c.dropped ? 1u : 0u);
  }
  const dc::Message* state = nullptr;
  for (const auto& m : signals_->seen()) {
    if (IsLoginState(m)) state = &m;
  }
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->args.size(), 2u);
  EXPECT_EQ(dc::ReadInt32(state->args[0]), 2);
  EXPECT_EQ(dc::ReadString(state->args[1]), "");
  EXPECT_EQ(MapString(daemon_->userInfo.Get(), "meridid"), "");
  // The keyring is not touched.
  EXPECT_TRUE(cloud_.RequestsTo("/api/v0/logout").empty());
}

}  // namespace
}  // namespace talvex::service::kvcloud
