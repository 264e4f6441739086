// Process-level behaviour through the probe program: idle exit and the call monitor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "infrastructure/dbus_conn/worker_pool.h"

#include "support/process.h"
#include "support/temp_dir.h"
#include "test_objects.h"

namespace talvex::test {
namespace {

using namespace std::chrono_literals;

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The text looked for must not be
// empty, since the position would then never advance and the loop would not end.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// Runs the probe program as a child process whose output goes to a file. The tests read that file
// as a log of what the probe has done so far.
class ProbeTest : public BusTest {
 protected:
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), DBUS_CONN_PROBE);
    auto child = std::make_unique<ChildProcess>(ChildProcess::Options{args, std::move(env), {}, out()});
    // Returning only after "ready" spares each test a race with the child's startup. A probe that
    // never gets there is recorded as a failure, and the child is still handed back.
    EXPECT_TRUE(WaitFor([&] { return Output().find("ready") != std::string::npos; }, 10s)) << Output();
    return child;
  }
  std::filesystem::path out() const { return dir_.path() / "probe.out"; }
  // Reads the file afresh on each call, which is what lets WaitFor notice new lines.
  std::string Output() const { return Slurp(out()); }
  // True only when a reply came back. For the probe each call is also incoming activity, which the
  // idle tests rely on.
  bool Ping(const dc::Conn& client) {
    return client
        ->Call("com.talvex.test.Probe", "/com/talvex/test/Probe", "com.talvex.test.Probe", "Ping",
               {dc::MakeString("x")}, 5000ms)
        .has_value();
  }
  // Keeps doing something every 100 ms for the given time.
  template <class F>
  void Repeat(std::chrono::milliseconds total, F f) {
    // The time is checked only between turns, so a slow f can overrun the total. f cannot end the
    // loop early either; a caller that is done has to make its remaining turns do nothing.
    auto end = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < end) {
      f();
      std::this_thread::sleep_for(100ms);
    }
  }
  // Outlives the child, which is a local of the test body, so the output file has its directory
  // for as long as the probe writes.
  TempDir dir_;
};

// Idle timeout of the probe in these tests.
constexpr auto kIdle = std::chrono::milliseconds(1500);

TEST_F(ProbeTest, IncomingSignalsDoNotKeepTheProcessAlive) {
  auto probe = Start({"idle", std::to_string(kIdle.count()), "yes"});
  SmallObject sender_obj("com.talvex.test.Sender");
  auto client = Client();
  ASSERT_TRUE(dc::SetupDBus(client, sender_obj).has_value());
  bool exited = false;
  // A signal every 100 ms comes far more often than the idle limit of 1500 ms. If signals counted
  // as activity, the probe would still be running when the 15 s are over.
  Repeat(15s, [&] {
    if (exited) return;
    (void)sender_obj.SignalEmit("Changed", {dc::MakeBool(true)});
    exited = !probe->Running();
  });
  EXPECT_TRUE(exited) << Output();
  EXPECT_EQ(probe->Wait(1s), 0);
  // The two lines follow each other directly: the callback was asked once, agreed, and the process
  // ended.
  EXPECT_NE(Output().find("asked 1\nexit"), std::string::npos) << Output();
}

TEST_F(ProbeTest, IncomingCallsKeepTheProcessAlive) {
  auto probe = Start({"idle", std::to_string(kIdle.count()), "yes"});
  auto client = Client();
  // Calls for 4500 ms, three times the idle limit, so a probe that ignored them would be gone well
  // before the end.
  Repeat(kIdle * 3, [&] { EXPECT_TRUE(Ping(client)); });
  EXPECT_TRUE(probe->Running()) << Output();
  // With no more calls the probe goes by itself, which shows that the calls had kept it alive and
  // nothing else.
  EXPECT_EQ(probe->Wait(15s), 0) << Output();
  EXPECT_NE(Output().find("exit"), std::string::npos);
}

