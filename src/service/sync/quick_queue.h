#pragma once
// The trigger queues of the settings-sync scheduler. Any entry on the quick queue asks for one
// synchronisation run as soon as possible (the sign-in queue likewise, after a sign-in); producers (the account object's local-binding check, the
// sync object's switch changes) push, the scheduler pops.
#include <cstddef>

#include "infrastructure/base/bounded_queue.h"

namespace talvex::service::sync {

inline constexpr size_t kQuickQueueSize = 10;

// The process-wide quick queue (10 entries), made on first use and never freed.
infrastructure::base::BoundedQueue<int>& QuickQueue();

// Puts one entry on the quick queue, waiting while it is full. False once the queue was closed.
bool RequestQuickSync();

inline constexpr size_t kSignInQueueSize = 10;

// The process-wide sign-in queue (10 entries): one entry some time after each sign-in.
infrastructure::base::BoundedQueue<int>& SignInQueue();

}  // namespace talvex::service::sync
