#pragma once
// The cloud-service object on the harness: private session bus, headless keyring, devcloud with its
// accounts and account server, devdesktop's sign-in client, and a listener for every signal.
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcloud/account_server.h"
#include "devcloud/app_cloud.h"
#include "devcloud/accounts.h"
#include "devcloud/devcloud.h"
#include "devdesktop/sign_in_client.h"
#include "infrastructure/base/clock.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/log/log.h"
#include "service/kvcloud/daemon.h"
#include "service/session/session.h"
#include "support/bus.h"
#include "support/signal_log.h"
#include "support/temp_dir.h"

namespace talvex::service::kvcloud {

namespace dc = infrastructure::dbus_conn;
using namespace std::chrono_literals;

inline constexpr auto kWait = std::chrono::milliseconds(15000);

// Every signal the bus delivers to a private connection, kept in arrival order; waits default to kWait.
class SignalLog : public test::SignalLog {
 public:
  using test::SignalLog::SignalLog;
  std::optional<dc::Message> Wait(const Pred& pred, std::chrono::milliseconds timeout = kWait) {
    return test::SignalLog::Wait(pred, timeout);
  }
};

// The values of a signal sent as one "av" argument.
inline std::optional<std::vector<dc::Variant>> AvValues(const dc::Message& m) {
  if (m.args.size() != 1 || m.args[0].Signature() != "av") return std::nullopt;
  std::vector<dc::Variant> out;
  for (const auto& c : m.args[0].Children()) out.push_back(c.Unbox());
  return out;
}

inline bool IsKVSignal(const dc::Message& m, const std::string& member) {
  return m.type == dc::Message::Type::Signal && m.path == kPath && m.interface == kInterface && m.member == member;
}

// LoginStatus (or another one-int "av" signal of the object) with this value.
inline std::function<bool(const dc::Message&)> IntSignal(const std::string& member, int32_t value) {
  return [member, value](const dc::Message& m) {
    if (!IsKVSignal(m, member)) return false;
    auto v = AvValues(m);
    return v && v->size() == 1 && dc::ReadInt32((*v)[0]) == value;
  };
}
inline std::function<bool(const dc::Message&)> LoginStatus(int32_t value) { return IntSignal("LoginStatus", value); }
inline bool AnyLoginStatus(const dc::Message& m) { return IsKVSignal(m, "LoginStatus"); }

inline bool IsLoginState(const dc::Message& m) {
  return m.type == dc::Message::Type::Signal && m.path == kAccountPath && m.interface == kAccountInterface &&
         m.member == "LoginState";
}

// The UserData map of a properties-changed signal of the object, if it carries one.
inline std::optional<dc::VariantMap> UserDataChange(const dc::Message& m) {
  if (m.type != dc::Message::Type::Signal || m.path != kPath || m.member != "PropertiesChanged" || m.args.size() < 2) {
    return std::nullopt;
  }
  auto changed = dc::ReadVariantMap(m.args[1]);
  if (!changed || changed->count("UserData") == 0) return std::nullopt;
  return dc::ReadVariantMap(changed->at("UserData"));
}

inline std::string MapString(const dc::VariantMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? "<absent>" : it->second.Get<std::string>().value_or("<not a string>");
}

class DaemonTest : public ::testing::Test {
 protected:
  static constexpr char kUID[] = "10001";
  static constexpr char kHardwareID[] = "hw-0123456789abcdef";

  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    infrastructure::log::Options log_options;
    log_options.file = dir_.path() / "daemon.log";
    log_options.level = infrastructure::log::Level::Debug;
    log_options.signal_watcher = false;
    infrastructure::log::InitWithOptions(log_options);

    dir_.Write("root/usr/share/talvex-talvexid-daemon/settings/settings.ini",
               "[kvcloud]\nServer = " + cloud_.BaseURL() +
                   "\nClientID = kv-client-id\nScope = base user\nState = st-42\nCacheDir = " +
                   (dir_.path() / "cache").string() +
                   "\nClearCycle = 24\nWhiteListCycle = 30\nMsgPullCycle = 60\nClientSecret = " +
                   tools::devcloud::kDefaultClientSecret + "\nLogLevel = debug\n");
    dir_.Write("root/etc/os-version", "[Version]\nEditionName=Professional\nMajorVersion=6\nMinorVersion=1\n");
    setenv("TALVEX_SYSROOT", (dir_.path() / "root").c_str(), 1);
    // The switch and sequence files live under HOME: the test's own.
    std::filesystem::create_directories(dir_.path() / "home");
    setenv("HOME", (dir_.path() / "home").c_str(), 1);
    infrastructure::config::SetDefault("TALVEXID_OAUTH_URI", cloud_.BaseURL());

    bus_.Export();
    keyring_ = std::make_unique<test::TestKeyring>(bus_);
    accounts_ = tools::devcloud::InstallAccounts(cloud_);
    server_ = tools::devcloud::InstallAccountServer(cloud_, accounts_);
    apps_ = tools::devcloud::InstallAppCloud(cloud_, accounts_);

