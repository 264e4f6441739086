/*
 * Ends tasks and turns their failures into log lines. A Task owns one std::thread, and Release,
 * shared by the destructor and move assignment, keeps a joinable thread from ever being destroyed
 * or overwritten. On the failure side, LogFailure must run while the exception is still being
 * handled, because DescribeCurrentException reads it from the runtime; StackTrace then adds the
 * demangled frames.
 */
#include "infrastructure/utils/task.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "infrastructure/log/log.h"

namespace talvex::infrastructure::utils {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::string Demangle(const char* name) {
  int status = -1;
  // __cxa_demangle returns a malloc buffer, so it is released with free; a name it cannot demangle
  // is returned unchanged.
  std::unique_ptr<char, FreeDeleter> out(abi::__cxa_demangle(name, nullptr, nullptr, &status));
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "binary(mangled+0x1f) [0x55d0]" -> the same with the function name demangled.
std::string DemangleFrame(const std::string& frame) {
  auto open = frame.find('(');
  // The search starts at '(' so that a '+' in the binary's path is not taken for the offset.
  auto plus = frame.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  std::string mangled = frame.substr(open + 1, plus - open - 1);
  return frame.substr(0, open + 1) + Demangle(mangled.c_str()) + frame.substr(plus);
}

// The text of the exception being handled.
std::string DescribeCurrentException() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "unknown failure";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? "exception of type " + Demangle(type->name()) : "unknown failure";
  }
}

}  // namespace

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // Must come first: std::thread calls std::terminate when a joinable thread is assigned to.
    Release();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() { Release(); }

void Task::Release() {
  if (!thread_.joinable()) return;
  // A thread cannot join itself; std::thread would throw, and from the noexcept callers that ends
  // the process.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Task::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Task::Detach() {
  if (thread_.joinable()) thread_.detach();
}

std::string StackTrace() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  // One malloc block holds the array and its strings, so only the array is freed.
  std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames, n));
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += symbols ? DemangleFrame(symbols.get()[i]) : fmt::format("[{}]", frames[i]);
  }
  return out;
}

namespace detail {

void LogFailure(std::string_view guard) noexcept {
  try {
    std::string what = DescribeCurrentException();
    std::string trace = StackTrace();
    TLOG_ERROR("{} err={},trace={}", guard, what, trace);
  } catch (...) {
    // Nothing more can be done without a working logger or memory.
  }
}

void NameThisThread(const std::string& name) noexcept {
  char cut[16] = {};
  // At most 15 bytes are copied into the zeroed array, so the terminator stays:
  // "ticker-msg-pull-sec" becomes "ticker-msg-pull".
  name.copy(cut, sizeof cut - 1);
  ::pthread_setname_np(::pthread_self(), cut);
}

void LogStartFailure(std::string_view guard, const std::exception& e) noexcept {
  try {
    TLOG_ERROR("{} err=task not started: {},trace={}", guard, e.what(), StackTrace());
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace talvex::infrastructure::utils
