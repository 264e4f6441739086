/*
 * Fans signals from one subscribed queue out to registered handlers on a dedicated thread. Add and
 * Remove change the list under mu_, and Run releases that lock around each call, so handlers may
 * themselves use both. running_ and idle_ let Remove wait out a call in progress.
 */
#include "infrastructure/dbus_conn/signal_hub.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "infrastructure/log/log.h"

namespace talvex::infrastructure::dbus_conn {

SignalHub::SignalHub(const Conn& conn, size_t capacity) : queue_(conn->Subscribe(capacity)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "bus-signals");
    Run();
  });
}

SignalHub::~SignalHub() {
  // The join depends on the Pop loop ending, so the queue is closed first.
  queue_->Close();
  if (thread_.joinable()) thread_.join();
}

SignalHub::Id SignalHub::Add(Handler handler) {
  std::lock_guard lock(mu_);
  const Id id = next_id_++;
  handlers_.emplace_back(id, std::make_shared<Handler>(std::move(handler)));
  return id;
}

void SignalHub::Remove(Id id) {
  std::unique_lock lock(mu_);
  std::erase_if(handlers_, [id](const auto& h) { return h.first == id; });
  // Waiting on the hub's own thread would deadlock, since running_ is cleared only after the
  // handler returns.
  if (std::this_thread::get_id() == thread_.get_id()) return;  // from a handler: it is not called again
  idle_.wait(lock, [&] { return running_ != id; });
}

void SignalHub::Run() {
  while (auto msg = queue_->Pop()) {
    // Each handler is looked up again before its call: one removed meanwhile is left out.
    std::unique_lock lock(mu_);
    // The list can change while unlocked, so ids are copied: with 1, 2, 3, if 1 removes 2, the
    // next call is 3.
    std::vector<Id> ids;
    ids.reserve(handlers_.size());
    for (const auto& h : handlers_) ids.push_back(h.first);
    for (Id id : ids) {
      auto it = std::find_if(handlers_.begin(), handlers_.end(), [id](const auto& h) { return h.first == id; });
      if (it == handlers_.end()) continue;
      // This shared copy keeps the function alive if Remove erases its entry during the call.
      auto handler = it->second;
      running_ = id;
      lock.unlock();
      try {
        (*handler)(*msg);
      } catch (const std::exception& e) {
        TLOG_ERROR("signal handler failed: {}", e.what());
      } catch (...) {
        TLOG_ERROR("signal handler failed: unknown exception");
      }
      lock.lock();
      running_ = 0;
      idle_.notify_all();
    }
  }
}

}  // namespace talvex::infrastructure::dbus_conn
