// The login watch (expiry, daily renewal), the session renewal, and the event loop.
#include "fixture.h"
#include "infrastructure/errno/coded_error.h"
#include <atomic>
#include <thread>
#include <vector>

#include "service/core/msg.h"
#include "support/unicast.h"

namespace talvex::service::kvcloud {
namespace {

using tools::devcloud::Fault;
using tools::devcloud::Reply;

bool LoggedOut(const dc::Message& m) {
  return IsLoginState(m) && !m.args.empty() && dc::ReadInt32(m.args[0]) == 2;
}

TEST_F(DaemonTest, TokenExpiringWithinTenSecondsIsSignedOutOnTheNextTick) {
  accounts_->SetTokenLifetime(60s);
  StartDaemon();
  SignIn();
  daemon_->TaskDealing();
  daemon_->MonitorLogin();  // renews once: a fresh 60-second token, refreshed "today"
  ASSERT_TRUE(test::WaitFor([&] { return cloud_.RequestsTo("/api/v0/refresh").size() == 1; }, kWait));
  ASSERT_TRUE(test::WaitFor([&] { return Sess().RefreshSessionTime > session::kZeroTime; }, kWait));
  const std::string token = Sess().KVCloudToken;

  // 8 seconds left. The server dates the token by the real clock: move to its expiry, not by a
  // fixed step from when the test's clock was made.
  clock_->Set(Sess().Expiry - 8s);
  ASSERT_TRUE(signals_->Wait(LoggedOut));
  EXPECT_TRUE(Sess().KVCloudToken.empty());
  EXPECT_FALSE(Stored().has_value());
  ASSERT_TRUE(test::WaitFor([&] { return !cloud_.RequestsTo("/api/v0/logout").empty(); }, kWait));
  EXPECT_EQ(cloud_.RequestsTo("/api/v0/logout")[0].Header("token"), token);
}

// On the wall clock the watch does not tick: it sleeps, signed out without a deadline, and a
// sign-in wakes it; then it sleeps until the expiry margin itself. The hour-long tick shows that
// nothing else gets it there.
TEST_F(DaemonTest, WatchOnTheWallClockWakesForTheSignInAndSignsOutAtTheMargin) {
  sess_->SetClock(infrastructure::base::RealClock());
  accounts_->SetTokenLifetime(12s);
  StartDaemon(infrastructure::base::RealClock(), std::chrono::hours(1));
  daemon_->TaskDealing();
  daemon_->MonitorLogin();  // nobody signed in: nothing due
  const size_t renewals = cloud_.RequestsTo("/api/v0/refresh").size();

  SignIn();  // never renewed: the watch renews at once (a fresh 12-second token), then waits
  ASSERT_TRUE(
      test::WaitFor([&] { return cloud_.RequestsTo("/api/v0/refresh").size() == renewals + 1; }, kWait));
  ASSERT_TRUE(signals_->Wait(LoggedOut));
  EXPECT_TRUE(Sess().KVCloudToken.empty());
  EXPECT_EQ(cloud_.RequestsTo("/api/v0/refresh").size(), renewals + 1);
}

TEST_F(DaemonTest, SessionLastRenewedBeforeMidnightIsRenewed) {
  accounts_->SetTokenLifetime(72h);
  StartDaemon();
  SignIn();
  daemon_->MonitorLogin();
  ASSERT_TRUE(test::WaitFor([&] { return cloud_.RequestsTo("/api/v0/refresh").size() == 1; }, kWait));
  ASSERT_TRUE(test::WaitFor([&] { return Sess().RefreshSessionTime > session::kZeroTime; }, kWait));
  const std::string first = Sess().KVCloudToken;

  clock_->Advance(24h);  // the last renewal is now yesterday's
  ASSERT_TRUE(test::WaitFor([&] { return cloud_.RequestsTo("/api/v0/refresh").size() == 2; }, kWait));
  ASSERT_TRUE(test::WaitFor([&] { return Sess().KVCloudToken != first; }, kWait));
  ASSERT_TRUE(test::WaitFor([&] { return Sess().RefreshSessionTime >= LocalMidnight(clock_->Now()); }, kWait));
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find(Sess().KVCloudToken), std::string::npos);
  EXPECT_EQ(signals_->Count(LoggedOut), 0u);
}

TEST_F(DaemonTest, RenewalAnsweredUnauthorizedSignsOut) {
  StartDaemon();
  SignIn();
  daemon_->TaskDealing();
  cloud_.InjectFault("GET", "/api/v0/refresh", Fault::WithStatus(401));
  auto st = AutoRenewalSess();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no login or login expire");
  ASSERT_TRUE(signals_->Wait(LoggedOut));
  EXPECT_FALSE(Stored().has_value());
}

// A renewal the cloud API answers badly is logged; the session stays as it was and UserData is
// still published.
TEST_F(DaemonTest, MalformedRenewalAnswersLeaveTheSessionAsItWas) {
  StartDaemon();
  SignIn();
  const auto before = Stored();
  const std::string token = Sess().KVCloudToken;
  for (const auto& body : {std::string("<html>not json</html>"), std::string(R"({"result":true,"data":{"token":7}})"),
                           std::string(R"({"result":true,"data":{"token":""}})"), std::string(R"([1,2])")}) {
    SCOPED_TRACE(body);
    cloud_.Respond("GET", "/api/v0/refresh", Reply::Json(body));
    ASSERT_TRUE(AutoRenewalSess().has_value());
    EXPECT_EQ(Sess().KVCloudToken, token);
    EXPECT_EQ(Stored(), before);
  }
  PopSignInEvents();  // only the sign-in's own events
  EXPECT_EQ(core::CloudEventQueue().Size(), 0u);
}

// Several sign-outs and renewals (what the account object's FlushUseInfo runs) at once, while the
// login watch reads the record every tick and renews it once: the session ends signed out
// everywhere, and no renewal answer that arrives after the sign-out brings it back, in memory or in
// the keyring.
TEST_F(DaemonTest, ConcurrentLogoutsAndRenewalsRacingTheLoginWatchEndSignedOut) {
  accounts_->SetTokenLifetime(72h);
  StartDaemon();
  SignIn();
  daemon_->TaskDealing();
  daemon_->MonitorLogin();
  ASSERT_TRUE(test::WaitFor([&] { return Sess().RefreshSessionTime > session::kZeroTime; }, kWait));

  std::atomic<bool> stop{false};
  std::vector<std::thread> renewals;
  for (int i = 0; i < 2; ++i) {
    renewals.emplace_back([&] {
      while (!stop) (void)AutoRenewalSess();
    });
  }
  clock_->Advance(24h);  // the login watch renews as well
  ASSERT_TRUE(test::WaitFor([&] { return cloud_.RequestsTo("/api/v0/refresh").size() >= 6; }, kWait));
  std::vector<std::thread> logouts;
  for (int i = 0; i < 3; ++i) {
    logouts.emplace_back([&] {
      auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
      ASSERT_TRUE(c.has_value());
      (void)(*c)->Call(kBusName, kPath, kInterface, "Logout", {}, kWait);
    });
  }
  for (auto& t : logouts) t.join();
  ASSERT_TRUE(signals_->Wait(LoggedOut));
  // Renewals in flight at the sign-out finish before the threads end.
  stop = true;
  for (auto& t : renewals) t.join();

  const session::SessionData after = Sess();
  EXPECT_TRUE(after.KVCloudToken.empty()) << after.Dump();
  EXPECT_TRUE(after.MeridID.empty()) << after.Dump();
  EXPECT_FALSE(Stored().has_value()) << Stored().value_or("");
  EXPECT_EQ(MapString(daemon_->userInfo.Get(), "meridid"), "");
}

TEST_F(DaemonTest, InvalidEventsAreLoggedAndDropped) {
  StartDaemon();
  daemon_->TaskDealing();
  ASSERT_TRUE(core::PostMsg({7, {}}));
  ASSERT_TRUE(core::PostMsg({2, std::string("x")}));
  ASSERT_TRUE(core::PostMsg({core::MsgSessionClear, std::string()}));  // the loop goes on
  ASSERT_TRUE(test::WaitFor(
      [&] {
        auto log = Log();
        return log.find("invalid message:[core.MsgSt{IType:7, Data:<nil>}]") != std::string::npos &&
               log.find("invalid message:[core.MsgSt{IType:2, Data:\"x\"}]") != std::string::npos &&
               log.find("KVCloudToken 和SessionID  session 被清空完毕") != std::string::npos;
      },
      kWait))
      << Log();
}

TEST_F(DaemonTest, PullTaskStampsTheSyncTimeEveryFifteenMinutesOfPulls) {
  StartDaemon();
  ASSERT_EQ(daemon_->CfgItem().MsgPullSec, 60);
  // Without an authorized session the task does nothing but count.
  for (int i = 0; i < 20; ++i) daemon_->PullTask();
  EXPECT_EQ(core::CloudEventQueue().Size(), 0u);

  SignIn();
  PopSignInEvents();
  // The counter is far beyond 15 minutes now: the first pull with a session stamps and restarts it.
  daemon_->PullTask();
  auto first = core::CloudEventQueue().PopFor(kWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->IType, core::MsgSyncTime);
  ASSERT_EQ(daemon_->PullCounter(), 1);
  // 60 s x 15 = 15 minutes on the 14th pull from here.
  for (int i = 0; i < 13; ++i) daemon_->PullTask();
  EXPECT_EQ(core::CloudEventQueue().Size(), 0u);
  daemon_->PullTask();
  auto stamp = core::CloudEventQueue().PopFor(kWait);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->IType, core::MsgSyncTime);
  EXPECT_EQ(daemon_->PullCounter(), 1);
}

}  // namespace
}  // namespace talvex::service::kvcloud

