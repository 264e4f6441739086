// The event loop over the cloud event queue and the periodic tasks.
#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"
#include "service/kvcloud/daemon.h"

namespace talvex::service::kvcloud {
namespace {

namespace config = infrastructure::config;
namespace errno_ = infrastructure::errno_;

// Seconds that the pulls counted in PullTask must cover before it asks for a time sync.
constexpr int64_t kSyncTimeStampSec = 15 * 60;

// A period of zero or less still yields a Ticker, not a null pointer. Such a ticker has no next
// time and does not fire, so the loop can treat it like the others.
std::shared_ptr<Ticker> MakeTicker(std::chrono::steady_clock::duration period, const char* name) {
  if (period <= std::chrono::steady_clock::duration::zero()) {
    TLOG_WARN("{} period is not positive: the task will not run", name);
  }
  return std::make_shared<Ticker>(period);
}

// "%#v" of an event's data.
std::string DataText(const core::MsgSt& msg) {
  if (const auto* s = std::get_if<std::string>(&msg.Data)) {
    // MsgSessionClear carries the session token as its data (SessionData::Token posts it), so the
    // log gets the mask instead. An empty token is shown as it is.
    bool secret = msg.IType == core::MsgSessionClear && !s->empty();
    return infrastructure::base::json::Quote(secret ? std::string(infrastructure::log::kMasked) : *s);
  }
  if (const auto* n = std::get_if<int64_t>(&msg.Data)) return fmt::format("{}", *n);
  return "<nil>";
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The doubled braces are format escapes: 60 and 30 give {MsgPullSec:60 SyncCycleMin:30}.
std::string Describe(const BackendCfgItem& item) {
  return fmt::format("{{MsgPullSec:{} SyncCycleMin:{}}}", item.MsgPullSec, item.SyncCycleMin);
}

// The first firing is one full period after the start, not at the start itself.
Ticker::Ticker(Clock::duration period, Clock::time_point start) : period_(period), next_(start + period) {}

// No value means the ticker is stopped or has no usable period; EventLoop then leaves it out of
// its deadline.
std::optional<Ticker::Clock::time_point> Ticker::Next() const {
  std::lock_guard lock(mu_);
  if (stopped_ || period_ <= Clock::duration::zero()) return std::nullopt;
  return next_;
}

// Returns true at most once per call, however late it comes. With a period of 10 s, a next time of
// 10 and now at 35, it returns true and moves the next time to 40. The check for a positive period
// is also what lets the loop below end.
bool Ticker::Fire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (stopped_ || period_ <= Clock::duration::zero() || now < next_) return false;
  // Missed periods are dropped, as with a ticker whose reader was busy.
  while (next_ <= now) next_ += period_;
  return true;
}

// Moves the timer on without running its task and tells how many firings were passed over, leaving
// the same next time that Fire would.
int64_t Ticker::Skip(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (stopped_ || period_ <= Clock::duration::zero() || now < next_) return 0;
  // The division rounds down and the firing due at next_ itself adds one. Period 10, next 10, now
  // 35: 25 / 10 + 1 = 3 missed, and the next time becomes 40.
  const int64_t missed = (now - next_) / period_ + 1;
  next_ += missed * period_;
  return missed;
}

// Stopping is final: no method starts a ticker again, so a changed period needs a new Ticker.
void Ticker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

void InitBackendCfg(const SessionData& /*sess*/, BackendCfg& cfg) {
  cfg.Item.MsgPullSec = config::GetInt64("kvcloud.MsgPullCycle");
  cfg.Item.SyncCycleMin = config::GetInt64("kvcloud.WhiteListCycle");
  TLOG_DEBUG("InitBackendCfg={}", Describe(cfg.Item));
  cfg.TickerMsgPullSec = MakeTicker(std::chrono::seconds(cfg.Item.MsgPullSec), "message pull");
  cfg.TickerSyncSvcCycleMin = MakeTicker(std::chrono::minutes(cfg.Item.SyncCycleMin), "allow-list");
}

BackendCfgItem Daemon::CfgItem() const {
  std::lock_guard lock(cfg_mu_);
  return svcCfg_.Item;
}

// A second call while the loop task is joinable does nothing, so there is one event loop per
// Daemon.
void Daemon::TaskDealing() {
  if (loop_task_.Joinable()) return;
  loop_task_ = infrastructure::utils::StartTask("kv-events", "TaskDealing fail", [this] { EventLoop(); });
}

// Each pass sleeps until an event arrives or the earliest timer is due, collects what is ready and
// hands it to Spawn. The loop itself only waits and starts work.
void Daemon::EventLoop() {
  auto clear = MakeTicker(std::chrono::hours(config::GetInt64("kvcloud.ClearCycle")), "cache clearing");
  // The clearing ticker first fires a whole period from now, so the first clearing is done here,
  // before any event is taken.
  ClearCache();
  pull_counter_ = 1;

  std::mt19937 rng{std::random_device{}()};
  auto& queue = core::CloudEventQueue();
  while (!stopping_) {
    std::shared_ptr<Ticker> pull, allow;
    {
      // ApplyBackendCfg may put new tickers in place at any moment. The copied pointers keep this
      // pass's tickers alive without holding the lock during the wait; a replaced one has been
      // stopped, so it no longer fires.
      std::lock_guard lock(cfg_mu_);
      pull = svcCfg_.TickerMsgPullSec;
      allow = svcCfg_.TickerSyncSvcCycleMin;
    }
    // Without a valid session the pull and allow-list tasks would only find that out and stop:
    // the loop does not wake for them then. Their timers keep their phase, and the pulls left
    // out are counted as the tasks would have counted them. A session becomes valid only by a
    // sign-in, whose MsgLoginSucc wakes the loop.
    const bool session_tasks = !sess_->IsExpired();
    // The largest time point stands for "no timer is due" and selects the wait without a time
    // limit below.
    auto deadline = std::chrono::steady_clock::time_point::max();
    for (const auto& t : {session_tasks ? pull : nullptr, session_tasks ? allow : nullptr, clear}) {
      if (!t) continue;
      if (auto next = t->Next()) deadline = std::min(deadline, *next);
    }

    std::optional<core::MsgSt> msg;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      msg = queue.Pop();
    } else {
      msg = queue.PopUntil(deadline);
    }
    // No message from an open queue means that a timer came due. From a closed one it ends the
    // loop; a message that was still taken is handled first.
    if (!msg && queue.Closed()) break;

    // Everything that is ready now, in random order.
    std::vector<std::function<void()>> ready;
    if (msg) {
      ready.emplace_back([this, m = std::move(*msg)] {
        // The inner closure holds its own copy of the message, so it does not depend on the ready
        // list, which is destroyed at the end of the pass.
        Spawn("kv-event", "onMsgDeal  fail", [this, m] { onMsgDeal(m); });
      });
    }
    // Read once after the wait, so that all tickers are judged against the same instant.
    const auto now = std::chrono::steady_clock::now();
    // This uses the session state from before the wait. If a sign-in ended the wait, the two tasks
    // are taken up again from the next pass.
    if (!session_tasks) {
      if (pull) pull_counter_ += pull->Skip(now);
      if (allow) (void)allow->Skip(now);
      pull.reset();
      allow.reset();
    }
    if (pull && pull->Fire(now)) {
      ready.emplace_back([this] { Spawn("kv-pull", "DoClear  call TickerMsgPullSec", [this] { PullTask(); }); });
    }
    if (allow && allow->Fire(now)) {
      ready.emplace_back(
          [this] { Spawn("kv-allowlist", "DoClear  call TickerSyncSvcCycleMin", [this] { AllowListTask(); }); });
    }
    if (clear->Fire(now)) {
      ready.emplace_back([this] { Spawn("kv-clear", "DoClear  fail", [this] { ClearCache(); }); });
    }
    std::shuffle(ready.begin(), ready.end(), rng);
    for (auto& start : ready) start();
  }
}

void Daemon::PullTask() {
  // Counted before the session check, which is why the loop may add the result of Skip for runs it
  // leaves out. The local copy keeps this run's number even if the counter moves on meanwhile.
  const int64_t count = ++pull_counter_;
  if (sess_->IsExpired()) return;
  // ErrRecordNotExist counts as a successful pull and still reaches the time check. Other errors
  // leave the counter as it is, so the sync is asked for by a later pull that succeeds.
  if (auto st = PullMsg(); !st && !errno_::IsCoded(st.error(), errno_::ErrRecordNotExist)) {
    TLOG_ERROR("pull message error:[{}]", st.error().Text());
    return;
  }
  // With MsgPullSec 60, a count of 15 gives 900 and posts the event. The counter restarts at 1 and
  // is raised before use, so that is the 14th run after a restart.
  if (CfgItem().MsgPullSec * count >= kSyncTimeStampSec) {
    pull_counter_ = 1;
    core::PostMsg({core::MsgSyncTime, UnixNow()});
  }
}

void Daemon::AllowListTask() {
  TLOG_DEBUG("GetBackendCfg do...{}", CfgItem().SyncCycleMin);
  // Checked again here because the session may have expired since the loop looked at it.
  if (sess_->IsExpired()) return;
  RefreshAllowListAndSwitches();
}

void Daemon::ApplyBackendCfg() {
  std::lock_guard lock(cfg_mu_);
  // Zero and negative values count as "not given" and are replaced from the settings; 1 is the
  // smallest value kept.
  if (svcCfg_.Item.MsgPullSec < 1) svcCfg_.Item.MsgPullSec = config::GetInt64("kvcloud.MsgPullCycle");
  if (svcCfg_.Item.SyncCycleMin < 1) svcCfg_.Item.SyncCycleMin = config::GetInt64("kvcloud.WhiteListCycle");
  TLOG_DEBUG("GetBackendCfg{}", Describe(svcCfg_.Item));
  // EventLoop may still hold the old tickers, so dropping the pointers is not enough: without Stop
  // an old ticker could fire once more beside its successor.
  if (svcCfg_.TickerMsgPullSec) svcCfg_.TickerMsgPullSec->Stop();
  if (svcCfg_.TickerSyncSvcCycleMin) svcCfg_.TickerSyncSvcCycleMin->Stop();
  svcCfg_.TickerMsgPullSec = MakeTicker(std::chrono::seconds(svcCfg_.Item.MsgPullSec), "message pull");
  svcCfg_.TickerSyncSvcCycleMin = MakeTicker(std::chrono::minutes(svcCfg_.Item.SyncCycleMin), "allow-list");
}

// Runs one queued event to its end. An unknown type is logged and dropped.
void Daemon::onMsgDeal(const core::MsgSt& msg) {
  TLOG_DEBUG("--- get the MsgSt.IType:[{}] MsgSt.Data:[{}]---", msg.IType, DataText(msg));
  switch (msg.IType) {
    case core::MsgSessionClear:
      SessionClear();
      break;
    case core::MsgLoginSucc:
      OnLoginSucc(msg.Data);
      break;
    case core::MsgSyncTime:
      OnSyncTime(msg.Data);
      break;
    case core::MsgBackendCfg:
      ApplyBackendCfg();
      break;
    case core::MsgSwitcherRefresh:
      OnSwitcherRefresh(msg.Data);
      break;
    default:
      TLOG_WARN("invalid message:[{}]", core::Describe(msg));
      break;
  }
}

}  // namespace talvex::service::kvcloud
