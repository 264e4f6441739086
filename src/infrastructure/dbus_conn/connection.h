#pragma once
// The bus connections of the process.
//
// SessionBus() and SystemBus() give the two process-wide shared connections: made on first use,
// reused while open, replaced when closed. Each carries the activity interceptor of the idle exit
// (session bus: every incoming message except signals and every outgoing message; system bus:
// every message) and delivers every incoming signal to every subscribed SignalQueue.
//
// Method handlers registered here run on the bus layer's worker pool (see worker_pool.h) unless
// their method is declared never to block, so a handler may make a blocking call to another
// object of the same process. Handlers of methods that never block (property reads,
// introspection) are answered on the bus library's I/O thread itself, without handing the call
// to another thread. Nothing of GDBus leaks out of this library except the raw() escape hatch.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/variant.h"

typedef struct _GDBusConnection GDBusConnection;

namespace talvex::infrastructure::dbus_conn {

// A D-Bus error reply: its name and its one string argument.
struct DBusError {
  std::string name;
  std::string message;
  friend bool operator==(const DBusError&, const DBusError&) = default;
};

// Detail of a base::Error that came back from the bus as an error reply.
struct RemoteError {
  std::string name;
  std::string message;
};

// A message received by the connection (a signal, or an eavesdropped call or reply).
struct Message {
  enum class Type { Invalid, MethodCall, MethodReturn, Error, Signal };
  Type type = Type::Invalid;
  std::string sender;
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Variant> args;
};
std::string_view TypeName(Message::Type type);  // "method_call", "method_return", "error", "signal"

// A consumer's queue of signals. The connection never blocks on it and never drops a signal; the
// consumer pops and ignores what is not meant for it. Closing (or dropping the last reference)
// unsubscribes.
class SignalQueue {
 public:
  explicit SignalQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  std::optional<Message> Pop();
  std::optional<Message> PopFor(std::chrono::milliseconds timeout);
  // Waits until a moment of the wall clock: the wait ends at that moment also when the clock was
  // set in between or the machine slept.
  std::optional<Message> PopUntil(std::chrono::system_clock::time_point deadline);
  void Close();
  bool Closed() const;
  void Deliver(const Message& m);  // used by the connection

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> items_;
  bool closed_ = false;
  bool warned_ = false;
};

// Declarations used for registration and introspection. An empty argument name is left out of
// the introspection document.
struct ArgDecl {
  std::string name;
  std::string signature;
};
struct MethodDecl {
  std::string name;
  std::vector<ArgDecl> in;
  std::vector<ArgDecl> out;
};
struct SignalDecl {
  std::string name;
  std::vector<ArgDecl> args;
};
struct PropertyDecl {
  std::string name;
  std::string signature;
  std::string access = "read";  // "read", "write" or "readwrite"
  std::vector<std::pair<std::string, std::string>> annotations;
};
struct InterfaceDecl {
  std::string name;
  std::vector<MethodDecl> methods;
  std::vector<SignalDecl> signals;
  std::vector<PropertyDecl> properties;
};

// The introspection text of one interface, indented by indent spaces.
std::string InterfaceXml(const InterfaceDecl& decl, int indent = 2);

// An incoming method call, as a handler sees it.
struct MethodCall {
  std::string sender;  // the caller's unique bus name
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Variant> args;
};
using MethodReply = tl::expected<std::vector<Variant>, DBusError>;
using MethodHandler = std::function<MethodReply(const MethodCall&)>;

// Where the calls of a method run.
enum class Dispatch {
  // May block (file or network access, calls to other peers): on a worker of the pool. The default.
  Worker,
  // Waits on a person (an authentication dialog): on the pool's small lane for such calls, so
  // that they never hold the workers the other calls need.
  Interactive,
  // Never blocks: reads fields under their own short locks, makes no bus call, touches no file
  // and never waits for a lock held across such work. Answered on the bus library's I/O thread.
  Inline,
};
// The dispatch of each method of a registration, by member name. Called on bus threads: cheap,
// and it must not block.
using DispatchRule = std::function<Dispatch(std::string_view member)>;

// One registered interface on a path. Destroying it unregisters the interface and waits for the
// handlers in flight; calls arriving meanwhile are refused.
class Registration {
 public:
  struct State;
  explicit Registration(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<State> state_;
};

// The timeout of a call that waits as long as the peer takes (the largest the library accepts).
inline constexpr std::chrono::milliseconds kNoReplyLimit{std::numeric_limits<int>::max()};

class Connection {
 public:
  enum class Bus { Session, System };
  enum class Interceptor { None, Session, System };
  struct FilterState;

  // A private connection of its own (not shared, no activity interceptor).
  static base::Result<std::shared_ptr<Connection>> OpenPrivate(Bus bus);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool IsClosed() const;
  std::string UniqueName() const;
  GDBusConnection* raw() const { return conn_; }

  // A method call that waits for the reply; the result is the reply's arguments. An error reply
  // gives an Error whose text is the error's message, with a RemoteError detail. Without a
  // timeout the call has no client-side limit: it waits until the peer answers (an
  // authentication dialog may stay open for minutes) or the bus reports the peer gone.
  base::Result<std::vector<Variant>> Call(std::string_view destination, std::string_view path,
                                          std::string_view interface, std::string_view method,
                                          const std::vector<Variant>& args = {},
                                          std::chrono::milliseconds timeout = kNoReplyLimit) const;
  base::Status AddMatch(std::string_view rule) const;
  base::Status EmitSignal(std::string_view path, std::string_view interface, std::string_view name,
                          const std::vector<Variant>& args) const;
  // org.freedesktop.DBus.RequestName: the reply code (1 primary owner, 2 in queue, 3 exists, 4 already owner).
  base::Result<uint32_t> RequestName(std::string_view name, uint32_t flags) const;

  // Registers handler for the methods of decl on path. Calls to methods not declared, or with
  // arguments of other types, are refused by the bus library. Registering
  // "org.freedesktop.DBus.Properties" or "org.freedesktop.DBus.Introspectable" replaces the
  // library's own handling on that path.
  base::Result<std::unique_ptr<Registration>> Register(std::string_view path, const InterfaceDecl& decl,
                                                       MethodHandler handler, Dispatch dispatch = Dispatch::Worker);
  // The same with a dispatch per method.
  base::Result<std::unique_ptr<Registration>> Register(std::string_view path, const InterfaceDecl& decl,
                                                       MethodHandler handler, DispatchRule dispatch);

  // A queue receiving every signal that reaches this connection.
  std::shared_ptr<SignalQueue> Subscribe(size_t capacity);

  // Messages not addressed to this connection (eavesdropped ones) go to sink and are swallowed
  // instead of being handled by the bus library. For monitoring connections.
  void SetEavesdropSink(std::function<void(Message)> sink);

 private:
  friend base::Result<std::shared_ptr<Connection>> OpenShared(Bus bus);
  Connection(GDBusConnection* conn, Interceptor interceptor);
  GDBusConnection* conn_;
  std::shared_ptr<FilterState> filter_;
  unsigned filter_id_ = 0;
};

using Conn = std::shared_ptr<Connection>;

base::Result<Conn> SessionBus();
base::Result<Conn> SystemBus();

}  // namespace talvex::infrastructure::dbus_conn
