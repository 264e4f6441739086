/*
 * Keeps the published UserInfo, IsLogin and DeviceUnlocked in step with the process-wide session
 * record and the system helper's developer mode, and serves the bus methods that read or replace
 * the session. NewClient builds the object, registers it for Instance, gives it the session
 * connection and starts the helper task; exporting and Monitor are separate later steps. Set
 * stores a session and may start Login in the background. A LoginState signal leads through
 * OnLoginState to NotifyLoginChange, which publishes from the record. The queues, the hub handler,
 * the token source and the stop flag are shared between threads under mu_, and the destructor uses
 * them to end both watchers.
 */
#include "service/talvexid/talvexid.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/config/kvcloud_conf.h"
#include "infrastructure/helper/helper.h"
#include "infrastructure/log/log.h"
#include "infrastructure/dbus_conn/name_owner.h"
#include "infrastructure/log/mask.h"
#include "service/session/session.h"

namespace talvex::service::talvexid {
namespace {

namespace dc = infrastructure::dbus_conn;
namespace log = infrastructure::log;
namespace utils = infrastructure::utils;

constexpr std::string_view kKVCloudName = "com.talvex.kvcloud.Daemon";
constexpr std::string_view kKVCloudPath = "/com/talvex/kvcloud/Daemon";
constexpr std::string_view kKVCloudInterface = "com.talvex.kvcloud.Daemon";

constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr size_t kLoginQueueSize = 20;
constexpr size_t kHelperQueueSize = 10;

// A function-local static is made on first use, and C++ makes that step thread-safe, so the lock
// works even for a call made while other globals are still being set up.
std::mutex& InstanceMutex() {
  static std::mutex mu;
  return mu;
}
// Weak: the owner (start-up) keeps the object; nothing is torn down by static destructors.
std::weak_ptr<TalvexID>& InstanceSlot() {
  static std::weak_ptr<TalvexID> instance;
  return instance;
}

// Makes the shared record when there is none yet, so the callers get a reference in either case
// and need no null check.
session::SessionData& Sess() {
  if (auto* s = session::Shared()) return *s;
  return session::InitShared("");
}

// A string value of the map; empty when absent or not a string.
std::string StringOf(const dc::VariantMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return "";
  return dc::ReadString(it->second).value_or("");
}

// "map[key:value ...]" with the secret values masked.
std::string DescribeMap(const dc::VariantMap& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ' ';
    first = false;
    // A value that is not a string is shown in its printed form. The key goes to MaskValue with
    // the text, and the masking is done before anything is added to the log line.
    std::string text = dc::ReadString(value).value_or(value.Print());
    out += key + ":" + log::MaskValue(key, text);
  }
  return out + "]";
}

// Signal arguments have no keys, so the joined text is masked as a whole, where DescribeMap masks
// value by value.
std::string DescribeArgs(const std::vector<dc::Variant>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i].Print();
  }
  return log::Mask(out);
}

}  // namespace

// The ID is read from hardware_ and not from hw, which has been moved from by then. This needs
// hardware_ to stay declared before hardware_id_, because members are initialised in the order of
// their declaration.
TalvexID::TalvexID(infrastructure::hardware::Hardware hw)
    : hardware_(std::move(hw)), hardware_id_(hardware_.ID) {
  // The state of the record as loaded at start-up; NotifyLoginChange keeps it current.
  const auto sess = Sess().Snapshot();
  // Plain Set stores the value without announcing it, which fits an object that is not exported
  // yet. Later changes go through SetMapProp and SetBoolProp.
  user_info_.Set(sess.TalvexIDData());
  // A non-empty MeridID is what counts as signed in; NotifyLoginChange and SessionJSON use the
  // same test.
  is_login_.Set(!sess.MeridID.empty());
}

