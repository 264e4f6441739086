#pragma once
// Background tasks: every thread the daemons start for work of their own goes through StartTask,
// which names the thread and runs the work inside the failure guard.
//
// The failure guard catches whatever escapes the work (a std::exception or anything else),
// logs it at error level as
//   "<guard> err=<failure>,trace=<call stack>"
// and ends only that task; the process goes on. The guard text is the caller's, for instance
// "TaskDealing fail" or "DoClear  call TickerMsgPullSec".
//
// The call stack is the one of the guard's thread when it caught the failure: the frames of the
// task down to the guard. C++ unwinds the frames between the throw and the catch before any
// handler runs, so the throw site itself is not part of it; the failure's type and text are.
//
//   auto loop = utils::StartTask("kv-events", "TaskDealing fail", [this] { EventLoop(); });
//   utils::StartTask("kv-pull", "DoClear  call TickerMsgPullSec", [this] { PullTask(); }).Detach();
#include <cxxabi.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace talvex::infrastructure::utils {

// A started background task. Move-only. Destroying a task that was neither joined nor detached
// joins it (never std::terminate); a task that ends up destroying its own handle detaches it.
class Task {
 public:
  Task() = default;
  explicit Task(std::thread thread) : thread_(std::move(thread)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // False for a default task, a task whose thread could not be started, and after Join/Detach.
  bool Joinable() const { return thread_.joinable(); }
  // Waits for the end of the task (no-op when not joinable or called from the task itself).
  void Join();
  // Lets the task run on its own (no-op when not joinable).
  void Detach();

 private:
  void Release();
  std::thread thread_;
};

namespace detail {
// Logs the exception being handled (call only inside a catch block) with the guard text.
void LogFailure(std::string_view guard) noexcept;
// Gives the calling thread a name (cut to the 15 bytes the system keeps).
void NameThisThread(const std::string& name) noexcept;
// Logs that a task's thread could not be started.
void LogStartFailure(std::string_view guard, const std::exception& e) noexcept;
}  // namespace detail

// The call stack of the calling thread, one frame a line (innermost first), as far as the
// binary's symbols allow.
std::string StackTrace();

// Runs fn on the calling thread inside the failure guard. True when fn returned, false when a
// failure escaped it (and was logged).
template <class F>
bool RunGuarded(std::string_view guard, F&& fn) {
  try {
    std::invoke(std::forward<F>(fn));
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    detail::LogFailure(guard);
    return false;
  }
}

// Starts a background task: a thread named name running fn inside the failure guard. fn is
// moved into the thread and must own (or share) everything it uses. When no thread can be
// started, the failure is logged at error level with the guard text and the task returned is
// not joinable.
template <class F>
Task StartTask(std::string name, std::string guard, F&& fn) {
  try {
    return Task(std::thread([name = std::move(name), guard_text = guard, fn = std::forward<F>(fn)]() mutable {
      detail::NameThisThread(name);
      RunGuarded(guard_text, fn);
    }));
  } catch (const std::exception& e) {  // std::system_error (no thread) or std::bad_alloc
    detail::LogStartFailure(guard, e);
    return Task();
  }
}

}  // namespace talvex::infrastructure::utils
