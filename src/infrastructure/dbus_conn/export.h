#pragma once
// The export layer: an object declares its interface and the layer puts it on the bus.
//
//   class Daemon : public dbus_conn::DBusProxy {
//    public:
//     std::string GetDBusInterface() const override { return "com.talvex.x.Daemon"; }
//     std::string GetDBusName() const override { return "com.talvex.x.Daemon"; }
//     std::string GetDBusPath() const override { return "/com/talvex/x/Daemon"; }
//     std::vector<MethodSpec> MakeMethods() override {
//       return {Method("Echo", this, &Daemon::Echo), Method("Who", this, &Daemon::Who)};
//     }
//     std::vector<PropertySpec> MakePropSpec() override { return {Prop("Name", name_)}; }
//     std::vector<SignalDecl> MakeSignals() override { return {{"Changed", {{"", "av"}}}}; }
//     Reply<std::string> Echo(std::string s) { return s; }
//     Reply<> Who(Sender caller) { return NewError("Who", Status(...)); }
//     PropField<std::string> name_;
//   };
//   auto conn = dbus_conn::SessionBus();  SetupDBus(*conn, daemon);
//
// Method handlers run on the worker pool (unless declared otherwise, see MethodSpec::Dispatched);
// properties are read live through PropField (a value with its own lock, so that readers on bus
// threads never see a half-written value), on the bus library's I/O thread: a property read
// never waits for a worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/variant.h"

namespace talvex::infrastructure::dbus_conn {

// A handler parameter of this type receives the caller's unique bus name; it is not part of the
// D-Bus signature.
struct Sender {
  std::string name;
};

// What a typed handler returns: its out values, or a D-Bus error.
template <class... T>
class Reply {
 public:
  Reply(DBusError e) : v_(std::in_place_index<1>, std::move(e)) {}
  Reply() requires(sizeof...(T) == 0) : v_(std::in_place_index<0>) {}
  // No error gives an empty method return.
  Reply(std::optional<DBusError> e) requires(sizeof...(T) == 0) {
    if (e) v_.template emplace<1>(std::move(*e));
  }
  template <class... U>
    requires(sizeof...(T) > 0 && sizeof...(U) == sizeof...(T) && (std::is_convertible_v<U, T> && ...))
  Reply(U&&... u) : v_(std::in_place_index<0>, std::forward<U>(u)...) {}

  bool ok() const { return v_.index() == 0; }
  const std::tuple<T...>& values() const { return std::get<0>(v_); }
  const DBusError& error() const { return std::get<1>(v_); }

 private:
  std::variant<std::tuple<T...>, DBusError> v_;
};

struct MethodSpec {
  MethodDecl decl;
  MethodHandler handler;
  Dispatch dispatch = Dispatch::Worker;  // where the calls run (connection.h)

  // The same method, dispatched as given: Method("Confirm", ...).Dispatched(Dispatch::Interactive).
  MethodSpec Dispatched(Dispatch d) && {
    dispatch = d;
    return std::move(*this);
  }
};

struct PropertySpec {
  std::string name;
  std::string signature;
  std::function<Variant()> get;  // the live value
  // A number that changes whenever the value does. Without it the value is read afresh for
  // every GetAll; with it a GetAll reply built earlier is reused until one of them changes.
  std::function<uint64_t()> version = nullptr;
};

// A property value with its own lock: read by bus threads, written by the object's setters.
template <class T>
class PropField {
 public:
  PropField() = default;
  explicit PropField(T v) : value_(std::move(v)) {}
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Stores v; false (nothing stored) when it equals the current value.
  bool Store(T v) {
    std::lock_guard lock(mu_);
    if (value_ == v) return false;
    value_ = std::move(v);
    version_.fetch_add(1, std::memory_order_release);
    return true;
  }
  void Set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    version_.fetch_add(1, std::memory_order_release);
  }
  // Moves on with every store, after the value is in place: a reader that reads the version and
  // then the value holds a value at least as new as that version.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  T value_{};
  std::atomic<uint64_t> version_{0};
};

template <class T>
PropertySpec Prop(std::string name, const PropField<T>& field) {
  return {std::move(name), DBusType<T>::Signature(), [&field] { return Variant::From(field.Get()); },
          [&field] { return field.Version(); }};
}

