// Following a bus name's owner from a consumer's own signal queue, on a private session bus.
#include "infrastructure/dbus_conn/name_owner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/bus.h"

namespace talvex::infrastructure::dbus_conn {
namespace {

using namespace std::chrono_literals;

constexpr char kTracked[] = "com.talvex.test.Tracked";

class NameOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.Export();
    auto c = Connection::OpenPrivate(Connection::Bus::Session);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    watcher_ = *c;
    queue_ = watcher_->Subscribe(100);
  }
  static Conn Open() {
    auto c = Connection::OpenPrivate(Connection::Bus::Session);
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }
  // Takes the queued signals in order until the tracker's owner is want.
  bool PumpUntilOwner(NameOwner& owner, const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (owner.Owner() != want && std::chrono::steady_clock::now() < deadline) {
      if (auto m = queue_->PopFor(100ms)) owner.Observe(*m);
    }
    return owner.Owner() == want;
  }

  test::TestBus bus_{test::TestBus::Kind::Session};
  Conn watcher_;
  std::shared_ptr<SignalQueue> queue_;
};

TEST_F(NameOwnerTest, FollowsTheOwnerThroughItsChanges) {
  NameOwner owner(kTracked);
  ASSERT_TRUE(owner.Start(watcher_));
  EXPECT_EQ(owner.Owner(), "");
  EXPECT_FALSE(owner.IsOwner(""));

  Conn first = Open();
  ASSERT_EQ(first->RequestName(kTracked, 0).value_or(0), 1u);
  ASSERT_TRUE(PumpUntilOwner(owner, first->UniqueName()));
  EXPECT_TRUE(owner.IsOwner(first->UniqueName()));
  EXPECT_FALSE(owner.IsOwner(watcher_->UniqueName()));

  // The owner goes away: nobody's signals count any more.
  const std::string gone = first->UniqueName();
  first.reset();
  ASSERT_TRUE(PumpUntilOwner(owner, ""));
  EXPECT_FALSE(owner.IsOwner(gone));

  // A new owner found by the starting query, without any change signal.
  Conn second = Open();
  ASSERT_EQ(second->RequestName(kTracked, 0).value_or(0), 1u);
  NameOwner late(kTracked);
  ASSERT_TRUE(late.Start(watcher_));
  EXPECT_TRUE(late.IsOwner(second->UniqueName()));
  EXPECT_EQ(GetNameOwner(watcher_, kTracked).value_or("?"), second->UniqueName());
  EXPECT_EQ(GetNameOwner(watcher_, "com.talvex.test.Nobody").value_or("?"), "");
}

// Only the bus daemon's own NameOwnerChanged moves the owner: the same signal sent by a client
// (the bus stamps it with the client's unique name) is not taken.
TEST_F(NameOwnerTest, ForgedOwnerChangesAreNotTaken) {
  NameOwner owner(kTracked);
  ASSERT_TRUE(owner.Start(watcher_));
  Conn forger = Open();
  Message forged;
  forged.type = Message::Type::Signal;
  forged.sender = forger->UniqueName();
  forged.path = "/org/freedesktop/DBus";
  forged.interface = "org.freedesktop.DBus";
  forged.member = "NameOwnerChanged";
  forged.args = {MakeString(kTracked), MakeString(""), MakeString(forger->UniqueName())};
  EXPECT_FALSE(owner.Observe(forged));
  EXPECT_EQ(owner.Owner(), "");
  forged.sender = "org.freedesktop.DBus";
  forged.args[0] = MakeString("com.talvex.test.Other");
  EXPECT_FALSE(owner.Observe(forged));  // another name
  EXPECT_EQ(owner.Owner(), "");
}

}  // namespace
}  // namespace talvex::infrastructure::dbus_conn
