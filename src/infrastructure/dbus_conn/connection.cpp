/*
 * Wraps GDBus connections: outgoing calls and signals, exported objects, and queues that hand
 * incoming signals to consumers. A filter sees the connection's messages first; it diverts
 * eavesdropped traffic, answers non-blocking methods on the spot and copies signals into the
 * queues. Calls it leaves alone reach the bus loop thread, which hands those that may block to the
 * worker pool. Both ways share a registration state whose in-flight count lets a registration's
 * destructor wait for running handlers. The shared session and system connections are opened on
 * demand and replaced once closed.
 */
#include "infrastructure/dbus_conn/connection.h"

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <map>
#include <new>
#include <optional>
#include <thread>

#include "infrastructure/dbus_conn/graceful_exit.h"
#include "infrastructure/dbus_conn/worker_pool.h"
#include "infrastructure/log/log.h"

namespace talvex::infrastructure::dbus_conn {
namespace {

// A process-wide object that is never destroyed: bus threads may use it until the very end.
template <class T>
class NoDestroy {
 public:
  template <class... A>
  explicit NoDestroy(A&&... a) {
    // Built in raw storage, so T's destructor doesn't run at process exit; get() uses launder to
    // reach the object placed there.
    new (storage_) T(std::forward<A>(a)...);
  }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// Takes ownership of raw and frees it on return. For an error sent by the peer, the D-Bus name is
// read before the prefix holding it is stripped from the message, and both travel as detail; the
// text is the message, or the name when the message is empty. A local error has only its text,
// wrapped in context if there is one. A null raw yields the context itself.
base::Error FromGError(std::string_view context, GError* raw) {
  GErrorPtr err(raw);
  if (!err) return base::Error(std::string(context));
  if (g_dbus_error_is_remote_error(err.get())) {
    gchar* name = g_dbus_error_get_remote_error(err.get());
    g_dbus_error_strip_remote_error(err.get());
    RemoteError detail{name != nullptr ? name : "", err->message};
    g_free(name);
    std::string text = detail.message.empty() ? detail.name : detail.message;
    return base::Error::WithDetail(std::move(text), std::move(detail));
  }
  std::string text = err->message;
  if (!context.empty()) return base::Error(text).Wrap(context);
  return base::Error(text);
}

// The thread running the bus library's main loop: registrations are made from it, so method
// calls are dispatched there (and handed on to the worker pool at once).
class BusLoop {
 public:
  // The thread is detached and uses this object for as long as it runs, so the object must not
  // move or die; Get keeps it in a NoDestroy. Waiting for the promise makes sure the context is
  // the thread's default before anyone registers through it.
  BusLoop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    std::promise<void> started;
    auto ready = started.get_future();
    std::thread([this, &started] {
      g_main_context_push_thread_default(ctx_);
      started.set_value();
      g_main_loop_run(loop_);
    }).detach();
    ready.wait();
  }

