#pragma once
// Idle exit. Every message that passes a shared connection (see connection.h for which ones)
// marks activity; GracefulExit's watcher asks the close callback once the process has been quiet
// for the idle timeout, and puts 1 into the exit queue when the callback agrees.
//
// The watcher does not tick: it sleeps until the moment the timeout would run out and looks
// again then, so an idle process is not woken every second. The observable rules are those of a
// one-second countdown: the callback is asked timeout seconds after the last activity; when it
// refuses, it is not asked again before new activity and another quiet timeout.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "infrastructure/base/bounded_queue.h"

namespace talvex::infrastructure::dbus_conn {

inline constexpr std::chrono::seconds kIdleTimeout{300};

// Marks bus activity now. Touches one atomic only: safe on the bus library's I/O thread.
void ResetActivity();

// Time of the last activity on the steady clock, in nanoseconds since its epoch.
int64_t LastActivity();

using ExitQueue = std::shared_ptr<base::BoundedQueue<int>>;

// The idle timeout of the programs: 300 seconds, or the number of seconds (a positive decimal such as
// "2" or "0.5", at most a day) in the environment variable TALVEX_IDLE_TIMEOUT, which tests use.
std::chrono::milliseconds IdleTimeoutFromEnvironment();

// Starts the idle watcher thread (lives for the process). Without a callback the process may
// always exit. The queue holds at most one value; the watcher ends after putting it.
ExitQueue GracefulExit(std::function<bool()> close_callback = {}, std::chrono::milliseconds timeout = kIdleTimeout);

// The same watcher, which runs on_exit itself (on its own thread) when the callback agrees, so
// that no other thread has to wait on an exit queue.
void GracefulExitThen(std::function<bool()> close_callback, std::chrono::milliseconds timeout,
                      std::function<void()> on_exit);

}  // namespace talvex::infrastructure::dbus_conn