namespace detail {

template <class F>
struct Callable : Callable<decltype(&F::operator())> {};
template <class R, class C, class... A>
struct Callable<R (C::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class C, class... A>
struct Callable<R (C::*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct Callable<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <class R>
struct ReplyTypes;
template <class... T>
struct ReplyTypes<Reply<T...>> {
  static std::vector<ArgDecl> Decls() { return {ArgDecl{"", DBusType<T>::Signature()}...}; }
  static std::vector<Variant> Values(const Reply<T...>& r) {
    return std::apply([](const auto&... v) { return std::vector<Variant>{Variant::From(v)...}; }, r.values());
  }
};

template <class A>
void AddIn(std::vector<ArgDecl>& in) {
  if constexpr (!std::is_same_v<A, Sender>) in.push_back({"", DBusType<A>::Signature()});
}

// Converts the call's arguments into the handler's parameters.
template <class A>
std::optional<A> TakeArg(const MethodCall& call, size_t& next) {
  if constexpr (std::is_same_v<A, Sender>) {
    return Sender{call.sender};
  } else {
    if (next >= call.args.size()) return std::nullopt;
    return DBusType<A>::From(call.args[next++]);
  }
}

template <class F, class Args, size_t... I>
MethodReply Invoke(F& f, const MethodCall& call, std::index_sequence<I...>) {
  using R = typename Callable<F>::Result;
  [[maybe_unused]] size_t next = 0;
  std::tuple<std::optional<std::tuple_element_t<I, Args>>...> args;
  ((std::get<I>(args) = TakeArg<std::tuple_element_t<I, Args>>(call, next)), ...);
  if (!(std::get<I>(args).has_value() && ...)) {
    return tl::unexpected(DBusError{"org.freedesktop.DBus.Error.InvalidArgs", "invalid arguments"});
  }
  R reply = f(std::move(*std::get<I>(args))...);
  if (!reply.ok()) return tl::unexpected(reply.error());
  return ReplyTypes<R>::Values(reply);
}

}  // namespace detail

// A method from a callable taking plain values (and optionally a Sender) and returning Reply<...>.
template <class F>
MethodSpec Method(std::string name, F f) {
  using Args = typename detail::Callable<F>::Args;
  using R = typename detail::Callable<F>::Result;
  MethodSpec spec;
  spec.decl.name = std::move(name);
  std::apply([&](auto... a) { (detail::AddIn<decltype(a)>(spec.decl.in), ...); }, Args{});
  spec.decl.out = detail::ReplyTypes<R>::Decls();
  spec.handler = [f = std::move(f)](const MethodCall& call) mutable {
    return detail::Invoke<F, Args>(f, call, std::make_index_sequence<std::tuple_size_v<Args>>{});
  };
  return spec;
}

// A method from a member function of the object.
template <class Obj, class R, class... A>
MethodSpec Method(std::string name, Obj* self, R (Obj::*fn)(A...)) {
  return Method(std::move(name), [self, fn](A... a) -> R { return (self->*fn)(std::forward<A>(a)...); });
}

// A method with explicit signatures and a raw handler (values as Variants).
inline MethodSpec RawMethod(std::string name, std::vector<std::string> in, std::vector<std::string> out,
                            MethodHandler handler) {
  MethodSpec spec;
  spec.decl.name = std::move(name);
  for (auto& s : in) spec.decl.in.push_back({"", std::move(s)});
  for (auto& s : out) spec.decl.out.push_back({"", std::move(s)});
  spec.handler = std::move(handler);
  return spec;
}

class CallMonitor;

// What every exported object declares.
class DBusCore {
 public:
  virtual ~DBusCore() = default;
  virtual std::string GetDBusInterface() const = 0;
  virtual std::string GetDBusName() const = 0;
  virtual std::string GetDBusPath() const = 0;
  virtual std::vector<PropertySpec> MakePropSpec() { return {}; }
  virtual std::vector<SignalDecl> MakeSignals() { return {}; }
  virtual std::vector<MethodSpec> MakeMethods() { return {}; }
};

// The export record every exported object derives from: the declared interface plus the
// property and signal operations that use the connection it was exported on.
class DBusProxy : public DBusCore {
 public:
  DBusProxy();
  ~DBusProxy() override;
  DBusProxy(const DBusProxy&) = delete;
  DBusProxy& operator=(const DBusProxy&) = delete;

  // Takes the object off the bus (handlers in flight finish first). An object that may be
  // destroyed while exported calls this first thing in its destructor.
  void Unexport();

  // The connection the object is exported on; null before a successful export.
  Conn GetConn() const;

  // Store the value and announce it when it differs from the field.
  void SetBoolProp(PropField<bool>& field, std::string_view name, bool value);
  void SetInt64Prop(PropField<int64_t>& field, std::string_view name, int64_t value);
  void SetStrProp(PropField<std::string>& field, std::string_view name, std::string value);
  void SetMapProp(PropField<VariantMap>& field, std::string_view name, VariantMap value);

  // org.freedesktop.DBus.Properties.PropertiesChanged (iface, {name: value}, []).
  void Emit(std::string_view name, const Variant& value);
  // Interface "." name with one argument of type "av" holding values in order.
  base::Status SignalEmit(std::string_view name, const std::vector<Variant>& values);
  // Interface "." name with the values as separate arguments.
  base::Status EmitTyped(std::string_view name, const std::vector<Variant>& args);

  // The named error form: interface "." method, one string argument (the error's text).
  DBusError NewError(std::string_view method, const base::Error& err) const;
  // None for success (the method then returns normally).
  std::optional<DBusError> NewError(std::string_view method, const base::Status& status) const;

 private:
  friend base::Status SetupDBus(const Conn& conn, DBusProxy& object);
  struct Exported;
  mutable std::mutex mu_;
  std::shared_ptr<Exported> exported_;
};

// Exports the object's methods, the Properties and Introspectable interfaces, requests the bus
// name (do not queue) and starts the call monitor. Fails with "name '<name>' has exists" unless
// the object becomes the primary owner.
base::Status SetupDBus(const Conn& conn, DBusProxy& object);

// The introspection document the export serves for the object.
std::string IntrospectionXml(DBusCore& object);

// The coded error form: errno's GenErrorByErr as a D-Bus error ("org.freedesktop.DBus.Error.Failed"
// with the JSON coded error; code 7500 for an error that carries no code).
DBusError CodedError(const base::Error& err);

// org.freedesktop.DBus.GetConnectionUnixProcessID.
base::Result<uint32_t> GetConnPID(const Conn& conn, std::string_view name);
// The executable of the process owning the unique bus name.
base::Result<std::string> GetDbusSender(std::string_view name, const Conn& conn);

// Logs the calls of the object's interface seen on the bus (debug level), from a private
// connection. Returns null, after logging why, when the bus does not allow it.
std::unique_ptr<CallMonitor> DbusCallMonitor(const Conn& conn, DBusCore& object);

class CallMonitor {
 public:
  struct State;
  explicit CallMonitor(std::shared_ptr<State> state);
  ~CallMonitor();  // closes the queue and waits for the thread
  CallMonitor(const CallMonitor&) = delete;
  CallMonitor& operator=(const CallMonitor&) = delete;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvex::infrastructure::dbus_conn