  // Runs fn on the loop thread after delay, and again after each further delay while it answers true.
  void After(std::chrono::milliseconds delay, std::function<bool()> fn) {
    using Fn = std::function<bool()>;
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    // The callback lives on the heap, since it is needed after this method returns; the source's
    // destroy notify deletes it.
    g_source_set_callback(
        source, [](gpointer data) -> gboolean { return (*static_cast<Fn*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
        std::make_unique<Fn>(std::move(fn)).release(), [](gpointer data) { delete static_cast<Fn*>(data); });
    g_source_attach(source, ctx_);
    g_source_unref(source);
  }

  static BusLoop& Get() {
    static NoDestroy<BusLoop> loop;
    return loop.get();
  }

  // Runs fn on the loop thread and waits for it.
  template <class F>
  auto Invoke(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // On the loop thread itself, queuing the job and waiting for it would block forever, so fn
    // runs directly.
    if (g_main_context_is_owner(ctx_)) return fn();
    struct Job {
      F fn;
      std::promise<R> done;
    };
    // The job is on this stack and the loop thread works on it through a pointer, so the wait at
    // the end must stay.
    Job job{std::move(fn), {}};
    auto result = job.done.get_future();
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          if constexpr (std::is_void_v<R>) {
            j->fn();
            j->done.set_value();
          } else {
            j->done.set_value(j->fn());
          }
          return G_SOURCE_REMOVE;
        },
        &job, nullptr);
    return result.get();
  }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
};

Message::Type ToType(GDBusMessageType t) {
  switch (t) {
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
      return Message::Type::MethodCall;
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
      return Message::Type::MethodReturn;
    case G_DBUS_MESSAGE_TYPE_ERROR:
      return Message::Type::Error;
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
      return Message::Type::Signal;
    default:
      return Message::Type::Invalid;
  }
}

std::string Str(const gchar* s) { return s != nullptr ? s : ""; }

Message ToMessage(GDBusMessage* m) {
  Message out;
  out.type = ToType(g_dbus_message_get_message_type(m));
  out.sender = Str(g_dbus_message_get_sender(m));
  out.destination = Str(g_dbus_message_get_destination(m));
  out.path = Str(g_dbus_message_get_path(m));
  out.interface = Str(g_dbus_message_get_interface(m));
  out.member = Str(g_dbus_message_get_member(m));
  // An error message has no member; its error name takes that place.
  if (out.type == Message::Type::Error && out.member.empty()) out.member = Str(g_dbus_message_get_error_name(m));
  GVariant* body = g_dbus_message_get_body(m);
  if (body != nullptr) out.args = Variant::Adopt(body).Children();
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void AppendArg(std::string& xml, const std::string& pad, const ArgDecl& a, const char* direction) {
  xml += pad + "<arg";
  if (!a.name.empty()) xml += " name=\"" + Escape(a.name) + "\"";
  xml += " type=\"" + Escape(a.signature) + "\"";
  if (direction != nullptr) xml += std::string(" direction=\"") + direction + "\"";
  xml += "/>\n";
}

}  // namespace

std::string_view TypeName(Message::Type type) {
  switch (type) {
    case Message::Type::MethodCall:
      return "method_call";
    case Message::Type::MethodReturn:
      return "method_return";
    case Message::Type::Error:
      return "error";
    case Message::Type::Signal:
      return "signal";
    default:
      return "invalid";
  }
}

// ---- SignalQueue ----

std::optional<Message> SignalQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Closing wakes the waiter, but signals already queued are still handed out; nullopt comes only
  // once the queue is both closed and empty.
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::optional<Message> SignalQueue::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

// Setting the wall clock moves the end of this wait, unlike that of PopFor, which counts elapsed
// time.
std::optional<Message> SignalQueue::PopUntil(std::chrono::system_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // A system_clock deadline is an absolute CLOCK_REALTIME wait in the kernel.
  cv_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void SignalQueue::Close() {
  std::lock_guard lock(mu_);
  // Set under the mutex, so a consumer can't test the flag, miss the notification and sleep on.
  closed_ = true;
  cv_.notify_all();
}

bool SignalQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Capacity is only a warning mark: nothing is dropped beyond it. With capacity 2 the third waiting
// signal logs one warning, and another can come only after a Deliver has found the backlog, its
// own signal included, back at 2 or less.
void SignalQueue::Deliver(const Message& m) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  items_.push_back(m);
  if (items_.size() > capacity_ && !warned_) {
    warned_ = true;
    TLOG_WARN("signal consumer lags behind: {} signals waiting", items_.size());
  } else if (items_.size() <= capacity_) {
    warned_ = false;
  }
  cv_.notify_one();
}

// ---- introspection text ----

std::string InterfaceXml(const InterfaceDecl& decl, int indent) {
  std::string p0(indent, ' '), p1(indent + 2, ' '), p2(indent + 4, ' ');
  std::string xml = p0 + "<interface name=\"" + Escape(decl.name) + "\">\n";
  for (const auto& m : decl.methods) {
    xml += p1 + "<method name=\"" + Escape(m.name) + "\">\n";
    for (const auto& a : m.in) AppendArg(xml, p2, a, "in");
    for (const auto& a : m.out) AppendArg(xml, p2, a, "out");
    xml += p1 + "</method>\n";
  }
  for (const auto& s : decl.signals) {
    xml += p1 + "<signal name=\"" + Escape(s.name) + "\">\n";
    for (const auto& a : s.args) AppendArg(xml, p2, a, nullptr);
    xml += p1 + "</signal>\n";
  }
  for (const auto& p : decl.properties) {
    xml += p1 + "<property name=\"" + Escape(p.name) + "\" type=\"" + Escape(p.signature) + "\" access=\"" +
           Escape(p.access) + "\"";
    if (p.annotations.empty()) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    for (const auto& [k, v] : p.annotations) {
      xml += p2 + "<annotation name=\"" + Escape(k) + "\" value=\"" + Escape(v) + "\"/>\n";
    }
    xml += p1 + "</property>\n";
  }
  xml += p0 + "</interface>\n";
  return xml;
}

// ---- registrations ----

struct Registration::State {
  std::string path;
  std::string interface;
  MethodHandler handler;
  DispatchRule dispatch;
  // Per declared method: the argument signatures in (without parentheses, as in a message
  // header) and out (as the reply's tuple).
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> signatures;
  GDBusConnection* conn = nullptr;  // referenced by the owning Connection's GObject ref below
  // Weak because the filter state holds this state strongly; a strong pointer back would make a
  // cycle.
  std::weak_ptr<Connection::FilterState> filter;
  unsigned id = 0;
  std::mutex mu;
  std::condition_variable idle;
  int in_flight = 0;
  bool closed = false;