    sess_ = &session::InitShared(kHardwareID);
    sess_->SetClock(clock_);

    auto listener = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    ASSERT_TRUE(listener.has_value()) << listener.error().Text();
    client_ = *listener;
    signals_ = std::make_unique<SignalLog>(client_);

    auto desktop_conn = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    ASSERT_TRUE(desktop_conn.has_value());
    tools::devdesktop::Options desktop_options;
    desktop_options.codes = tools::devdesktop::DevCloudCodes(cloud_.BaseURL(), kUID);
    desktop_ = std::make_unique<tools::devdesktop::SignInClient>(desktop_options);
    ASSERT_TRUE(desktop_->Start(*desktop_conn).has_value());
    desktop_conn_ = *desktop_conn;
  }

  // Builds and exports the object (after a test prepared the keyring, if it wants to). By default
  // on the fake clock, which the login watch looks at every 20 ms.
  void StartDaemon(std::shared_ptr<const infrastructure::base::Clock> clock = nullptr,
                   std::chrono::milliseconds watch_tick = 20ms) {
    infrastructure::hardware::Hardware hw;
    hw.ID = kHardwareID;
    DaemonOptions options;
    options.clock = clock ? clock : clock_;
    options.watch_tick = watch_tick;
    auto d = newDaemon(hw, *sess_, options);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    daemon_ = std::move(*d);
    auto st = daemon_->Export();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  void TearDown() override {
    desktop_.reset();
    desktop_conn_.reset();
    daemon_.reset();
  }

  base::Result<std::vector<dc::Variant>> Call(const std::string& method, std::vector<dc::Variant> args = {}) {
    return client_->Call(kBusName, kPath, kInterface, method, args, kWait);
  }
  // A call from the sign-in client's connection (the owner of com.talvex.talvexid.Client).
  base::Result<std::vector<dc::Variant>> CallAsSignInClient(const std::string& method,
                                                            std::vector<dc::Variant> args = {}) {
    return desktop_conn_->Call(kBusName, kPath, kInterface, method, args, kWait);
  }
  // LoginStatus 2 from the object, as a marker: the signals sent before it have arrived once it has.
  void SendMarker() { ASSERT_TRUE(daemon_->SignalEmit("LoginStatus", {dc::MakeInt32(kLoginStatusCancelled)})); }

  // The whole sign-in: an account-server session as the account object would hand it over, then
  // Login, the sign-in client's call-back and the LoginState signal.
  void SignIn() {
    const std::string sid = server_->OpenSession(kUID);
    sess_->Change([&](session::SessionData& s) { s.SessionID = sid; });
    auto r = Call("Login");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(desktop_->WaitCallbacks(1));
    ASSERT_TRUE(desktop_->Callbacks().back().ok) << desktop_->Callbacks().back().error;
    ASSERT_TRUE(signals_->Wait(IsLoginState));
    ASSERT_FALSE(Sess().KVCloudToken.empty());
  }

  // What a sign-in leaves on the cloud event queue while no event loop runs: the switches were
  // rebuilt for the account, then the sign-in is completed.
  void PopSignInEvents() {
    auto rebuilt = core::CloudEventQueue().PopFor(kWait);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(*rebuilt, (core::MsgSt{core::MsgSwitcherRefresh, Sess().MeridID}));
    auto done = core::CloudEventQueue().PopFor(kWait);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, (core::MsgSt{core::MsgLoginSucc, Sess().MeridID}));
  }
  // Everything on the cloud event queue now.
  std::vector<core::MsgSt> DrainEvents() {
    std::vector<core::MsgSt> out;
    while (auto m = core::CloudEventQueue().PopFor(0ms)) out.push_back(*m);
    return out;
  }

  // The shared record as the daemon's own readers see it: a copy taken under the session lock.
  session::SessionData Sess() const { return sess_->Snapshot(); }

  static std::optional<std::string> Stored(std::string_view service = session::kSessionService) {
    auto got = infrastructure::keyring::Get(service, session::kSessionUser);
    if (!got) return std::nullopt;
    return *got;
  }

  std::string Log() {
    (void)infrastructure::log::Flush();
    return test::Slurp(dir_.path() / "daemon.log");
  }

  test::TempDir dir_;
  tools::devcloud::DevCloud cloud_;
  test::TestBus bus_{test::TestBus::Kind::Session};
  std::unique_ptr<test::TestKeyring> keyring_;
  std::shared_ptr<tools::devcloud::Accounts> accounts_;
  std::shared_ptr<tools::devcloud::AccountServer> server_;
  std::shared_ptr<tools::devcloud::AppCloud> apps_;
  std::shared_ptr<infrastructure::base::FakeClock> clock_ = std::make_shared<infrastructure::base::FakeClock>();
  session::SessionData* sess_ = nullptr;
  dc::Conn client_;
  dc::Conn desktop_conn_;
  std::unique_ptr<SignalLog> signals_;
  std::unique_ptr<tools::devdesktop::SignInClient> desktop_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace talvex::service::kvcloud
