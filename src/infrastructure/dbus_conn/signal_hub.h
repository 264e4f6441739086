#pragma once
// One thread for the signal consumers of a connection. Consumers that only wait for signals (the
// login relay, the objects' login-state watchers) add a handler here instead of each keeping a
// queue and a thread of their own: every signal that reaches the connection is read once and
// handed to each handler in turn, in the order they were added, on the hub's thread. Each handler
// still filters for itself and must tolerate foreign signals. Handlers must not block for long:
// the next handler waits.
//
//   dbus_conn::SignalHub hub(conn, 20);                 // lives as long as its consumers
//   auto l = hub.Add([](const dbus_conn::Message& m) { ... });
//   hub.Remove(l);                                       // no call of that handler after this
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "infrastructure/dbus_conn/connection.h"

namespace talvex::infrastructure::dbus_conn {

class SignalHub {
 public:
  using Handler = std::function<void(const Message&)>;
  using Id = uint64_t;

  // Subscribes to conn's signals with a queue of capacity entries and starts the hub's thread.
  SignalHub(const Conn& conn, size_t capacity);
  // Closes the queue and waits for the thread.
  ~SignalHub();
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  // Adds a handler; it sees the signals that arrive from now on.
  Id Add(Handler handler);
  // Removes a handler. Once this returns the handler is not running and is never called again
  // (from the handler itself: not called again after it returns).
  void Remove(Id id);

 private:
  void Run();

  std::shared_ptr<SignalQueue> queue_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<std::pair<Id, std::shared_ptr<Handler>>> handlers_;
  Id next_id_ = 1;
  Id running_ = 0;  // the handler being called now (0: none)
  std::thread thread_;
};

}  // namespace talvex::infrastructure::dbus_conn