// The order matters. Unexport comes first, then the handler is removed and the queues are closed,
// which ends the Pop loops, and only then are the tasks joined. Both tasks use this object, so
// they must have ended before its members go. Joining under mu_ could deadlock, since the watchers
// take that lock themselves.
TalvexID::~TalvexID() {
  Unexport();
  std::shared_ptr<dc::SignalQueue> login, helper;
  dc::SignalHub* hub = nullptr;
  dc::SignalHub::Id handler = 0;
  {
    std::lock_guard lock(mu_);
    // Set in the same hold of the lock that copies the queues. WatchHelper either stored its queue
    // earlier, and it is closed below, or takes the lock later, sees the flag and returns.
    stopping_ = true;
    login = login_queue_;
    helper = helper_queue_;
    hub = login_hub_;
    handler = login_handler_;
  }
  if (hub) hub->Remove(handler);
  if (login) login->Close();
  if (helper) helper->Close();
  login_task_.Join();
  helper_task_.Join();
}

std::vector<dc::MethodSpec> TalvexID::MakeMethods() {
  // The order of the introspection data.
  return {
      dc::Method("BindLocalUUid", this, &TalvexID::BindLocalUUid),
      dc::Method("Checkpwd", this, &TalvexID::Checkpwd),
      dc::Method("ConfirmPrivacy", this, &TalvexID::ConfirmPrivacy),
      dc::Method("DeviceList", this, &TalvexID::DeviceList),
      dc::Method("DeviceRemove", this, &TalvexID::DeviceRemove),
      dc::Method("FlushUseInfo", this, &TalvexID::FlushUseInfo),
      dc::Method("Get", this, &TalvexID::Get),
      dc::Method("GetRSAKey", this, &TalvexID::GetRSAKey),
      dc::Method("HasConfirmPrivacy", this, &TalvexID::HasConfirmPrivacy),
      dc::Method("LocalBindCheck", this, &TalvexID::LocalBindCheck),
      dc::Method("Login", this, &TalvexID::Login),
      dc::Method("Logout", this, &TalvexID::Logout),
      dc::Method("MeteInfo", this, &TalvexID::MeteInfo),
      dc::Method("ResetPassword", this, &TalvexID::ResetPassword),
      dc::Method("SendCode", this, &TalvexID::SendCode),
      dc::Method("Set", this, &TalvexID::Set),
      dc::Method("SetPassword", this, &TalvexID::SetPassword),
      dc::Method("UnBindLocalUUid", this, &TalvexID::UnBindLocalUUid),
      dc::Method("UnBindPlatform", this, &TalvexID::UnBindPlatform),
      dc::Method("UnlockDevice", this, &TalvexID::UnlockDevice),
      dc::Method("UpdatePhoneEmail", this, &TalvexID::UpdatePhoneEmail),
  };
}

std::vector<dc::PropertySpec> TalvexID::MakePropSpec() {
  return {
      dc::Prop("HardwareID", hardware_id_),
      dc::Prop("IsLogin", is_login_),
      dc::Prop("UserInfo", user_info_),
      dc::Prop("DeviceUnlocked", device_unlocked_),
  };
}

// "i" is a 32-bit integer and "s" a string in D-Bus signatures. OnLoginState depends on loginType
// being the first argument.
std::vector<dc::SignalDecl> TalvexID::MakeSignals() {
  return {
      {"Error", {{"errType", "i"}, {"errMsg", "s"}}},
      {"LoginState", {{"loginType", "i"}, {"MeridID", "s"}, {"UID", "s"}}},
  };
}

// ---- Get ------------------------------------------------------------------------------------

std::string SessionJSON() {
  // All fields come from one snapshot, so a Set running at the same time cannot mix two sessions
  // in the text.
  const auto s = Sess().Snapshot();
  if (s.MeridID.empty()) return "";
  // Keys in sorted order.
  base::json::ObjectWriter w;
  // IsLoggedIn can be a constant because the signed-out case has returned already. Mobile and
  // Phone both carry the record's Phone.
  w.Field("Email", s.Email)
      .Field("HardwareID", s.HardwareID)
      .Field("IsLoggedIn", true)
      .Field("MeridID", s.MeridID)
      .Field("Mobile", s.Phone)
      .Field("Nickname", s.Nickname)
      .Field("Phone", s.Phone)
      .Field("ProfileImage", s.ProfileImage)
      .Field("Region", s.Region)
      .Field("SessionID", s.SessionID)
      .Field("UserID", s.UserID())
      .Field("Username", s.Username)
      .Field("WechatNickname", s.WechatNickname);
  return std::move(w).Finish();
}

