#include "infrastructure/dbus_conn/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/process.h"

namespace talvex::test {
namespace {

namespace dc = infrastructure::dbus_conn;
using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

dc::WorkerPoolLimits Limits(size_t ordinary, size_t interactive, size_t own) {
  dc::WorkerPoolLimits l;
  l.ordinary = ordinary;
  l.interactive = interactive;
  l.own = own;
  l.linger = 50ms;  // workers end soon after the test
  return l;
}

// Every pool of these tests is drained before its test ends: the tasks use the test's locals.
void Drain(dc::WorkerPool& pool) {
  EXPECT_TRUE(WaitFor([&] { return pool.Snapshot().workers == 0; }, 10s));
}

TEST(WorkerPool, TasksBeyondTheLimitWaitAndAllRun) {
  dc::WorkerPool pool(Limits(3, 1, 8));
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(pool.Submit(dc::Lane::Ordinary, [&] {
      gate.Wait();
      ++done;
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return pool.Snapshot().busy == 3; }));
  auto s = pool.Snapshot();
  EXPECT_EQ(s.workers, 3u);  // one thread per running task, none for the waiting ones
  EXPECT_EQ(s.waiting, 7u);
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return done == 10; }));
  Drain(pool);
}

TEST(WorkerPool, InteractiveTasksDoNotStarveOrdinaryOnes) {
  dc::WorkerPool pool(Limits(2, 1, 8));
  Gate dialog;
  std::atomic<int> answered{0};
  for (int i = 0; i < 5; ++i) {
    pool.Submit(dc::Lane::Interactive, [&] {
      dialog.Wait();
      ++answered;
    });
  }
  std::atomic<bool> ordinary{false};
  pool.Submit(dc::Lane::Ordinary, [&] { ordinary = true; });
  EXPECT_TRUE(WaitFor([&] { return ordinary.load(); }));
  EXPECT_EQ(pool.Snapshot().busy, 1u);  // the interactive lane holds one worker only
  dialog.Open();
  EXPECT_TRUE(WaitFor([&] { return answered == 5; }));
  Drain(pool);
}

TEST(WorkerPool, OwnTasksFindAWorkerWhileTheirCallersHoldEveryOrdinaryOne) {
  dc::WorkerPool pool(Limits(2, 1, 8));
  std::atomic<int> done{0};
  // Each ordinary task waits for a task it queues itself, as a handler waits for the answer
  // of a nested call.
  for (int i = 0; i < 4; ++i) {
    pool.Submit(dc::Lane::Ordinary, [&] {
      Gate nested;
      pool.Submit(dc::Lane::Own, [&] { nested.Open(); });
      nested.Wait();
      ++done;
    });
  }
  EXPECT_TRUE(WaitFor([&] { return done == 4; }));
  Drain(pool);
}

TEST(WorkerPool, AWorkerThatCannotStartIsStartedLater) {
  std::atomic<bool> refuse{true};
  std::atomic<int> refused{0};
  dc::WorkerPool pool(Limits(2, 1, 8), [&](std::function<void()> fn) {
    if (refuse) {
      ++refused;
      return false;
    }
    std::thread(std::move(fn)).detach();
    return true;
  });
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.Submit(dc::Lane::Ordinary, [&] { ran = true; }));
  EXPECT_GE(refused, 1);
  auto s = pool.Snapshot();
  EXPECT_EQ(s.workers, 0u);
  EXPECT_EQ(s.waiting, 1u);  // kept, not dropped
  EXPECT_FALSE(pool.Retry());
  refuse = false;
  EXPECT_TRUE(pool.Retry());
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
  Drain(pool);
}

TEST(WorkerPool, AThrowingTaskEndsOnlyItself) {
  dc::WorkerPool pool(Limits(1, 1, 1));
  std::atomic<bool> after{false};
  pool.Submit(dc::Lane::Ordinary, [] { throw std::runtime_error("boom"); });
  pool.Submit(dc::Lane::Ordinary, [&] { after = true; });
  EXPECT_TRUE(WaitFor([&] { return after.load(); }));
  Drain(pool);
}

}  // namespace
}  // namespace talvex::test
