#include "infrastructure/dbus_conn/graceful_exit.h"

#include <cstdlib>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "infrastructure/log/log.h"

namespace talvex::infrastructure::dbus_conn {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The process starts as if a message had just passed.
std::atomic<int64_t>& ActivityStamp() {
  static std::atomic<int64_t> stamp{NowNanos()};
  return stamp;
}

// Ends when the callback agrees: runs on_exit, or puts 1 into the queue when there is none.
void Watch(std::function<bool()> close_callback, std::chrono::nanoseconds timeout, ExitQueue queue,
           std::function<void()> on_exit) {
  using std::chrono::steady_clock;
  std::optional<int64_t> refused_for;  // activity stamp the callback last refused for
  std::mutex mu;                       // only for the timed wait
  std::condition_variable never;
  for (;;) {
    int64_t last = ActivityStamp().load(std::memory_order_relaxed);
    int64_t now = NowNanos();
    int64_t deadline = last + timeout.count();
    if (now >= deadline) {
      if (refused_for != last) {
        bool may_exit = false;
        try {
          may_exit = close_callback();
        } catch (const std::exception& e) {
          TLOG_ERROR("close callback failed: {}", e.what());
        }
        if (may_exit) {
          TLOG_DEBUG("程序退出。...\n");
          if (on_exit) {
            on_exit();
          } else {
            queue->Push(1);
          }
          return;
        }
        refused_for = last;
      }
      // Refused: nothing to do before new activity; look again one timeout later, which is
      // early enough because the next deadline lies at least that far ahead.
      deadline = now + timeout.count();
    }
    std::unique_lock lock(mu);
    never.wait_until(lock, steady_clock::time_point(std::chrono::nanoseconds(deadline)), [] { return false; });
  }
}

}  // namespace

void ResetActivity() { ActivityStamp().store(NowNanos(), std::memory_order_relaxed); }

int64_t LastActivity() { return ActivityStamp().load(std::memory_order_relaxed); }

ExitQueue GracefulExit(std::function<bool()> close_callback, std::chrono::milliseconds timeout) {
  if (!close_callback) close_callback = [] { return true; };
  auto queue = std::make_shared<base::BoundedQueue<int>>(1);
  // The watcher lives as long as the process; it owns what it uses.
  std::thread(Watch, std::move(close_callback), std::chrono::nanoseconds(timeout), queue, nullptr).detach();
  return queue;
}

void GracefulExitThen(std::function<bool()> close_callback, std::chrono::milliseconds timeout,
                      std::function<void()> on_exit) {
  if (!close_callback) close_callback = [] { return true; };
  std::thread(Watch, std::move(close_callback), std::chrono::nanoseconds(timeout), nullptr, std::move(on_exit))
      .detach();
}

std::chrono::milliseconds IdleTimeoutFromEnvironment() {
  const char* text = std::getenv("TALVEX_IDLE_TIMEOUT");
  if (text == nullptr || *text == '\0') return kIdleTimeout;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == nullptr || *end != '\0' || !(seconds > 0) || seconds > 86400) return kIdleTimeout;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

}  // namespace talvex::infrastructure::dbus_conn
