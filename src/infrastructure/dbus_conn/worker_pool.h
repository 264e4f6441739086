#pragma once
// The workers that run the method calls of the bus layer.
//
// Every task belongs to a lane, and each lane may hold only so many workers at once; a task
// beyond its lane's limit waits in the lane's queue until a worker of the lane is free (nothing
// is dropped):
//   Ordinary     calls from other processes
//   Interactive  calls that wait on a person (an authentication dialog): a small lane of their
//                own, so however many of them wait, the ordinary calls still find workers
//   Own          calls from this process's own connections (a handler calling another object of
//                the same process over the bus): a lane of its own with a high limit, so that
//                such a nested call finds a worker while its caller holds one
// Workers are started on demand and end after lingering idle for a while: an idle process keeps
// no worker. A worker that cannot be started is logged and started later (at the next task, when
// another worker finishes, or at Retry); it never ends the process.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace talvex::infrastructure::dbus_conn {

enum class Lane { Ordinary, Interactive, Own };

struct WorkerPoolLimits {
  size_t ordinary = 16;
  size_t interactive = 2;
  size_t own = 128;
  std::chrono::milliseconds linger = std::chrono::seconds(30);
};

class WorkerPool {
 public:
  // Starts a thread running fn; false when no thread could be started. The default starts a
  // detached std::thread.
  using Starter = std::function<bool(std::function<void()> fn)>;

  explicit WorkerPool(WorkerPoolLimits limits = {}, Starter starter = {});
  ~WorkerPool();  // workers still running finish their tasks (and the queued ones) on their own
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task on its lane. An exception escaping the task is logged and ends only the task.
  // False when the task cannot run now because no worker could be started and none is alive to
  // take it: call Retry later.
  bool Submit(Lane lane, std::function<void()> task);

  // Starts the workers that waiting tasks lack; false when tasks still wait for want of a worker.
  bool Retry();

  struct Stats {
    size_t workers = 0;  // alive, busy or idle
    size_t busy = 0;
    size_t waiting = 0;  // queued tasks that no worker has taken yet
  };
  Stats Snapshot() const;

  // The process-wide pool of the bus layer.
  static WorkerPool& Shared();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvex::infrastructure::dbus_conn
