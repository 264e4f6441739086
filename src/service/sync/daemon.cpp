/*
 * Serves the settings-sync object on D-Bus: it relays calls to the sync manager, the kvcloud
 * object and the account object, and keeps the announced properties in step with the shared
 * session record. The constructor readies the manager before Export makes the object reachable.
 * Monitor then feeds LoginState signals, through a hub handler or a listener task, to
 * onLoginState, which refreshes the properties by way of NotifyLoginChange. Background tasks and
 * the stop flag share tasks_mu_: Stop wakes the waiting tasks and the destructor joins them.
 */
#include "service/sync/daemon.h"

#include <strings.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infrastructure/base/file.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/base/utf8.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"
#include "infrastructure/storage/init_env.h"
#include "infrastructure/utils/http_client.h"
#include "service/sync/modules/registry/registry.h"
#include "service/sync/quick_queue.h"

namespace talvex::service::sync {

namespace utils = infrastructure::utils;
namespace json = base::json;

namespace {
constexpr size_t kSignalQueueCapacity = 20;
// Must name the same path, interface and member as the test in onLoginState; a change in only one
// of them makes the listener drop every signal.
constexpr char kLoginStateRule[] =
    "type='signal',sender='com.talvex.talvexid',interface='com.talvex.talvexid',member='LoginState',"
    "path='/com/talvex/talvexid'";
}  // namespace

// For example, 60 stays 60 s, while 0 and -5 both give 900 s.
std::chrono::seconds EffectivePeriod(int64_t seconds) {
  // Zero or less (a negative -d included) means the default: a non-positive period would make the
  // timer fire without pause.
  return seconds > 0 ? std::chrono::seconds(seconds) : kDefaultPeriod;
}

// The session record is kept by address, so it must outlive the daemon.
Daemon::Daemon(dbus_conn::Conn conn, Hardware hw, SessionData& sess, DaemonOptions options)
    : conn_(std::move(conn)), hw_(std::move(hw)), sess_(&sess), options_(std::move(options)) {
  if (options_.home.empty()) {
    // getenv gives null when HOME is unset, and a path must not be built from null.
    const char* home = std::getenv("HOME");
    options_.home = home != nullptr ? home : "";
  }
  tokens_ = std::make_shared<SessionTokens>(sess);
  state_.Set(State{0, ""});
  userInfo_.Set(sess.Snapshot().TalvexIDData());
  // The manager exists before the object can be reached (bus methods, the login relay), so that
  // no thread ever sees it change.
  modules::ManagerOptions mo = options_.manager;
  // Only settings the caller left empty are filled in, so a test's own prototypes, user, home or
  // connection win.
  if (!mo.prototypes) {
    mo.prototypes = [] {
      std::vector<modules::Record> out;
      for (auto& r : modules::registry::NewPrototypes()) out.push_back(std::move(r));
      return out;
    };
  }
  // Reads the record at each call instead of fixing the id here, so the manager follows later
  // sign-ins and sign-outs.
  if (!mo.user_id) mo.user_id = [sess = sess_] { return sess->Snapshot().UserID(); };
  if (mo.home.empty()) mo.home = options_.home;
  if (!mo.conn) mo.conn = conn_;
  core_ = modules::NewManager(hw_.ID, tokens_, std::move(mo));
}

// Stop comes before the swap: once stopping_ is set, after and Monitor start no more tasks, so the
// list taken here is complete. The joins run without tasks_mu_ because a delayed task needs that
// lock to wake and end; joining under it would deadlock.
Daemon::~Daemon() {
  Unexport();
  Stop();
  std::vector<Running> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.task.Join();
}

void Daemon::Stop() {
  std::shared_ptr<dbus_conn::SignalQueue> signals;
  dbus_conn::SignalHub* hub = nullptr;
  dbus_conn::SignalHub::Id handler = 0;
  {
    std::lock_guard lock(tasks_mu_);
    stopping_ = true;
    signals = signals_;
    // Taking the hub out makes a second Stop, such as the destructor's after an explicit one, find
    // null and not remove the handler twice.
    std::swap(hub, hub_);
    handler = hub_handler_;
  }
  // Waking and closing happen after the lock is released, so a woken task can take tasks_mu_ at
  // once.
  tasks_cv_.notify_all();
  wake_->Ring();
  if (signals) signals->Close();
  if (hub) hub->Remove(handler);
}

std::vector<dbus_conn::MethodSpec> Daemon::MakeMethods() {
  using dbus_conn::Method;
  return {Method("Register", this, &Daemon::Register),     Method("SwitcherSet", this, &Daemon::SwitcherSet),
          Method("SwitcherGet", this, &Daemon::SwitcherGet), Method("SwitcherDump", this, &Daemon::SwitcherDump),
          Method("Login", this, &Daemon::Login),           Method("Logout", this, &Daemon::Logout),
          Method("OnCancel", this, &Daemon::OnCancel),     Method("IsOnline", this, &Daemon::IsOnline),
          Method("OnMessage", this, &Daemon::OnMessage)};
}

std::vector<dbus_conn::PropertySpec> Daemon::MakePropSpec() {
  using dbus_conn::Prop;
  return {Prop("State", state_), Prop("LastSyncTime", lastSyncTime_), Prop("UserInfo", userInfo_),
          Prop("MachineName", machineName_)};
}

std::vector<dbus_conn::SignalDecl> Daemon::MakeSignals() {
  // The declared types, a string and a boolean, must match the variants SwitcherSet passes to
  // EmitTyped.
  return {{"SwitcherChange", {{"switcher", "s"}, {"enabled", "b"}}}, {"LoginCancel", {}}};
}

base::Status Daemon::Export() { return dbus_conn::SetupDBus(conn_, *this); }

SyncDaemon NewSyncDaemon(const Hardware& hw, SessionData& sess, DaemonOptions options) {
  auto conn = dbus_conn::SessionBus();
  if (!conn) TLOG_FATAL("failed to new daemon: {}", conn.error().Text());
  auto daemon = std::make_unique<Daemon>(*conn, hw, sess, std::move(options));
  Daemon* d = daemon.get();
  // The lambda holds a plain pointer to the heap object: it stays valid when the unique_ptr is
  // moved, but export_fn must not be called after the daemon is destroyed.
  return {std::move(daemon), [d] {
            if (auto st = d->Export(); !st) TLOG_FATAL("failed to export manager bus: {}", st.error().Text());
          }};
}

// ---- properties ------------------------------------------------------------------------------

void Daemon::setState(State s) {
  // Without one lock over both steps, two threads could store A then B but announce B then A,
  // leaving listeners with a value the property no longer has.
  std::lock_guard lock(prop_mu_);
  state_.Set(s);
  Emit("State", dbus_conn::Variant::From(s));
}

void Daemon::setLastSyncTime(int64_t t) {
  std::lock_guard lock(prop_mu_);
  // A second CleanSyncProp in a row writes 0 over 0 and so sends no LastSyncTime signal.
  if (lastSyncTime_.Store(t)) Emit("LastSyncTime", dbus_conn::Variant::From(t));
}

std::filesystem::path Daemon::LastSyncTimeFile(int64_t uid) const {
  return options_.home / ".cache" / "talvex" / "talvex-sync-daemon" / fmt::format("{}_last_sync_time", uid);
}

int64_t Daemon::readLastSyncTime(int64_t uid) const {
  auto text = base::ReadFile(LastSyncTimeFile(uid));
  if (!text) return 0;
  char* end = nullptr;
  long long v = std::strtoll(text->c_str(), &end, 10);
  // The whole file must be one number: "1700000000" is accepted, while an empty file or one with a
  // newline after the digits gives 0, as does a file that cannot be read.
  if (end == text->c_str() || *end != '\0') return 0;
  return v;
}

void Daemon::InitSyncProp() {
  // One snapshot serves both the file lookup and the state, so the two cannot describe different
  // users if the record changes meanwhile.
  const SessionData s = sess_->Snapshot();
  const int64_t t = readLastSyncTime(s.UserID());
  setState(s.UserID() > 0 ? State{modules::kStateSynchronized, "Synchronized"} : State{0, ""});
  // A result of 0 leaves LastSyncTime as it is; resetting it is the work of CleanSyncProp.
  if (t > 0) setLastSyncTime(t);
}

void Daemon::CleanSyncProp() {
  setState(State{0, ""});
  setLastSyncTime(0);
}

// Brings everything derived from the session record up to date: the user map, then the manager's
// switches, then State and LastSyncTime. It runs at start-up and again from onLoginState.
void Daemon::NotifyLoginChange() {
  SetMapProp(userInfo_, "UserInfo", sess_->Snapshot().TalvexIDData());
  if (core_) core_->LoadSwitcher();
  InitSyncProp();
}

// ---- methods ---------------------------------------------------------------------------------

dbus_conn::Reply<> Daemon::Register(dbus_conn::Sender caller, std::string name, std::string path) {
  TLOG_DEBUG("[Register] args: {} {} {}", caller.name, name, path);
  if (!core_) return {};
  // The path is paired with the sender's bus name, not with a name given as an argument, so a
  // service registers objects under its own connection.
  return NewError("Register", core_->Register(name, {caller.name, path}));
}

dbus_conn::Reply<> Daemon::SwitcherSet(std::string name, bool enabled) {
  if (!core_) {
    TLOG_WARN("SwitcherSet core is nil");
    return {};
  }
  auto changed = core_->SwitcherSet(name, enabled);
  if (!changed) return NewError("SwitcherSet", changed.error());
  // When the manager reports no change, nothing follows: no quick sync, no call to kvcloud and no
  // SwitcherChange signal.
  if (!*changed) return {};
  if (name == modules::kMasterSwitch) {
    // A zero delay still means a separate task, so the caller's reply does not wait for the quick
    // sync request.
    after(std::chrono::milliseconds(0), "sync-switch", [] {
      TLOG_DEBUG("控制中心总开关变化dbus接口信号触发开始....");
      RequestQuickSync();
      TLOG_DEBUG("控制中心总开关变化dbus接口信号触发结束....");
    });
    // The switch is already set here, so a failed forward is only logged, and the guard keeps an
    // exception from skipping the SwitcherChange signal below.
    utils::RunGuarded("recover...:", [&] {
      auto r = callKVCloud("SwitcherSet", {dbus_conn::MakeString(name), dbus_conn::MakeBool(enabled)});
      if (!r) TLOG_ERROR("Failed call kvcloud SwitcherSet error:[{}]", r.error().Text());
    });
  }
  if (auto st = EmitTyped("SwitcherChange", {dbus_conn::MakeString(name), dbus_conn::MakeBool(enabled)}); !st) {
    TLOG_WARN("Failed to emit switcher change signal: {}", st.error().Text());
  }
  return {};
}

dbus_conn::Reply<bool> Daemon::SwitcherGet(std::string name) {
  if (!core_) {
    TLOG_WARN("SwitcherSet core is nil");
    return false;
  }
  return core_->IsEnabled(name);
}

dbus_conn::Reply<std::string> Daemon::SwitcherDump() {
  if (!core_) {
    TLOG_WARN("SwitcherSet core is nil");
    return std::string();
  }
  return core_->SwitcherBytes();
}

base::Result<std::vector<dbus_conn::Variant>> Daemon::callKVCloud(std::string_view method,
                                                                  const std::vector<dbus_conn::Variant>& args) {
  return conn_->Call(kKVCloudName, kKVCloudPath, kKVCloudInterface, method, args);
}

dbus_conn::Reply<> Daemon::Login() {
  // Success means only that the kvcloud call returned without error. UserInfo is not touched here;
  // it follows when a LoginState signal reaches onLoginState.
  auto r = callKVCloud("Login");
  if (!r) {
    TLOG_ERROR("talvexid call kvcloud fail err={}", r.error().Text());
    return dbus_conn::CodedError(r.error());
  }
  return {};
}

dbus_conn::Reply<> Daemon::Logout() {
  auto r = callKVCloud("Logout");
  if (!r) return dbus_conn::CodedError(r.error());
  return {};
}

dbus_conn::Reply<> Daemon::OnCancel() {
  TLOG_INFO("on cancel");
  if (auto st = EmitTyped("LoginCancel", {}); !st) {
    TLOG_ERROR("Failed to emit LoginCancel signal, error:[{}]", st.error().Text());
    return dbus_conn::CodedError(st.error());
  }
  return {};
}

dbus_conn::Reply<bool> Daemon::IsOnline() {
  auto fail = [this](const base::Error& e) { return NewError("IsOnline", e); };
  // Token() applies the expiry rule, so an expired session fails here before any request is sent.
  auto token = sess_->Token();
  if (!token) return fail(token.error());
  if (token->empty()) return fail(base::Error("getMachineData get Token empty"));
  // No whole-request limit; the client's stall limit still ends an exchange that stopped moving.
  static utils::HttpClient client;
  utils::HttpRequest req;
  req.method = "GET";
  req.url = infrastructure::config::GetString(std::string(infrastructure::storage::kTalvexSyncServerAPI)) +
            "/machines/" + hw_.ID;
  req.headers.push_back({"Cookie", utils::CookieHeader({{"token", *token}})});
  // A refusal's text is the server's body: read it whatever the status.
  req.read_any_body = true;
  auto resp = client.Do(req);
  if (!resp.transport_ok) {
    // The status is added only when it tells more than the transport error: a 502 whose body broke
    // off gives "status 502: ..." with the error, while a broken 200 or a missing head gives the
    // error alone.
    if (!resp.got_head || resp.status == 200) return fail(base::Error(resp.error));
    return fail(base::Error(fmt::format("status {}: {}", resp.status, resp.error)));
  }
  if (resp.status != 200) {
    // The server's text goes out as the bus error's message, which must be UTF-8.
    return fail(base::Error(resp.body.empty() ? fmt::format("status {}", resp.status) : base::ToValidUtf8(resp.body)));
  }
  auto parsed = json::Parse(resp.body);
  if (!parsed) return fail(parsed.error());
  bool online = false;
  if (auto st = json::ReadField(*parsed, "Online", online); !st) return fail(st.error());
  return online;
}

// Keys match in any letter case, but the action's value must match exactly: "Logout" does nothing.
// The caller gets an empty reply whatever the account object answers, and also for an unknown
// action.
dbus_conn::Reply<> Daemon::OnMessage(dbus_conn::VariantMap message) {
  std::string shown;
  std::string action;
  std::string access_token;
  for (const auto& [key, value] : message) {
    auto text = dbus_conn::ReadString(value);
    // The whole map goes to the log below, so the token's value is masked before it is added to
    // the text.
    const bool secret = strcasecmp(key.c_str(), "access_token") == 0;
    shown += fmt::format("{}{}:{}", shown.empty() ? "" : " ", key,
                         secret ? std::string(infrastructure::log::kMasked) : value.Print());
    // A value that is not a string still appears in the log but cannot set the action or the
    // token.
    if (!text) continue;
    if (strcasecmp(key.c_str(), "Action") == 0) action = *text;
    if (strcasecmp(key.c_str(), "access_token") == 0) access_token = *text;
  }
  TLOG_INFO("receive message map[{}]", shown);
  if (action == "logout") {
    (void)conn_->Call(kAccountName, kAccountPath, kAccountInterface, "Logout");
  } else if (action == "revoke_access") {
    (void)conn_->Call(kAccountName, kAccountPath, kAccountInterface, "RevokeAccess",
                      {dbus_conn::MakeString(access_token)});
  }
  return {};
}

// ---- login-state listener --------------------------------------------------------------------

void Daemon::Monitor(dbus_conn::SignalHub* hub) {
  if (auto st = conn_->AddMatch(kLoginStateRule); !st) {
    TLOG_ERROR("sync add match signal error: {}", st.error().Text());
    return;
  }
  // The account object lives in this process: its LoginState comes from this connection only.
  own_name_ = conn_->UniqueName();
  // own_name_ is set before the handler or task that reads it exists, so it needs no lock. Set
  // later, it would race with onLoginState, which would meanwhile drop signals for not matching an
  // empty name.
  if (hub != nullptr) {
    std::lock_guard lock(tasks_mu_);
    // After Stop, or when a hub is already followed, no handler is added, so a second call does
    // not handle each signal twice.
    if (stopping_ || hub_ != nullptr) return;
    hub_ = hub;
    hub_handler_ = hub->Add([this](const dbus_conn::Message& msg) {
      utils::RunGuarded("sync MonitorNew fail", [&] { onLoginState(msg); });
    });
    return;
  }
  // Subscribing before the task starts lets signals that arrive in between wait in the queue.
  auto signals = conn_->Subscribe(kSignalQueueCapacity);
  {
    // The queue is stored and its task started under one hold of the lock, so Stop sees both or
    // neither and can close the queue of a listener that is running.
    std::lock_guard lock(tasks_mu_);
    if (stopping_) return;
    signals_ = signals;
    startLocked("sync-monitor", "sync MonitorNew fail", [this, signals] { listen(signals); });
  }
}

void Daemon::listen(std::shared_ptr<dbus_conn::SignalQueue> signals) {
  while (auto msg = signals->Pop()) onLoginState(*msg);
}

void Daemon::onLoginState(const dbus_conn::Message& msg) {
  // The match rule alone is not enough: a connection receives the signals of all its match rules,
  // so unrelated ones can arrive here.
  if (msg.type != dbus_conn::Message::Type::Signal || msg.path != kAccountPath ||
      msg.interface + "." + msg.member != std::string(kAccountInterface) + ".LoginState") {
    return;
  }
  // On the bus a message carries its sender's unique name, such as ":1.42", so it is compared with
  // own_name_ and not with kAccountName.
  if (msg.sender != own_name_) return;
  std::string body;
  for (const auto& a : msg.args) body += a.Print() + " ";
  TLOG_DEBUG("---【syndaemon-login-state】 get signal from {}, name:[{}.{}], path:[{}], body:{{ {}}} ---", msg.sender,
             msg.interface, msg.member, msg.path, body);
  if (msg.args.empty()) return;
  auto value = dbus_conn::ReadInt32(msg.args[0]);
  if (!value) return;
  if (*value == 1) {
    TLOG_DEBUG("sync 触发信号登录");
    InitSyncProp();
    // The sign-in trigger waits for signin_delay, 30 s by default, while the properties are
    // refreshed at once.
    signInLater(options_.signin_delay);
  } else if (*value == 2) {
    TLOG_DEBUG("sync 触发信号登出");
    CleanSyncProp();
  }
  // Reached for any int32 value, not just 1 and 2. InitSyncProp runs inside it, so the State
  // derived from the session record has the last word over what the branches above set.
  NotifyLoginChange();
}

void Daemon::after(std::chrono::milliseconds delay, std::string name, std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  // Checked under the lock that Stop sets the flag with, so no task can join the list once the
  // destructor has taken it.
  if (stopping_) return;
  startLocked(std::move(name), "sync task fail", [this, delay, fn = std::move(fn)] {
    {
      std::unique_lock lock(tasks_mu_);
      // True means the daemon is stopping, and fn is dropped; false means the delay ran out. The
      // lock ends with this block, so fn may itself call after or other operations that take
      // tasks_mu_.
      if (tasks_cv_.wait_for(lock, delay, [this] { return stopping_; })) return;
    }
    fn();
  });
}

void Daemon::startLocked(std::string name, std::string guard, std::function<void()> fn) {
  // An ended task's thread is gone or about to be: joining it does not wait on anything.
  std::erase_if(tasks_, [](Running& r) {
    // Only finished tasks are joined, since tasks_mu_ is held here: one still running may need
    // that lock to end, and waiting for it would deadlock.
    if (!r.done->load()) return false;
    r.task.Join();
    return true;
  });
  // Shared by the task and its entry in tasks_, so the flag lives as long as either needs it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The flag is set however fn ends (a failure escaping it included).
  auto task = utils::StartTask(std::move(name), std::move(guard), [done, fn = std::move(fn)] {
    struct SetDone {
      std::atomic<bool>* flag;
      ~SetDone() { flag->store(true); }
    } set_done{done.get()};
    fn();
  });
  // A handle without a thread to join is not kept, as its flag might never be set and the entry
  // would then stay in the list.
  if (task.Joinable()) tasks_.push_back(Running{std::move(task), std::move(done)});
}

// The number falls only when startLocked next clears ended tasks or the destructor takes the list,
// not at the moment a task ends.
size_t Daemon::TaskCount() const {
  std::lock_guard lock(tasks_mu_);
  return tasks_.size();
}

}  // namespace talvex::service::sync