// Being signed out is not an error: the caller gets an empty array. Only the log line is masked;
// the returned bytes hold the full text, the session id included.
dc::Reply<std::vector<uint8_t>> TalvexID::Get() {
  std::string text = SessionJSON();
  if (text.empty()) return std::vector<uint8_t>{};
  TLOG_INFO("-----------------------------session data={}", log::Mask(text));
  return std::vector<uint8_t>(text.begin(), text.end());
}

// ---- Set ------------------------------------------------------------------------------------

dc::Reply<> TalvexID::Set(dc::VariantMap data) {
  TLOG_DEBUG("talvexid set session data:[{}]", DescribeMap(data));
  if (data.empty()) return NewError("Set", base::Error(std::string(kErrWrongSessionData)));

  auto cid = data.find("client_id");
  std::optional<std::string> client_id;
  // A missing client_id and one of another type both leave the optional empty and are refused
  // below. An empty string passes, and its session is stored, but it cannot start a sign-in.
  if (cid != data.end()) client_id = dc::ReadString(cid->second);
  if (!client_id) {
    // Nothing is stored for a session handed over without a client id.
    TLOG_ERROR("talvexid set session data without a string client_id");
    return NewError("Set", base::Error(std::string(kErrClientID)));
  }
  // A missing or non-string value becomes "" and still overwrites the stored one. Data with
  // nothing but a client_id therefore leaves the record signed out.
  std::string meridid = StringOf(data, "meridid");
  std::string session_id = StringOf(data, "session_id");

  // Stored and read back in one hold of the lock: the sign-in decision below sees this session.
  std::string open_id;
  auto st = Sess().Update([&](session::SessionData& s) {
    s.SessionID = session_id;
    s.MeridID = meridid;
    open_id = s.OpenID;
  });
  if (!st) {
    TLOG_ERROR("session save fail err={}", st.error().Text());
    return NewError("Set", base::Error(std::string(kErrSaveSession)));
  }

  // Stays empty when the configuration cannot be read; any non-empty client id then differs from
  // it.
  std::string configured;
  if (auto conf = infrastructure::config::InitKVCloudConf()) configured = conf->KVCloudClientID;
  TLOG_INFO("client_id={},config client_id={}，session.SessionGlobal.MeridID={},meridid={}==============", *client_id,
            configured, meridid, meridid);

  // Sign-in starts only for a session from another client that has no OpenID yet. With "b"
  // configured, client "a", meridid "7" and an empty OpenID start it; client "b", an empty meridid
  // or an OpenID already in the record do not.
  if (!client_id->empty() && !meridid.empty() && *client_id != configured && open_id.empty()) {
    // The task is detached and nobody joins it, so it holds a shared reference that keeps the
    // object alive until Login returns. Set answers without waiting, and a failed sign-in is only
    // logged.
    auto self = shared_from_this();
    utils::StartTask("talvexid-login", "d.Login fail", [self] {
      auto r = self->Login();
      if (!r.ok()) TLOG_ERROR("d.Login fail err={}", r.error().message);
    }).Detach();
    return {};
  }
  TLOG_INFO("set 没有触发登陆...");
  return {};
}

// ---- Login ----------------------------------------------------------------------------------

dc::Reply<> TalvexID::Login() {
  // Takes the shared connection and not session_bus_. A missing bus and a failed call are both
  // returned under the name "Login".
  auto conn = dc::SessionBus();
  if (!conn) return NewError("Login", conn.error());
  auto r = (*conn)->Call(kKVCloudName, kKVCloudPath, kKVCloudInterface, "Login");
  if (!r) {
    TLOG_ERROR("talvexid call kvcloud fail err={}", r.error().Text());
    return NewError("Login", r.error());
  }
  return {};
}

