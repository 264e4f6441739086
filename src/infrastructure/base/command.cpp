/*
 * Starts a program with posix_spawn and collects its output through one pipe until end of file, a
 * deadline, a size limit or an error. A stage that fails puts its reason into the result's status,
 * and output read up to then stays in the result. After the read loop the child is reaped, its
 * process group being killed first if reading failed. Small owner classes release descriptors and
 * spawn settings on early returns.
 */
#include "infrastructure/base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace talvex::infrastructure::base {
namespace {

// Reset leaves -1 behind, so the destructor does not close a descriptor that was already closed
// early.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Waits for the child, retrying on EINTR; returns the wait status or -1.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

CommandResult RunProgram(const std::vector<std::string>& argv, CommandLimits limits) {
  CommandResult result;
  if (argv.empty()) {
    result.status = Fail("no program to run");
    return result;
  }
  // The program receives its arguments as C strings, so a NUL would cut one short.
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      result.status = Fail("command argument holds a NUL byte");
      return result;
    }
  }
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a program started meanwhile by another thread
  // cannot inherit the write end and hold off end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.status = Fail(Error::FromErrno("pipe", errno));
    return result;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) {
    result.status = Fail("posix_spawn setup failed");
    return result;
  }
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  // Blocked and ignored signals survive exec, so both are reset for the child.
  posix_spawnattr_setsigmask(attr.get(), &empty);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  // Group 0 makes the child leader of a new group numbered like its pid, which kill(-pid) below
  // relies on.
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  // Pointers are taken only once args is complete, as growth could move the strings' text.
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, arg_ptrs[0], actions.get(), attr.get(), arg_ptrs.data(), environ); rc != 0) {
    result.status = Fail(Error::FromErrno("start " + argv[0], rc));
    return result;
  }
  // While the parent holds its own write end, read would never report end of file.
  write_end.Reset();

  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string failure;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "command timed out";
      break;
    }
    pollfd pfd{read_end.get(), POLLIN, 0};
    // Waits at most a second at a time, which also keeps the value within int; a wait that brings
    // nothing goes back to the deadline test.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = Error::FromErrno("poll", errno).Text();
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = Error::FromErrno("read", errno).Text();
      break;
    }
    if (n == 0) break;
    // A chunk that would cross the limit is dropped whole, so the output never exceeds max_output.
    if (result.output.size() + static_cast<std::size_t>(n) > limits.max_output) {
      failure = "command output too large";
      break;
    }
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  // Must come before Reap: once the child has been waited for, its pid may be reused and the
  // signal could hit another group.
  if (!failure.empty()) ::kill(-pid, SIGKILL);
  read_end.Reset();
  const int status = Reap(pid);
  // The recorded failure goes first, otherwise a time-out would show as the signal sent above.
  if (!failure.empty()) {
    result.status = Fail(std::move(failure));
  } else if (status < 0) {
    result.status = Fail(Error::FromErrno("wait", errno));
  } else if (WIFSIGNALED(status)) {
    result.status = Fail(std::string("signal: ") + strsignal(WTERMSIG(status)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.status = Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return result;
}

}  // namespace talvex::infrastructure::base
