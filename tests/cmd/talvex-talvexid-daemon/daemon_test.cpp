// talvex-talvexid-daemon end to end: sign-in handed over through the account object, the session
// kept across restarts, sign-out, one daemon per user, idle exit, and the account object's answers
// to bad input.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/talvex-talvexid-daemon/harness.h"
#include "infrastructure/dbus_conn/connection.h"

namespace talvex::test::daemon {
namespace {

// Runs the daemon as a separate process and judges it from outside: by the replies and signals of
// its account object, the keyring entries, its printed output, its exit status and the requests
// the test cloud received. Tests that need a stored session write it to the keyring before the
// start, because the daemon picks it up while starting. Work that goes on after a reply is polled
// for with a time limit. The small helpers turn replies into plain strings that can be compared;
// an error that did not come from the remote side gives an empty name, so it cannot pass for an
// expected one.
std::string RemoteName(const infrastructure::base::Error& e) {
  auto* r = e.Find<dc::RemoteError>();
  return r != nullptr ? r->name : "";
}

// Builds a well-formed hand-over, with all three values as strings. The test of bad input writes
// its maps by hand, because this helper cannot leave a key out or give it another type.
dc::VariantMap SessionHandOver(const std::string& client_id, const std::string& meridid, const std::string& sid) {
  return {{"client_id", dc::MakeString(client_id)},
          {"meridid", dc::MakeString(meridid)},
          {"session_id", dc::MakeString(sid)}};
}

// The two marker texts keep a missing key and a value of the wrong type apart from an empty
// string. A check such as Mobile == "" therefore passes only when the key is there and holds an
// empty string.
std::string MapString(const dc::VariantMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<absent>" : dc::ReadString(it->second).value_or("<not a string>");
}

using DaemonTest = DaemonHarness;

// Follows one sign-in from end to end: Set with a client id other than the daemon's own, then
// register, authorize and call-back at the sign-in client, then the LoginState signal, the keyring
// entry and the published properties.
TEST_F(DaemonTest, SetWithForeignClientSignsInThroughTheSignInClient) {
  StartReadyDaemon();
  ASSERT_FALSE(IsLogin());
  const std::string sid = server_->OpenSession(kUID);
  ASSERT_FALSE(sid.empty());

  auto r = CallAccount("Set", {dc::MakeVariantMap(SessionHandOver("control-center", "m-10001", sid))});
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  // The sign-in client was asked with the daemon's own settings, not the caller's client id.
  ASSERT_TRUE(desktop_->WaitCallbacks(1, kWait)) << Output();
  auto registers = desktop_->Registers();
  // The size is asserted, not just expected, because the lines below index element 0. It also
  // shows that one Set leads to one registration.
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].client_id, kClientID);
  EXPECT_EQ(registers[0].bus_name, kKVName);
  auto authorizes = desktop_->Authorizes();
  ASSERT_EQ(authorizes.size(), 1u);
  EXPECT_EQ(authorizes[0].client_id, kClientID);
  EXPECT_EQ(authorizes[0].scopes, (std::vector<std::string>{"base", "user"}));
  EXPECT_EQ(authorizes[0].redirect, cloud_.BaseURL() + "/oauth/callback");
  EXPECT_EQ(authorizes[0].state, kState);
  ASSERT_TRUE(desktop_->Callbacks().at(0).ok) << desktop_->Callbacks().at(0).error;

  auto state = signals_->Wait(IsLoginState);
  ASSERT_TRUE(state) << Output();
  // A sign-in signal carries three arguments: 1, the meridid and the user id as a string. The
  // sign-out signal checked in the logout test has only two: 2 and an empty string.
  ASSERT_EQ(state->args.size(), 3u);
  EXPECT_EQ(dc::ReadInt32(state->args[0]), 1);
  EXPECT_EQ(dc::ReadString(state->args[1]), "m-10001");
  EXPECT_EQ(dc::ReadString(state->args[2]), kUID);

