#pragma once
// The one clock interface. Code that computes with wall time (expiry, midnight, guards, idle exit,
// cache clean-up) takes a Clock so tests can move time instead of sleeping.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace talvex::infrastructure::base {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // The moment of the system's wall clock at which this clock will show t, for code that sleeps
  // until then; nullopt when that cannot be known (a clock moved by hand), and such a clock is
  // looked at again after a short while instead.
  virtual std::optional<std::chrono::system_clock::time_point> SystemTimeAt(time_point t) const {
    (void)t;
    return std::nullopt;
  }
};

class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
  std::optional<std::chrono::system_clock::time_point> SystemTimeAt(time_point t) const override { return t; }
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