  // Claims the registration for one call. Test and count happen under one lock, so a call is
  // either refused or waited for by the destructor. A true answer needs one matching Leave, or the
  // destructor waits forever.
  bool Enter() {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++in_flight;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu);
    if (--in_flight == 0) idle.notify_all();
  }
};

// ---- filters ----

namespace {

// Orders (path, interface) keys; looks them up by views without copying the message's fields.
struct ByPathInterface {
  using is_transparent = void;
  using View = std::pair<std::string_view, std::string_view>;
  static View AsView(const std::pair<std::string, std::string>& k) { return {k.first, k.second}; }
  static View AsView(const View& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    // Both kinds of key are compared as pairs of views, path first and then interface, so look-ups
    // follow the same order as the stored keys.
    return AsView(a) < AsView(b);
  }
};

}  // namespace

struct Connection::FilterState {
  Interceptor interceptor = Interceptor::None;
  // Guards the queues, the sink and the registrations; interceptor and unique_name are set before
  // the filter is installed and don't change afterwards.
  std::mutex mu;
  // Weak, so a consumer ends its subscription by dropping the queue; Filter clears expired entries
  // at a later signal.
  std::vector<std::weak_ptr<SignalQueue>> queues;
  std::function<void(Message)> eavesdrop_sink;
  std::string unique_name;
  // Registrations by (path, interface): the calls of their methods that never block are
  // answered here, on the I/O thread.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Registration::State>, ByPathInterface> registrations;
};

namespace {

// The unique names of this process's own connections: calls from them are nested calls.
struct OwnNames {
  std::mutex mu;
  // Counted, since two Connection objects may wrap the same GDBus connection and so share its
  // unique name; the entry goes with the last one.
  std::map<std::string, int, std::less<>> names;

