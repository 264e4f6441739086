/*
 * Turns log calls into tab-separated text lines and hands them to spdlog sinks for a file,
 * standard output or both. One process-wide state holds the threshold and the current outputs;
 * Write checks the first, then takes a counted reference to the second, so outputs can be swapped
 * while threads log. Init belongs before the start of other threads: it blocks the watched
 * signals, reads the settings, then installs the file and level and, if the options ask for it,
 * the watcher. The watcher thread waits for one of those signals, flushes and ends the process.
 */
#include "infrastructure/log/log.h"

#include <errno.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "infrastructure/base/sysroot.h"
#include "infrastructure/config/kvcloud_conf.h"
#include "infrastructure/log/rotating_file_sink.h"

namespace talvex::infrastructure::log {
namespace {

// Indexed by the numeric value of Level, so the order here must follow the enum.
constexpr std::string_view kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Fatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

Level FromSpd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err: return Level::Error;
    default: return Level::Fatal;
  }
}

// "a/b/c/file.cpp" -> "c/file.cpp".
std::string_view Caller(std::string_view file) {
  size_t last = file.rfind('/');
  // With the last slash at position 0, last - 1 would wrap round to the largest size_t and search
  // from the end again, so such a path is returned whole.
  if (last == std::string_view::npos || last == 0) return file;
  size_t prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

void AppendLine(std::string& out, Level level, std::chrono::system_clock::time_point time, std::string_view file,
                int line, std::string_view message) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[96];
  int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  out.append(stamp, static_cast<size_t>(n));
  // tm_gmtoff is in seconds east of UTC. For -12600 the sign is taken first and the value made
  // positive; then 12600 / 3600 = 3 and the remaining 1800 / 60 = 30 give "-0330".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = std::snprintf(stamp, sizeof stamp, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
    out.append(stamp, static_cast<size_t>(n));
  }
  out += '\t';
  out += kLevelNames[static_cast<int>(level)];
  out += '\t';
  out += Caller(file);
  out += ':';
  out += std::to_string(line);
  out += '\t';
  out += message;
  out += '\n';
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    AppendLine(line, FromSpd(msg.level), msg.time, msg.source.filename != nullptr ? msg.source.filename : "",
               msg.source.line, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Under systemd, standard output may be the journal's stream: JOURNAL_STREAM then names its device
// and inode. Lines written there start with their syslog priority ("<3>"), which the journal takes
// as the entry's level and strips, so `journalctl -p` filters by level.
bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  // The trailing %c detects leftovers: "8:123" converts two items and passes, "8:123x" converts
  // three and is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  // A child inherits JOURNAL_STREAM even when its output is redirected, so the variable counts
  // only if it names the very file now open as standard output.
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string_view Priority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "<7>";
    case spdlog::level::warn: return "<4>";
    case spdlog::level::err: return "<3>";
    case spdlog::level::critical: return "<2>";
    default: return "<6>";
  }
}

// Standard output, one whole line per write, flushed at once.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StdoutSink() : journal_(StdoutIsJournal()) {}

  base::Status Sync() {
    // spdlog's base_sink holds this same mutex around sink_it_, so the flush cannot fall in the
    // middle of a line.
    std::lock_guard lock(mutex_);
    if (std::fflush(stdout) != 0) return base::Fail(base::Error::FromErrno("sync /dev/stdout", errno));
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    if (journal_) {
      const auto prefix = Priority(msg.level);
      buf.append(prefix.data(), prefix.data() + prefix.size());
    }
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  const bool journal_;
};

// Logger and sinks travel as one unit, so a reader never pairs a logger with the sinks of another
// configuration. file and out stay null when that output is off; Flush relies on this.
struct Outputs {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<RotatingFileSink> file;
  std::shared_ptr<StdoutSink> out;
};

std::shared_ptr<Outputs> MakeOutputs(const Options& o) {
  auto outputs = std::make_shared<Outputs>();
  std::vector<spdlog::sink_ptr> sinks;
  if (!o.file.empty()) {
    outputs->file = std::make_shared<RotatingFileSink>(o.file, o.max_size, o.max_backups, o.max_age);
    sinks.push_back(outputs->file);
  }
  if (o.to_stdout) {
    outputs->out = std::make_shared<StdoutSink>();
    sinks.push_back(outputs->out);
  }
  outputs->logger = std::make_shared<spdlog::logger>("talvex", sinks.begin(), sinks.end());
  outputs->logger->set_formatter(std::make_unique<LineFormatter>());
  // Write filters by level before the logger is reached, so the logger itself lets everything
  // through; a second threshold here would have to be kept in step.
  outputs->logger->set_level(spdlog::level::trace);
  outputs->logger->flush_on(spdlog::level::off);
  // A failing sink must never throw into the caller; spdlog reports through this handler.
  outputs->logger->set_error_handler([](const std::string&) {});
  return outputs;
}

struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::atomic<std::shared_ptr<Outputs>> outputs;
  std::once_flag watcher_once;
};

