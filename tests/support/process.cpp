/*
 * Runs programs as child processes with a chosen environment, output file and user, and collects
 * their exit status by polling. The constructor forks and execs; Wait reaps the child once and
 * keeps the status, and Running, Stop and the destructor build on that. Run and RunAs wrap this
 * for a single command with a time limit, its output going through a temporary file. When a
 * ChildProcess with an output file is destroyed, the file is searched for a sanitizer report,
 * which fails the current test.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace talvex::test {
namespace {

// An exit with 3 gives 3, an end by SIGKILL gives 128 + 9 = 137.
std::optional<int> DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return std::nullopt;
}

// In the forked child: only async-signal-safe calls.
void ChildFail(const char* what) {
  // Gives a fixed, untranslated string, where strerror may translate and allocate.
  const char* reason = ::strerrordesc_np(errno);
  if (reason == nullptr) reason = "unknown error";
  (void)!::write(2, what, ::strlen(what));
  (void)!::write(2, ": ", 2);
  (void)!::write(2, reason, ::strlen(reason));
  (void)!::write(2, "\n", 1);
  ::_exit(126);
}

// Without root no ids can be changed, so the child goes on only if it already runs as that user;
// its groups then stay as they are.
void TakeCredentials(const Credentials& user) {
  if (::geteuid() != 0) {
    if (::geteuid() != user.uid) {
      errno = EPERM;
      ChildFail("cannot change to the test user without root");
    }
    return;
  }
  // The order matters: setgroups and setgid need root, which setuid gives up for good.
  const gid_t group = user.gid;
  if (::setgroups(1, &group) != 0) ChildFail("setgroups");
  if (::setgid(user.gid) != 0) ChildFail("setgid");
  if (::setuid(user.uid) != 0) ChildFail("setuid");
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
  // Everything that allocates happens before the fork, because another thread may hold the
  // allocator's lock at that moment. Later steps win: options.env replaces inherited values, and a
  // name also listed in unset_env is removed in the end.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : options.env) env[k] = v;
  for (auto& k : options.unset_env) env.erase(k);
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = options.output.empty() ? "/dev/null" : options.output.string();
  output_ = options.output;
  program_ = options.argv.empty() ? "" : options.argv[0];

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Opened before the change of user, so the file may lie where that user can't write. Appending
    // keeps what the file already holds.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    // A blocked signal stays blocked across exec; with SIGTERM blocked, Stop would have to wait
    // for its SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.user) TakeCredentials(*options.user);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

// The child is stopped first, so that the report it writes on exit is in the file when it is read.
ChildProcess::~ChildProcess() {
  Stop();
  if (output_.empty()) return;
  if (auto report = SanitizerReport(Slurp(output_)); !report.empty()) {
    ADD_FAILURE() << "sanitizer report from " << program_ << " (pid " << pid_ << "):\n" << report;
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; later calls need the kept status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(st);
      return status_;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    struct timespec ts {0, 5'000'000};
    nanosleep(&ts, nullptr);
  }
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::Stop() {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!Wait(std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(3));
  }
}

std::string SanitizerReport(const std::string& output) {
  static constexpr const char* kMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                             "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer",
                                             ": runtime error: "};
  // npos is the largest size_t, so the minimum is the earliest marker found, or npos when there is
  // none.
  size_t first = std::string::npos;
  for (const char* marker : kMarkers) first = std::min(first, output.find(marker));
  if (first == std::string::npos) return "";
  // Goes back to the start of the marker's line to keep its prefix: in "ok\n==7==ERROR:
  // AddressSanitizer" the marker is at 8, the newline at 2, and the report starts at 3.
  size_t line = output.rfind('\n', first);
  line = line == std::string::npos ? 0 : line + 1;
  constexpr size_t kShown = 8000;
  return output.substr(line, kShown);
}

namespace {

RunResult RunChild(ChildProcess::Options options, std::chrono::milliseconds timeout) {
  // Declared before the child, so it is destroyed after it: the child's destructor still reads the
  // output file.
  TempDir dir;
  auto out = dir.path() / "out";
  options.output = out;  // opened by the child before it changes user
  ChildProcess child(std::move(options));
  RunResult result;
  auto st = child.Wait(timeout);
  // After a time-out the result is the status of the stopped child, such as 128 + 15 = 143 when
  // SIGTERM ended it, and -1 if no status could be had.
  if (!st) {
    child.Stop();
    st = child.Wait(std::chrono::seconds(1));
  }
  result.status = st.value_or(-1);
  result.output = Slurp(out);
  return result;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout) {
  return RunChild({argv, env, {}, {}}, timeout);
}

RunResult RunAs(const Credentials& user, const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  return RunChild({argv, env, {}, {}, user}, timeout);
}

}  // namespace talvex::test
