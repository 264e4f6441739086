// The daemon as an ordinary user runs it: its process, its keyring, the files it makes and where
// it makes them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "cmd/talvex-talvexid-daemon/harness.h"

namespace talvex::test::daemon {
namespace {

// The real user id of a running process ("Uid:" line of its status file), or -1.
long ProcessUid(pid_t pid) {
  std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

struct stat Stat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

using AccountTest = DaemonHarness;

TEST_F(AccountTest, DaemonAndKeyringRunAsTheUserWithTheirFilesInTheUsersPlaces) {
  auto& d = StartReadyDaemon();
  EXPECT_EQ(ProcessUid(d.pid()), static_cast<long>(DaemonUid()));
  EXPECT_EQ(ProcessUid(keyring_->pid()), static_cast<long>(DaemonUid()));
  if (getuid() == 0) {
    EXPECT_NE(DaemonUid(), 0u);
  }

  // The lock file: the user's, readable and writable by the user alone.
  auto lock = Stat(LockFile());
  EXPECT_EQ(lock.st_uid, DaemonUid());
  EXPECT_EQ(lock.st_mode & 07777, 0600u);

  // The log goes below the user's home, not to the system's log directory (where the helper, root,
  // writes its own).
  const auto log = work_.path() / "home/.cache/talvex/talvex-talvexid-daemon/daemon-talvex-talvexid-daemon_6.0.log";
  ASSERT_TRUE(WaitFor([&] { return Slurp(log).find("所有dbus 导出完毕....") != std::string::npos; }, kWait))
      << Output();
  EXPECT_EQ(Stat(log).st_uid, DaemonUid());
  EXPECT_FALSE(fs::exists(machine_.root() / "var/log/talvex-talvexid-daemon/daemon-talvex-talvexid-daemon_6.0.log"));
}

}  // namespace
}  // namespace talvex::test::daemon