  void Add(const std::string& name) {
    // An empty name would match calls whose sender is missing, since Str gives "" for those as
    // well.
    if (name.empty()) return;
    std::lock_guard lock(mu);
    ++names[name];
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = names.find(name);
    if (it != names.end() && --it->second <= 0) names.erase(it);
  }
  bool Has(std::string_view name) {
    std::lock_guard lock(mu);
    return names.find(name) != names.end();
  }
  static OwnNames& Get() {
    static NoDestroy<OwnNames> own;
    return own.get();
  }
};

// Exceptions stop here: the callers are C callbacks or pool jobs, and their Leave must still run
// after the handler. The log gets the reason, the remote caller only "internal error".
MethodReply RunHandler(const Registration::State& st, const MethodCall& call) {
  try {
    return st.handler(call);
  } catch (const std::exception& e) {
    TLOG_ERROR("method {} failed: {}", call.member, e.what());
  } catch (...) {
    TLOG_ERROR("method {} failed", call.member);
  }
  return tl::unexpected(DBusError{"org.freedesktop.DBus.Error.Failed", "internal error"});
}

// Checks a successful reply against the method's declared out arguments.
std::optional<Variant> ReplyBody(const MethodReply& reply, std::string_view member, const std::string& expected) {
  Variant body = Variant::Tuple(*reply);
  // A method declared to return a string and an int32 must answer exactly "(si)"; no conversion is
  // tried.
  if (std::string_view(g_variant_get_type_string(body.get())) != expected) {
    TLOG_ERROR("method {} replied with {} instead of {}", member, body.Signature(), expected);
    return std::nullopt;
  }
  return body;
}

// Answers a call whose method never blocks, on the thread that read it. False (nothing done)
// when the call is not one to answer here: the bus library then dispatches it as usual and
// refuses what does not match the declaration.
bool AnswerHere(GDBusConnection* conn, Connection::FilterState& fs, GDBusMessage* message) {
  // A call accepted below is answered in any case, so one that wants no reply goes the usual way.
  if ((g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0) return false;
  const gchar* path = g_dbus_message_get_path(message);
  const gchar* interface = g_dbus_message_get_interface(message);
  const gchar* member = g_dbus_message_get_member(message);
  if (path == nullptr || interface == nullptr || member == nullptr) return false;
  std::shared_ptr<Registration::State> st;
  {
    std::lock_guard lock(fs.mu);
    if (fs.registrations.empty()) return false;
    auto it = fs.registrations.find(ByPathInterface::View(path, interface));
    if (it == fs.registrations.end()) return false;
    // The shared pointer keeps the state alive after the lock is dropped; the handler then runs
    // without the lock and doesn't hold up other users of the filter state.
    st = it->second;
  }
  auto sig = st->signatures.find(std::string_view(member));
  if (sig == st->signatures.end() || st->dispatch(member) != Dispatch::Inline) return false;
  // Both sides are without parentheses, "su" for a string and a uint32; a call without arguments
  // compares "" with "".
  if (sig->second.first != Str(g_dbus_message_get_signature(message))) return false;
  if (!st->Enter()) return false;
  GVariant* args = g_dbus_message_get_body(message);
  MethodCall call{Str(g_dbus_message_get_sender(message)), path, interface, member,
                  args != nullptr ? Variant::Adopt(args).Children() : std::vector<Variant>{}};
  MethodReply reply = RunHandler(*st, call);
  std::optional<Variant> body;
  if (reply) {
    body = ReplyBody(reply, call.member, sig->second.second);
    if (!body) reply = tl::unexpected(DBusError{"org.freedesktop.DBus.Error.Failed", "internal reply type error"});
  }
  GDBusMessage* answer = nullptr;
  if (reply) {
    answer = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(answer, body->get());
  } else {
    answer = g_dbus_message_new_method_error_literal(message, reply.error().name.c_str(), reply.error().message.c_str());
  }
  GError* err = nullptr;
  // A failed send is only logged: the handler has run, and returning true keeps the call from
  // being dispatched a second time.
  if (!g_dbus_connection_send_message(conn, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &err)) {
    TLOG_ERROR("method {} reply not sent: {}", call.member, FromGError("", err).Text());
  }
  g_object_unref(answer);
  // Comes after the send, so the registration's destructor also waits until the answer has been
  // handed to the connection.
  st->Leave();
  return true;
}

// Runs on GDBus's message thread for traffic in both directions. Returning message passes it on;
// returning null consumes it, and then its reference must be dropped here. The lock is released
// before the sink, a method handler or a queue is called, so a slow one doesn't block Subscribe or
// Register on the mutex.
GDBusMessage* Filter(GDBusConnection* conn, GDBusMessage* message, gboolean incoming, gpointer user_data) {
  auto& fs = **static_cast<std::shared_ptr<Connection::FilterState>*>(user_data);
  GDBusMessageType type = g_dbus_message_get_message_type(message);
  switch (fs.interceptor) {
    case Connection::Interceptor::Session:
      // On the session bus incoming signals don't count as activity, while incoming calls and
      // replies and all outgoing messages do; on the system bus everything counts.
      if (!incoming || type != G_DBUS_MESSAGE_TYPE_SIGNAL) ResetActivity();
      break;
    case Connection::Interceptor::System:
      ResetActivity();
      break;
    case Connection::Interceptor::None:
      break;
  }
  if (!incoming) return message;
  std::unique_lock lock(fs.mu);
  if (fs.eavesdrop_sink) {
    const gchar* dest = g_dbus_message_get_destination(message);
    // Eavesdropped traffic is addressed to others; the library must never answer it.
    if (dest != nullptr && fs.unique_name != dest) {
      auto sink = fs.eavesdrop_sink;
      lock.unlock();
      sink(ToMessage(message));
      g_object_unref(message);
      return nullptr;
    }
  }
  if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    lock.unlock();
    if (AnswerHere(conn, fs, message)) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }
  if (type == G_DBUS_MESSAGE_TYPE_SIGNAL && !fs.queues.empty()) {
    std::vector<std::shared_ptr<SignalQueue>> live;
    for (auto it = fs.queues.begin(); it != fs.queues.end();) {
      auto q = it->lock();
      // Expired and closed queues are dropped in the same pass that gathers strong references to
      // the live ones.
      if (!q || q->Closed()) {
        it = fs.queues.erase(it);
      } else {
        live.push_back(std::move(q));
        ++it;
      }
    }
    lock.unlock();
    if (!live.empty()) {
      // Converted once, and only if someone listens; each queue stores its own copy.
      Message m = ToMessage(message);
      for (auto& q : live) q->Deliver(m);
    }
  }
  return message;
}

// While calls wait for want of a worker, the bus loop asks the pool again every second.
void RetryWorkersLater() {
  static std::atomic<bool> scheduled{false};
  // The exchange lets one caller start the timer; the others find it running. The flag is cleared
  // only when Retry reports that it is done, which also ends the timer.
  if (scheduled.exchange(true)) return;
  BusLoop::Get().After(std::chrono::seconds(1), [] {
    bool done = WorkerPool::Shared().Retry();
    if (done) scheduled = false;
    return !done;
  });
}

// Sends the one answer to inv, which the return functions take over, so inv must not be used
// afterwards. A reply of the wrong type becomes an error for the remote caller.
void Complete(GDBusMethodInvocation* inv, const Registration::State& st, const MethodReply& reply) {
  if (!reply) {
    g_dbus_method_invocation_return_dbus_error(inv, reply.error().name.c_str(), reply.error().message.c_str());
    return;
  }
  const char* member = g_dbus_method_invocation_get_method_name(inv);
  auto sig = st.signatures.find(std::string_view(member));
  auto body = ReplyBody(reply, member, sig != st.signatures.end() ? sig->second.second : "()");
  if (!body) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "internal reply type error");
    return;
  }
  g_dbus_method_invocation_return_value(inv, body->get());
}

