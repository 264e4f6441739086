// talvexidctl end to end: the client as the desktop user runs it, against the real daemon on a
// private session bus (keyring, helper on a private system bus, devcloud, the sign-in client).
// Each command's --json output is parsed; failures are judged by exit code and message.
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/talvex-talvexid-daemon/harness.h"
#include "devcloud/account_manage.h"
#include "devcloud/server_key.h"
#include "devcloud/unlock.h"

namespace talvex::test::daemon {
namespace {

using Json = nlohmann::json;

constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
constexpr char kUserAdmin[] = "com.talvex.daemon.accounts.user-administration";

struct CtlRun {
  int status = -1;
  std::string output;
  // The whole output as one JSON value (discarded when it is anything else).
  Json json() const { return Json::parse(output, nullptr, false); }
};

class CtlTest : public DaemonHarness {
 protected:
  CtlTest() {
    key_ = tools::devcloud::InstallServerKey(cloud_);
    manage_ = tools::devcloud::AccountManage::Install(cloud_, server_, key_);
    // A machine with an executable verifier: developer mode starts off.
    machine_.WriteRoot("/dev/elf_verifier", "");
    if (user_) ctl_binary_ = Reachable(CTL_BINARY);
  }

  // The program as the account can run it: the built one, or a copy in the work tree.
  fs::path Reachable(const fs::path& binary) const {
    if (user_->CanExecute(binary)) return binary;
    auto copy = work_.path() / "bin" / binary.filename();
    fs::create_directories(copy.parent_path());
    fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
    return copy;
  }

  std::vector<std::string> Argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {ctl_binary_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  CtlRun Ctl(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
    std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", session_.address()},
                                              {"HOME", (work_.path() / "home").string()}};
    auto r = user_ ? RunAs(user_->ids, Argv(args), env, timeout) : test::Run(Argv(args), env, timeout);
    return {r.status, r.output};
  }

  // A signed-in session in the keyring before the daemon starts.
  void StartSignedIn() {
    const std::string sid = server_->OpenSession(kUID);
    const std::string token = accounts_->IssueToken(kUID);
    ASSERT_TRUE(infrastructure::keyring::Set(kSessionService, kSessionUser, StoredSessionJSON(sid, token, false)));
    StartReadyDaemon();
    ASSERT_TRUE(IsLogin()) << Output();
  }

  // The daemon offers the object name (and, for an object built later, the method).
  bool Offers(const char* name, const char* path, const char* method) {
    auto r = client_->Call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", {}, kWait);
    if (!r || r->empty()) return false;
    return dc::ReadString(r->at(0)).value_or("").find("\"" + std::string(method) + "\"") != std::string::npos;
  }

