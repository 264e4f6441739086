#include "infrastructure/dbus_conn/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "infrastructure/log/log.h"

namespace talvex::infrastructure::dbus_conn {
namespace {
constexpr auto kIdleLinger = std::chrono::seconds(30);
}

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;
  bool stopping = false;
};

namespace {

void RunWorker(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->tasks.empty()) {
      ++s->idle;
      bool got = s->work.wait_for(lock, kIdleLinger, [&] { return s->stopping || !s->tasks.empty(); });
      --s->idle;
      if (!got || s->tasks.empty()) return;
    }
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      TLOG_ERROR("bus worker task failed: {}", e.what());
    } catch (...) {
      TLOG_ERROR("bus worker task failed: unknown exception");
    }
    lock.lock();
  }
}

}  // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  // Every queued task needs a free worker of its own, or it could wait behind a blocked one.
  if (state_->idle >= state_->tasks.size()) {
    state_->work.notify_one();
    return;
  }
  lock.unlock();
  std::thread(RunWorker, state_).detach();
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool;  // workers hold the state, so they outlive the pool safely
  return pool;
}

}  // namespace talvex::infrastructure::dbus_conn