// ---- login state ----------------------------------------------------------------------------

void TalvexID::NotifyLoginChange() {
  // One snapshot serves both properties, so they describe the same session. UserInfo goes first:
  // whoever reacts to IsLogin can already read the matching user.
  const auto sess = Sess().Snapshot();
  SetMapProp(user_info_, "UserInfo", sess.TalvexIDData());
  SetBoolProp(is_login_, "IsLogin", !sess.MeridID.empty());
}

void TalvexID::Monitor(dc::SignalHub* hub) {
  {
    // Test and set happen in one hold of the lock, so two calls at the same time cannot both
    // install a watcher.
    std::lock_guard lock(mu_);
    if (monitoring_) return;
    monitoring_ = true;
  }
  // The connection from NewClient is preferred; the shared one is the fallback for an object that
  // has none.
  auto conn = session_bus_;
  if (!conn) {
    auto shared = dc::SessionBus();
    if (!shared) {
      TLOG_ERROR("talvexid monitor: {}", shared.error().Text());
      return;
    }
    conn = *shared;
  }
  std::string rule = fmt::format("type='signal',interface='{}',member='LoginState',path='{}',sender='{}'", kInterface,
                                 kPath, kName);
  if (auto st = conn->AddMatch(rule); !st) {
    TLOG_ERROR("talvexid add match signal error: {}", st.error().Text());
    return;
  }
  // LoginState is sent by this process's cloud-service object on this connection.
  if (hub != nullptr) {
    // The stop check and the registration share one hold of the lock with the destructor's copy in
    // mind: either no handler is added, or the destructor finds it in login_hub_ and removes it.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    login_hub_ = hub;
    login_handler_ = hub->Add([this, own = conn->UniqueName()](const dc::Message& msg) {
      utils::RunGuarded("talvexid MonitorNew fail", [&] { OnLoginState(own, msg); });
    });
    return;
  }
  auto queue = conn->Subscribe(kLoginQueueSize);
  {
    // The queue has to be stored before the task starts, because WatchLoginState picks it up from
    // the member.
    std::lock_guard lock(mu_);
    login_queue_ = queue;
  }
  login_task_ = utils::StartTask("talvexid-login", "talvexid MonitorNew fail",
                                 [this, own = conn->UniqueName()] { WatchLoginState(own); });
}

// Copies the queue pointer under the lock and waits outside it, so the destructor can take mu_ and
// close the queue. Pop then returns nothing and the loop ends.
void TalvexID::WatchLoginState(const std::string& own_name) {
  std::shared_ptr<dc::SignalQueue> queue;
  {
    std::lock_guard lock(mu_);
    queue = login_queue_;
  }
  while (auto msg = queue->Pop()) OnLoginState(own_name, *msg);
}

void TalvexID::OnLoginState(const std::string& own_name, const dc::Message& m) {
  const dc::Message* msg = &m;
  const std::string full_name = std::string(kInterface) + ".LoginState";
  if (msg->type != dc::Message::Type::Signal) return;
  if (msg->path != kPath || msg->interface + "." + msg->member != full_name) return;
  // Any program on the session bus can send a signal with this path and interface, so the sender
  // must be this process's own connection. With own name ":1.42" a signal from ":1.57" is dropped,
  // and an empty own name drops everything.
  if (own_name.empty() || msg->sender != own_name) {
    TLOG_DEBUG("talvexid: LoginState from {} ignored (not this process)", msg->sender);
    return;
  }
  TLOG_DEBUG("---【login-state】 get signal from {}, name:[{}], path:[{}], body:{{ {} }} ---", msg->sender, full_name,
             msg->path, DescribeArgs(msg->args));
  if (msg->args.empty()) return;
  auto type = dc::ReadInt32(msg->args[0]);
  if (!type) return;
  if (*type == kLoginStateIn) TLOG_DEBUG("talvexid 触发信号登录");
  if (*type == kLoginStateOut) TLOG_DEBUG("talvexid 触发信号登出");
  // The type is used only for the log. Any integer leads here, and the published state comes from
  // the session record and not from the signal.
  NotifyLoginChange();
}