  // The session is in the keyring with its token and the handed-over session id.
  auto stored = Stored(kSessionService);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("\"session_id\":\"" + sid + "\""), std::string::npos) << *stored;
  EXPECT_NE(stored->find("\"openid\":\"o-10001\""), std::string::npos) << *stored;
  // The test does not know which token was issued, so it looks for the empty form and expects not
  // to find it.
  EXPECT_EQ(stored->find("\"token\":\"\""), std::string::npos) << *stored;

  // Both notification paths (the relay and the LoginState watcher) have run; the properties
  // changed once each.
  ASSERT_TRUE(WaitFor([&] { return IsLogin(); }, kWait));
  ASSERT_TRUE(WaitOutput("talvexid 触发信号登录")) << Output();
  ASSERT_TRUE(WaitOutput("session user info update")) << Output();
  ASSERT_TRUE(CallAccount("Get").has_value());
  // The counts mean something only after both paths have logged their line. Drained earlier, the
  // signals could show one change while a second, duplicate one was still to come.
  signals_->Drain();
  EXPECT_EQ(signals_->Count([](const dc::Message& m) { return AccountChange(m, "IsLogin").has_value(); }), 1u);
  EXPECT_EQ(signals_->Count([](const dc::Message& m) { return AccountChange(m, "UserInfo").has_value(); }), 1u);

  auto info = AccountProperty("UserInfo");
  ASSERT_TRUE(info);
  auto map = dc::ReadVariantMap(*info);
  ASSERT_TRUE(map);
  // The property holds the user id as a 64-bit integer, while the LoginState signal above carries
  // it as a string.
  EXPECT_EQ(dc::ReadInt64(map->at("UserID")), 10001);
  EXPECT_EQ(dc::ReadBool(map->at("IsLoggedIn")), true);
  EXPECT_EQ(MapString(*map, "Username"), "demo");
  EXPECT_EQ(MapString(*map, "Mobile"), "");
}

TEST_F(DaemonTest, RestartPublishesTheStoredSession) {
  const std::string sid = server_->OpenSession(kUID);
  const std::string token = accounts_->IssueToken(kUID);
  // The entry has to exist before the start. No Set follows in this test, so the keyring is the
  // only source of the session.
  ASSERT_TRUE(infrastructure::keyring::Set(kSessionService, kSessionUser, StoredSessionJSON(sid, token, false)));
  StartReadyDaemon();

  EXPECT_TRUE(IsLogin());
  // A missing property becomes an empty variant here, so the failure shows up at the assertion on
  // the map and not as access to an empty optional.
  auto map = dc::ReadVariantMap(AccountProperty("UserInfo").value_or(dc::Variant()));
  ASSERT_TRUE(map);
  EXPECT_EQ(dc::ReadInt64(map->at("UserID")), 10001);
  EXPECT_EQ(MapString(*map, "Nickname"), "Demo");

  auto got = CallAccount("Get");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto bytes = dc::ReadBytes(got->at(0)).value_or(std::vector<uint8_t>{});
  std::string text(bytes.begin(), bytes.end());
  // Get returns JSON text as a byte array. Comparing the whole text fixes the key order (sorted by
  // byte value, so UserID comes before Username), the lack of spaces, UserID as a number, and the
  // absence of further keys.
  EXPECT_EQ(text,
            R"({"Email":"demo@example.com","HardwareID":")" + hw::ReadFixture(kMachine, "expected-id.txt") +
                R"(","IsLoggedIn":true,"MeridID":"m-10001","Mobile":"13800000000","Nickname":"Demo",)"
                R"("Phone":"13800000000","ProfileImage":"","Region":"CN","SessionID":")" +
                sid + R"(","UserID":10001,"Username":"demo","WechatNickname":""})");
}

TEST_F(DaemonTest, RestartFromOnlyTheOlderKeyringEntry) {
  const std::string sid = server_->OpenSession(kUID);
  const std::string token = accounts_->IssueToken(kUID);
  // The last argument, true, selects the older layout, and the entry goes under the older service
  // name only. The next assertion makes sure that the sign-in cannot come from a newer entry.
  ASSERT_TRUE(infrastructure::keyring::Set(kOldSessionService, kSessionUser, StoredSessionJSON(sid, token, true)));
  ASSERT_FALSE(Stored(kSessionService));
  StartReadyDaemon();

  EXPECT_TRUE(IsLogin());
  auto got = CallAccount("Get");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto bytes = dc::ReadBytes(got->at(0)).value_or(std::vector<uint8_t>{});
  std::string text(bytes.begin(), bytes.end());
  // The older layout's "SessionID" became the session id.
  EXPECT_NE(text.find("\"SessionID\":\"" + sid + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"UserID\":10001"), std::string::npos) << text;
}