// Runs on the bus loop thread, so work that may block must not be done here. Inline calls are
// answered in place; the others go to the pool together with inv, which the job then answers. An
// accepted call has one Enter, and its Leave follows the answer.
void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* inv, gpointer user_data) {
  // Copies the shared pointer, as the library may free user_data once the object is unregistered.
  auto st = *static_cast<std::shared_ptr<Registration::State>*>(user_data);
  if (!st->Enter()) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownObject", "object is gone");
    return;
  }
  MethodCall call{Str(sender), Str(path), Str(interface), Str(method), Variant::Adopt(parameters).Children()};
  Dispatch dispatch = st->dispatch(call.member);
  // Reached when AnswerHere left the call to the library, for example because no reply is wanted.
  if (dispatch == Dispatch::Inline) {
    Complete(inv, *st, RunHandler(*st, call));
    st->Leave();
    return;
  }
  // A caller on one of this process's own connections may be a handler that holds a worker while
  // it waits for this answer, so its calls get their own lane, whatever the dispatch rule says.
  Lane lane = OwnNames::Get().Has(call.sender)     ? Lane::Own
              : dispatch == Dispatch::Interactive ? Lane::Interactive
                                                  : Lane::Ordinary;
  bool running = WorkerPool::Shared().Submit(lane, [st, call = std::move(call), inv] {
    Complete(inv, *st, RunHandler(*st, call));
    st->Leave();
  });
  if (!running) RetryWorkersLater();
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {nullptr}};

}  // namespace

