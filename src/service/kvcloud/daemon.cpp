// The object record: construction, export, the property and signal tables, and the small methods.
#include "service/kvcloud/daemon.h"

#include <ini.h>

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "infrastructure/base/file.h"
#include "infrastructure/base/sysroot.h"
#include "infrastructure/config/kvcloud_conf.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/dbus_conn/name_owner.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "service/core/login.h"

namespace talvex::service::kvcloud {
namespace {

namespace config = infrastructure::config;

// Does not own the object: newDaemon stores it and the destructor clears it.
std::atomic<Daemon*> g_daemon{nullptr};

// The unsigned char parameter matters because tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Called by the INI parser for each entry. MajorVersion under [Version] is stored as
// "version.majorversion"; a repeated key overwrites the earlier value. Returning 1 tells the
// parser to go on, as 0 would count as an error.
int OnOsVersionValue(void* user, const char* section, const char* name, const char* value) {
  auto* values = static_cast<std::map<std::string, std::string>*>(user);
  std::string key = (section != nullptr && *section != '\0') ? std::string(section) + "." + name : std::string(name);
  (*values)[Lower(key)] = value != nullptr ? value : "";
  return 1;
}

}  // namespace

// "/etc/os-version" is read with its own INI parse: the settings store keeps only one file layer,
// and the cloud settings read from the installed settings file must stay in it.
base::Result<OsInfo> FetchOsInfo() {
  const auto path = base::SysPath("/etc/os-version");
  auto text = base::ReadFile(path);
  if (!text) {
    // The OsInfoFetchError detail is what NewKVCloudDaemon looks for to log this failure under its
    // own message.
    return base::Fail(base::Error::WithDetail(text.error().Wrap("read " + path.string()).Text(), OsInfoFetchError{}));
  }
  std::map<std::string, std::string> values;
  int rc = ini_parse_string(text->c_str(), &OnOsVersionValue, &values);
  // A positive rc is the line number of the first syntax error; a negative one means the parser
  // itself could not run.
  if (rc != 0) {
    return base::Fail(base::Error::WithDetail(
        fmt::format("parse {}: {}", path.string(), rc > 0 ? "syntax error at line " + std::to_string(rc) : "parser failure"),
        OsInfoFetchError{}));
  }
  // Lowers the key in the same way as the parser callback, so lookups ignore case. A missing key
  // gives empty text, not an error.
  auto get = [&](const char* key) {
    auto it = values.find(Lower(key));
    return it == values.end() ? std::string() : it->second;
  };
  OsInfo os;
  os.OsName = "qvs";
  os.OsEdition = get("Version.EditionName");
  os.OsVerion = get("Version.MajorVersion") + "." + get("Version.MinorVersion");
  return os;
}

// Null until newDaemon has finished and again once the object is being destroyed. The caller gets
// no ownership.
Daemon* Instance() { return g_daemon.load(); }

Daemon::Daemon(dbus_conn::Conn conn, Hardware hw, SessionData& sess, OsInfo os, DaemonOptions options)
    : conn_(std::move(conn)), hw_(std::move(hw)), sess_(&sess), osinfo_(std::move(os)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::RealClock();
  // A zero or negative tick falls back to 5 seconds.
  if (options_.watch_tick <= std::chrono::milliseconds(0)) options_.watch_tick = std::chrono::milliseconds(5000);
  // Reads hw_ and not hw, which has already been moved from.
  MachineID.Set(hw_.ID);
}

// The order matters: leave the bus first, then signal the stop, wake whatever may be blocked, and
// only then join. The members that the threads and pool tasks use must stay alive until the last
// wait returns.
Daemon::~Daemon() {
  Unexport();
  // compare_exchange_strong overwrites its expected value on a mismatch, hence the local copy. The
  // pointer is cleared only if it still names this object, so a newer instance stays registered.
  Daemon* self = this;
  g_daemon.compare_exchange_strong(self, nullptr);
  stopping_ = true;
  {
    std::lock_guard lock(watch_mu_);
    if (watch_signals_) watch_signals_->Close();
  }
  watch_cv_.notify_all();
  if (loop_task_.Joinable()) {
    // The loop is the queue's only reader and the process ends with it.
    core::CloudEventQueue().Close();
  }
  loop_task_.Join();
  watch_task_.Join();
  // Tasks started by Spawn hold a bare this pointer, so destruction waits until each one has
  // counted itself out.
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_running_ == 0; });
}

