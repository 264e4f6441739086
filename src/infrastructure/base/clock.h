#pragma once
// The one clock interface. Code that computes with wall time (expiry, midnight, guards, idle exit,
// cache clean-up) takes a Clock so tests can move time instead of sleeping.
#include <atomic>
#include <chrono>
#include <memory>

namespace talvex::infrastructure::base {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until moved.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = std::chrono::system_clock::now()) : now_(start.time_since_epoch().count()) {}
  time_point Now() const override { return time_point(time_point::duration(now_.load())); }
  void Set(time_point t) { now_.store(t.time_since_epoch().count()); }
  template <class Rep, class Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    now_.fetch_add(std::chrono::duration_cast<time_point::duration>(d).count());
  }

 private:
  std::atomic<time_point::duration::rep> now_;
};

// The process's real clock.
std::shared_ptr<const Clock> RealClock();

}  // namespace talvex::infrastructure::base