TEST_F(DaemonTest, LogoutThroughTheAccountObjectClearsEverything) {
  const std::string sid = server_->OpenSession(kUID);
  const std::string token = accounts_->IssueToken(kUID);
  // Both entries exist, as after an upgrade from the older layout.
  ASSERT_TRUE(infrastructure::keyring::Set(kOldSessionService, kSessionUser, StoredSessionJSON(sid, token, true)));
  ASSERT_TRUE(infrastructure::keyring::Set(kSessionService, kSessionUser, StoredSessionJSON(sid, token, false)));
  StartReadyDaemon();
  ASSERT_TRUE(IsLogin());
  // The start-up renewal may have replaced the token: the one in force is the stored one.
  auto stored = Stored(kSessionService);
  ASSERT_TRUE(stored);
  auto pos = stored->find("\"token\":\"");
  ASSERT_NE(pos, std::string::npos);
  // The searched text "token":" is 9 characters long, so the value starts at pos + 9. For
  // "token":"abc" the closing quote is found at pos + 12, and the length is pos + 12 - pos - 9 =
  // 3.
  const std::string current_token = stored->substr(pos + 9, stored->find('"', pos + 9) - pos - 9);
  // Forgets the requests made during start-up, so that at(0) further down is a request caused by
  // the sign-out.
  cloud_.ClearRequests();

  auto r = CallAccount("Logout");
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  auto state = signals_->Wait(IsLoginState);
  ASSERT_TRUE(state) << Output();
  ASSERT_EQ(state->args.size(), 2u);
  EXPECT_EQ(dc::ReadInt32(state->args[0]), 2);
  EXPECT_EQ(dc::ReadString(state->args[1]), "");

  // The property is polled because the signal's arrival does not prove that the property has
  // changed already.
  EXPECT_TRUE(WaitFor([&] { return !IsLogin(); }, kWait));
  // Both entries must go. As the test of the older entry shows, one left behind would sign the
  // user in again at the next start.
  EXPECT_FALSE(Stored(kSessionService));
  EXPECT_FALSE(Stored(kOldSessionService));
  auto got = CallAccount("Get");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(dc::ReadBytes(got->at(0)), std::vector<uint8_t>{});

  // The account server and the cloud API were told, with the values from before the clear.
  ASSERT_TRUE(WaitFor([&] { return !cloud_.RequestsTo("/oauth2/logout").empty(); }, kWait));
  // The two servers identify the session differently: the account server by the session id in a
  // cookie, the cloud API by the token in a header.
  EXPECT_EQ(cloud_.RequestsTo("/oauth2/logout").at(0).Cookie("kalvorine"), sid);
  ASSERT_TRUE(WaitFor([&] { return !cloud_.RequestsTo("/api/v0/logout").empty(); }, kWait));
  EXPECT_EQ(cloud_.RequestsTo("/api/v0/logout").at(0).Header("token"), current_token);
  EXPECT_FALSE(accounts_->TokenValid(current_token));
}

TEST_F(DaemonTest, SecondDaemonOfTheSameUserExitsOne) {
  auto& first = StartReadyDaemon();
  auto& second = StartDaemon();
  auto status = second.Wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // Output(1) is the second daemon's output; without an index, the other tests read that of the
  // first.
  EXPECT_NE(Output(1).find("quit with another process running"), std::string::npos) << Output(1);
  EXPECT_TRUE(first.Running());
  // The first daemon's lock file stays.
  EXPECT_TRUE(fs::exists(LockFile()));
}

