#pragma once
// A cancellation context: an optional deadline and a cancel flag shared by the copies of one
// context. Long operations (object-store requests, uploads) take one and give up when it is done.
//
//   auto ctx = base::Context::WithTimeout(std::chrono::seconds(300));
//   auto data = bucket.ReadAll(ctx, name);     // fails with "context deadline exceeded" after 300 s
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace talvex::infrastructure::base {

class Context {
 public:
  using clock = std::chrono::steady_clock;

  // No deadline; never done unless cancelled.
  static Context Background() { return Context(std::nullopt); }
  static Context WithTimeout(clock::duration timeout) { return Context(clock::now() + timeout); }
  static Context WithDeadline(clock::time_point deadline) { return Context(deadline); }

  const std::optional<clock::time_point>& Deadline() const { return deadline_; }
  // Time left before the deadline (zero when passed); nullopt without a deadline.
  std::optional<clock::duration> Remaining() const {
    if (!deadline_) return std::nullopt;
    auto left = *deadline_ - clock::now();
    return left > clock::duration::zero() ? left : clock::duration::zero();
  }

  // Marks this context and all its copies cancelled.
  void Cancel() const { cancelled_->store(true); }
  bool Cancelled() const { return cancelled_->load(); }
  bool Expired() const { return deadline_ && clock::now() >= *deadline_; }
  bool Done() const { return Cancelled() || Expired(); }
  // The reason a done context gives: "context canceled" or "context deadline exceeded"; "" when not done.
  std::string Reason() const {
    if (Cancelled()) return "context canceled";
    if (Expired()) return "context deadline exceeded";
    return "";
  }

 private:
  explicit Context(std::optional<clock::time_point> deadline)
      : deadline_(deadline), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

  std::optional<clock::time_point> deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace talvex::infrastructure::base
