#pragma once
// The session daemon as a user runs it: the real program started as a child on a private session
// bus, with a headless keyring on that bus, the real system helper bus-activated on a private
// system bus (on a fake machine), devcloud as every vendor server, and devdesktop's sign-in client.
//
// The daemon and the keyring run as an ordinary account (the test account when the tests run as
// root), with HOME and TMPDIR of their own; the helper runs as root. Without that account the tests
// skip.
//
// The daemon and the helper read their settings from one root tree (TALVEX_SYSROOT): the settings
// file points kvcloud.Server at devcloud, /etc/environment points the account server and the other
// endpoints at devcloud.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcloud/account_server.h"
#include "devcloud/accounts.h"
#include "devcloud/devcloud.h"
#include "devdesktop/sign_in_client.h"
#include "hardware/machine.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/keyring/keyring.h"
#include "support/bus.h"
#include "support/process.h"
#include "support/signal_log.h"
#include "support/temp_dir.h"
#include "support/user.h"

namespace talvex::test::daemon {

namespace dc = infrastructure::dbus_conn;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kWait = 20s;
inline constexpr char kMachine[] = "dmi-placeholder-name";
inline constexpr char kClientID[] = "kv-client-id";
inline constexpr char kState[] = "st-42";
inline constexpr char kUID[] = "10001";

inline constexpr char kAccountName[] = "com.talvex.talvexid";
inline constexpr char kAccountPath[] = "/com/talvex/talvexid";
inline constexpr char kKVName[] = "com.talvex.kvcloud.Daemon";
inline constexpr char kProps[] = "org.freedesktop.DBus.Properties";

inline constexpr char kSessionService[] = "kvcloud_session";
inline constexpr char kOldSessionService[] = "talvexid-sync-daemon-session";
inline constexpr char kSessionUser[] = "talvexid-sync-daemon";

// Every signal the bus delivers to a private connection, kept in arrival order; waits default to kWait.
class SignalLog : public test::SignalLog {
 public:
  using test::SignalLog::SignalLog;
  std::optional<dc::Message> Wait(const Pred& pred, std::chrono::milliseconds timeout = kWait) {
    return test::SignalLog::Wait(pred, timeout);
  }
};

inline bool IsLoginState(const dc::Message& m) {
  return m.type == dc::Message::Type::Signal && m.path == kAccountPath && m.interface == kAccountName &&
         m.member == "LoginState";
}

// The changed map of a PropertiesChanged signal of the account object holding key.
inline std::optional<dc::Variant> AccountChange(const dc::Message& m, const std::string& key) {
  if (m.type != dc::Message::Type::Signal || m.path != kAccountPath || m.member != "PropertiesChanged" ||
      m.args.size() < 2) {
    return std::nullopt;
  }
  if (dc::ReadString(m.args[0]) != std::string(kAccountName)) return std::nullopt;
  auto changed = dc::ReadVariantMap(m.args[1]);
  if (!changed || changed->count(key) == 0) return std::nullopt;
  return changed->at(key);
}

class DaemonHarness : public ::testing::Test {
 protected:
  DaemonHarness() : machine_(kMachine) {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    fs::create_directories(work_.path() / "home");
    fs::create_directories(work_.path() / "tmp");
    fs::create_directories(work_.path() / "cache");
    if (user_) {
      // The daemon reads the machine's files and the work tree, and owns its HOME, TMPDIR and cache.
      for (const auto& dir : {work_.path(), machine_.root().parent_path()}) {
        fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                                 fs::perms::group_exec,
                        fs::perm_options::add);
      }
      for (const char* dir : {"home", "tmp", "cache"}) user_->Own(work_.path() / dir);
      daemon_binary_ = DaemonBinary();
    }
    accounts_ = tools::devcloud::InstallAccounts(cloud_);
    server_ = tools::devcloud::InstallAccountServer(cloud_, accounts_);
    // The account of the stored sessions below (renewals answer with these values).
    tools::devcloud::Account account;
    account.uid = kUID;
    account.username = "demo";
    account.nickname = "Demo";
    account.email = "demo@example.com";
    account.phone = "13800000000";
    accounts_->AddAccount(account);
    WriteSettings("debug");
    machine_.WriteRoot("/etc/os-version", "[Version]\nEditionName=Professional\nMajorVersion=6\nMinorVersion=1\n");
    machine_.WriteRoot("/etc/environment", "TALVEXID_OAUTH_URI=" + cloud_.BaseURL() + "\nOPENAPI_QVS_API=" +
                                               cloud_.BaseURL() + "/v1\nTALVEX_SYNC_SERVER_API=" + cloud_.BaseURL() +
                                               "\n");
    machine_.WriteRoot("/etc/hostname", "daemon-test\n");
    machine_.WriteRoot("/etc/talvex-version", "[Release]\nVersion=20\nType=Professional\n");