// ---- developer mode -------------------------------------------------------------------------

void TalvexID::StartHelperWatcher() {
  helper_task_ = utils::StartTask("talvexid-helper", "talvexid helper watcher fail", [this] {
    // The starting value is not announced: nobody can have read the property yet.
    auto on = infrastructure::helper::IsDeveloperMode();
    // A failed query counts as false, so the device is shown as locked until the helper announces
    // something else.
    device_unlocked_.Set(on.value_or(false));
    WatchHelper();
  });
}

void TalvexID::WatchHelper() {
  auto conn = dc::SystemBus();
  if (!conn) {
    TLOG_ERROR("Failed to connect system bus:{}", conn.error().Text());
    return;
  }
  std::string rule =
      fmt::format("type='signal',interface='{}',member='PropertiesChanged',path='{}',sender='{}'",
                  kPropertiesInterface, infrastructure::helper::kHelperPath, infrastructure::helper::kHelperName);
  // Subscribed before the match rule is added, so a signal the rule lets through already has a
  // queue to land in.
  auto queue = (*conn)->Subscribe(kHelperQueueSize);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the object is being destroyed
    helper_queue_ = queue;
  }
  if (auto st = (*conn)->AddMatch(rule); !st) {
    TLOG_ERROR("Failed to add helper match rule:{}", st.error().Text());
    return;
  }
  // Only the helper's own changes count: any user of the system bus can send a signal with its path.
  dc::NameOwner helper(std::string(infrastructure::helper::kHelperName));
  // A failure here is logged and the loop still runs; IsOwner goes on deciding about each signal.
  if (auto st = helper.Start(*conn); !st) {
    TLOG_ERROR("helper name owner: {}", st.error().Text());
  } else {
    TLOG_DEBUG("helper watcher listening; {} owned by [{}]", helper.name(), helper.Owner());
  }
  while (auto msg = queue->Pop()) {
    // Owner changes are taken out first and in arrival order, so the check below uses the helper's
    // current connection, also after it has restarted under a new unique name.
    if (helper.Observe(*msg)) continue;
    // Every signal of the system connection arrives here; only the helper's property changes count.
    if (msg->type != dc::Message::Type::Signal || msg->member != "PropertiesChanged" ||
        msg->interface != kPropertiesInterface || msg->path != infrastructure::helper::kHelperPath) {
      continue;
    }
    if (!helper.IsOwner(msg->sender)) {
      TLOG_DEBUG("helper properties change from {} ignored (not {})", msg->sender, helper.name());
      continue;
    }
    // PropertiesChanged carries the interface name, the map of changed values and the list of
    // invalidated names, so the map is argument 1.
    if (msg->args.size() < 2) continue;
    auto changed = dc::ReadVariantMap(msg->args[1]);
    if (!changed) continue;
    OnHelperProperties(*changed);
  }
}

// The map holds only what changed. Without a boolean DeveloperMode in it the current value stays;
// otherwise SetBoolProp stores it as DeviceUnlocked.
void TalvexID::OnHelperProperties(const dc::VariantMap& changed) {
  auto it = changed.find("DeveloperMode");
  if (it == changed.end()) return;
  auto on = dc::ReadBool(it->second);
  if (!on) return;
  SetBoolProp(device_unlocked_, "DeviceUnlocked", *on);
}

// ---- signals and helpers for the other methods ----------------------------------------------

void TalvexID::SetTokenGenerator(std::function<std::string()> generator) {
  if (!generator) return;
  std::lock_guard lock(mu_);
  token_generator_ = std::move(generator);
}

std::string TalvexID::GenerateToken() const {
  // The function is copied under the lock and called outside it. A slow source would otherwise
  // hold up everyone who needs mu_, and one that came back into this object could deadlock, as the
  // mutex is not recursive.
  std::function<std::string()> gen;
  {
    std::lock_guard lock(mu_);
    gen = token_generator_;
  }
  return gen ? gen() : std::string();
}