namespace talvex::service::kvcloud {
namespace {

// The account object's LoginState as the login watch hears it (sent here from this process's
// shared connection, which then owns the account object's bus name as in the daemon).
TEST_F(DaemonTest, AccountSignOutSignalPostsTheSignOutOnlyForASignedInAccount) {
  StartDaemon();
  auto shared = dc::SessionBus();
  ASSERT_TRUE(shared.has_value());
  ASSERT_EQ((*shared)->RequestName(kAccountName, 4).value_or(0), 1u);
  daemon_->MonitorLogin();
  int sentinel = 100;
  // Sends the signal, then a sentinel whose handling shows that everything before it was handled.
  auto send = [&](std::vector<dc::Variant> args) {
    ASSERT_TRUE((*shared)->EmitSignal(kAccountPath, kAccountInterface, "LoginState", args).has_value());
    ASSERT_TRUE((*shared)->EmitSignal(kAccountPath, kAccountInterface, "LoginState", {dc::MakeInt32(++sentinel)}));
    ASSERT_TRUE(test::WaitFor([&] { return Log().find("login state signal: " + std::to_string(sentinel)) !=
                                           std::string::npos; }, kWait));
  };

  send({dc::MakeInt32(2), dc::MakeString("")});  // nobody signed in
  EXPECT_EQ(core::CloudEventQueue().Size(), 0u);

  SignIn();
  PopSignInEvents();
  send({});                                      // no arguments
  send({dc::MakeString("2")});                   // not an int32
  send({dc::MakeInt32(7), dc::MakeString("")});  // another state
  EXPECT_EQ(core::CloudEventQueue().Size(), 0u);

  // The same sign-out signal from another program of the session, sent straight to this process,
  // signs nobody out.
  ASSERT_TRUE(test::EmitSignalTo(client_, (*shared)->UniqueName(), kAccountPath, kAccountInterface, "LoginState",
                                 {dc::MakeInt32(2), dc::MakeString("")}));
  send({});
  EXPECT_NE(Log().find("login state signal from " + client_->UniqueName() + " ignored"), std::string::npos);
  EXPECT_EQ(core::CloudEventQueue().Size(), 0u);
  EXPECT_FALSE(Sess().KVCloudToken.empty());

  send({dc::MakeInt32(2), dc::MakeString("")});
  auto msg = core::CloudEventQueue().PopFor(kWait);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, (core::MsgSt{core::MsgSessionClear, Sess().KVCloudToken}));
  EXPECT_EQ(core::CloudEventQueue().Size(), 0u);
}

}  // namespace
}  // namespace talvex::service::kvcloud
