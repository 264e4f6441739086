// The login watch (the account object's LoginState, token expiry, daily renewal) and the session
// renewal.
#include <time.h>

#include <chrono>

#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "service/kvcloud/daemon.h"

namespace talvex::service::kvcloud {
namespace {

namespace errno_ = infrastructure::errno_;

constexpr char kLoginStateRule[] =
    "type='signal',sender='com.talvex.talvexid',interface='com.talvex.talvexid',member='LoginState',"
    "path='/com/talvex/talvexid'";
constexpr size_t kWatchQueueCapacity = 20;
constexpr auto kExpiryMargin = std::chrono::seconds(10);

}  // namespace

std::chrono::system_clock::time_point LocalMidnight(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

void Daemon::MonitorLogin() {
  if (watch_task_.Joinable()) return;
  auto conn = dbus_conn::SessionBus();
  if (!conn) return;
  if (auto st = (*conn)->AddMatch(kLoginStateRule); !st) {
    TLOG_ERROR("sync add match signal error:{}", st.error().Text());
    return;
  }
  auto signals = (*conn)->Subscribe(kWatchQueueCapacity);
  {
    std::lock_guard lock(watch_mu_);
    watch_signals_ = signals;
  }
  // The account object is exported on this connection: its LoginState comes from this name only.
  own_name_ = (*conn)->UniqueName();
  if (auto st = AutoRenewalSess(); !st) TLOG_ERROR("AutoRenewalSess fail err={},continue", st.error().Text());
  watch_task_ = infrastructure::utils::StartTask("kv-loginwatch", "MonitorLogin fail",
                                                 [this, signals] { WatchLoop(signals); });
}

void Daemon::WatchLoop(std::shared_ptr<dbus_conn::SignalQueue> signals) {
  auto next_tick = std::chrono::steady_clock::now() + options_.watch_tick;
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + options_.watch_tick;
      WatchTick();
      continue;
    }
    auto msg = signals->PopFor(std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now) +
                               std::chrono::milliseconds(1));
    if (msg) {
      OnLoginStateSignal(*msg);
    } else if (signals->Closed()) {
      break;
    }
  }
}

void Daemon::OnLoginStateSignal(const dbus_conn::Message& msg) {
  if (msg.type != dbus_conn::Message::Type::Signal || msg.path != kAccountPath ||
      msg.interface != kAccountInterface || msg.member != "LoginState") {
    return;
  }
  if (own_name_.empty() || msg.sender != own_name_) {
    TLOG_DEBUG("login state signal from {} ignored (not this process)", msg.sender);
    return;
  }
  TLOG_DEBUG("login state signal: {}", msg.args.empty() ? std::string("[]") : msg.args[0].Print());
  if (msg.args.empty()) return;
  auto state = dbus_conn::ReadInt32(msg.args[0]);
  if (!state) return;
  if (*state == 2) {
    const SessionData now = sess_->Snapshot();
    if (now.MeridID.empty()) return;
    if (LastSyncTm.Get() != 0) SetInt64Prop(LastSyncTm, "LastSyncTime", 0);
    TLOG_DEBUG("send MsgSessionClear===");
    core::PostMsg({core::MsgSessionClear, now.KVCloudToken});
  } else if (*state == 1) {
    if (auto t = SwitcherLastSyncTime(); t && *t != LastSyncTm.Get()) SetInt64Prop(LastSyncTm, "LastSyncTime", *t);
  }
}

void Daemon::WatchTick() {
  const SessionData* shared = session::Shared() != nullptr ? session::Shared() : sess_;
  const SessionData sess = shared->Snapshot();
  if (sess.MeridID.empty()) return;
  const auto now = options_.clock->Now();
  // Expiry may be the zero time (the earliest time point): compare, never subtract.
  if (sess.KVCloudLogin && sess.Expiry < now + kExpiryMargin) {
    if (auto st = Logout(); !st) {
      TLOG_ERROR("kvDaemon.Logout fail err={}", st.error().Text());
      return;
    }
  }
  if (sess.KVCloudLogin && sess.RefreshSessionTime < LocalMidnight(now)) {
    if (auto st = AutoRenewalSess(); !st) TLOG_ERROR("AutoRenewalSess fail err={},continue", st.error().Text());
  }
}

base::Status AutoRenewalSess() {
  Daemon* d = Instance();
  if (d == nullptr) return base::Fail("kvcloud daemon not ready");
  SessionData& sess = session::Shared() != nullptr ? *session::Shared() : d->Session();
  if (auto st = sess.RefreshSession(); !st) {
    if (errno_::IsCoded(st.error(), errno_::ErrLoginExpired)) {
      if (auto lo = d->Logout(); !lo) TLOG_ERROR("kvDaemon.Logout fail err={}", lo.error().Text());
      return base::Fail("no login or login expire");
    }
    TLOG_ERROR("RefreshSession fail err={}", st.error().Text());
  }
  d->PublishUserData();
  return {};
}

}  // namespace talvex::service::kvcloud