// Withdraws the object in steps: first the filter's entry, so AnswerHere finds no new calls; then
// the library's registration; then closed, which refuses calls already on their way; then the wait
// for running handlers. A handler must therefore not destroy its own registration, as its own call
// would be waited for forever.
Registration::~Registration() {
  if (!state_) return;
  if (auto fs = state_->filter.lock()) {
    std::lock_guard lock(fs->mu);
    auto it = fs->registrations.find(ByPathInterface::View(state_->path, state_->interface));
    if (it != fs->registrations.end() && it->second == state_) fs->registrations.erase(it);
  }
  g_dbus_connection_unregister_object(state_->conn, state_->id);
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->idle.wait(lock, [&] { return state_->in_flight == 0; });
  lock.unlock();
  // The reference taken in Register; dropped last, since the unregister call above needs the
  // connection.
  g_object_unref(state_->conn);
}

// ---- Connection ----

Connection::Connection(GDBusConnection* conn, Interceptor interceptor)
    : conn_(conn), filter_(std::make_shared<FilterState>()) {
  // Filled in before the filter is installed, because Filter may run on another thread as soon as
  // it is added.
  filter_->interceptor = interceptor;
  filter_->unique_name = UniqueName();
  OwnNames::Get().Add(filter_->unique_name);
  // The filter gets its own shared pointer to the state, freed by the destroy notify, so a Filter
  // still running while the Connection is destroyed has a valid state.
  filter_id_ = g_dbus_connection_add_filter(
      conn_, Filter, new std::shared_ptr<FilterState>(filter_),
      [](gpointer p) { delete static_cast<std::shared_ptr<FilterState>*>(p); });
}

Connection::~Connection() {
  g_dbus_connection_remove_filter(conn_, filter_id_);
  OwnNames::Get().Remove(filter_->unique_name);
  g_object_unref(conn_);
}

namespace {

// A new connection of our own to the bus (not GDBus's shared one); null with *err set on failure.
GDBusConnection* DialBus(GBusType type, GError** err) {
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, err);
  if (address == nullptr) return nullptr;
  // Both flags are needed: one for the client side of the authentication, the other to greet the
  // bus and get a unique name.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err);
  g_free(address);
  return c;
}

}  // namespace

base::Result<std::shared_ptr<Connection>> Connection::OpenPrivate(Bus bus) {
  GError* err = nullptr;
  GDBusConnection* c = DialBus(bus == Bus::Session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, &err);
  if (c == nullptr) return tl::unexpected(FromGError("", err));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return std::shared_ptr<Connection>(new Connection(c, Interceptor::None));
}

