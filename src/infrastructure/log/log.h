#pragma once
// The process-wide levelled logger. Use the TLOG_* macros: they test the level first, so a line
// below the level costs only that test, and they record the real caller's file and line.
//   TLOG_INFO("kvcloud 登陆信号初始化完毕....");
//   TLOG_ERROR("http response code:[{}],url={}", status, MaskURL(url));
// TLOG_FATAL writes the line, flushes and ends the process with status 1.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace talvex::infrastructure::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// True when lines of this level are written.
bool Enabled(Level level);

// Writes one line (both outputs); file is __FILE__ of the caller.
void Write(Level level, const char* file, int line, std::string_view message);

// Flushes both outputs and ends the process with status 1.
[[noreturn]] void FatalExit();

}  // namespace talvex::infrastructure::log

#define TLOG_AT(lvl, ...)                                                                          \
  do {                                                                                             \
    if (::talvex::infrastructure::log::Enabled(lvl))                                               \
      ::talvex::infrastructure::log::Write(lvl, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define TLOG_DEBUG(...) TLOG_AT(::talvex::infrastructure::log::Level::Debug, __VA_ARGS__)
#define TLOG_INFO(...) TLOG_AT(::talvex::infrastructure::log::Level::Info, __VA_ARGS__)
#define TLOG_WARN(...) TLOG_AT(::talvex::infrastructure::log::Level::Warn, __VA_ARGS__)
#define TLOG_ERROR(...) TLOG_AT(::talvex::infrastructure::log::Level::Error, __VA_ARGS__)
#define TLOG_FATAL(...)                                                                                         \
  do {                                                                                                          \
    ::talvex::infrastructure::log::Write(::talvex::infrastructure::log::Level::Fatal, __FILE__, __LINE__,       \
                                         ::fmt::format(__VA_ARGS__));                                           \
    ::talvex::infrastructure::log::FatalExit();                                                                 \
  } while (0)
