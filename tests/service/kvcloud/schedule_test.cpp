// When the login watch and the event loop have something to do: the watch's next moment and the
// periodic timers' skipped firings. Pure logic: no bus, no clock but the values given.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "service/kvcloud/daemon.h"
#include "service/session/session.h"

namespace talvex::service::kvcloud {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// The watch's own conditions for acting on a tick, as WatchTick applies them.
bool SignOutDue(const SessionData& s, TimePoint now) { return s.KVCloudLogin && s.Expiry < now + 10s; }
bool RenewalDue(const SessionData& s, TimePoint now) {
  return s.KVCloudLogin && s.RefreshSessionTime < LocalMidnight(now);
}

TEST(NextWatchMoment, Cases) {
  // Ten in the morning of some day in the local time zone; whole days are counted by midnights.
  const TimePoint today = LocalMidnight(std::chrono::system_clock::now());
  const TimePoint now = today + 10h;
  const TimePoint tomorrow = LocalMidnight(today + 36h);
  const TimePoint after_tomorrow = LocalMidnight(tomorrow + 36h);
  struct Case {
    std::string name;
    std::string merid;
    bool login;
    TimePoint expiry;
    TimePoint refreshed;
    std::optional<TimePoint> want;
  };
  const Case cases[] = {
      {"nobody signed in", "", false, session::kZeroTime, session::kZeroTime, std::nullopt},
      {"account without cloud sign-in", "m-1", false, now + 1h, today + 1h, std::nullopt},
      {"cloud sign-in without account", "", true, now + 1h, today + 1h, std::nullopt},
      {"expiry first", "m-1", true, now + 1h, today + 1h, now + 1h - 10s + 1ms},
      {"midnight first", "m-1", true, now + 72h, today + 1h, tomorrow},
      {"renewed before today", "m-1", true, now + 72h, today - 1h, now},
      {"never renewed", "m-1", true, now + 72h, session::kZeroTime, now},
      {"no expiry", "m-1", true, session::kZeroTime, today + 1h, TimePoint::min()},
      {"expired", "m-1", true, now - 1h, today + 1h, now - 1h - 10s + 1ms},
      {"renewed after now (clock set back)", "m-1", true, now + 96h, tomorrow + 1h, after_tomorrow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData s;
    s.MeridID = c.merid;
    s.KVCloudLogin = c.login;
    s.Expiry = c.expiry;
    s.RefreshSessionTime = c.refreshed;
    EXPECT_EQ(NextWatchMoment(s, now), c.want);
    if (!c.want || *c.want <= now) continue;
    // Nothing is due just before the moment, and something is at it.
    const TimePoint before = *c.want - 1ms;
    EXPECT_FALSE(SignOutDue(s, before) || RenewalDue(s, before));
    EXPECT_TRUE(SignOutDue(s, *c.want) || RenewalDue(s, *c.want));
  }
}

TEST(Ticker, SkipLetsDueFiringsPassAndKeepsThePhase) {
  const auto start = Ticker::Clock::now();
  Ticker t(60s, start);
  EXPECT_EQ(t.Skip(start + 59s), 0);
  EXPECT_EQ(t.Next(), start + 60s);
  EXPECT_EQ(t.Skip(start + 150s), 2);  // the firings at 60 s and 120 s
  EXPECT_EQ(t.Next(), start + 180s);
  EXPECT_FALSE(t.Fire(start + 179s));
  EXPECT_TRUE(t.Fire(start + 180s));
  EXPECT_EQ(t.Skip(start + 240s), 1);
  t.Stop();
  EXPECT_EQ(t.Skip(start + 1000s), 0);
  Ticker never(0s, start);
  EXPECT_EQ(never.Skip(start + 1000s), 0);
}

}  // namespace
}  // namespace talvex::service::kvcloud