// A signed-out start makes no request and checks no digest: neither libcurl nor libcrypto (nor
// what they bring) is loaded, so the idle daemon does not carry them.
TEST_F(DaemonTest, SignedOutStartLoadsNeitherHttpNorCryptoLibraries) {
  auto& d = StartReadyDaemon();
  const std::string maps = Slurp("/proc/" + std::to_string(d.pid()) + "/maps");
  // A positive control: if the map could not be read, the text would be empty and the three
  // searches below would pass without proving anything.
  ASSERT_NE(maps.find("libsecret"), std::string::npos) << "not the daemon's map";
  for (const char* lib : {"/libcrypto.so", "/libssl.so", "/libcurl.so"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded";
  }
}

TEST_F(DaemonTest, IdleExitWhileSignedOut) {
  // The short idle limit lets the exit happen within the waiting time. The command-line cases use
  // 600, so that idling does not end them first.
  auto& d = StartDaemon("1");
  auto status = d.Wait(kWait);
  ASSERT_TRUE(status) << Output();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(Output().find("kvDaemon session 不存在"), std::string::npos) << Output();
  EXPECT_NE(Output().find("退出前..."), std::string::npos) << Output();
}

TEST_F(DaemonTest, NoIdleExitWhileSignedInUntilSignOut) {
  const std::string sid = server_->OpenSession(kUID);
  const std::string token = accounts_->IssueToken(kUID);
  ASSERT_TRUE(infrastructure::keyring::Set(kSessionService, kSessionUser, StoredSessionJSON(sid, token, false)));
  auto& d = StartDaemon("1");
  // The close callback was asked and refused: the daemon stays.
  ASSERT_TRUE(WaitOutput("kvDaemon session 存在")) << Output();
  // The line awaited above shows that the idle limit was reached at least once, so the daemon is
  // running because it refused to close and not because the time had not come. That text cannot
  // match the signed-out line, which has 不 before 存在.
  EXPECT_TRUE(d.Running());
  EXPECT_EQ(Output().find("退出前..."), std::string::npos);

  // After the sign-out it goes once the bus is quiet.
  auto r = CallAccount("Logout");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto status = d.Wait(kWait);
  ASSERT_TRUE(status) << Output();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(Output().find("kvDaemon session 不存在"), std::string::npos) << Output();
}

// The counterpart of the foreign client case: when the client id equals the daemon's own, the
// values go straight into the keyring and the sign-in client is not asked. The session id can
// therefore be one the server never opened.
TEST_F(DaemonTest, SetWithTheDaemonsOwnClientIdStoresWithoutSigningIn) {
  StartReadyDaemon();
  auto r = CallAccount("Set", {dc::MakeVariantMap(SessionHandOver(kClientID, "m-10001", "sid-own"))});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Waiting for this line first gives the empty list below its meaning: by then the daemon has
  // decided against a sign-in.
  ASSERT_TRUE(WaitOutput("set 没有触发登陆..."));
  EXPECT_TRUE(desktop_->Registers().empty());
  auto stored = Stored(kSessionService);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("\"meridid\":\"m-10001\""), std::string::npos) << *stored;
  EXPECT_NE(stored->find("\"session_id\":\"sid-own\""), std::string::npos) << *stored;
}

TEST_F(DaemonTest, ANewlineInAClientIdCannotForgeALogLine) {
  StartReadyDaemon();
  const std::string forged = "2024-05-01T10:00:00.000+0800\tINFO\ttalvexid/talvexid.cpp:1\tforged by the caller";
  // The client id is foreign here too, but with an empty meridid the expected outcome is still the
  // line saying that no sign-in was triggered.
  auto r = CallAccount("Set", {dc::MakeVariantMap(SessionHandOver("client\n" + forged, "", "sid-own"))});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(WaitOutput("set 没有触发登陆...")) << Output();
  const std::string out = Output();
  // The forged text may appear inside a line, but not at the start of one. The next check wants
  // the newline and the tabs written out as a backslash and a letter.
  EXPECT_EQ(out.find("\n" + forged), std::string::npos) << out;
  EXPECT_NE(out.find("client_id=client\\n2024-05-01T10:00:00.000+0800\\tINFO\\t"), std::string::npos) << out;
}