TEST_F(ProbeTest, OutgoingMessagesKeepTheProcessAlive) {
  // The last argument comes to 6000 ms, which lies beyond the 4500 ms at which the checks below
  // look at the probe.
  auto probe = Start({"idle", std::to_string(kIdle.count()), "yes", std::to_string((kIdle * 4).count())});
  std::this_thread::sleep_for(kIdle * 3);
  EXPECT_TRUE(probe->Running()) << Output();
  // The callback was not even asked, so the idle state was never reached; a callback that had
  // merely refused would leave a line here.
  EXPECT_EQ(Output().find("asked"), std::string::npos);
  EXPECT_EQ(probe->Wait(15s), 0) << Output();
}

TEST_F(ProbeTest, RefusingCallbackIsNotAskedAgainBeforeNewActivity) {
  auto probe = Start({"idle", std::to_string(kIdle.count()), "no"});
  ASSERT_TRUE(WaitFor([&] { return Output().find("asked 1") != std::string::npos; }, 15s)) << Output();
  // Three more idle periods without any activity. A timer that simply repeated would have asked
  // about three times more by now.
  std::this_thread::sleep_for(kIdle * 3);
  EXPECT_EQ(Count(Output(), "asked"), 1u) << Output();
  auto client = Client();
  // A single call is enough to start a new idle period, at the end of which the second question
  // must come.
  ASSERT_TRUE(Ping(client));
  ASSERT_TRUE(WaitFor([&] { return Output().find("asked 2") != std::string::npos; }, 15s)) << Output();
  EXPECT_TRUE(probe->Running());
}

// Monitor: an object of the probe's interface exported here as well, so that calls to it are
// eavesdropped too.
class Peer : public dc::DBusProxy {
 public:
  ~Peer() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.talvex.test.Probe"; }
  std::string GetDBusName() const override { return "com.talvex.test.Peer"; }
  std::string GetDBusPath() const override { return "/com/talvex/test/Probe"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    // The "!" tells the answers apart: the probe returns its argument unchanged, this object turns
    // "x" into "x!".
    return {dc::Method("Ping", [](std::string s) -> dc::Reply<std::string> { return s + "!"; })};
  }
};

TEST_F(ProbeTest, MonitorLogsCallsAndOtherClientsStillGetTheirReplies) {
  // Under a root prefix as well: it relocates the system's files, not the processes.
  TempDir root;
  auto probe = Start({"monitor"}, {{"TALVEX_SYSROOT", root.path().string()}});
  Peer peer;
  ASSERT_TRUE(dc::SetupDBus(Shared(), peer).has_value());
  auto client = Client();
  for (int i = 0; i < 3; ++i) {
    auto r = client->Call("com.talvex.test.Probe", "/com/talvex/test/Probe", "com.talvex.test.Probe", "Ping",
                          {dc::MakeString("secret-session")}, 5000ms);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->at(0).Get<std::string>(), "secret-session");
    // Same path, interface and member as the call before, only the bus name differs. A monitor
    // that answered calls it merely overhears would give "x" here, or disturb the real reply.
    auto p = client->Call("com.talvex.test.Peer", "/com/talvex/test/Probe", "com.talvex.test.Probe", "Ping",
                          {dc::MakeString("x")}, 5000ms);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->at(0).Get<std::string>(), "x!");
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The sender is this test program and the receiver the probe, so the line also shows that both
  // executables were looked up, each for the right side.
  std::string line = "monitor type is [method_call] call sender path is [" + self + "], receiver path is [" +
                     std::string(DBUS_CONN_PROBE) + "], interface is [com.talvex.test.Probe], member is [Ping]";
  ASSERT_TRUE(WaitFor([&] { return Output().find(line) != std::string::npos; }, 10s)) << Output();
  // The arguments of a call must not appear in the log. This is checked after the line has
  // arrived, because before that the text would be absent simply for want of output.
  EXPECT_EQ(Output().find("secret-session"), std::string::npos) << Output();
}

