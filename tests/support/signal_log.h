#pragma once
// Every signal the bus delivers to a connection, kept in arrival order, for tests that wait for one
// signal and then count what came with it. Header-only: its users link dbus_conn themselves.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/dbus_conn/connection.h"

namespace talvex::test {

class SignalLog {
 public:
  using Message = infrastructure::dbus_conn::Message;
  using Pred = std::function<bool(const Message&)>;

  explicit SignalLog(const infrastructure::dbus_conn::Conn& conn) : conn_(conn) {
    EXPECT_TRUE(conn_->AddMatch("type='signal'").has_value());
    queue_ = conn_->Subscribe(1000);
  }

  // The first signal (from the current position on) that satisfies pred; everything popped on the
  // way is kept in seen().
  std::optional<Message> Wait(const Pred& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto m = queue_->PopFor(left);
      if (!m) continue;
      seen_.push_back(*m);
      if (pred(*m)) return m;
    }
    return std::nullopt;
  }

  // Takes in what has arrived so far.
  void Drain() {
    while (auto m = queue_->PopFor(std::chrono::milliseconds(0))) seen_.push_back(*m);
  }

  const std::vector<Message>& seen() const { return seen_; }

  size_t Count(const Pred& pred) const {
    size_t n = 0;
    for (const auto& m : seen_) n += pred(m) ? 1 : 0;
    return n;
  }

 private:
  infrastructure::dbus_conn::Conn conn_;
  std::shared_ptr<infrastructure::dbus_conn::SignalQueue> queue_;
  std::vector<Message> seen_;
};

}  // namespace talvex::test