bool Connection::IsClosed() const { return g_dbus_connection_is_closed(conn_); }

std::string Connection::UniqueName() const { return Str(g_dbus_connection_get_unique_name(conn_)); }

base::Result<std::vector<Variant>> Connection::Call(std::string_view destination, std::string_view path,
                                                    std::string_view interface, std::string_view method,
                                                    const std::vector<Variant>& args,
                                                    std::chrono::milliseconds timeout) const {
  std::string d(destination), p(path), i(interface), m(method);
  Variant params = Variant::Tuple(args);
  GError* err = nullptr;
  // Blocks the calling thread until an answer, an error or the timeout. The null reply type
  // accepts any signature, so callers check the values themselves.
  GVariant* reply = g_dbus_connection_call_sync(conn_, d.empty() ? nullptr : d.c_str(), p.c_str(), i.c_str(), m.c_str(),
                                                params.get(), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(timeout.count()), nullptr, &err);
  if (reply == nullptr) return tl::unexpected(FromGError("", err));
  return Variant::Take(reply).Children();  // the reply is ours: one reference, not floating
}

// Broadcast signals reach Filter and the queues only if the bus has been given a rule that matches
// them.
base::Status Connection::AddMatch(std::string_view rule) const {
  auto r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", {MakeString(rule)});
  if (!r) return tl::unexpected(r.error());
  return {};
}

base::Status Connection::EmitSignal(std::string_view path, std::string_view interface, std::string_view name,
                                    const std::vector<Variant>& args) const {
  std::string p(path), i(interface), n(name);
  Variant params = Variant::Tuple(args);
  GError* err = nullptr;
  if (!g_dbus_connection_emit_signal(conn_, nullptr, p.c_str(), i.c_str(), n.c_str(), params.get(), &err)) {
    return tl::unexpected(FromGError("", err));
  }
  return {};
}

base::Result<uint32_t> Connection::RequestName(std::string_view name, uint32_t flags) const {
  auto r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                {MakeString(name), MakeUint32(flags)});
  if (!r) return tl::unexpected(r.error());
  auto code = r->empty() ? std::nullopt : ReadUint32(r->front());
  if (!code) return base::Fail("RequestName: unexpected reply");
  // The code is the bus's own result number: success here means that the bus answered, not that
  // the name is now owned.
  return *code;
}

base::Result<std::unique_ptr<Registration>> Connection::Register(std::string_view path, const InterfaceDecl& decl,
                                                                 MethodHandler handler, Dispatch dispatch) {
  return Register(path, decl, std::move(handler), [dispatch](std::string_view) { return dispatch; });
}

