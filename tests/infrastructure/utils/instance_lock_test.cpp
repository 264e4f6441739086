/*
 * Checks a named lock that is backed by the file <name>.lock in the directory TMPDIR points to and
 * holds the owner's pid. The fixture points TMPDIR at a temporary directory, and contention comes
 * from a forked child that takes the lock before the test tries. Refusals fall into two groups:
 * LockHeld with the pid for a live holder, and other errors for a missing directory, a symbolic
 * link or a foreign file.
 */
#include "infrastructure/utils/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace talvex::infrastructure::utils {
namespace {

using test::Slurp;
using test::TempDir;

// A child process that takes the lock and keeps it until killed.
class Holder {
 public:
  // Returns only after the child has reported over the pipe, so a test never races with the child
  // for the lock.
  explicit Holder(const std::string& name) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // The lock is a local of a block that never ends: the child stays in the pause loop, so no
      // destructor releases it and the child never runs on into the test body.
      auto lock = InstanceLock::Acquire(name);
      char ok = lock ? '1' : '0';
      (void)::write(fds[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char ok = 0;
    // Blocks until the child has tried the lock. The parent has already closed its own write end,
    // so a child that dies early gives end of file here instead of a hang.
    EXPECT_EQ(::read(fds[0], &ok, 1), 1);
    ::close(fds[0]);
    locked_ = ok == '1';
  }
  ~Holder() { Kill(); }
  // SIGKILL gives the child no chance to clean up, which is how a stale lock file comes about. The
  // wait makes sure the process is gone before the test goes on, and resetting pid_ turns a second
  // call, such as the destructor's, into a no-op.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

class InstanceLockTest : public ::testing::Test {
 protected:
  // dir_ is a member, so it exists before this body runs. Children forked later inherit the
  // variable and use the same directory.
  InstanceLockTest() { ::setenv("TMPDIR", dir_.path().c_str(), 1); }
  TempDir dir_;
};

TEST_F(InstanceLockTest, FileInTmpdirWithModeAndPid) {
  auto lock = InstanceLock::Acquire("talvex-talvexid-daemon-1000");
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();
  auto path = dir_.path() / "talvex-talvexid-daemon-1000.lock";
  EXPECT_EQ(lock->path(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(path), std::to_string(::getpid()) + "\n");
  // Release removes the file, not only the lock on it.
  ASSERT_TRUE(lock->Release().has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(lock->Release().has_value());  // again: nothing to do
}

TEST_F(InstanceLockTest, EmptyTmpdirMeansSlashTmp) {
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(InstanceLock::PathFor("x"), std::filesystem::path("/tmp/x.lock"));
  ::unsetenv("TMPDIR");
  // An unset variable gives the same path as an empty one.
  EXPECT_EQ(InstanceLock::PathFor("x"), std::filesystem::path("/tmp/x.lock"));
}

TEST_F(InstanceLockTest, HeldByAnotherProcess) {
  Holder other("talvex-talvexid-daemon-7");
  ASSERT_TRUE(other.locked());
  auto lock = InstanceLock::Acquire("talvex-talvexid-daemon-7");
  ASSERT_FALSE(lock.has_value());
  const auto* held = lock.error().Find<LockHeld>();
  ASSERT_NE(held, nullptr) << lock.error().Text();
  EXPECT_EQ(held->pid, other.pid());
  // The holder's file is untouched by the refused attempt.
  EXPECT_EQ(Slurp(dir_.path() / "talvex-talvexid-daemon-7.lock"), std::to_string(other.pid()) + "\n");

  // Another name is another lock.
  EXPECT_TRUE(InstanceLock::Acquire("talvex-talvexid-daemon-8").has_value());
}

TEST_F(InstanceLockTest, FileLeftByAKilledProcessDoesNotBlock) {
  Holder other("talvex-talvexid-daemon-9");
  ASSERT_TRUE(other.locked());
  // The file stays behind with the dead child's pid in it; only a live holder may block the next
  // Acquire.
  other.Kill();
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / "talvex-talvexid-daemon-9.lock"));
  auto lock = InstanceLock::Acquire("talvex-talvexid-daemon-9");
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();
  // The new owner's pid has replaced the old one completely.
  EXPECT_EQ(Slurp(lock->path()), std::to_string(::getpid()) + "\n");
}

TEST_F(InstanceLockTest, UnusableDirectoryIsAnotherError) {
  ::setenv("TMPDIR", (dir_.path() / "missing").c_str(), 1);
  auto lock = InstanceLock::Acquire("talvex-talvexid-daemon-1");
  ASSERT_FALSE(lock.has_value());
  // A missing directory must not look like a running instance, so LockHeld is absent and the errno
  // is kept.
  EXPECT_EQ(lock.error().Find<LockHeld>(), nullptr);
  EXPECT_TRUE(lock.error().IsErrno(ENOENT)) << lock.error().Text();
}

TEST_F(InstanceLockTest, SymbolicLinkIsNeverFollowed) {
  // Another user's link to a file of ours: taking the lock would truncate it.
  const auto victim = dir_.Write("victim", "precious content\n");
  const auto path = dir_.path() / "talvex-talvexid-daemon-3.lock";
  // The link sits exactly where Acquire looks for its lock file.
  std::filesystem::create_symlink(victim, path);
  auto lock = InstanceLock::Acquire("talvex-talvexid-daemon-3");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().Find<LockHeld>(), nullptr);
  EXPECT_EQ(lock.error().Text(), "open " + path.string() + ": the lock file is a symbolic link");
  EXPECT_EQ(Slurp(victim), "precious content\n");
  EXPECT_TRUE(std::filesystem::is_symlink(path));

  // A dangling link does not create its target either.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir_.path() / "created-through-link", path);
  EXPECT_FALSE(InstanceLock::Acquire("talvex-talvexid-daemon-3").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "created-through-link"));
}

TEST_F(InstanceLockTest, FileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // Any uid but our own will do, and chown by number does not need the user to exist.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  const auto path = dir_.Write("talvex-talvexid-daemon-4.lock", "4242\n");
  ASSERT_EQ(::chown(path.c_str(), other, other), 0) << "the test needs to change file owners";
  auto lock = InstanceLock::Acquire("talvex-talvexid-daemon-4");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().Find<LockHeld>(), nullptr);
  EXPECT_EQ(lock.error().Text(), "open " + path.string() + ": the lock file belongs to user " + std::to_string(other) +
                                     ", not to user " + std::to_string(::geteuid()));
  // Left as it was: neither truncated nor removed.
  EXPECT_EQ(Slurp(path), "4242\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
}

}  // namespace
}  // namespace talvex::infrastructure::utils
