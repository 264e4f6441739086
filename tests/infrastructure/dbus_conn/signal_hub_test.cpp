#include "infrastructure/dbus_conn/signal_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_objects.h"

namespace talvex::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 10s;

// What the handlers saw, in the order they saw it.
struct Seen {
  std::mutex mu;
  std::vector<std::string> items;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    items.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return items;
  }
  bool WaitFor(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Get().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return Get().size() >= n;
  }
};

class SignalHubTest : public BusTest {
 protected:
  void SetUp() override {
    conn_ = Shared();
    ASSERT_TRUE(conn_->AddMatch("type='signal',interface='com.talvex.test.Small'").has_value());
    client_ = Client();
  }
  void Emit(bool value) {
    ASSERT_TRUE(client_->EmitSignal("/com/talvex/test/Hub", "com.talvex.test.Small", "Changed", {dc::MakeBool(value)}));
  }
  // A handler that notes the value of every "Changed" signal, after its tag.
  static dc::SignalHub::Handler Noting(Seen& seen, std::string tag) {
    return [&seen, tag](const dc::Message& m) {
      if (m.member == "Changed" && !m.args.empty()) {
        seen.Add(tag + (dc::ReadBool(m.args[0]).value_or(false) ? ":on" : ":off"));
      }
    };
  }

  dc::Conn conn_;
  dc::Conn client_;
};

// One thread reads the connection for several consumers: each sees every signal, in the order
// the handlers were added; a failing handler neither stops the hub nor hides the signal from
// the handlers after it.
TEST_F(SignalHubTest, EveryHandlerSeesEverySignalInTheOrderAdded) {
  Seen seen;
  dc::SignalHub hub(conn_, 20);
  hub.Add(Noting(seen, "a"));
  hub.Add([](const dc::Message& m) {
    if (m.member == "Changed") throw std::runtime_error("handler failure");
  });
  hub.Add(Noting(seen, "b"));
  Emit(true);
  Emit(false);
  ASSERT_TRUE(seen.WaitFor(4));
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"a:on", "b:on", "a:off", "b:off"}));
}

// Remove returns only once the handler is not running, and it is never called again after; a
// handler may remove itself.
TEST_F(SignalHubTest, RemoveWaitsForARunningHandlerAndEndsItsCalls) {
  Seen seen;
  dc::SignalHub hub(conn_, 20);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;  // touched by the hub's thread only
  const auto blocking = hub.Add([&](const dc::Message& m) {
    if (m.member != "Changed") return;
    seen.Add("blocking");
    if (first) {
      first = false;
      entered.set_value();
      released.wait();
    }
  });
  dc::SignalHub::Id self = 0;
  std::promise<dc::SignalHub::Id> self_id;
  auto self_known = self_id.get_future().share();
  self = hub.Add([&](const dc::Message& m) {
    if (m.member != "Changed") return;
    seen.Add("self");
    hub.Remove(self_known.get());
  });
  self_id.set_value(self);
  hub.Add(Noting(seen, "last"));

  Emit(true);
  ASSERT_EQ(entered.get_future().wait_for(kTimeout), std::future_status::ready);
  auto removing = std::async(std::launch::async, [&] { hub.Remove(blocking); });
  EXPECT_EQ(removing.wait_for(200ms), std::future_status::timeout);  // the handler still runs
  release.set_value();
  ASSERT_EQ(removing.wait_for(kTimeout), std::future_status::ready);

  Emit(false);
  ASSERT_TRUE(seen.WaitFor(4));
  // The removed handlers are not called for the second signal; the last one is.
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"blocking", "self", "last:on", "last:off"}));
}

}  // namespace
}  // namespace talvex::test