  std::shared_ptr<const tools::devcloud::ServerKey> key_;
  std::shared_ptr<tools::devcloud::AccountManage> manage_;
  fs::path ctl_binary_ = CTL_BINARY;
};

// A failure in --json form: only the error object on the output, with the exit code in it and a
// readable message (not the daemon's raw JSON).
void ExpectFailure(const CtlRun& r, int status, const std::string& in_message) {
  EXPECT_EQ(r.status, status) << r.output;
  Json j = r.json();
  ASSERT_TRUE(j.is_object()) << r.output;
  EXPECT_EQ(j["exit_code"], status) << r.output;
  const std::string message = j["error"].value("message", "");
  EXPECT_NE(message.find(in_message), std::string::npos) << r.output;
  EXPECT_EQ(message.find('{'), std::string::npos) << r.output;
}

TEST_F(CtlTest, LoginStatusLogoutDriveTheDaemonAndReportTheOutcome) {
  StartReadyDaemon();
  auto status = Ctl({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.output;
  Json s = status.json();
  ASSERT_TRUE(s.is_object()) << status.output;
  EXPECT_EQ(s["signed_in"], false);
  EXPECT_TRUE(s["user"].is_null());
  EXPECT_EQ(s["developer_mode"], false);
  EXPECT_EQ(s["hardware_id"], hw::ReadFixture(kMachine, "expected-id.txt"));

  // The sign-in goes through the desktop's sign-in client; the client waits until it is done.
  auto login = Ctl({"--json", "login", "--timeout", "60"});
  ASSERT_EQ(login.status, 0) << login.output << Output();
  Json l = login.json();
  ASSERT_TRUE(l.is_object()) << login.output;
  EXPECT_EQ(l["signed_in"], true);
  EXPECT_EQ(l["changed"], true);
  EXPECT_EQ(l["user"]["UserID"], 10001) << login.output;
  EXPECT_EQ(l["user"]["Username"], "demo") << login.output;
  EXPECT_TRUE(IsLogin());

  // Several callers at once all see the same signed-in state.
  std::vector<std::future<CtlRun>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [&] { return Ctl({"status", "--json"}); }));
  for (auto& c : callers) {
    auto r = c.get();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.json()["signed_in"], true) << r.output;
    EXPECT_EQ(r.json()["user"]["UserID"], 10001) << r.output;
  }
  auto text = Ctl({"status"});
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("Signed in:      yes, demo (Demo), uid 10001"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Developer mode: off"), std::string::npos) << text.output;

  auto again = Ctl({"login", "--json"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.json()["changed"], false);

  auto logout = Ctl({"logout", "--json", "--timeout", "60"});
  ASSERT_EQ(logout.status, 0) << logout.output << Output();
  EXPECT_EQ(logout.json()["signed_in"], false);
  EXPECT_EQ(logout.json()["changed"], true);
  EXPECT_FALSE(IsLogin());
  EXPECT_EQ(Ctl({"status", "--json"}).json()["signed_in"], false);
  auto twice = Ctl({"logout", "--json"});
  ASSERT_EQ(twice.status, 0) << twice.output;
  EXPECT_EQ(twice.json()["changed"], false);
}

TEST_F(CtlTest, WithoutTheDaemonEveryCommandSaysSoWithItsExitCode) {
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"status"}, {"login"}, {"logout"}, {"sync"}, {"switches"}, {"apps"}, {"devices"}, {"unlock"}}) {
    SCOPED_TRACE(command[0]);
    auto args = command;
    args.push_back("--json");
    ExpectFailure(Ctl(args), 3, "not running");
  }
  // Another bus given by address: the one of this test is reached through it.
  auto elsewhere = Ctl({"--address", "unix:path=" + (work_.path() / "no-bus").string(), "status", "--json"});
  ExpectFailure(elsewhere, 3, "cannot connect to the session bus");
}

TEST_F(CtlTest, BadCommandLinesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"frob"}, "unknown command \"frob\""},
      {{"status", "extra"}, "status takes no arguments"},
      {{"--bogus", "status"}, "unknown option --bogus"},
      {{"devices", "--page", "0"}, "--page needs a number of at least 1"},
      {{"devices", "--page-size", "x"}, "--page-size needs a number"},
      {{"--timeout"}, "--timeout needs a number"},
      {{"--address"}, "--address needs a bus address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto args = c.args;
    args.push_back("--json");
    ExpectFailure(Ctl(args), 2, c.message);
    // Without --json the message goes to standard error with a pointer to the help.
    auto plain = Ctl(c.args);
    EXPECT_EQ(plain.status, 2);
    EXPECT_NE(plain.output.find("talvexidctl: " + c.message), std::string::npos) << plain.output;
  }
  auto help = Ctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Exit codes:"), std::string::npos);
}

TEST_F(CtlTest, SignedOutCommandsThatNeedAnAccountExitWithNotSignedIn) {
  StartReadyDaemon();
  auto devices = Ctl({"devices", "--json"});
  ExpectFailure(devices, 4, "not signed in");
  EXPECT_EQ(devices.json()["error"]["code"], 7502) << devices.output;
  EXPECT_EQ(devices.json()["error"]["dbus_error"], "org.freedesktop.DBus.Error.Failed") << devices.output;
  auto unlock = Ctl({"unlock", "--json"});
  ExpectFailure(unlock, 4, "not signed in");
  EXPECT_EQ(unlock.json()["error"]["code"], 1002) << unlock.output;
  ExpectFailure(Ctl({"sync", "--json"}), 4, "not signed in");
  // The plain form is one readable line on standard error.
  auto plain = Ctl({"devices"});
  EXPECT_EQ(plain.status, 4);
  EXPECT_EQ(plain.output, "talvexidctl: DeviceList: not signed in, or the sign-in has expired (code 7502)\n");
  EXPECT_TRUE(cloud_.RequestsTo("/api/daemon/devicelist").empty());
}