TEST_F(ProbeTest, MonitorSkipsCallersWhoseExecutableCannotBeRead) {
  auto probe = Start({"monitor", "hide-others"});
  // The caller's executable link is closed to the monitor: another user's process (when the
  // probe gave up root) or a process that is not dumpable (when both run as the same user).
  auto caller = test::Run({DBUS_CONN_PROBE, "call-hidden", "3"});
  // Confirms that the calls were really made; otherwise the missing monitor lines below would
  // prove nothing.
  ASSERT_NE(caller.output.find("called 3"), std::string::npos) << caller.output;
  // Three calls, so at least three errors: a caller that cannot be looked up is reported and the
  // monitor goes on to the next.
  ASSERT_TRUE(WaitFor([&] { return Count(Output(), "watch method_call error:[") >= 3; }, 10s)) << Output();
  EXPECT_EQ(Output().find("monitor type is"), std::string::npos) << Output();
  EXPECT_TRUE(probe->Running());
}

// The names of a process's threads.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string comm = Slurp(task.path() / "comm");
    // The kernel ends the name with a newline, which would spoil the comparison with a plain name.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  return names;
}

// The monitor's thread exists once it has a line to write: never at a level without debug lines.
class MonitorThreadTest : public ProbeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MonitorThreadTest, StartsOnlyWhenLinesAreWritten) {
  const bool debug = GetParam();
  auto probe = debug ? Start({"monitor"}) : Start({"monitor", "quiet"});
  auto client = Client();
  // Holds at both levels, since no call has been made yet.
  EXPECT_THAT(ThreadNames(probe->pid()), ::testing::Not(::testing::Contains("call-monitor")));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Ping(client));
  if (debug) {
    // The line is awaited first: once it is written the thread must exist, whereas right after the
    // calls it might not have started.
    ASSERT_TRUE(WaitFor([&] { return Output().find("monitor type is") != std::string::npos; }, 10s)) << Output();
    EXPECT_THAT(ThreadNames(probe->pid()), ::testing::Contains("call-monitor"));
  } else {
    EXPECT_THAT(ThreadNames(probe->pid()), ::testing::Not(::testing::Contains("call-monitor")));
    EXPECT_EQ(Output().find("monitor type is"), std::string::npos) << Output();
  }
}

// Gives the two cases readable names in the test output in place of their index.
INSTANTIATE_TEST_SUITE_P(Levels, MonitorThreadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Debug" : "Info"; });

// The number of threads of a process.
size_t Threads(pid_t pid) {
  std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\nThreads:");
  // Nine characters are skipped, the newline and the eight of "Threads:". From "\t12\n" stoul then
  // passes over the tab, reads 12 and stops at the line end. Without such a line the result is 0.
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 9));
}

class PoolTest : public ProbeTest {
 protected:
  infrastructure::base::Result<std::vector<dc::Variant>> CallProbe(const dc::Conn& client, std::string_view method) {
    // Longer than the usual limit, because Outer and Confirm stay unanswered until the test calls
    // Release.
    return client->Call("com.talvex.test.Probe", "/com/talvex/test/Probe", "com.talvex.test.Probe", method, {}, 60s);
  }
  // How many Inner and Confirm calls have begun.
  std::pair<int32_t, int32_t> Entered(const dc::Conn& client) {
    auto r = CallProbe(client, "Entered");
    // A failed call gives a pair that equals no limit, so a WaitFor around it just tries again.
    if (!r) return {-1, -1};
    return {*r->at(0).Get<int32_t>(), *r->at(1).Get<int32_t>()};
  }
  // Calls method from n threads at once; each future is true on a successful answer.
  std::vector<std::future<bool>> CallMany(const dc::Conn& client, std::string_view method, int n) {
    std::vector<std::future<bool>> out;
    for (int i = 0; i < n; ++i) {
      // Call blocks until the reply, so each one needs a thread. The method name is captured as a
      // view and must stay valid until the future is done; the literals passed here do.
      out.push_back(std::async(std::launch::async, [this, client, method] {
        auto r = CallProbe(client, method);
        if (!r) ADD_FAILURE() << r.error().Text();
        return r.has_value();
      }));
    }
    return out;
  }
};

