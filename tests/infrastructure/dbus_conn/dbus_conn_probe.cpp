// Test program for process-level behaviour of the bus layer and the single-instance lock.
//   dbus_conn_probe lock NAME            take the lock, print "locked", wait to be killed
//   dbus_conn_probe lock-release NAME    take the lock and return (releasing it)
//   dbus_conn_probe idle MS yes|no [emit-ms]
//        idle watcher with timeout MS, a callback that agrees or refuses (printing "asked N");
//        exports com.talvex.test.Probe (Ping) and listens to every signal; with emit-ms, sends a
//        signal every 100 ms during that many milliseconds. Prints "exit" on the idle exit.
//   dbus_conn_probe monitor [hide-others]
//        exports com.talvex.test.Probe with the call monitor at debug level; with hide-others the
//        executables of other processes cannot be read.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

int Monitor(bool hide_others) {
  if (hide_others) {
    // A root in which only this process's executable can be read.
    auto root = std::filesystem::temp_directory_path() / ("probe-root-" + std::to_string(::getpid()));
    auto self = root / "proc" / std::to_string(::getpid());
    std::filesystem::create_directories(self);
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), self / "exe");
    ::setenv("TALVEX_SYSROOT", root.c_str(), 1);
  }
  lg::Options options;
  options.level = lg::Level::Debug;
  options.signal_watcher = false;
  lg::InitWithOptions(options);
  auto conn = dc::SessionBus();
  if (!conn) TLOG_FATAL("no bus: {}", conn.error().Text());
  Probe probe;
  if (auto st = dc::SetupDBus(*conn, probe); !st) TLOG_FATAL("export: {}", st.error().Text());
  Say("ready");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "lock" && argc > 2) return Lock(argv[2], true);
  if (cmd == "lock-release" && argc > 2) return Lock(argv[2], false);
  if (cmd == "idle" && argc > 3) return Idle(std::atol(argv[2]), std::string(argv[3]) == "yes", argc > 4 ? std::atol(argv[4]) : 0);
  if (cmd == "monitor") return Monitor(argc > 2 && std::string(argv[2]) == "hide-others");
  std::fprintf(stderr, "usage: dbus_conn_probe lock|lock-release|idle|monitor ...\n");
  return 2;
}