TEST_F(CtlTest, DevicesListsTheAccountsDevicesPageByPage) {
  for (const auto& [id, host] : std::vector<std::pair<std::string, std::string>>{{"d-1", "desk"}, {"d-2", "laptop"}}) {
    tools::devcloud::Device d;
    d.uid = kUID;
    d.id = id;
    d.hostName = host;
    manage_->AddDevice(d);
  }
  StartSignedIn();
  auto r = Ctl({"devices", "--json", "--page", "1", "--page-size", "10"});
  ASSERT_EQ(r.status, 0) << r.output << Output();
  Json j = r.json();
  ASSERT_TRUE(j.is_object()) << r.output;
  ASSERT_TRUE(j["list"].is_array()) << r.output;
  std::vector<std::string> hosts;
  for (const auto& d : j["list"]) hosts.push_back(d.value("hostName", ""));
  EXPECT_EQ(hosts, (std::vector<std::string>{"desk", "laptop"})) << r.output;
  auto reqs = cloud_.RequestsTo("/api/daemon/devicelist");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Query("page_index"), "1");
  EXPECT_EQ(reqs.back().Query("page_size"), "10");
  auto text = Ctl({"devices"});
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("hostName=laptop"), std::string::npos) << text.output;
}

TEST_F(CtlTest, UnlockWaitsUntilDeveloperModeIsOn) {
  auto unlock = tools::devcloud::Unlock::Install(cloud_, server_);
  machine_.WriteRoot("/usr/share/ca-certificates/talvex/certs/devcloud.crt", unlock->CACertificatePem());
  ChildProcess polkit(ChildProcess::Options{{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "polkitd"},
                                            {{"DBUS_SYSTEM_BUS_ADDRESS", system_.address()}},
                                            {},
                                            work_.path() / "polkit.out"});
  ASSERT_TRUE(WaitFor([&] { return system_.HasOwner(kPolkitName); }, kWait)) << Slurp(work_.path() / "polkit.out");
  auto sys = dc::Connection::OpenPrivate(dc::Connection::Bus::System);
  ASSERT_TRUE(sys.has_value());
  ASSERT_TRUE((*sys)->Call(kPolkitName, "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock",
                           "SetAllowed", {dc::MakeStrings({kUserAdmin})}, kWait));
  StartSignedIn();

  auto r = Ctl({"unlock", "--json", "--timeout", "60"});
  ASSERT_EQ(r.status, 0) << r.output << Output() << Slurp(work_.path() / "helper.log");
  EXPECT_EQ(r.json()["developer_mode"], true) << r.output;
  EXPECT_EQ(r.json()["changed"], true) << r.output;
  EXPECT_EQ(Ctl({"status", "--json"}).json()["developer_mode"], true);
  auto again = Ctl({"unlock", "--json"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.json()["changed"], false);
  EXPECT_EQ(cloud_.RequestsTo("/v1/unlock/v1").size(), 1u);
}

TEST_F(CtlTest, UnlockRefusedByTheServerEndsWithTheDaemonsErrorSignal) {
  // Without the open API's unlock endpoint the request fails in the background.
  StartSignedIn();
  auto r = Ctl({"unlock", "--json", "--timeout", "60"});
  ExpectFailure(r, 1, "1004: failed to send network request");
}

TEST_F(CtlTest, MonitorPrintsSignalsAndPropertyChangesAsJSONLines) {
  auto names = [&] {
    auto r = client_->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", {},
                           kWait);
    return r ? dc::ReadStrings(r->at(0)).value_or(std::vector<std::string>{}).size() : 0u;
  };
  const size_t before = names();
  const auto out = work_.path() / "monitor.out";
  std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", session_.address()}};
  ChildProcess monitor(ChildProcess::Options{Argv({"monitor", "--json", "--timeout", "120"}), env, {}, out,
                                             user_ ? std::optional(user_->ids) : std::nullopt});
  // The monitor is on the bus (its own connection) before the daemon starts.
  ASSERT_TRUE(WaitFor([&] { return names() > before; }, kWait));
  StartReadyDaemon();
  ASSERT_EQ(Ctl({"login", "--json", "--timeout", "60"}).status, 0) << Output();
  // The objects announce the sign-in each on its own: wait for all three before stopping.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = Slurp(out);
        return text.find("\"IsLogin\"") != std::string::npos && text.find("\"LoginState\"") != std::string::npos &&
               text.find("\"LoginStatus\"") != std::string::npos;
      },
      kWait))
      << Slurp(out);
  monitor.Stop();

  bool started = false, login_state = false, login_status = false, is_login = false;
  std::istringstream lines(Slurp(out));
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "not a JSON line: " << line;
    if (j["event"] == "owner" && j["name"] == "com.talvex.talvexid") started = started || j["running"] == true;
    if (j["event"] == "signal" && j["signal"] == "LoginState") {
      login_state = login_state || j["args"] == Json::array({1, "m-10001", kUID});
    }
    // The cloud-service object's one-"av" signals are shown with their values.
    if (j["event"] == "signal" && j["signal"] == "LoginStatus") login_status = login_status || j["args"] == Json::array({1});
    if (j["event"] == "property" && j["property"] == "IsLogin") is_login = is_login || j["value"] == true;
  }
  EXPECT_TRUE(started) << Slurp(out);
  EXPECT_TRUE(login_state) << Slurp(out);
  EXPECT_TRUE(login_status) << Slurp(out);
  EXPECT_TRUE(is_login) << Slurp(out);
}

