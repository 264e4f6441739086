#pragma once
// The process-wide levelled logger. Use the TLOG_* macros: they test the level first, so a line
// below the level costs only that test, and they record the real caller's file and line.
//   TLOG_INFO("kvcloud 登陆信号初始化完毕....");
//   TLOG_ERROR("http response code:[{}],url={}", status, Mask(url));
// TLOG_FATAL writes the line, flushes and ends the process with status 1.
//
// Every line goes to the log file and to standard output in the same format:
//   2024-05-01T10:00:00.123+0800<TAB>INFO<TAB>dir/file.cpp:42<TAB>message<LF>
// String arguments of the message (client ids, method arguments, command output, error texts) are
// written with their control characters escaped (EscapeControl), so that no text handed to the
// log can end a line and forge another one; the format text itself is written as it is.
// Before Init the lines go to standard output only, at the information level.
// Anything that may carry a secret (URLs, headers, cookies, bodies, maps, record dumps) goes
// through the helpers of "infrastructure/log/mask.h" before it is logged.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// True when lines of this level are written.
bool Enabled(Level level);

// Writes one line (both outputs); file is __FILE__ of the caller.
void Write(Level level, const char* file, int line, std::string_view message);

// Flushes both outputs and ends the process with status 1.
[[noreturn]] void FatalExit();

inline constexpr uint64_t kDefaultMaxSize = 50ull * 1024 * 1024;  // bytes per file before rotation
inline constexpr size_t kDefaultMaxBackups = 5;                  // rotated files kept
inline constexpr std::chrono::hours kDefaultMaxAge{24 * 30};     // rotated files older are removed

struct Options {
  std::filesystem::path file;  // log file; empty = standard output only
  Level level = Level::Info;
  uint64_t max_size = kDefaultMaxSize;
  size_t max_backups = kDefaultMaxBackups;
  std::chrono::hours max_age = kDefaultMaxAge;
  bool to_stdout = true;
  bool signal_watcher = true;  // block SIGUSR1/SIGQUIT/SIGINT and start the watcher thread
};

// Start-up: works out the log directory (LogDir) and creates it, reads the level from the
// settings (kvcloud.LogLevel; a settings file that cannot be found, read or parsed ends the
// process with "os info fetch error:[<error>]" and status 1), prints
// "=================logFileName=<file>,cfg level=<level>\n\n" to standard output, builds the
// logger and starts the signal watcher. Call it first, before any other thread exists: the
// watched signals are blocked in the calling thread and so in every thread started later.
// On the first SIGUSR1, SIGQUIT or SIGINT the watcher logs "end=================" at debug
// level, flushes (a failure is logged as "log Sync fail err=<error>") and ends the process with
// status 0. Other signals keep their default behaviour.
void Init(std::string_view prefix);

// Init with everything explicit (tests, tools). May be called again; the watcher starts once.
void InitWithOptions(const Options& options);

// "debug" -> Debug, "warn" -> Warn, "error" -> Error (compared in lower case); anything else,
// including "info", "warning" and "", -> Info.
Level ParseLevel(std::string_view text);

// The log directory: for a real user id other than 0, $HOME (when set and not empty, else the
// home directory of the user database) + "/.cache/talvex/talvex-talvexid-daemon/"; for user id 0
// "/var/log/talvex-talvexid-daemon/" (through base::SysPath).
std::filesystem::path LogDir();

// LogDir() + prefix + base name of the program as started + "_6.0.log".
std::filesystem::path LogFileName(std::string_view prefix);

// Flushes both outputs (the file down to the disk).
base::Status Flush();

// One line exactly as written, without reading the clock (exposed for tests).
std::string FormatLine(Level level, std::chrono::system_clock::time_point time, std::string_view file, int line,
                       std::string_view message);

// In a child process between fork and exec: unblocks the signals the watcher waits for, so the
// started program does not inherit them blocked.
void UnblockWatchedSignals();

// A text as it goes into a log line: "\n", "\r" and "\t" as those two-character escapes, every
// other byte below 0x20 and DEL as "\x1b"-like escapes; everything else (backslashes, quotes,
// UTF-8 text) unchanged, so ordinary text reads exactly as given.
std::string EscapeControl(std::string_view text);
bool HasControl(std::string_view text);

// A string argument of a log message, escaped when formatted.
struct EscapedText {
  std::string_view text;
};

namespace detail {

inline EscapedText LogArg(std::string_view s) { return {s}; }
inline EscapedText LogArg(const std::string& s) { return {s}; }
inline EscapedText LogArg(const char* s) { return {s != nullptr ? std::string_view(s) : std::string_view("(null)")}; }
template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view>)
const T& LogArg(const T& v) {
  return v;
}
template <class T>
using LogArgType = std::remove_cvref_t<decltype(LogArg(std::declval<const T&>()))>;

// The message of a log line: fmt::format with every string argument escaped.
template <class... T>
std::string FormatMessage(fmt::format_string<LogArgType<T>...> format, const T&... args) {
  return fmt::vformat(format, fmt::make_format_args(LogArg(args)...));
}

}  // namespace detail
}  // namespace talvex::infrastructure::log

template <>
struct fmt::formatter<talvex::infrastructure::log::EscapedText> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const talvex::infrastructure::log::EscapedText& value, Context& ctx) const -> decltype(ctx.out()) {
    if (!talvex::infrastructure::log::HasControl(value.text)) {
      return fmt::formatter<fmt::string_view>::format(fmt::string_view(value.text.data(), value.text.size()), ctx);
    }
    const std::string escaped = talvex::infrastructure::log::EscapeControl(value.text);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(escaped.data(), escaped.size()), ctx);
  }
};

#define TLOG_AT(lvl, ...)                                                                                   \
  do {                                                                                                      \
    if (::talvex::infrastructure::log::Enabled(lvl))                                                        \
      ::talvex::infrastructure::log::Write(lvl, __FILE__, __LINE__,                                         \
                                           ::talvex::infrastructure::log::detail::FormatMessage(__VA_ARGS__)); \
  } while (0)

#define TLOG_DEBUG(...) TLOG_AT(::talvex::infrastructure::log::Level::Debug, __VA_ARGS__)
#define TLOG_INFO(...) TLOG_AT(::talvex::infrastructure::log::Level::Info, __VA_ARGS__)
#define TLOG_WARN(...) TLOG_AT(::talvex::infrastructure::log::Level::Warn, __VA_ARGS__)
#define TLOG_ERROR(...) TLOG_AT(::talvex::infrastructure::log::Level::Error, __VA_ARGS__)
#define TLOG_FATAL(...)                                                                                         \
  do {                                                                                                          \
    ::talvex::infrastructure::log::Write(::talvex::infrastructure::log::Level::Fatal, __FILE__, __LINE__,       \
                                         ::talvex::infrastructure::log::detail::FormatMessage(__VA_ARGS__));    \
    ::talvex::infrastructure::log::FatalExit();                                                                 \
  } while (0)