void Daemon::Spawn(std::string name, std::string guard, std::function<void()> fn) {
  {
    // Counted before the submit; otherwise the destructor could see zero while a task is queued
    // but has not started.
    std::lock_guard lock(tasks_mu_);
    ++tasks_running_;
  }
  // Counts down in a destructor, so leaving the task by an exception counts as well. The
  // notification is sent under the lock: the waiting destructor cannot go on, and destroy the
  // condition variable, before notify_all has returned.
  struct Done {
    Daemon* d;
    ~Done() {
      std::lock_guard lock(d->tasks_mu_);
      if (--d->tasks_running_ == 0) d->tasks_cv_.notify_all();
    }
  };
  // A worker of the object's pool: a periodic task finds the worker the previous one used
  // parked, instead of a thread being born and ending every period.
  bool queued = task_pool_.Submit(dbus_conn::Lane::Ordinary, [this, name = std::move(name),
                                                              guard = std::move(guard), fn = std::move(fn)] {
    Done done{this};
    infrastructure::utils::detail::NameThisThread(name);
    infrastructure::utils::RunGuarded(guard, fn);
  });
  if (!queued) {
    // Queued all the same; a worker is started at the next task or when one ends (logged).
    TLOG_WARN("background task {} waits for a worker", guard);
  }
}

// These strings are the names callers use on the bus, and they can differ from the C++ ones:
// Logout is served by LogoutMethod.
std::vector<dbus_conn::MethodSpec> Daemon::MakeMethods() {
  return {
      dbus_conn::Method("Available", this, &Daemon::Available).Dispatched(dbus_conn::Dispatch::Inline),
      dbus_conn::Method("Login", this, &Daemon::Login),
      dbus_conn::Method("OnAuthorized", this, &Daemon::OnAuthorized),
      dbus_conn::Method("OnCancel", this, &Daemon::OnCancel),
      dbus_conn::Method("Logout", this, &Daemon::LogoutMethod),
      dbus_conn::Method("MeridLoginToken", this, &Daemon::MeridLoginToken),
      dbus_conn::Method("SetNickname", this, &Daemon::SetNickname),
      dbus_conn::Method("Empty", this, &Daemon::Empty),
      dbus_conn::Method("PullMessage", this, &Daemon::PullMessage),
      dbus_conn::Method("SwitcherSet", this, &Daemon::SwitcherSet),
      dbus_conn::Method("SwitcherGet", this, &Daemon::SwitcherGet),
      dbus_conn::Method("SwitcherDump", this, &Daemon::SwitcherDump),
      dbus_conn::Method("Metadata", this, &Daemon::Metadata),
      dbus_conn::Method("Upload", this, &Daemon::Upload),
      dbus_conn::Method("Download", this, &Daemon::Download),
      dbus_conn::Method("Delete", this, &Daemon::Delete),
  };
}

std::vector<dbus_conn::PropertySpec> Daemon::MakePropSpec() {
  return {dbus_conn::Prop("UserData", userInfo), dbus_conn::Prop("LastSyncTime", LastSyncTm),
          dbus_conn::Prop("MachineID", MachineID)};
}

// The type letters are D-Bus signatures: s is a string, b a boolean, i a 32-bit integer.
// LoginState is absent because EmitLoginState sends it on the account path and interface instead.
std::vector<dbus_conn::SignalDecl> Daemon::MakeSignals() {
  return {{"SwitcherChange", {{"switcher", "s"}, {"enabled", "b"}}},
          {"LoginStatus", {{"status", "i"}}},
          {"CloudStorageEmpty", {{"Clean", "i"}}}};
}

base::Status Daemon::Export() {
  auto conn = dbus_conn::SessionBus();
  if (!conn) return base::Fail(conn.error());
  return dbus_conn::SetupDBus(*conn, *this);
}

dbus_conn::Reply<bool> Daemon::Available() { return true; }

dbus_conn::Reply<> Daemon::Login() {
  uint64_t generation = 0;
  {
    // Waiting before the request: the client may answer before Authorize returns.
    std::lock_guard lock(signin_mu_);
    generation = ++signin_generation_;
    signin_waiting_ = true;
  }
  auto st = core::DoLogin();
  if (!st) {
    // Withdraws the wait only if no newer call has taken over. If call 1 fails after call 2 has
    // raised the generation to 2, the numbers differ and call 2 keeps waiting.
    std::lock_guard lock(signin_mu_);
    if (signin_generation_ == generation) signin_waiting_ = false;
  }
  return NewError("Login", st);
}

// Accepts an answer only from the connection that currently owns the sign-in client's bus name,
// and only while a Login is waiting. The owner is looked up before signin_mu_ is taken, so no bus
// call runs under the lock. A refused caller leaves the waiting state untouched.
base::Status Daemon::TakeSignInAnswer(const dbus_conn::Sender& caller) {
  auto owner = dbus_conn::GetNameOwner(conn_, core::kSignInClientName);
  if (!owner) return base::Fail(owner.error());
  if (owner->empty() || *owner != caller.name) {
    TLOG_WARN("sign-in answer from {} refused: not the sign-in client", caller.name);
    return base::Fail("the caller is not the sign-in client");
  }
  std::lock_guard lock(signin_mu_);
  if (!signin_waiting_) {
    TLOG_WARN("sign-in answer from {} refused: no sign-in is waiting", caller.name);
    return base::Fail("no sign-in is waiting");
  }
  // Test and reset share one hold of the lock, so two answers to the same sign-in cannot both
  // succeed.
  signin_waiting_ = false;
  return {};
}

