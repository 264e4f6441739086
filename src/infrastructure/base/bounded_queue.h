#pragma once
// A fixed-capacity queue shared by producers and one or more consumers: blocking push, blocking
// pop, pop with a deadline, and close (which wakes everybody; pops drain what is left, then fail).
//
// One consumer may wait on several queues (and on other events) at once without a thread per
// queue: it gives each queue the same Waker, then loops over "note Seen(), TryPop each queue,
// WaitUntil(seen, deadline)". Every push and close rings the waker.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace talvex::infrastructure::base {

// Wakes one waiting consumer when anything it watches changes. Rings are counted, so a ring
// between Seen() and WaitUntil() is never lost.
class Waker {
 public:
  uint64_t Seen() const {
    std::lock_guard lock(mu_);
    return rings_;
  }
  void Ring() {
    {
      std::lock_guard lock(mu_);
      ++rings_;
    }
    cv_.notify_all();
  }
  // Returns once rung after seen, or at the deadline (time_point::max(): no deadline).
  template <class Clock, class Duration>
  void WaitUntil(uint64_t seen, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    if (deadline == std::chrono::time_point<Clock, Duration>::max()) {
      cv_.wait(lock, [&] { return rings_ != seen; });
    } else {
      cv_.wait_until(lock, deadline, [&] { return rings_ != seen; });
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t rings_ = 0;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False when the queue is closed (the item is dropped).
  bool Push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    auto waker = waker_;
    lock.unlock();
    if (waker) waker->Ring();
    return true;
  }

  // Never blocks. False when full or closed.
  bool TryPush(T item) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    auto waker = waker_;
    lock.unlock();
    if (waker) waker->Ring();
    return true;
  }

  // Never blocks. nullopt when empty.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // The waker rung by every later push and by close (nullptr: none). One at a time.
  void SetWaker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mu_);
    waker_ = std::move(waker);
  }

  // Blocks until an item arrives; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Like Pop, but gives up at the deadline.
  template <class Clock, class Duration>
  std::optional<T> PopUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    return PopUntil(std::chrono::steady_clock::now() + timeout);
  }

  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    auto waker = waker_;
    lock.unlock();
    if (waker) waker->Ring();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<Waker> waker_;
};

}  // namespace talvex::infrastructure::base