State& TheState() {
  // Built in place and never destroyed: other threads may still log while the process ends.
  alignas(State) static unsigned char storage[sizeof(State)];
  // The initialiser of a function-local static runs once even when threads race for it, so logging
  // before Init works, with the outputs of a default Options.
  static State* state = [] {
    auto* s = ::new (static_cast<void*>(storage)) State;
    Options o;
    o.signal_watcher = false;
    s->outputs.store(MakeOutputs(o));
    return s;
  }();
  return *state;
}

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void EndProcess(int status) {
  // _Exit need not flush stdio buffers, so it has to be done here.
  std::fflush(nullptr);
  // Other threads keep running until the very end: static destructors must not run under them.
  std::_Exit(status);
}

void StartSignalWatcher() {
  sigset_t set = WatchedSignals();
  // sigwait needs the signals blocked, and a new thread inherits its creator's mask, so this comes
  // before the thread starts.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Repeated calls keep the first watcher; two threads waiting on the same set would compete for a
  // signal. set is captured by value because the detached thread outlives this call.
  std::call_once(TheState().watcher_once, [set] {
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      TLOG_DEBUG("end=================");
      if (auto st = Flush(); !st) TLOG_ERROR("log Sync fail err={}", st.error().Text());
      EndProcess(0);
    }).detach();
  });
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  // pw_dir points into buf, and the return copies it into a string before buf is freed.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && result->pw_dir != nullptr)
    return result->pw_dir;
  return "";
}

}  // namespace

bool HasControl(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Byte 0x1b becomes \x1b: its high half 1 and low half 11 pick their digits from kHex. Bytes from
// 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string EscapeControl(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

bool Enabled(Level level) {
  return static_cast<int>(level) >= TheState().level.load(std::memory_order_relaxed);
}

void Write(Level level, const char* file, int line, std::string_view message) {
  State& s = TheState();
  if (level != Level::Fatal && !Enabled(level)) return;
  // This copy keeps logger and sinks alive until the line is written, even if InitWithOptions
  // swaps the outputs meanwhile.
  auto outputs = s.outputs.load();
  // The message is passed as plain text, not as a format string, so braces in it are printed as
  // they are.
  outputs->logger->log(spdlog::source_loc{file, line, nullptr}, ToSpd(level),
                       spdlog::string_view_t(message.data(), message.size()));
}

void FatalExit() {
  (void)Flush();
  EndProcess(1);
}

base::Status Flush() {
  auto outputs = TheState().outputs.load();
  base::Status result;
  if (outputs->out) {
    if (auto st = outputs->out->Sync(); !st) result = st;
  }
  if (outputs->file) {
    // The file is synced even if standard output failed; result keeps the first error.
    if (auto st = outputs->file->Sync(); !st && result) result = st;
  }
  return result;
}

Level ParseLevel(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

std::filesystem::path LogDir() {
  // The real user id decides, not the effective one: root logs to the system directory, everyone
  // else below their home.
  if (getuid() == 0) return base::SysPath("/var/log/talvex-talvexid-daemon/");
  return std::filesystem::path(HomeDir() + "/.cache/talvex/talvex-talvexid-daemon/");
}

std::filesystem::path LogFileName(std::string_view prefix) {
  std::string name = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
  return LogDir() / (std::string(prefix) + name + "_6.0.log");
}

std::string FormatLine(Level level, std::chrono::system_clock::time_point time, std::string_view file, int line,
                       std::string_view message) {
  std::string out;
  AppendLine(out, level, time, file, line, message);
  return out;
}

void InitWithOptions(const Options& options) {
  State& s = TheState();
  if (options.signal_watcher) {
    sigset_t set = WatchedSignals();
    // Blocked before MakeOutputs, so that a thread started from here on by this one inherits the
    // mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  s.outputs.store(MakeOutputs(options));
  s.level.store(static_cast<int>(options.level));
  if (options.signal_watcher) StartSignalWatcher();
}

void Init(std::string_view prefix) {
  // Block the watched signals before anything (the settings read included) can start a thread.
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::error_code ec;
  std::filesystem::path dir = LogDir();
  // Passing ec keeps a failure from throwing; its value is not looked at, so start-up goes on
  // either way.
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the file-creation mask
  std::filesystem::path file = LogFileName(prefix);

  auto conf = config::InitKVCloudConf();
  if (!conf) {
    std::fprintf(stderr, "os info fetch error:[%s]\n", conf.error().Text().c_str());
    EndProcess(1);
  }
  std::fprintf(stdout, "=================logFileName=%s,cfg level=%s\n\n", file.c_str(), conf->LogLevel.c_str());
  std::fflush(stdout);

  Options o;
  o.file = file;
  o.level = ParseLevel(conf->LogLevel);
  InitWithOptions(o);
}

// Changes the calling thread's mask alone. A blocked mask survives fork and exec, so a child that
// should react to these signals needs them unblocked.
void UnblockWatchedSignals() {
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace talvex::infrastructure::log
