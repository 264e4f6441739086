#include <filesystem>
#include <iterator>
#include <thread>

#include "fixture.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/export.h"
#include "service/session/session.h"
#include "service/sync/daemon.h"
#include "service/sync/quick_queue.h"
#include "support/signal_log.h"

namespace talvex::test {
namespace {

namespace sync = service::sync;
namespace session = service::session;
using namespace std::chrono_literals;

constexpr auto kWait = 15s;

// The objects the sync object calls: the cloud-service object and the account object, each on its
// own connection under its well-known name, recording the calls they receive.
class PeerObject {
 public:
  PeerObject(const std::string& name, const std::string& path, const std::string& iface,
             std::vector<dc::MethodDecl> methods) {
    conn_ = *dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    auto reg = conn_->Register(path, dc::InterfaceDecl{iface, std::move(methods), {}, {}},
                               [this](const dc::MethodCall& call) -> dc::MethodReply {
                                 std::lock_guard lock(mu_);
                                 std::string line = call.member;
                                 for (const auto& a : call.args) line += " " + a.Print();
                                 calls_.push_back(line);
                                 return std::vector<dc::Variant>{};
                               });
    EXPECT_TRUE(reg.has_value());
    reg_ = std::move(*reg);
    EXPECT_EQ(conn_->RequestName(name, 4).value_or(0), 1u);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  dc::Conn conn_;
  std::unique_ptr<dc::Registration> reg_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class DaemonTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    setenv("HOME", (dir_.path() / "home").c_str(), 1);
    sess_ = &session::InitShared("hw-1");
    SignInSession("42", "CN");
    client_ = *dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    signals_ = std::make_unique<SignalLog>(client_);
    kv_ = std::make_unique<PeerObject>(
        sync::kKVCloudName, sync::kKVCloudPath, sync::kKVCloudInterface,
        std::vector<dc::MethodDecl>{{"SwitcherSet", {{"", "s"}, {"", "b"}}, {}}, {"Login", {}, {}}, {"Logout", {}, {}}});
  }

  // The account object stand-in (its name on a connection of its own).
  void StartAccount() {
    account_ = std::make_unique<PeerObject>(
        sync::kAccountName, sync::kAccountPath, sync::kAccountInterface,
        std::vector<dc::MethodDecl>{{"Logout", {}, {}}, {"RevokeAccess", {{"", "s"}}, {}}});
  }
  // The account object's name on the process's shared connection, as in the daemon, so that its
  // LoginState signals are the daemon's own.
  static void OwnAccountName() {
    ASSERT_EQ((*dc::SessionBus())->RequestName(sync::kAccountName, 4).value_or(0), 1u);
  }
  std::chrono::milliseconds signin_delay_ = 100ms;

  void TearDown() override {
    daemon_.reset();
    SyncTest::TearDown();
  }

  void SignInSession(const std::string& uid, const std::string& region) {
    const std::string token = accounts_->IssueToken("42", "hw-1");
    sess_->Change([&](session::SessionData& s) {
      s.MeridID = "merid-" + uid;
      s.UID = uid;
      s.Region = region;
      s.KVCloudToken = token;
      s.OpenID = "open-" + uid;
      s.KVCloudLogin = true;
      s.Expiry = std::chrono::system_clock::now() + 24h;
    });
  }

  sync::Daemon& Start(bool master_on = true) {
    sync::DaemonOptions o;
    o.clock = clock_;
    o.signin_delay = signin_delay_;
    o.manager.prototypes = TestPrototypes;
    // A connector of its own: the process-wide one would keep the back-end an earlier test's
    // daemon fetched, and a test's faults on the back-end request would never be seen.
    auto connector = std::make_shared<infrastructure::storage::CloudConnector>();
    o.manager.connect = [connector, tokens = std::make_shared<sync::SessionTokens>(*sess_)] {
      return connector->Connect(tokens, "hw-1");
    };
    auto conn = dc::SessionBus();
    EXPECT_TRUE(conn.has_value());
    infrastructure::hardware::Hardware hw;
    hw.ID = "hw-1";
    daemon_ = std::make_unique<sync::Daemon>(*conn, hw, *sess_, o);
    EXPECT_TRUE(daemon_->Export());
    if (master_on) {
      EXPECT_TRUE(daemon_->core()->SwitcherSet("enabled", true));
    }
    return *daemon_;
  }

  base::Result<std::vector<dc::Variant>> Call(const std::string& method, std::vector<dc::Variant> args = {}) {
    return client_->Call(sync::kBusName, sync::kPath, sync::kInterface, method, args, kWait);
  }