void TalvexID::emitErrorSignal(int32_t type, std::string_view message) {
  // Starts as a failure, so a missing connection and a failed send end in the same warning. The
  // caller is not told of either.
  base::Status st = base::Fail("no session bus");
  if (session_bus_) {
    st = session_bus_->EmitSignal(kPath, kInterface, "Error", {dc::MakeInt32(type), dc::MakeString(message)});
  }
  if (!st) TLOG_WARN("Failed to emit signal:{} {} {}", type, message, st.error().Text());
}

std::optional<session::UserInfo> DecodeUserInfo(const dc::VariantMap& map) {
  session::UserInfo info;
  auto uid = map.find("UserID");
  auto logged = map.find("IsLoggedIn");
  if (uid == map.end() || logged == map.end()) return std::nullopt;
  auto id = dc::ReadInt64(uid->second);
  auto in = dc::ReadBool(logged->second);
  if (!id || !in) return std::nullopt;
  info.UserID = *id;
  info.IsLoggedIn = *in;
  struct Field {
    const char* key;
    std::string session::UserInfo::*member;
  };
  // Optional text fields, each tied to its member. A missing key leaves the member as it was,
  // while a value of another type rejects the whole record; a new text field needs only a new row.
  static const Field kFields[] = {
      {"Username", &session::UserInfo::Username},     {"Nickname", &session::UserInfo::Nickname},
      {"ProfileImage", &session::UserInfo::ProfileImage}, {"Region", &session::UserInfo::Region},
      {"HardwareID", &session::UserInfo::HardwareID}, {"Phone", &session::UserInfo::Phone},
      {"Mobile", &session::UserInfo::Mobile},         {"Email", &session::UserInfo::Email},
      {"WechatNickname", &session::UserInfo::WechatNickname},
  };
  for (const auto& f : kFields) {
    auto it = map.find(f.key);
    if (it == map.end()) continue;
    auto s = dc::ReadString(it->second);
    if (!s) return std::nullopt;
    info.*(f.member) = std::move(*s);
  }
  return info;
}

// Judges the published map and not the session record, so it follows the last NotifyLoginChange. A
// UserID of 0 or below is invalid even with IsLoggedIn set.
bool TalvexID::isUserValid() const {
  auto info = DecodeUserInfo(user_info_.Get());
  return info && info->UserID > 0 && info->IsLoggedIn;
}

// ---- construction ---------------------------------------------------------------------------

std::shared_ptr<TalvexID> Instance() {
  // The result is also null once the last owner has let the object go, since the slot holds only a
  // weak reference.
  std::lock_guard lock(InstanceMutex());
  return InstanceSlot().lock();
}

base::Result<Client> NewClient(const infrastructure::hardware::Hardware& hw) {
  // It must be owned by a shared_ptr, because Set calls shared_from_this.
  auto object = std::make_shared<TalvexID>(hw);
  {
    // Registered before the bus is reached. If the connection fails, the only owner is the local
    // pointer, so the object goes on return and Instance gives null again.
    std::lock_guard lock(InstanceMutex());
    InstanceSlot() = object;
  }
  auto conn = dc::SessionBus();
  if (!conn) {
    TLOG_ERROR("get session bus failed:{}", conn.error().Text());
    return base::Fail(conn.error());
  }
  // Set before the watcher task starts and before Export can run, since it is read without a lock.
  object->session_bus_ = *conn;
  object->StartHelperWatcher();
  // A strong reference inside Export would keep the object alive for as long as a copy of the
  // function exists. With the weak one, a late call gets an error.
  std::weak_ptr<TalvexID> weak = object;
  Client client{object, [weak]() -> base::Status {
                  auto self = weak.lock();
                  if (!self) return base::Fail("the account object is gone");
                  return dc::SetupDBus(self->session_bus_, *self);
                }};
  return client;
}

}  // namespace talvex::service::talvexid
