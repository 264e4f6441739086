// The scheduler: one run at a time on one thread, on three triggers (the quick queue, the sign-in
// queue and the period), and the run itself with its guard and the last-sync-time file.
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "infrastructure/base/bounded_queue.h"
#include "infrastructure/base/file.h"
#include "infrastructure/log/log.h"
#include "service/sync/daemon.h"
#include "service/sync/quick_queue.h"

namespace talvex::service::sync {

namespace utils = infrastructure::utils;

namespace {

std::string LocalTime(base::Clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

void Daemon::StartTimer(int64_t period_seconds) {
  signInLater(options_.signin_delay);
  RunScheduler(EffectivePeriod(period_seconds));
  for (;;) pause();
}

void Daemon::signInLater(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(tasks_mu_);
    if (stopping_) return;
    signin_due_.push_back(std::chrono::steady_clock::now() + delay);
  }
  wake_->Ring();
}

// One thread waits for everything at once: the two process-wide queues ring the scheduler's waker
// on every push, and the period and the delayed sign-in entries are deadlines of the same wait.
// Nothing wakes the thread while nothing is due.
void Daemon::RunScheduler(std::chrono::milliseconds period) {
  if (period <= std::chrono::milliseconds(0)) period = kDefaultPeriod;
  using Steady = std::chrono::steady_clock;
  QuickQueue().SetWaker(wake_);
  SignInQueue().SetWaker(wake_);
  auto next = Steady::now() + period;
  for (;;) {
    const uint64_t seen = wake_->Seen();
    auto deadline = next;
    {
      std::lock_guard lock(tasks_mu_);
      if (stopping_) break;
      // Delayed sign-in entries that are due go onto the sign-in queue; while it is full they
      // wait here (this thread empties it), as a sender waits for room.
      const auto now = Steady::now();
      std::sort(signin_due_.begin(), signin_due_.end());
      size_t moved = 0;
      while (moved < signin_due_.size() && signin_due_[moved] <= now && SignInQueue().TryPush(1)) ++moved;
      signin_due_.erase(signin_due_.begin(), signin_due_.begin() + static_cast<std::ptrdiff_t>(moved));
      for (const auto& due : signin_due_) deadline = std::min(deadline, std::max(due, now));
    }
    const char* begin = nullptr;
    const char* end = nullptr;
    if (QuickQueue().TryPop()) {
      begin = "快速信号触发同步开始...";
      end = "快速信号触发同步结束...";
    } else if (SignInQueue().TryPop()) {
      begin = "登录信号触发同步开始...";
      end = "登录信号触发同步结束...";
    } else if (Steady::now() >= next) {
      begin = "每15分钟触发同步开始...";
      end = "每15分钟触发同步结束...";
      next += period;
      if (next <= Steady::now()) next = Steady::now() + period;
    } else {
      wake_->WaitUntil(seen, deadline);
      continue;
    }
    TLOG_DEBUG("{}", begin);
    utils::RunGuarded("doSync fail", [this] { doSync(); });
    TLOG_DEBUG("{}", end);
  }
  QuickQueue().SetWaker(nullptr);
  SignInQueue().SetWaker(nullptr);
}

void Daemon::doSync() {
  const SessionData s = sess_->Snapshot();
  const int64_t uid = s.UserID();
  if (!core_ || uid <= 0 || s.Region != "CN") {
    TLOG_DEBUG("调过老云同步 d.core={},d.sess={},d.sess.UserID()={},d.sess.Region{}",
               core_ ? "&{...}" : "<nil>", s.Dump(), uid, s.Region);
    return;
  }
  const auto now = options_.clock->Now();
  {
    std::lock_guard lock(guard_mu_);
    if (auto it = guard_.find(uid); it != guard_.end() && it->second + options_.guard > now) {
      TLOG_DEBUG("距离上一次同步时间不足30秒,CurrentSyncTime={},time.Now()={}", LocalTime(it->second + options_.guard),
                 LocalTime(now));
      return;
    }
  }
  TLOG_DEBUG("doSync now=======");
  setState(State{modules::kStateSynchronizing, "Synchronizing"});
  auto result = core_->Sync();
  if (result.error) {
    {
      std::unique_lock lock(tasks_mu_);
      tasks_cv_.wait_for(lock, options_.failure_delay, [this] { return stopping_; });
    }
    setState(State{result.error->Code, result.error->ToJSON()});
    TLOG_WARN("Failed to sync modules: {}", result.error->ToJSON());
    return;
  }
  setState(State{modules::kStateSynchronized, "Synchronized"});
  if (!result.ok) return;  // the master switch was off
  if (core_->IsEnabled(std::string(modules::kMasterSwitch))) {
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch()).count();
    setLastSyncTime(seconds);
    const auto file = LastSyncTimeFile(uid);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (auto st = base::WriteFileAtomic(file, std::to_string(seconds), 0644); !st) {
      TLOG_WARN("Failed to set last sync time: {}", st.error().Text());
    }
  }
  std::lock_guard lock(guard_mu_);
  guard_[uid] = options_.clock->Now();
}

}  // namespace talvex::service::sync