  // Waits for a condition of the daemon's state (deadline kWait).
  static bool WaitFor(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // LoginCancel, as a marker: the signals the object sent before it have arrived once it has.
  void Marker() {
    ASSERT_TRUE(Call("OnCancel"));
    ASSERT_TRUE(signals_->Wait([](const dc::Message& m) { return m.member == "LoginCancel"; }, kWait));
  }

  int IndexReads() const {
    int n = 0;
    for (const auto& r : cloud_.Requests()) {
      if (r.method == "GET" && r.path == std::string("/") + kBucket + "/" + kPrefix + "/") ++n;
    }
    return n;
  }

  std::shared_ptr<infrastructure::base::FakeClock> clock_ =
      std::make_shared<infrastructure::base::FakeClock>(std::chrono::system_clock::from_time_t(1800000000));
  session::SessionData* sess_ = nullptr;
  dc::Conn client_;
  std::unique_ptr<SignalLog> signals_;
  std::unique_ptr<PeerObject> kv_;
  std::unique_ptr<PeerObject> account_;
  std::unique_ptr<sync::Daemon> daemon_;
};

TEST_F(DaemonTest, MasterSwitchOnIsWrittenQueuedForwardedAndAnnounced) {
  Start(false);
  ASSERT_TRUE(Call("SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(true)}));

  auto sig = signals_->Wait([](const dc::Message& m) { return m.member == "SwitcherChange"; }, kWait);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->args.size(), 2u);
  EXPECT_EQ(dc::ReadString(sig->args[0]), "enabled");
  EXPECT_EQ(dc::ReadBool(sig->args[1]), true);
  EXPECT_EQ(kv_->Calls(), std::vector<std::string>{"SwitcherSet 'enabled' true"});
  EXPECT_TRUE(sync::QuickQueue().PopFor(kWait).has_value());
  EXPECT_NE(Slurp(daemon_->core()->SwitcherFile()).find("\"enabled\":true"), std::string::npos);
  auto got = Call("SwitcherGet", {dc::MakeString("enabled")});
  ASSERT_TRUE(got);
  EXPECT_EQ(dc::ReadBool(got->at(0)), true);

  // The same value again: no signal, no call, nothing queued.
  ASSERT_TRUE(Call("SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(true)}));
  Marker();
  int changes = 0;
  for (const auto& m : signals_->seen()) changes += m.member == "SwitcherChange";
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(kv_->Calls().size(), 1u);
  EXPECT_FALSE(sync::QuickQueue().PopFor(100ms).has_value());
}

TEST_F(DaemonTest, ModuleSwitchIsNotForwardedAndBadNameIsANamedError) {
  Start();
  ASSERT_TRUE(Call("SwitcherSet", {dc::MakeString("dock"), dc::MakeBool(true)}));
  ASSERT_TRUE(signals_->Wait([](const dc::Message& m) { return m.member == "SwitcherChange"; }, kWait));
  EXPECT_TRUE(kv_->Calls().empty());

  auto bad = Call("SwitcherSet", {dc::MakeString("Dock"), dc::MakeBool(true)});
  ASSERT_FALSE(bad);
  auto* remote = bad.error().Find<dc::RemoteError>();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->name, "com.talvex.sync.Daemon.SwitcherSet");
  EXPECT_EQ(remote->message, "invalid Switcher name: Dock");

  auto dump = Call("SwitcherDump");
  ASSERT_TRUE(dump);
  EXPECT_EQ(dc::ReadString(dump->at(0)), daemon_->core()->SwitcherBytes());
}

TEST_F(DaemonTest, RunGuardRefusesASecondRunWithin30Seconds) {
  Start();
  daemon_->doSync();
  EXPECT_EQ(daemon_->GetState(), sync::State(200, "Synchronized"));
  EXPECT_EQ(daemon_->GetLastSyncTime(), 1800000000);
  EXPECT_EQ(Slurp(daemon_->LastSyncTimeFile(42)), "1800000000");
  EXPECT_EQ(IndexReads(), 1);

  clock_->Advance(10s);
  daemon_->doSync();
  EXPECT_EQ(IndexReads(), 1);
  EXPECT_NE(Log().find("距离上一次同步时间不足30秒"), std::string::npos);

  clock_->Advance(21s);
  daemon_->doSync();
  EXPECT_EQ(IndexReads(), 2);
  EXPECT_EQ(daemon_->GetLastSyncTime(), 1800000031);
}

TEST_F(DaemonTest, RunsOnlyForASignedInUserInRegionCN) {
  struct Row {
    const char* uid;
    const char* region;
  };
  Start();
  for (const Row& row : {Row{"42", "US"}, Row{"42", "cn"}, Row{"", "CN"}, Row{"0", "CN"}}) {
    SCOPED_TRACE(std::string(row.uid) + "/" + row.region);
    SignInSession(row.uid, row.region);
    daemon_->InitSyncProp();
    const auto before = daemon_->GetState();
    cloud_.ClearRequests();
    daemon_->doSync();
    EXPECT_TRUE(cloud_.Requests().empty());
    EXPECT_EQ(daemon_->GetState(), before);
    EXPECT_EQ(daemon_->GetLastSyncTime(), 0);
  }
  EXPECT_NE(Log().find("调过老云同步"), std::string::npos);
}

TEST_F(DaemonTest, FailedRunPublishesItsErrorThreeSecondsLater) {
  Start();
  cloud_.InjectFault("GET", "/api/v1/backend", tools::devcloud::Fault::WithStatus(500));
  const auto started = std::chrono::steady_clock::now();
  std::thread run([this] { daemon_->doSync(); });
  ASSERT_TRUE(WaitFor([this] { return Log().find("[Modules] Failed to connect cloud") != std::string::npos; }));
  EXPECT_EQ(std::get<0>(daemon_->GetState()), 100);
  run.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);

  auto [code, message] = daemon_->GetState();
  EXPECT_EQ(code, 1004);
  auto j = nlohmann::json::parse(message);
  EXPECT_EQ(j["code"], 1004);
  EXPECT_EQ(j["module"], "");
  EXPECT_FALSE(j["message"].get<std::string>().empty());
  // The property as the control centre reads it.
  auto prop = client_->Call(sync::kBusName, sync::kPath, "org.freedesktop.DBus.Properties", "Get",
                            {dc::MakeString(sync::kInterface), dc::MakeString("State")}, kWait);
  ASSERT_TRUE(prop);
  auto state = dc::DBusType<sync::State>::From(prop->at(0).Unbox());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, sync::State(code, message));
  // A failure is not a success: the next trigger may run at once.
  cloud_.ClearFaults();
  daemon_->doSync();
  EXPECT_EQ(daemon_->GetState(), sync::State(200, "Synchronized"));
}

enum class Trigger { Quick, SignIn, Period };
void PrintTo(Trigger t, std::ostream* os) { *os << (t == Trigger::Quick ? "quick" : t == Trigger::SignIn ? "sign-in" : "period"); }

class SchedulerTest : public DaemonTest, public ::testing::WithParamInterface<Trigger> {};

TEST_P(SchedulerTest, RunsOnItsTrigger) {
  Start();
  const auto period = GetParam() == Trigger::Period ? std::chrono::milliseconds(300) : std::chrono::milliseconds(1h);
  std::thread scheduler([this, period] { daemon_->RunScheduler(period); });
  const char* done = nullptr;
  switch (GetParam()) {
    case Trigger::Quick:
      sync::RequestQuickSync();
      done = "快速信号触发同步结束...";
      break;
    case Trigger::SignIn:
      OwnAccountName();
      daemon_->Monitor();
      EXPECT_TRUE((*dc::SessionBus())->EmitSignal(sync::kAccountPath, sync::kAccountInterface, "LoginState",
                                                  {dc::MakeInt32(1), dc::MakeString("m"), dc::MakeString("42")}));
      done = "登录信号触发同步结束...";
      break;
    case Trigger::Period:
      done = "每15分钟触发同步结束...";
      break;
  }
  EXPECT_TRUE(WaitFor([this] { return daemon_->GetLastSyncTime() != 0; }));
  EXPECT_TRUE(WaitFor([this, done] { return Log().find(done) != std::string::npos; }));
  daemon_->Stop();
  scheduler.join();
}

INSTANTIATE_TEST_SUITE_P(Triggers, SchedulerTest, ::testing::Values(Trigger::Quick, Trigger::SignIn, Trigger::Period));

// Threads of the process, as the kernel lists them.
size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Sign-ins and master-switch flips over a long session each start a delayed trigger; the ended
// ones must not pile up in the object (nor as threads).
TEST_F(DaemonTest, TriggersOfALongSessionDoNotPileUp) {
  OwnAccountName();
  Start();
  daemon_->Monitor();
  std::thread scheduler([this] { daemon_->RunScheduler(1h); });
  size_t threads_before = 0;
  auto count = [this](const std::string& line) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
    return n;
  };
  const size_t signins_before = count("sync 触发信号登录");
  constexpr int kRounds = 25;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE((*dc::SessionBus())->EmitSignal(sync::kAccountPath, sync::kAccountInterface, "LoginState",
                                                {dc::MakeInt32(1), dc::MakeString("m"), dc::MakeString("42")}));
    ASSERT_TRUE(Call("SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(false)}));
    ASSERT_TRUE(Call("SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(true)}));
    // One signal at a time: the listener's queue is short.
    ASSERT_TRUE(WaitFor([&] { return count("sync 触发信号登录") == signins_before + i + 1; })) << i;
    // After one round every helper thread of the harness (bus, HTTP, scheduler) is running.
    if (i == 0) threads_before = ThreadCount();
  }
  // Every start joins the triggers that have ended: once the flood has been handled, the object
  // holds the listener, the newest trigger and at most one still ending.
  EXPECT_TRUE(WaitFor([this] {
    EXPECT_TRUE(Call("SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(false)}));
    EXPECT_TRUE(Call("SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(true)}));
    return daemon_->TaskCount() <= 3;
  })) << daemon_->TaskCount();
  // Three triggers a round: a thread left behind by each would show many times over.
  EXPECT_LT(ThreadCount(), threads_before + 10);
  // The triggers did what they are for.
  EXPECT_NE(Log().find("登录信号触发同步结束..."), std::string::npos);
  EXPECT_NE(Log().find("快速信号触发同步结束..."), std::string::npos);
  daemon_->Stop();
  scheduler.join();
  // Leave the process-wide queues empty for the tests after this one.
  while (sync::QuickQueue().PopFor(0ms)) {
  }
  while (sync::SignInQueue().PopFor(0ms)) {
  }
}

// The sign-in entry is a deadline of the scheduler's own wait: it is taken once its delay has
// passed, not before, also while the scheduler sleeps towards a far period; and a stop ends the
// wait with entries still pending. The listener runs as a handler of a signal hub, as in the
// daemon.
TEST_F(DaemonTest, SignInTriggerComesAfterItsDelay) {
  signin_delay_ = 1500ms;
  OwnAccountName();
  dc::SignalHub hub(*dc::SessionBus(), 20);
  struct LeaveHub {  // the daemon leaves the hub before it goes, however the test ends
    std::unique_ptr<sync::Daemon>& daemon;
    ~LeaveHub() { daemon.reset(); }
  } leave{daemon_};
  Start();
  daemon_->Monitor(&hub);
  std::thread scheduler([this] { daemon_->RunScheduler(1h); });
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE((*dc::SessionBus())->EmitSignal(sync::kAccountPath, sync::kAccountInterface, "LoginState",
                                              {dc::MakeInt32(1), dc::MakeString("m"), dc::MakeString("42")}));
  ASSERT_TRUE(WaitFor([this] { return Log().find("登录信号触发同步开始...") != std::string::npos; }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, signin_delay_);
  EXPECT_TRUE(WaitFor([this] { return daemon_->GetLastSyncTime() != 0; }));
  // Another sign-in, then a stop before its entry is due.
  ASSERT_TRUE((*dc::SessionBus())->EmitSignal(sync::kAccountPath, sync::kAccountInterface, "LoginState",
                                              {dc::MakeInt32(1), dc::MakeString("m"), dc::MakeString("42")}));
  daemon_->Stop();
  scheduler.join();
  while (sync::SignInQueue().PopFor(0ms)) {
  }
}

TEST_F(DaemonTest, EffectivePeriod) {
  struct Row {
    int64_t d;
    std::chrono::seconds period;
  };
  for (const Row& row : {Row{0, 900s}, Row{-5, 900s}, Row{60, 60s}, Row{900, 900s}}) {
    EXPECT_EQ(sync::EffectivePeriod(row.d), row.period) << row.d;
  }
}

TEST_F(DaemonTest, SignOutClearsStateAndLastSyncTime) {
  OwnAccountName();
  Start();
  daemon_->Monitor();
  daemon_->doSync();
  ASSERT_EQ(daemon_->GetLastSyncTime(), 1800000000);
  sess_->Change([](session::SessionData& s) { s.Empty(); });
  ASSERT_TRUE((*dc::SessionBus())->EmitSignal(sync::kAccountPath, sync::kAccountInterface, "LoginState",
                                              {dc::MakeInt32(2), dc::MakeString("")}));
  EXPECT_TRUE(WaitFor([this] { return daemon_->GetLastSyncTime() == 0; }));
  EXPECT_EQ(daemon_->GetState(), sync::State(0, ""));
  // The switches of user 0 are loaded: the master switch is off.
  EXPECT_TRUE(WaitFor([this] { return !daemon_->core()->IsEnabled("enabled"); }));
  // A LoginState from another connection is not believed.
  auto other = *dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
  SignInSession("42", "CN");
  ASSERT_TRUE(other->EmitSignal(sync::kAccountPath, sync::kAccountInterface, "LoginState", {dc::MakeInt32(1)}));
  Marker();
  EXPECT_EQ(daemon_->GetState(), sync::State(0, ""));
}

TEST_F(DaemonTest, IsOnlineAsksTheSyncServer) {
  Start();
  auto r = Call("IsOnline");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(dc::ReadBool(r->at(0)), false);
  sync_->SetOnline("42", "hw-1", true);
  r = Call("IsOnline");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(dc::ReadBool(r->at(0)), true);
  auto last = cloud_.RequestsTo("/machines/hw-1").back();
  EXPECT_EQ(last.Cookie("token"), sess_->Snapshot().KVCloudToken);

  sess_->Change([](session::SessionData& s) { s.KVCloudToken = "not-a-token"; });
  r = Call("IsOnline");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Find<dc::RemoteError>()->name, "com.talvex.sync.Daemon.IsOnline");
}

// A refusal of the sync server reaches the caller as the server's own text, whatever the status.
TEST_F(DaemonTest, IsOnlineRefusalCarriesTheServerBody) {
  Start();
  struct Row {
    int status;
    std::string body;
    std::string message;
  };
  const std::vector<Row> rows = {
      {503, R"({"error":"machine service down"})", R"({"error":"machine service down"})"},
      {404, "no such machine", "no such machine"},
      {500, "", "status 500"},
      // Not UTF-8: the bus error still goes out, with the bad byte replaced.
      {502, "bad \xff gateway", "bad \xEF\xBF\xBD gateway"},
  };
  for (const Row& row : rows) {
    cloud_.InjectFault("GET", "/machines/hw-1", tools::devcloud::Fault::WithStatus(row.status, row.body), 1);
    auto r = Call("IsOnline");
    ASSERT_FALSE(r) << row.status;
    const auto* remote = r.error().Find<dc::RemoteError>();
    ASSERT_NE(remote, nullptr) << r.error().Text();
    EXPECT_EQ(remote->name, "com.talvex.sync.Daemon.IsOnline") << row.status;
    EXPECT_EQ(remote->message, row.message) << row.status;
  }
  // The route's own refusal of a bad token, too.
  sess_->Change([](session::SessionData& s) { s.KVCloudToken = "not-a-token"; });
  auto r = Call("IsOnline");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Find<dc::RemoteError>()->message, R"({"error":"invalid token"})");
  // And the object still answers afterwards.
  SignInSession("42", "CN");
  sync_->SetOnline("42", "hw-1", true);
  r = Call("IsOnline");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(dc::ReadBool(r->at(0)), true);
}

TEST_F(DaemonTest, ServerMessagesReachTheAccountObjectWithTheTokenMasked) {
  StartAccount();
  Start();
  dc::VariantMap logout{{"ACTION", dc::MakeString("logout")}};
  ASSERT_TRUE(Call("OnMessage", {dc::MakeVariantMap(logout)}));
  dc::VariantMap revoke{{"Action", dc::MakeString("revoke_access")}, {"access_token", dc::MakeString("tok-secret-991")}};
  ASSERT_TRUE(Call("OnMessage", {dc::MakeVariantMap(revoke)}));
  ASSERT_TRUE(Call("OnMessage", {dc::MakeVariantMap({{"Action", dc::MakeString("other")}})}));
  ASSERT_TRUE(Call("OnMessage", {dc::MakeVariantMap({{"Action", dc::MakeInt32(3)}})}));
  EXPECT_EQ(account_->Calls(), (std::vector<std::string>{"Logout", "RevokeAccess 'tok-secret-991'"}));
  EXPECT_EQ(Log().find("tok-secret-991"), std::string::npos);
  EXPECT_NE(Log().find("receive message"), std::string::npos);
}

TEST_F(DaemonTest, RegisterOverTheBusNamesTheCaller) {
  Start();
  SettingsService dock("dock", Dock("bottom", "a"));
  auto conn = *dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
  ASSERT_TRUE(conn->Call(sync::kBusName, sync::kPath, sync::kInterface, "Register",
                         {dc::MakeString("dock"), dc::MakeString(dock.Path())}, kWait));
  EXPECT_EQ(daemon_->core()->BusInfo("dock")->ServiceName, conn->UniqueName());
  EXPECT_EQ(daemon_->core()->BusInfo("dock")->Path, dock.Path());
}

}  // namespace
}  // namespace talvex::test