dbus_conn::Reply<> Daemon::OnCancel(dbus_conn::Sender caller) {
  // Using up the wait comes first, so a refused cancel emits no LoginStatus signal.
  if (auto st = TakeSignInAnswer(caller); !st) return NewError("OnCancel", st.error());
  TLOG_INFO("on cancel");
  return NewError("OnCancel", SignalEmit("LoginStatus", {dbus_conn::MakeInt32(kLoginStatusCancelled)}));
}

session::UserInfo Daemon::GetUserInfo() const {
  session::UserInfo info;
  // Both fields are taken in a single Read, so that they come from the same state of the session.
  sess_->Read([&](const SessionData& s) {
    info.UserID = s.UserID();
    info.Region = s.Region;
  });
  info.HardwareID = hw_.ID;
  return info;
}

std::string Daemon::GetAccessToken() const {
  // The token is copied out so that the exchange runs after Read has returned. A failed exchange
  // also ends as an empty string, so callers cannot tell it from being signed out.
  const std::string token = sess_->Read([](const SessionData& s) { return s.KVCloudToken; });
  if (token.empty()) return {};  // nothing to exchange: no request
  auto at = GetMeridAccessToken(token);
  return at ? *at : std::string();
}

void Daemon::PublishUserData() {
  SetMapProp(userInfo, "UserData", sess_->Read([](const SessionData& s) { return s.FieldMap(); }));
  WakeWatch();  // sign-in, renewal and sign-out all end here: the watch's next moment moved
}

base::Status Daemon::EmitLoginState(const std::vector<dbus_conn::Variant>& args) {
  if (!conn_) return base::Fail("no session bus connection");
  return conn_->EmitSignal(kAccountPath, kAccountInterface, "LoginState", args);
}

// A missing bus connection or unreadable system information stops construction, while failures to
// read the settings or the saved session are only logged.
base::Result<std::unique_ptr<Daemon>> newDaemon(const Hardware& hw, SessionData& sess, DaemonOptions options) {
  auto conn = dbus_conn::SessionBus();
  if (!conn) return base::Fail(conn.error());

  // The cloud settings (kvcloud.*) come from the installed settings file through the settings
  // store; start-up has normally read it already.
  if (auto conf = config::InitKVCloudConf(); !conf) TLOG_WARN("kvcloud settings: {}", conf.error().Text());

  auto os = FetchOsInfo();
  if (!os) return base::Fail(os.error());

  auto d = std::make_unique<Daemon>(*conn, hw, sess, *os, std::move(options));
  if (auto st = sess.Load(); !st) TLOG_WARN("(d.sess).Load fail err={}", st.error().Text());
  d->AttachAllowList();
  // Filled from the session loaded just above. Export comes later, so the property already has its
  // value when the object appears on the bus.
  d->userInfo.Set(sess.Read([](const SessionData& s) { return s.FieldMap(); }));
  d->LoadSwitcher();
  {
    std::lock_guard lock(d->cfg_mu_);
    InitBackendCfg(sess, d->svcCfg_);
  }
  // Stored last, so Instance() never hands out an object that is still being set up.
  g_daemon.store(d.get());
  return d;
}

// Construction and export are separate: the caller gets the object and a function that puts it on
// the bus. The code after the error branch dereferences d, so TLOG_FATAL must not return.
NewDaemonResult NewKVCloudDaemon(const Hardware& hw, SessionData& sess) {
  auto d = newDaemon(hw, sess);
  if (!d) {
    if (d.error().Find<OsInfoFetchError>() != nullptr) TLOG_FATAL("os info fetch error:[{}]", d.error().Text());
    TLOG_FATAL("failed to new daemon:{}", d.error().Text());
  }
  // Moving the unique_ptr leaves the object where it is, so raw stays valid. The returned function
  // must run while the caller still holds the object.
  Daemon* raw = d->get();
  return {std::move(*d), [raw] {
            if (auto st = raw->Export(); !st) TLOG_FATAL("failed to export manager bus:{}", st.error().Text());
          }};
}

// Goes through the bus to the running service instead of using Instance(), so it also works from
// another process on the same session bus.
base::Status KVCloudLogout() {
  auto conn = dbus_conn::SessionBus();
  if (!conn) return base::Fail(conn.error());
  auto r = (*conn)->Call(kBusName, kPath, kInterface, "Logout");
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace talvex::service::kvcloud