    system_.Export();
    session_.Export();
    keyring_ = std::make_unique<TestKeyring>(session_, user_);
    HelperActivation();

    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    EXPECT_TRUE(c.has_value());
    client_ = *c;
    signals_ = std::make_unique<SignalLog>(client_);

    auto desktop_conn = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    EXPECT_TRUE(desktop_conn.has_value());
    tools::devdesktop::Options options;
    options.codes = tools::devdesktop::DevCloudCodes(cloud_.BaseURL(), kUID);
    desktop_ = std::make_unique<tools::devdesktop::SignInClient>(options);
    EXPECT_TRUE(desktop_->Start(*desktop_conn).has_value());
  }

  void SetUp() override {
    if (!user_) {
      GTEST_SKIP() << "the daemon runs as an ordinary user, and the account \"" << SessionUserName()
                   << "\" does not exist (scripts/check creates it)";
    }
  }

  ~DaemonHarness() override {
    daemons_.clear();
    desktop_.reset();
    // Stop every helper the system bus started for this test, by pid.
    std::istringstream pids(Slurp(work_.path() / "helper-pids"));
    for (pid_t pid; pids >> pid;) {
      if (Slurp("/proc/" + std::to_string(pid) + "/cmdline").find("talvex-sync-helper") != std::string::npos) {
        ::kill(pid, SIGTERM);
      }
    }
  }

  void WriteSettings(const std::string& level) {
    machine_.WriteRoot("/usr/share/talvex-talvexid-daemon/settings/settings.ini",
                       "[kvcloud]\nServer = " + cloud_.BaseURL() + "\nClientID = " + kClientID +
                           "\nScope = base user\nState = " + kState + "\nCacheDir = " +
                           (work_.path() / "cache").string() +
                           "\nClearCycle = 24\nWhiteListCycle = 30\nMsgPullCycle = 60\nClientSecret = " +
                           tools::devcloud::kDefaultClientSecret + "\nLogLevel = " + level + "\n");
  }