base::Result<std::unique_ptr<Registration>> Connection::Register(std::string_view path, const InterfaceDecl& decl,
                                                                 MethodHandler handler, DispatchRule dispatch) {
  // The library wants named arguments; the names do not matter for dispatch.
  InterfaceDecl named;
  named.name = decl.name;
  for (const auto& m : decl.methods) {
    MethodDecl nm{m.name, {}, {}};
    // The count runs on from in to out arguments, so two in and one out become arg0, arg1 and
    // arg2.
    int n = 0;
    for (const auto& a : m.in) nm.in.push_back({"arg" + std::to_string(n++), a.signature});
    for (const auto& a : m.out) nm.out.push_back({"arg" + std::to_string(n++), a.signature});
    named.methods.push_back(std::move(nm));
  }
  std::string xml = "<node>\n" + InterfaceXml(named) + "</node>\n";
  GError* err = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &err);
  if (node == nullptr) return tl::unexpected(FromGError("interface description", err));

  auto state = std::make_shared<Registration::State>();
  state->path = std::string(path);
  state->interface = decl.name;
  state->handler = std::move(handler);
  state->dispatch = dispatch ? std::move(dispatch) : DispatchRule([](std::string_view) { return Dispatch::Worker; });
  for (const auto& m : decl.methods) {
    std::string in, out = "(";
    for (const auto& a : m.in) in += a.signature;
    for (const auto& a : m.out) out += a.signature;
    state->signatures[m.name] = {std::move(in), out + ")"};
  }
  // Keeps the GDBus connection alive until ~Registration, even if the Connection object goes
  // first.
  state->conn = static_cast<GDBusConnection*>(g_object_ref(conn_));
  state->filter = filter_;
  std::string p(path);
  unsigned id = BusLoop::Get().Invoke([&] {
    return g_dbus_connection_register_object(
        conn_, p.c_str(), node->interfaces[0], &kVTable, new std::shared_ptr<Registration::State>(state),
        [](gpointer d) { delete static_cast<std::shared_ptr<Registration::State>*>(d); }, &err);
  });
  // Registering takes its own reference to the interface description, so the node can go whether
  // it worked or not.
  g_dbus_node_info_unref(node);
  if (id == 0) {
    // The state doesn't release the connection by itself, so a failed registration must do it
    // here.
    g_object_unref(state->conn);
    return tl::unexpected(FromGError("", err));
  }
  state->id = id;
  {
    std::lock_guard lock(filter_->mu);
    // Entered only once the object is registered and its id is set; until then a call simply takes
    // the library's way.
    filter_->registrations[{state->path, state->interface}] = state;
  }
  return std::make_unique<Registration>(std::move(state));
}

std::shared_ptr<SignalQueue> Connection::Subscribe(size_t capacity) {
  auto q = std::make_shared<SignalQueue>(capacity);
  std::lock_guard lock(filter_->mu);
  filter_->queues.push_back(q);
  return q;
}

void Connection::SetEavesdropSink(std::function<void(Message)> sink) {
  std::lock_guard lock(filter_->mu);
  filter_->eavesdrop_sink = std::move(sink);
}

// ---- shared connections ----

base::Result<Conn> OpenShared(Connection::Bus bus) {
  GBusType type = bus == Connection::Bus::Session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM;
  GError* err = nullptr;
  // The library's own shared connection: other libraries of the process (the keyring client)
  // use it too, so their traffic passes the interceptor as well.
  GDBusConnection* c = g_bus_get_sync(type, nullptr, &err);
  // A closed shared connection is replaced by one dialled here, which other users of
  // g_bus_get_sync don't share.
  if (c != nullptr && g_dbus_connection_is_closed(c)) {
    g_object_unref(c);
    c = nullptr;
    c = DialBus(type, &err);
  }
  if (c == nullptr) return tl::unexpected(FromGError("", err));
  // Connections from g_bus_get_sync end the process when the bus goes away unless this is turned
  // off.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Conn(new Connection(c, bus == Connection::Bus::Session ? Connection::Interceptor::Session
                                                                 : Connection::Interceptor::System));
}

namespace {

struct SharedSlot {
  std::mutex mu;
  Conn conn;
};

base::Result<Conn> Shared(SharedSlot& slot, Connection::Bus bus) {
  // Held while dialling, so threads that arrive together get one connection. A failed attempt
  // leaves the slot as it was, and the next call tries again. Subscriptions and registrations made
  // on a closed connection aren't carried over to its replacement.
  std::lock_guard lock(slot.mu);
  if (slot.conn && !slot.conn->IsClosed()) return slot.conn;
  auto fresh = OpenShared(bus);
  if (!fresh) return fresh;
  slot.conn = *fresh;
  return slot.conn;
}

}  // namespace

base::Result<Conn> SessionBus() {
  static NoDestroy<SharedSlot> slot;
  return Shared(slot.get(), Connection::Bus::Session);
}

base::Result<Conn> SystemBus() {
  static NoDestroy<SharedSlot> slot;
  return Shared(slot.get(), Connection::Bus::System);
}

}  // namespace talvex::infrastructure::dbus_conn