TEST_F(DaemonTest, GetWhileSignedOutIsAnEmptyByteArray) {
  StartReadyDaemon();
  auto r = CallAccount("Get");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  // Being signed out is not an error: the reply still has one value of type "ay", an array of
  // bytes, with no elements.
  EXPECT_EQ(r->at(0).Signature(), "ay");
  EXPECT_EQ(dc::ReadBytes(r->at(0)), std::vector<uint8_t>{});
}

TEST_F(DaemonTest, SetWithoutAStringClientIdIsANamedErrorAndTheDaemonLivesOn) {
  auto& d = StartReadyDaemon();
  // Three ways to lack a usable client id: an empty map, a map with only the other two keys, and a
  // client id that is an integer.
  const std::vector<dc::VariantMap> bad = {
      {},
      {{"meridid", dc::MakeString("m-10001")}, {"session_id", dc::MakeString("sid")}},
      {{"client_id", dc::MakeInt32(7)}, {"meridid", dc::MakeString("m-10001")}},
  };
  for (const auto& data : bad) {
    auto r = CallAccount("Set", {dc::MakeVariantMap(data)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(RemoteName(r.error()), "com.talvex.talvexid.Set") << r.error().Text();
  }
  EXPECT_TRUE(d.Running());
  // A refused Set must leave nothing behind, neither in the keyring nor in what Get returns.
  EXPECT_FALSE(Stored(kSessionService));
  auto get = CallAccount("Get");
  ASSERT_TRUE(get.has_value()) << get.error().Text();
  EXPECT_EQ(dc::ReadBytes(get->at(0)), std::vector<uint8_t>{});
}

TEST_F(DaemonTest, FlushUseInfoRenewsTheSessionAndRepublishesUserInfo) {
  const std::string sid = server_->OpenSession(kUID);
  const std::string token = accounts_->IssueToken(kUID);
  ASSERT_TRUE(infrastructure::keyring::Set(kSessionService, kSessionUser, StoredSessionJSON(sid, token, false)));
  StartReadyDaemon();
  ASSERT_TRUE(IsLogin());

  // The account changed its nickname elsewhere; the renewal brings it.
  auto account = accounts_->FindAccount(kUID);
  ASSERT_TRUE(account);
  account->nickname = "Renamed";
  ASSERT_TRUE(accounts_->UpdateAccount(*account));
  auto r = CallAccount("FlushUseInfo");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The property is read afresh on each try, and a missing one counts as not yet renamed, so a
  // moment without a value does not end the test.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto map = dc::ReadVariantMap(AccountProperty("UserInfo").value_or(dc::Variant()));
        return map && MapString(*map, "Nickname") == "Renamed";
      },
      kWait))
      << Output();
}