  // The system bus starts the real helper, on the fake machine, when the daemon first calls it.
  void HelperActivation() const {
    std::string script = "#!/bin/sh\n";
    std::map<std::string, std::string> env = {{"TALVEX_SYSROOT", machine_.root().string()},
                                              {"HW_CMD_DIR", machine_.cmd().string()},
                                              {"PATH", machine_.bin().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                                              {"HOME", (work_.path() / "home").string()},
                                              {"TALVEX_IDLE_TIMEOUT", "600"},
                                              {"DBUS_SYSTEM_BUS_ADDRESS", system_.address()}};
    for (const auto& [k, v] : env) script += "export " + k + "='" + v + "'\n";
    const std::string dir = work_.path().string();
    script += std::string("'") + HELPER_BINARY + "' >> '" + dir + "/helper.log' 2>&1 &\n";
    script += "echo $! >> '" + dir + "/helper-pids'\nwait\n";
    auto path = work_.Write("activate-helper.sh", script);
    fs::permissions(path, fs::perms::owner_all);
    system_.AddService("com.talvex.sync.Helper", path.string());
  }

  // The program as the account can run it: the built one, or a copy in the work tree when the build
  // tree is out of its reach (a build below root's home).
  fs::path DaemonBinary() const {
    if (user_->CanExecute(DAEMON_BINARY)) return DAEMON_BINARY;
    auto copy = work_.path() / "bin" / fs::path(DAEMON_BINARY).filename();
    fs::create_directories(copy.parent_path());
    fs::copy_file(DAEMON_BINARY, copy);
    return copy;
  }

  uid_t DaemonUid() const { return user_ ? user_->ids.uid : getuid(); }
  // The daemon's single-instance lock file.
  fs::path LockFile() const {
    return work_.path() / "tmp" / ("talvex-talvexid-daemon-" + std::to_string(DaemonUid()) + ".lock");
  }
  // Writes a file below the work tree that belongs to the daemon's account.
  fs::path WriteOwned(const std::string& relative, const std::string& content) const {
    auto path = work_.Write(relative, content);
    if (user_) user_->Own(path);
    return path;
  }

  // Starts a daemon as the daemon's account; its output (standard output and error) goes to a file of
  // its own.
  ChildProcess& StartDaemon(const std::string& idle_timeout = "600", std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {daemon_binary_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = work_.path() / ("daemon-" + std::to_string(daemons_.size()) + ".out");
    outputs_.push_back(out);
    daemons_.push_back(std::make_unique<ChildProcess>(ChildProcess::Options{
        argv,
        {{"HOME", (work_.path() / "home").string()},
         {"TMPDIR", (work_.path() / "tmp").string()},
         {"USER", "tester"},
         {"TALVEX_IDLE_TIMEOUT", idle_timeout}},
        {"XDG_RUNTIME_DIR"},
        out,
        user_ ? std::optional(user_->ids) : std::nullopt}));
    return *daemons_.back();
  }

  // Starts a daemon and waits until all of its objects are on the bus and it has published its
  // state (its last start-up line).
  ChildProcess& StartReadyDaemon(const std::string& idle_timeout = "600") {
    auto& d = StartDaemon(idle_timeout);
    EXPECT_TRUE(WaitFor([&] { return session_.HasOwner(kAccountName); }, kWait)) << Output();
    EXPECT_TRUE(WaitOutput("所有dbus 导出完毕....")) << Output();
    return d;
  }

  std::string Output(size_t i) const { return Slurp(outputs_.at(i)); }
  std::string Output() const { return outputs_.empty() ? "" : Output(outputs_.size() - 1); }
  bool WaitOutput(const std::string& text, std::chrono::milliseconds timeout = kWait) const {
    return WaitFor([&] { return Output().find(text) != std::string::npos; }, timeout);
  }

  infrastructure::base::Result<std::vector<dc::Variant>> CallAccount(const std::string& method,
                                                                     std::vector<dc::Variant> args = {}) {
    return client_->Call(kAccountName, kAccountPath, kAccountName, method, std::move(args), kWait);
  }
  std::optional<dc::Variant> AccountProperty(const std::string& name) {
    auto r = client_->Call(kAccountName, kAccountPath, kProps, "Get",
                           {dc::MakeString(kAccountName), dc::MakeString(name)}, kWait);
    if (!r || r->empty()) return std::nullopt;
    return r->at(0).Unbox();
  }
  bool IsLogin() { return AccountProperty("IsLogin").value_or(dc::Variant()).Get<bool>().value_or(false); }

  static std::optional<std::string> Stored(const std::string& service) {
    auto got = infrastructure::keyring::Get(service, kSessionUser);
    if (!got) return std::nullopt;
    return *got;
  }

  // A signed-in session as the keyring keeps it, with a token devcloud accepts.
  std::string StoredSessionJSON(const std::string& sid, const std::string& token, bool old_layout) const {
    std::string text = R"({"meridid":"m-10001","openid":"o-10001","uid":"10001","token":")" + token +
                       R"(","username":"demo","nickname":"Demo","region":"CN","profile_image":"","machine_id":"",)"
                       R"("email":"demo@example.com","phone":"13800000000","wechat_nickname":"",)"
                       R"("expiry":"2100-01-01T00:00:00Z","file_size_max":104857600,"refresh_cycle":86400,)";
    text += old_layout ? R"("SessionID":")" + sid + "\"" : R"("session_id":")" + sid + "\"";
    text += R"(,"refresh_session_time":"2100-01-01T00:00:00Z","kv_cloud_login":true})";
    return text;
  }

  std::optional<TestUser> user_ = SessionUser();
  TempDir work_;
  hw::Machine machine_;
  tools::devcloud::DevCloud cloud_;
  std::shared_ptr<tools::devcloud::Accounts> accounts_;
  std::shared_ptr<tools::devcloud::AccountServer> server_;
  TestBus system_{TestBus::Kind::System};
  TestBus session_{TestBus::Kind::Session};
  std::unique_ptr<TestKeyring> keyring_;
  dc::Conn client_;
  std::unique_ptr<SignalLog> signals_;
  std::unique_ptr<tools::devdesktop::SignInClient> desktop_;
  std::vector<fs::path> outputs_;
  std::vector<std::unique_ptr<ChildProcess>> daemons_;
  fs::path daemon_binary_ = DAEMON_BINARY;
};

}  // namespace talvex::test::daemon
