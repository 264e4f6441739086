// Test program for process-level behaviour of the bus layer and the single-instance lock.
//   dbus_conn_probe lock NAME            take the lock, print "locked", wait to be killed
//   dbus_conn_probe lock-release NAME    take the lock and return (releasing it)
//   dbus_conn_probe idle MS yes|no [emit-ms]
//        idle watcher with timeout MS, a callback that agrees or refuses (printing "asked N");
//        exports com.talvex.test.Probe (Ping) and listens to every signal; with emit-ms, sends a
//        signal every 100 ms during that many milliseconds. Prints "exit" on the idle exit.
//   dbus_conn_probe monitor [hide-others]
//        exports com.talvex.test.Probe with the call monitor at debug level; with hide-others the
//        probe gives up root (when it has it), so that it cannot read the executables of other
//        users' processes nor of processes that are not dumpable.
//   dbus_conn_probe call-hidden N
//        makes itself not dumpable (its executable cannot be read by other processes of its user)
//        and calls com.talvex.test.Probe.Ping N times; prints "called N".
//   dbus_conn_probe pool
//        exports com.talvex.test.Probe for the worker pool tests: Outer calls Inner over the bus
//        (a nested call), Inner and Confirm (a method that waits on a person) wait until Release;
//        Entered gives how many Inner and Confirm calls have begun; Release and Entered never
//        block.
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "infrastructure/dbus_conn/export.h"
#include "infrastructure/dbus_conn/graceful_exit.h"
#include "infrastructure/log/log.h"
#include "infrastructure/utils/instance_lock.h"

namespace dc = talvex::infrastructure::dbus_conn;
namespace lg = talvex::infrastructure::log;
using talvex::infrastructure::utils::InstanceLock;
using talvex::infrastructure::utils::LockHeld;

namespace {

class Probe : public dc::DBusProxy {
 public:
  ~Probe() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.talvex.test.Probe"; }
  std::string GetDBusName() const override { return "com.talvex.test.Probe"; }
  std::string GetDBusPath() const override { return "/com/talvex/test/Probe"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    return {dc::Method("Ping", [](std::string s) -> dc::Reply<std::string> { return s; })};
  }
};

// The worker pool's test object.
class Pool : public dc::DBusProxy {
 public:
  ~Pool() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.talvex.test.Probe"; }
  std::string GetDBusName() const override { return "com.talvex.test.Probe"; }
  std::string GetDBusPath() const override { return "/com/talvex/test/Probe"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    return {dc::Method("Ping", [](std::string s) -> dc::Reply<std::string> { return s; }),
            dc::Method("Outer", this, &Pool::Outer),
            dc::Method("Inner", this, &Pool::Inner),
            dc::Method("Confirm", this, &Pool::Confirm).Dispatched(dc::Dispatch::Interactive),
            dc::Method("Release", this, &Pool::Release).Dispatched(dc::Dispatch::Inline),
            dc::Method("Entered", this, &Pool::Entered).Dispatched(dc::Dispatch::Inline)};
  }
  dc::Reply<int32_t> Outer() {
    auto r = GetConn()->Call(GetDBusName(), GetDBusPath(), GetDBusInterface(), "Inner");
    if (!r) return NewError("Outer", r.error());
    return *r->at(0).Get<int32_t>() + 1;
  }
  dc::Reply<int32_t> Inner() { return Hold(inner_); }
  dc::Reply<int32_t> Confirm() { return Hold(confirm_); }
  dc::Reply<> Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
    return {};
  }
  dc::Reply<int32_t, int32_t> Entered() {
    std::lock_guard lock(mu_);
    return {inner_, confirm_};
  }

