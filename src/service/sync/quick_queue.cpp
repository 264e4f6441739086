/*
 * Hands out two process-wide trigger queues, each built once on first call, even when threads
 * race.
 */
#include "service/sync/quick_queue.h"

namespace talvex::service::sync {

infrastructure::base::BoundedQueue<int>& QuickQueue() {
  static infrastructure::base::BoundedQueue<int> queue(kQuickQueueSize);
  return queue;
}

// The scheduler ignores the value; 1 is a bare signal.
bool RequestQuickSync() { return QuickQueue().Push(1); }

infrastructure::base::BoundedQueue<int>& SignInQueue() {
  static infrastructure::base::BoundedQueue<int> queue(kSignInQueueSize);
  return queue;
}

}  // namespace talvex::service::sync
