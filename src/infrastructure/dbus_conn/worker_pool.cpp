#include "infrastructure/dbus_conn/worker_pool.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "infrastructure/log/log.h"

namespace talvex::infrastructure::dbus_conn {
namespace {

constexpr size_t kLanes = 3;

size_t Index(Lane lane) { return static_cast<size_t>(lane); }

bool StartDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::exception&) {
    return false;  // logged by the pool, once per run of failures
  }
}

}  // namespace

struct WorkerPool::State {
  WorkerPoolLimits limits;
  Starter starter;
  mutable std::mutex mu;
  std::condition_variable work;
  std::array<std::deque<std::function<void()>>, kLanes> tasks;
  std::array<size_t, kLanes> running{};
  size_t workers = 0;   // alive, including those still starting
  size_t starting = 0;  // started but not yet looking for work
  size_t idle = 0;      // waiting for work
  bool failing = false;  // the last start failed (logged once until a start succeeds)
  bool stopping = false;

  size_t Limit(size_t lane) const {
    switch (static_cast<Lane>(lane)) {
      case Lane::Ordinary:
        return limits.ordinary;
      case Lane::Interactive:
        return limits.interactive;
      case Lane::Own:
        return limits.own;
    }
    return 0;
  }

  // The lane a free worker takes its next task from: a waiting task whose lane has room.
  // Own calls first: their callers hold workers while they wait.
  std::optional<size_t> Pick() const {
    for (Lane lane : {Lane::Own, Lane::Ordinary, Lane::Interactive}) {
      size_t i = Index(lane);
      if (!tasks[i].empty() && running[i] < Limit(i)) return i;
    }
    return std::nullopt;
  }

  // Queued tasks that could run now, lane limits considered.
  size_t Runnable() const {
    size_t n = 0;
    for (size_t i = 0; i < kLanes; ++i) {
      size_t room = running[i] < Limit(i) ? Limit(i) - running[i] : 0;
      n += std::min(tasks[i].size(), room);
    }
    return n;
  }

  size_t Waiting() const {
    size_t n = 0;
    for (const auto& q : tasks) n += q.size();
    return n;
  }
};

namespace {

void RunWorker(const std::shared_ptr<WorkerPool::State>& s) {
  std::unique_lock lock(s->mu);
  --s->starting;
  for (;;) {
    auto lane = s->Pick();
    if (!lane) {
      if (s->stopping) break;
      ++s->idle;
      bool got = s->work.wait_for(lock, s->limits.linger, [&] { return s->stopping || s->Pick().has_value(); });
      --s->idle;
      if (!got) break;  // idle long enough
      continue;
    }
    auto task = std::move(s->tasks[*lane].front());
    s->tasks[*lane].pop_front();
    ++s->running[*lane];
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      TLOG_ERROR("bus worker task failed: {}", e.what());
    } catch (...) {
      TLOG_ERROR("bus worker task failed: unknown exception");
    }
    task = nullptr;  // whatever the task holds goes before the next one is taken
    lock.lock();
    --s->running[*lane];
  }
  --s->workers;
}

// Starts workers until every runnable task has one (idle or starting). False when a start failed
// and tasks still wait for want of a worker.
bool EnsureWorkers(const std::shared_ptr<WorkerPool::State>& s, std::unique_lock<std::mutex>& lock) {
  (void)lock;  // held by the caller
  while (s->Runnable() > s->idle + s->starting) {
    ++s->workers;
    ++s->starting;
    if (!s->starter([s] { RunWorker(s); })) {
      --s->workers;
      --s->starting;
      if (!s->failing) {
        TLOG_ERROR("no bus worker could be started: {} calls wait, {} workers alive", s->Waiting(), s->workers);
      }
      s->failing = true;
      return false;
    }
    s->failing = false;
  }
  return true;
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolLimits limits, Starter starter) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  state_->starter = starter ? std::move(starter) : Starter(StartDetached);
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
}

bool WorkerPool::Submit(Lane lane, std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks[Index(lane)].push_back(std::move(task));
  if (state_->idle > 0) state_->work.notify_one();
  return EnsureWorkers(state_, lock);
}

bool WorkerPool::Retry() {
  std::unique_lock lock(state_->mu);
  if (state_->idle > 0) state_->work.notify_all();
  return EnsureWorkers(state_, lock);
}

WorkerPool::Stats WorkerPool::Snapshot() const {
  std::lock_guard lock(state_->mu);
  Stats out;
  out.workers = state_->workers;
  for (size_t n : state_->running) out.busy += n;
  out.waiting = state_->Waiting();
  return out;
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool;  // workers hold the state, so they outlive the pool safely
  return pool;
}

}  // namespace talvex::infrastructure::dbus_conn