TEST_F(DaemonTest, FlushUseInfoWithARevokedTokenIsACodedErrorAndSignsOut) {
  const std::string sid = server_->OpenSession(kUID);
  const std::string token = accounts_->IssueToken(kUID);
  ASSERT_TRUE(infrastructure::keyring::Set(kSessionService, kSessionUser, StoredSessionJSON(sid, token, false)));
  StartReadyDaemon();
  ASSERT_TRUE(IsLogin());
  // Revokes every token and not just the one issued above, since the renewal at start-up may have
  // replaced it.
  for (const auto& t : accounts_->Tokens()) accounts_->Revoke(t);

  auto r = CallAccount("FlushUseInfo");
  ASSERT_FALSE(r.has_value());
  // Unlike the bad input to Set, this failure comes under the general D-Bus error name, and the
  // code is found in the error's text.
  EXPECT_EQ(RemoteName(r.error()), "org.freedesktop.DBus.Error.Failed");
  EXPECT_NE(r.error().Text().find("\"code\":"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(WaitFor([&] { return !IsLogin(); }, kWait)) << Output();
}

TEST_F(DaemonTest, StaleLockFileDoesNotBlockTheStart) {
  // The file is there before the start, but no daemon is running behind it. Its presence alone
  // must not count as another process, unlike in the test with two daemons.
  WriteOwned("tmp/" + LockFile().filename().string(), "999999");
  StartReadyDaemon();
  EXPECT_TRUE(session_.HasOwner(kAccountName));
}

TEST_F(DaemonTest, LockFileThroughASymbolicLinkStopsTheStartWithStatusOne) {
  const auto lock = LockFile();
  const auto target = work_.Write("precious", "keep me\n");
  fs::create_directories(lock.parent_path());
  fs::create_symlink(target, lock);
  auto& d = StartDaemon();
  auto status = d.Wait(kWait);
  ASSERT_TRUE(status) << Output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(Output().find("failed to start: open " + lock.string() + ": the lock file is a symbolic link"),
            std::string::npos)
      << Output();
  // The link's target must be neither emptied nor overwritten, which opening the lock file through
  // the link could have done.
  EXPECT_EQ(Slurp(target), "keep me\n");
  EXPECT_FALSE(session_.HasOwner(kAccountName));
}

TEST_F(DaemonTest, LockFileOfAnotherUserStopsTheStartWithStatusOne) {
  // The file is given to user 0 below, so a daemon running as root would be its owner and the case
  // would not arise.
  if (DaemonUid() == 0) GTEST_SKIP() << "the daemon runs as root here: no other user to own the file";
  const auto lock = work_.Write("tmp/" + LockFile().filename().string(), "4242\n");
  // Handing a file to user 0 takes root's rights, so this step needs the test itself to run as
  // root while the daemon does not.
  ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
  auto& d = StartDaemon();
  auto status = d.Wait(kWait);
  ASSERT_TRUE(status) << Output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(Output().find("failed to start: open " + lock.string() + ": the lock file belongs to user 0"),
            std::string::npos)
      << Output();
  EXPECT_EQ(Slurp(lock), "4242\n");
  EXPECT_FALSE(session_.HasOwner(kAccountName));
}

// ---- the program's edges ------------------------------------------------------------------------

TEST_F(DaemonTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage;
  };
  // Asking for help is a success with status 0. A value that is not a number, a missing value and
  // an unknown option each give status 2, and the usage text is printed in all five cases.
  const Case cases[] = {
      {{"-h"}, 0, true},
      {{"--help"}, 0, true},
      {{"-d", "abc"}, 2, true},
      {{"-d"}, 2, true},
      {{"-x"}, 2, true},
  };
  for (const auto& c : cases) {
    auto& d = StartDaemon("600", c.args);
    auto status = d.Wait(kWait);
    ASSERT_TRUE(status) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0] << "\n" << Output();
    EXPECT_EQ(Output().find("usage:") != std::string::npos, c.usage) << c.args[0] << "\n" << Output();
    // None of these runs may get as far as taking the account object's name on the bus.
    EXPECT_FALSE(session_.HasOwner(kAccountName));
  }
}

TEST_F(DaemonTest, IntervalOptionIsAccepted) {
  // The accepted form of the option that the cases above pass wrongly: with a number after -d, the
  // daemon goes on to take its bus name.
  StartDaemon("600", {"-d", "30"});
  EXPECT_TRUE(WaitFor([&] { return session_.HasOwner(kAccountName); }, kWait)) << Output();
}

TEST_F(DaemonTest, MissingSettingsFileStopsStartUp) {
  // Has to happen before the start, since the settings are read while the daemon comes up.
  fs::remove(machine_.root() / "usr/share/talvex-talvexid-daemon/settings/settings.ini");
  auto& d = StartDaemon();
  auto status = d.Wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(Output().find("os info fetch error:["), std::string::npos) << Output();
}

TEST_F(DaemonTest, UnreachableHelperIsAnEarlyReturnThatReleasesTheLock) {
  // Without its service file the system bus has no way to start the helper on demand, so the
  // request for the hardware information fails.
  fs::remove(system_.ServiceDir() / "com.talvex.sync.Helper.service");
  auto& d = StartDaemon();
  auto status = d.Wait(kWait);
  ASSERT_TRUE(status);
  // Status 0 sets this apart from the missing settings file and the refused lock files, which end
  // with a non-zero status.
  EXPECT_EQ(*status, 0);
  EXPECT_NE(Output().find("failed to get hardware info:"), std::string::npos) << Output();
  EXPECT_FALSE(fs::exists(LockFile()));
  // Nothing was exported.
  EXPECT_FALSE(session_.HasOwner(kAccountName));
}

}  // namespace
}  // namespace talvex::test::daemon
