// The login watch (the account object's LoginState, token expiry, daily renewal) and the session
// renewal.
#include <time.h>

#include <algorithm>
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

namespace {

// The start of the local day that holds t, moved by days (0: that day, 1: the next).
std::chrono::system_clock::time_point DayStart(std::chrono::system_clock::time_point t, int days) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

}  // namespace

std::chrono::system_clock::time_point LocalMidnight(std::chrono::system_clock::time_point t) { return DayStart(t, 0); }

std::optional<std::chrono::system_clock::time_point> NextWatchMoment(const SessionData& sess,
                                                                     std::chrono::system_clock::time_point now) {
  using TimePoint = std::chrono::system_clock::time_point;
  if (sess.MeridID.empty() || !sess.KVCloudLogin) return std::nullopt;
  // Sign-out: once the expiry is less than the margin away. Expiry may be the zero time (the
  // earliest time point): compare, never subtract below it.
  TimePoint expiry_due = sess.Expiry <= TimePoint::min() + kExpiryMargin
                             ? TimePoint::min()
                             : sess.Expiry - kExpiryMargin + std::chrono::milliseconds(1);
  // Renewal: once the last one lies before today's midnight, i.e. from the first midnight after
  // it (a last renewal "in the future", after the clock was set back, counts from now).
  TimePoint renewal_due = sess.RefreshSessionTime < LocalMidnight(now)
                              ? now
                              : DayStart(std::max(sess.RefreshSessionTime, now), 1);
  return std::min(expiry_due, renewal_due);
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

// The watch sleeps until the next moment something can be due (NextWatchMoment), or until a
// signal or a change of the session (WakeWatch) arrives; signed out it sleeps until then. While
// something stays due (a renewal that keeps failing, a sign-out not processed yet) it acts again
// once per tick, never more often.
void Daemon::WatchLoop(std::shared_ptr<dbus_conn::SignalQueue> signals) {
  using Steady = std::chrono::steady_clock;
  const base::Clock& clock = *options_.clock;
  Steady::time_point next_tick = Steady::time_point::min();
  while (!stopping_) {
    const auto now = clock.Now();
    const auto due = NextWatchMoment(WatchedSession().Snapshot(), now);
    std::optional<dbus_conn::Message> msg;
    if (due && *due <= now) {
      const auto steady_now = Steady::now();
      if (steady_now >= next_tick) {
        WatchTick();
        // Still due after acting (a renewal that failed, a sign-out not processed yet): act again
        // only a tick later. Settled: the next due moment is acted on when it comes.
        const auto after = clock.Now();
        const auto still = NextWatchMoment(WatchedSession().Snapshot(), after);
        next_tick = still && *still <= after ? steady_now + options_.watch_tick : Steady::time_point::min();
        continue;
      }
      msg = signals->PopFor(std::chrono::ceil<std::chrono::milliseconds>(next_tick - steady_now));
    } else if (!due) {
      msg = signals->Pop();
    } else if (auto at = clock.SystemTimeAt(*due)) {
      // The wall clock's own deadline: it holds across a clock change and a suspend.
      msg = signals->PopUntil(*at);
    } else {
      msg = signals->PopFor(options_.watch_tick);  // a clock moved by hand: look again after a tick
    }
    if (msg) {
      OnLoginStateSignal(*msg);
    } else if (signals->Closed()) {
      break;
    }
  }
}

SessionData& Daemon::WatchedSession() const { return session::Shared() != nullptr ? *session::Shared() : *sess_; }

void Daemon::WakeWatch() {
  std::lock_guard lock(watch_mu_);
  // A message of no type only wakes the watch, which then looks at the session again.
  if (watch_signals_) watch_signals_->Deliver(dbus_conn::Message{});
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
  const SessionData sess = WatchedSession().Snapshot();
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
