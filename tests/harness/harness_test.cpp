#include <gtest/gtest.h>

#include "support/bus.h"

using talvex::test::TestBus;
using talvex::test::TestKeyring;

TEST(Harness, BusesAndKeyringStartAndStop) {
  pid_t bus_pid = 0;
  {
    TestBus session(TestBus::Kind::Session);
    TestBus system(TestBus::Kind::System);
    bus_pid = session.pid();
    EXPECT_NE(session.address(), system.address());
    TestKeyring keyring(session);
    EXPECT_TRUE(session.HasOwner("org.freedesktop.secrets"));
    EXPECT_FALSE(system.HasOwner("org.freedesktop.secrets"));
  }
  EXPECT_NE(::kill(bus_pid, 0), 0);
}