// The switch and sync commands against the objects that offer them; a daemon without those
// objects is reported as such (exit 3) and the rest of the test is skipped.
TEST_F(CtlTest, SwitchesAndSyncThroughTheSyncObject) {
  StartSignedIn();
  auto list = Ctl({"switches", "--json"});
  if (!Offers("com.talvex.sync.Daemon", "/com/talvex/sync/Daemon", "SwitcherDump")) {
    ExpectFailure(list, 3, "not running");
    GTEST_SKIP() << "this daemon has no settings-sync object";
  }
  ASSERT_EQ(list.status, 0) << list.output;
  ASSERT_TRUE(list.json()["switches"].contains("enabled")) << list.output;
  auto on = Ctl({"switches", "set", "enabled", "on", "--json"});
  ASSERT_EQ(on.status, 0) << on.output;
  EXPECT_EQ(on.json(), Json({{"name", "enabled"}, {"enabled", true}}));
  EXPECT_EQ(Ctl({"switches", "get", "enabled", "--json"}).json()["enabled"], true);
  ExpectFailure(Ctl({"switches", "set", "Dock", "on", "--json"}), 1, "invalid Switcher name: Dock");
  ExpectFailure(Ctl({"switches", "set", "dock", "maybe", "--json"}), 2, "expected on or off");

  // Switching sync on has queued a run: the client waits for it, and reports a result for every
  // module (the failing one named when the daemon names it).
  auto sync = Ctl({"sync", "--json", "--timeout", "90"}, std::chrono::seconds(120));
  ASSERT_TRUE(sync.status == 0 || sync.status == 6) << sync.output << Output();
  Json j = sync.json();
  ASSERT_TRUE(j.is_object()) << sync.output;
  EXPECT_EQ(j["result"], sync.status == 0 ? "synchronized" : "failed") << sync.output;
  EXPECT_EQ(j["modules"].size(), 11u) << sync.output;
  EXPECT_EQ(Ctl({"switches", "get", "enabled", "--json"}).json()["enabled"], true);
  if (sync.status == 0) {
    ExpectFailure(Ctl({"sync", "--json"}), 7, "less than 30 seconds ago");
    return;
  }
  // After a failed run nothing is going on: the client has the daemon queue a run, waits for its
  // end, and leaves the main switch as it was.
  auto again = Ctl({"sync", "--json", "--timeout", "90"}, std::chrono::seconds(120));
  ASSERT_TRUE(again.status == 0 || again.status == 6) << again.output << Output();
  EXPECT_EQ(again.json()["queued"], true) << again.output;
  EXPECT_EQ(again.json()["result"], again.status == 0 ? "synchronized" : "failed") << again.output;
  EXPECT_EQ(again.json()["state"]["code"] == 200, again.status == 0) << again.output;
  EXPECT_EQ(Ctl({"switches", "get", "enabled", "--json"}).json()["enabled"], true);
}

TEST_F(CtlTest, AppsListAndSetThroughTheCloudServiceObject) {
  StartSignedIn();
  auto list = Ctl({"apps", "--json"});
  if (!Offers(kKVName, "/com/talvex/kvcloud/Daemon", "SwitcherDump")) {
    ExpectFailure(list, 3, "does not offer");
    GTEST_SKIP() << "this daemon's cloud-service object has no switches";
  }
  ASSERT_EQ(list.status, 0) << list.output;
  ASSERT_TRUE(list.json()["apps"].is_array()) << list.output;
  auto on = Ctl({"apps", "set", "enabled", "on", "--json"});
  ASSERT_EQ(on.status, 0) << on.output;
  EXPECT_EQ(on.json()["enabled"], true);
  EXPECT_EQ(Ctl({"apps", "--json"}).json()["enabled"], true);
  ExpectFailure(Ctl({"apps", "set", "no-such-app", "on", "--json"}), 1, "no application named");
}

}  // namespace
}  // namespace talvex::test::daemon
