#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvex::test {

// The user and group a child runs as.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
};

// A child process started with extra environment, its standard output and error going to a
// file. Stopped (SIGTERM, then SIGKILL) by pid on destruction unless it has already ended.
// A sanitizer report in its output (a child built with the sanitizers) fails the current test.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
    std::vector<std::string> unset_env;
    std::filesystem::path output;  // stdout+stderr; empty = /dev/null
    // Set: the child gives up this process's groups and takes these ids before it runs argv
    // (this process must be root, or already be that user).
    std::optional<Credentials> user = std::nullopt;
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit; nullopt on time-out. The value is the exit status, or 128+signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig) const;
  void Stop();
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
  std::string program_;
};

// The first sanitizer report (AddressSanitizer, LeakSanitizer, ThreadSanitizer, UndefinedBehavior-
// Sanitizer) in a program's output, from its first line on; "" when there is none.
std::string SanitizerReport(const std::string& output);

// Runs a command to its end and returns its exit status and output (stdout+stderr).
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same as the given user.
RunResult RunAs(const Credentials& user, const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls cond every few milliseconds until it holds or the time is up.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    struct timespec ts {0, 5'000'000};
    nanosleep(&ts, nullptr);
  }
  return cond();
}

}  // namespace talvex::test