 private:
  int32_t Hold(int32_t& entered) {
    std::unique_lock lock(mu_);
    ++entered;
    cv_.wait(lock, [&] { return released_; });
    return 1;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int32_t inner_ = 0;
  int32_t confirm_ = 0;
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Lock(const std::string& name, bool hold) {
  auto lock = InstanceLock::Acquire(name);
  if (!lock && lock.error().Find<LockHeld>() != nullptr) TLOG_FATAL("quit with another process running");
  if (!lock) TLOG_FATAL("failed to start: {}", lock.error().Text());
  Say("locked");
  if (hold) {
    for (;;) ::pause();
  }
  return 0;
}

int Idle(long ms, bool agree, long emit_ms) {
  auto conn = dc::SessionBus();
  if (!conn) TLOG_FATAL("no bus: {}", conn.error().Text());
  Probe probe;
  if (auto st = dc::SetupDBus(*conn, probe); !st) TLOG_FATAL("export: {}", st.error().Text());
  if (auto st = (*conn)->AddMatch("type='signal'"); !st) TLOG_FATAL("match: {}", st.error().Text());
  auto signals = (*conn)->Subscribe(10);
  std::thread([signals] {
    while (signals->Pop()) {
    }
  }).detach();
  std::atomic<int> asked{0};
  auto queue = dc::GracefulExit(
      [&] {
        Say("asked " + std::to_string(++asked));
        return agree;
      },
      std::chrono::milliseconds(ms));
  if (emit_ms > 0) {
    std::thread([&probe, emit_ms] {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(emit_ms);
      while (std::chrono::steady_clock::now() < end) {
        (void)probe.EmitTyped("Tick", {});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }).detach();
  }
  Say("ready");
  if (queue->Pop()) Say("exit");
  std::_Exit(0);
}

int Monitor(bool hide_others, bool quiet) {
  lg::Options options;
  options.level = quiet ? lg::Level::Info : lg::Level::Debug;
  options.signal_watcher = false;
  lg::InitWithOptions(options);
  auto conn = dc::SessionBus();
  if (!conn) TLOG_FATAL("no bus: {}", conn.error().Text());
  Probe probe;
  if (auto st = dc::SetupDBus(*conn, probe); !st) TLOG_FATAL("export: {}", st.error().Text());
  if (hide_others && ::geteuid() == 0) {
    // As nobody: the executables of root's processes cannot be read. The bus connections stay.
    constexpr uid_t kNobody = 65534;
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
      TLOG_FATAL("cannot give up root");
    }
  }
  Say("ready");
  for (;;) ::pause();
}

int CallHidden(int n) {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) TLOG_FATAL("prctl failed");
  auto conn = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
  if (!conn) TLOG_FATAL("no bus: {}", conn.error().Text());
  for (int i = 0; i < n; ++i) {
    auto r = (*conn)->Call("com.talvex.test.Probe", "/com/talvex/test/Probe", "com.talvex.test.Probe", "Ping",
                           {dc::MakeString("y")}, std::chrono::seconds(10));
    if (!r) TLOG_FATAL("call failed: {}", r.error().Text());
  }
  Say("called " + std::to_string(n));
  return 0;
}

int ServePool() {
  auto conn = dc::SessionBus();
  if (!conn) TLOG_FATAL("no bus: {}", conn.error().Text());
  Pool pool;
  if (auto st = dc::SetupDBus(*conn, pool); !st) TLOG_FATAL("export: {}", st.error().Text());
  Say("ready");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "lock" && argc > 2) return Lock(argv[2], true);
  if (cmd == "lock-release" && argc > 2) return Lock(argv[2], false);
  if (cmd == "idle" && argc > 3) return Idle(std::atol(argv[2]), std::string(argv[3]) == "yes", argc > 4 ? std::atol(argv[4]) : 0);
  if (cmd == "monitor") {
    return Monitor(argc > 2 && std::string(argv[2]) == "hide-others", argc > 2 && std::string(argv[2]) == "quiet");
  }
  if (cmd == "call-hidden" && argc > 2) return CallHidden(std::atoi(argv[2]));
  if (cmd == "pool") return ServePool();
  std::fprintf(stderr, "usage: dbus_conn_probe lock|lock-release|idle|monitor|call-hidden|pool ...\n");
  return 2;
}
