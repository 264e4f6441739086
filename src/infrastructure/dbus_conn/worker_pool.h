#pragma once
// A pool that grows whenever every worker is busy, so that a task may wait for another task of
// the same pool (a method handler calling another object of the same process over the bus)
// without deadlock. Idle workers end after a while; an idle process keeps no thread awake.
#include <functional>
#include <memory>

namespace talvex::infrastructure::dbus_conn {

class WorkerPool {
 public:
  WorkerPool();
  ~WorkerPool();  // workers still running finish their task on their own
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker. An exception escaping the task is logged and ends only the task.
  void Submit(std::function<void()> task);

  // The process-wide pool of the bus layer.
  static WorkerPool& Shared();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvex::infrastructure::dbus_conn
