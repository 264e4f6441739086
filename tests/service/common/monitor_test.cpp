// The login relay on a private session bus: which PropertiesChanged signals reach the consumers,
// and in which order the consumers are called.
#include "service/common/monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/signal_hub.h"
#include "infrastructure/log/log.h"
#include "support/bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace talvex::service::common {
namespace {

namespace dc = infrastructure::dbus_conn;
using namespace std::chrono_literals;

class Calls {
 public:
  LoginChangeFn Recorder(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      calls_.push_back(name);
      cv_.notify_all();
    };
  }
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The relay on a thread of its own, and as a handler of a signal hub (as the daemon runs it).
class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  base::Result<std::unique_ptr<LoginRelay>> Start(std::vector<LoginChangeFn> consumers) {
    if (GetParam() && !hub_) hub_.emplace(sender_, 20);
    return Monitor(std::move(consumers), hub_ ? &*hub_ : nullptr);
  }

  void SetUp() override {
    infrastructure::log::Options options;
    options.file = dir_.path() / "relay.log";
    options.level = infrastructure::log::Level::Debug;
    options.signal_watcher = false;
    infrastructure::log::InitWithOptions(options);
    bus_.Export();
    // The process's own objects announce on the shared connection; anybody else has one of its own.
    auto own = dc::SessionBus();
    ASSERT_TRUE(own.has_value()) << own.error().Text();
    sender_ = *own;
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    foreign_ = *c;
  }

  void EmitChanged(const std::string& path, std::vector<dc::Variant> args, const dc::Conn& from = nullptr) {
    const dc::Conn& conn = from ? from : sender_;
    ASSERT_TRUE(conn->EmitSignal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged", args).has_value());
  }
  static std::vector<dc::Variant> Changed(const dc::VariantMap& changed) {
    return {dc::MakeString("com.talvex.kvcloud.Daemon"), dc::MakeVariantMap(changed), dc::MakeStrings({})};
  }
  static dc::VariantMap UserData(const std::string& uid) {
    return {{"UserData", dc::MakeVariantMap({{"uid", dc::MakeString(uid)}})}};
  }

  test::TempDir dir_;
  test::TestBus bus_{test::TestBus::Kind::Session};
  dc::Conn sender_;
  dc::Conn foreign_;
  std::optional<dc::SignalHub> hub_;  // outlives the relays of the test
};

TEST_P(RelayTest, UserDataChangesReachSyncThenAccount) {
  Calls calls;
  auto relay = Start({calls.Recorder("sync"), calls.Recorder("account")});
  ASSERT_TRUE(relay.has_value()) << relay.error().Text();

  // Signals the relay must pass over, then two with UserData from any path of this process (the
  // same value twice: each one is relayed).
  EmitChanged("/com/talvex/sync/Daemon", Changed({{"State", dc::MakeInt32(200)}}));
  EmitChanged("/com/talvex/kvcloud/Daemon", {dc::MakeString("com.talvex.kvcloud.Daemon")});
  EmitChanged("/com/talvex/kvcloud/Daemon", {dc::MakeString("x"), dc::MakeString("UserData")});
  EmitChanged("/com/talvex/kvcloud/Daemon", Changed(UserData("42")));
  EmitChanged("/any/other/path", Changed(UserData("42")));

  ASSERT_TRUE(calls.WaitCount(4));
  EXPECT_EQ(calls.Get(), (std::vector<std::string>{"sync", "account", "sync", "account"}));
}

TEST_P(RelayTest, ForeignSignalsDoNotTrigger) {
  Calls calls;
  auto relay = Start({calls.Recorder("account")});
  ASSERT_TRUE(relay.has_value());
  // A key that differs only in letter case, then the marker.
  EmitChanged("/p", Changed({{"userdata", dc::MakeString("case matters")}}));
  EmitChanged("/p", Changed(UserData("7")));
  ASSERT_TRUE(calls.WaitCount(1));
  // The marker was the last signal sent; the relay takes signals in order.
  EXPECT_EQ(calls.Get().size(), 1u);
}

// Another program of the session sending the cloud-service object's UserData change (with its
// path and interface) does not make the objects republish the login state.
TEST_P(RelayTest, UserDataChangeFromAnotherConnectionIsIgnored) {
  Calls calls;
  auto relay = Start({calls.Recorder("account")});
  ASSERT_TRUE(relay.has_value());
  EmitChanged("/com/talvex/kvcloud/Daemon", Changed(UserData("666")), foreign_);
  // A round trip to the bus from the same connection: the signal above has been routed.
  ASSERT_TRUE(foreign_->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"));
  EmitChanged("/com/talvex/kvcloud/Daemon", Changed(UserData("7")));  // the marker, from this process
  ASSERT_TRUE(calls.WaitCount(1));
  EXPECT_EQ(calls.Get().size(), 1u);
}

TEST_P(RelayTest, DroppingTheRelayEndsIt) {
  Calls calls;
  auto relay = Start({calls.Recorder("account")});
  ASSERT_TRUE(relay.has_value());
  relay->reset();  // joins the thread or leaves the hub; must not hang
  // Nothing reaches the dropped relay's consumers.
  EmitChanged("/com/talvex/kvcloud/Daemon", Changed(UserData("9")));
  ASSERT_TRUE(sender_->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"));
  EXPECT_FALSE(calls.WaitCount(1, 300ms));
}

INSTANTIATE_TEST_SUITE_P(Ways, RelayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "hub" : "thread"; });

TEST(RelayNoBus, FailsWithoutASessionBus) {
  test::TempDir dir;
  infrastructure::log::Options options;
  options.file = dir.path() / "relay.log";
  options.signal_watcher = false;
  infrastructure::log::InitWithOptions(options);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-such-socket").string()).c_str(), 1);
  auto relay = Monitor({[] {}});
  ASSERT_FALSE(relay.has_value());
  (void)infrastructure::log::Flush();
  EXPECT_NE(test::Slurp(dir.path() / "relay.log").find("dbus_conn.SessionBus fail err="), std::string::npos);
}

}  // namespace
}  // namespace talvex::service::common