TEST_F(PoolTest, BusyWorkersQueueFurtherCallsAndNestedCallsStillRun) {
  auto probe = Start({"pool"});
  auto client = Client();
  // Taken from the defaults in the pool's own header, so the test follows when the limit changes.
  const size_t limit = dc::WorkerPoolLimits{}.ordinary;
  // Measured before the calls, as the base for the bound on threads further down.
  size_t idle_threads = Threads(probe->pid());
  // Outer holds an ordinary worker while its nested call Inner (to the same process) waits.
  auto outer = CallMany(client, "Outer", static_cast<int>(limit) * 2 + 8);
  // Each running Outer has reached its Inner although the ordinary workers are all taken. If
  // nested calls had to queue behind them, the count would stay at 0 and nothing would ever move.
  ASSERT_TRUE(WaitFor([&] { return Entered(client).first == static_cast<int32_t>(limit); }, 20s))
      << Entered(client).first;
  // One worker per running Outer and one per nested Inner; the other calls wait without a thread.
  EXPECT_LE(Threads(probe->pid()), idle_threads + 2 * limit + 2);
  ASSERT_TRUE(CallProbe(client, "Release").has_value());  // answered with every worker busy
  for (auto& f : outer) EXPECT_TRUE(f.get());
  // One Inner for each Outer: the queued calls ran too, and none was run twice.
  EXPECT_EQ(Entered(client).first, static_cast<int32_t>(limit) * 2 + 8);
}

TEST_F(PoolTest, CallsWaitingOnAPersonLeaveWorkersForTheOthers) {
  auto probe = Start({"pool"});
  auto client = Client();
  const size_t limit = dc::WorkerPoolLimits{}.interactive;
  // Six more than may run at once, so these six wait in the queue while the others hold their
  // workers.
  auto dialogs = CallMany(client, "Confirm", static_cast<int>(limit) + 6);
  ASSERT_TRUE(WaitFor([&] { return Entered(client).second == static_cast<int32_t>(limit); }, 20s));
  EXPECT_TRUE(Ping(client));  // an ordinary call runs while the dialogs wait
  ASSERT_TRUE(CallProbe(client, "Release").has_value());
  for (auto& f : dialogs) EXPECT_TRUE(f.get());
  // The six that waited have begun as well once the first ones were released.
  EXPECT_EQ(Entered(client).second, static_cast<int32_t>(limit) + 6);
}

}  // namespace
}  // namespace talvex::test

namespace talvex::test {
namespace {

TEST(LockProbe, SecondInstanceQuitsAndAnotherNameRuns) {
  TempDir dir;
  // Keeps the lock files in a directory of this test, away from those of programs really running
  // on the machine.
  std::map<std::string, std::string> env{{"TMPDIR", dir.path().string()}};
  ChildProcess first({{DBUS_CONN_PROBE, "lock", "talvex-talvexid-daemon-5"}, env, {}, dir.path() / "first.out"});
  // The second instance may start only when the lock is held, or it could win the lock itself.
  ASSERT_TRUE(WaitFor([&] { return Slurp(dir.path() / "first.out").find("locked") != std::string::npos; }, 10s));

  auto second = test::Run({DBUS_CONN_PROBE, "lock", "talvex-talvexid-daemon-5"}, env);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("quit with another process running"), std::string::npos) << second.output;

  auto other = test::Run({DBUS_CONN_PROBE, "lock-release", "talvex-talvexid-daemon-6"}, env);
  EXPECT_EQ(other.status, 0) << other.output;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "talvex-talvexid-daemon-6.lock"));  // released on return

  // SIGKILL gives the process no chance to clean up, so the next start shows that a lock left by a
  // dead owner does not block the name.
  first.Signal(SIGKILL);
  // Waits until the process is really gone; before that it could still hold the lock.
  first.Wait(5s);
  auto after = test::Run({DBUS_CONN_PROBE, "lock-release", "talvex-talvexid-daemon-5"}, env);
  EXPECT_EQ(after.status, 0) << after.output;

  // The directory does not exist, so no lock file can be created. The status is 1 as for a second
  // instance, and only the message tells the two cases apart.
  auto broken = test::Run({DBUS_CONN_PROBE, "lock", "x"}, {{"TMPDIR", (dir.path() / "missing").string()}});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.output.find("failed to start: "), std::string::npos) << broken.output;
}

}  // namespace
}  // namespace talvex::test
