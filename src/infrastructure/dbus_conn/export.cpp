/*
 * Puts an object on the bus and keeps it there: its declared methods, a Properties interface over
 * its live fields and an introspection document. SetupDBus gathers the object's declarations,
 * registers three interfaces on one path, takes the bus name and only then stores the shared
 * export record in the object. From then on the setters store a value and Emit announces it
 * through that record, while SignalEmit and EmitTyped send the object's own signals. Unexport
 * takes the record away again, and mu_ guards just the pointer to it, never a bus call. The last
 * functions turn a bus name into a process id and an executable path.
 */
#include "infrastructure/dbus_conn/export.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"

namespace talvex::infrastructure::dbus_conn {
namespace {

constexpr std::string_view kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr std::string_view kIntrospectableIface = "org.freedesktop.DBus.Introspectable";
constexpr uint32_t kNameFlagDoNotQueue = 4;
constexpr uint32_t kNameReplyPrimaryOwner = 1;

// Built on first use and shared afterwards; the initialisation of a function-local static is
// thread-safe.
const InterfaceDecl& IntrospectableDecl() {
  static const InterfaceDecl decl{std::string(kIntrospectableIface), {{"Introspect", {}, {{"xml_data", "s"}}}}, {}, {}};
  return decl;
}

const InterfaceDecl& PropertiesDecl() {
  static const InterfaceDecl decl{
      std::string(kPropertiesIface),
      {{"Get", {{"interface_name", "s"}, {"property_name", "s"}}, {{"value", "v"}}},
       {"GetAll", {{"interface_name", "s"}}, {{"props", "a{sv}"}}},
       {"Set", {{"interface_name", "s"}, {"property_name", "s"}, {"value", "v"}}, {}}},
      {{"PropertiesChanged",
        {{"interface_name", "s"}, {"changed_properties", "a{sv}"}, {"invalidated_properties", "as"}}}},
      {}};
  return decl;
}

// Takes the method and property lists from the caller, so that SetupDBus describes exactly the
// handlers and getters it registers. Every property is declared "read", which matches the refusal
// of Set in PropertiesHandler.
InterfaceDecl ObjectDecl(DBusCore& object, const std::vector<MethodSpec>& methods,
                         const std::vector<PropertySpec>& props) {
  InterfaceDecl decl;
  decl.name = object.GetDBusInterface();
  for (const auto& m : methods) decl.methods.push_back(m.decl);
  decl.signals = object.MakeSignals();
  for (const auto& p : props) decl.properties.push_back({p.name, p.signature, "read", {}});
  return decl;
}

std::string Document(const std::string& node_name, const InterfaceDecl& object_decl) {
  return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
         "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
         "<node name=\"" +
         node_name + "\">\n" + InterfaceXml(IntrospectableDecl()) + InterfaceXml(PropertiesDecl()) +
         InterfaceXml(object_decl) + "</node>\n";
}

MethodReply Fault(std::string name, std::string message) {
  return tl::unexpected(DBusError{std::move(name), std::move(message)});
}

// Calls each getter in turn, so the values are not one snapshot: a property set during the loop
// may show its new value beside older ones.
Variant AllValues(const std::vector<PropertySpec>& props) {
  VariantMap all;
  for (const auto& p : props) all[p.name] = p.get();
  return MakeVariantMap(all);
}

// The GetAll reply of an interface, kept while none of its properties changes. Only when every
// property tells its changes (a version); otherwise every GetAll reads them all afresh. The bus
// threads that may answer the interface share it.
class GetAllCache {
 public:
  // One property without a version turns the cache off for the whole interface, since a change to
  // it could not be noticed.
  explicit GetAllCache(const std::vector<PropertySpec>& props)
      : keep_(std::all_of(props.begin(), props.end(), [](const PropertySpec& p) { return bool(p.version); })),
        versions_(props.size()) {}

  // The lock is held while the reply is built, so threads that arrive together wait for one build
  // instead of each making their own. Example: with stored versions {3, 5} and live versions {3,
  // 6} the second comparison fails, {3, 6} is stored and the reply is built anew; the next call
  // finds both equal and returns the kept reply.
  Variant Get(const std::vector<PropertySpec>& props) {
    if (!keep_) return AllValues(props);
    std::lock_guard lock(mu_);
    // Stored versions start at 0, as those of a fresh PropField do, so equal versions alone would
    // not prove that a reply was ever built.
    bool current = !reply_.Empty();
    for (size_t i = 0; current && i < props.size(); ++i) current = versions_[i] == props[i].version();
    if (current) return reply_;
    // The versions first: a value stored meanwhile is newer than its version here, and the next
    // call builds the reply again.
    for (size_t i = 0; i < props.size(); ++i) versions_[i] = props[i].version();
    reply_ = AllValues(props);
    return reply_;
  }

 private:
  const bool keep_;
  std::mutex mu_;
  std::vector<uint64_t> versions_;
  Variant reply_;
};

// The standard Properties interface over read-only, live properties.
MethodHandler PropertiesHandler(std::string iface, std::vector<PropertySpec> props) {
  // Must come before the next statement, which moves props away. The cache holds a mutex and
  // cannot be copied, so the handler keeps it by shared pointer and copies of the handler use the
  // same cache.
  auto cache = std::make_shared<GetAllCache>(props);
  return [iface = std::move(iface), props = std::move(props), cache](const MethodCall& call) -> MethodReply {
    auto in_iface = ReadString(call.args.at(0)).value_or("");
    if (in_iface != iface) {
      return Fault("org.freedesktop.DBus.Error.UnknownInterface", "No such interface '" + in_iface + "'");
    }
    // Answered before the second argument is read, because GetAll has only the interface name.
    if (call.member == "GetAll") return std::vector<Variant>{cache->Get(props)};
    auto name = ReadString(call.args.at(1)).value_or("");
    // The search does not stop at a match: of two properties with the same name the last one
    // counts, as in AllValues, where the later value overwrites the earlier.
    const PropertySpec* found = nullptr;
    for (const auto& p : props) {
      if (p.name == name) found = &p;
    }
    if (found == nullptr) return Fault("org.freedesktop.DBus.Error.UnknownProperty", "No such property '" + name + "'");
    // Checked after the lookup, so setting an unknown name reports UnknownProperty and only an
    // existing one reports PropertyReadOnly.
    if (call.member == "Set") {
      return Fault("org.freedesktop.DBus.Error.PropertyReadOnly", "Property '" + name + "' is not writable");
    }
    // Get declares its result as "v", so the value is boxed in a variant whatever its own type is.
    return std::vector<Variant>{Variant::Box(found->get())};
  };
}

std::string PrintValues(const std::vector<Variant>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i].Print();
  }
  return log::Mask(out + "]");
}

}  // namespace

// Everything that lives as long as one export. It is shared so that Emit can copy the pointer
// under mu_ and go on using the connection, path and interface name after the lock is released,
// even if Unexport runs meanwhile.
struct DBusProxy::Exported {
  Conn conn;
  std::string iface;
  std::string path;
  std::vector<std::unique_ptr<Registration>> registrations;
  std::unique_ptr<CallMonitor> monitor;
};

DBusProxy::DBusProxy() = default;

// The derived object's fields are already gone here, while property getters refer to them; hence
// the rule that a derived destructor calls Unexport itself. This second call then finds no record
// and does nothing.
DBusProxy::~DBusProxy() { Unexport(); }

void DBusProxy::Unexport() {
  // The record is taken out under the lock but torn down after it. Teardown waits for running
  // handlers, and a handler may call Emit or GetConn, which need mu_; waiting with the lock held
  // would deadlock.
  std::shared_ptr<Exported> gone;
  {
    std::lock_guard lock(mu_);
    gone = std::move(exported_);
  }
  if (gone) {
    // Cleared explicitly rather than left to the record's destructor, because an Emit on another
    // thread may still hold the record and would delay that. The monitor is null when it could not
    // be started.
    gone->monitor.reset();
    gone->registrations.clear();
  }
}

Conn DBusProxy::GetConn() const {
  std::lock_guard lock(mu_);
  return exported_ ? exported_->conn : nullptr;
}

void DBusProxy::SetBoolProp(PropField<bool>& field, std::string_view name, bool value) {
  if (field.Store(value)) Emit(name, MakeBool(value));
}

void DBusProxy::SetInt64Prop(PropField<int64_t>& field, std::string_view name, int64_t value) {
  if (field.Store(value)) Emit(name, MakeInt64(value));
}

void DBusProxy::SetStrProp(PropField<std::string>& field, std::string_view name, std::string value) {
  // Made before the value is moved into the field.
  Variant v = MakeString(value);
  if (field.Store(std::move(value))) Emit(name, v);
}

void DBusProxy::SetMapProp(PropField<VariantMap>& field, std::string_view name, VariantMap value) {
  Variant v = MakeVariantMap(value);
  if (!field.Store(std::move(value))) {
    TLOG_DEBUG("skip send change message!!!");
    return;
  }
  Emit(name, v);
}

// Sends the value it is given and does not read the field again. A failed send is only logged, and
// the field keeps the new value.
void DBusProxy::Emit(std::string_view name, const Variant& value) {
  std::shared_ptr<Exported> ex;
  {
    std::lock_guard lock(mu_);
    ex = exported_;
  }
  if (!ex) return;  // not on the bus (yet): the value is stored, nobody to tell
  VariantMap changed{{std::string(name), value}};
  // The list of invalidated properties stays empty because the new value itself is in the message.
  auto st = ex->conn->EmitSignal(ex->path, kPropertiesIface, "PropertiesChanged",
                                 {MakeString(ex->iface), MakeVariantMap(changed), MakeStrings({})});
  if (!st) {
    TLOG_ERROR("Failed to emit prop changed: name={},value={},err={}", name, log::Mask(value.Print()),
               st.error().Text());
  }
}

base::Status DBusProxy::SignalEmit(std::string_view name, const std::vector<Variant>& values) {
  std::string full = GetDBusInterface() + "." + std::string(name);
  TLOG_INFO("SignalEmit name={}", full);
  std::vector<Variant> boxed;
  boxed.reserve(values.size());
  // Elements of an "av" array are variants, so each value is boxed first: a string and a number
  // become one array of two variants, sent as a single argument.
  for (const auto& v : values) boxed.push_back(Variant::Box(v));
  auto st = EmitTyped(name, {Variant::Array("v", boxed)});
  if (!st) TLOG_ERROR("The signal:[{}] failed to emited value:[{}]", full, PrintValues(values));
  return st;
}

// Unlike Emit, reports an object that is not exported as an error, since no stored value would
// preserve the signal for later.
base::Status DBusProxy::EmitTyped(std::string_view name, const std::vector<Variant>& args) {
  Conn conn = GetConn();
  if (!conn) return base::Fail("object is not exported");
  return conn->EmitSignal(GetDBusPath(), GetDBusInterface(), name, args);
}

// For interface "com.talvex.x.Daemon" and method "Who" the error name is
// "com.talvex.x.Daemon.Who".
DBusError DBusProxy::NewError(std::string_view method, const base::Error& err) const {
  return DBusError{GetDBusInterface() + "." + std::string(method), err.Text()};
}

std::optional<DBusError> DBusProxy::NewError(std::string_view method, const base::Status& status) const {
  if (status) return std::nullopt;
  return NewError(method, status.error());
}

std::string IntrospectionXml(DBusCore& object) {
  return Document(object.GetDBusName(), ObjectDecl(object, object.MakeMethods(), object.MakePropSpec()));
}

// Each early return drops the local record with the registrations made so far, and the object's
// own record stays as it was.
base::Status SetupDBus(const Conn& conn, DBusProxy& object) {
  if (!conn) return base::Fail("no bus connection");
  auto ex = std::make_shared<DBusProxy::Exported>();
  ex->conn = conn;
  ex->iface = object.GetDBusInterface();
  ex->path = object.GetDBusPath();
  std::string bus_name = object.GetDBusName();

  auto methods = object.MakeMethods();
  auto props = object.MakePropSpec();
  InterfaceDecl decl = ObjectDecl(object, methods, props);

  std::map<std::string, MethodHandler, std::less<>> handlers;
  std::map<std::string, Dispatch, std::less<>> dispatch;
  for (auto& m : methods) {
    // Only the handler is moved out; the name is still needed for the next line. If a name is
    // declared twice, the later entry wins in both maps, so handler and dispatch stay a pair.
    handlers[m.decl.name] = std::move(m.handler);
    dispatch[m.decl.name] = m.dispatch;
  }
  // Properties and signals are left out of this registration; the full declaration goes into the
  // introspection document, and property calls go to PropertiesHandler.
  InterfaceDecl methods_only{decl.name, decl.methods, {}, {}};
  auto reg = conn->Register(
      ex->path, methods_only,
      [handlers = std::move(handlers)](const MethodCall& call) -> MethodReply {
        auto it = handlers.find(call.member);
        if (it == handlers.end()) return Fault("org.freedesktop.DBus.Error.UnknownMethod", "No such method");
        return it->second(call);
      },
      [dispatch = std::move(dispatch)](std::string_view member) {
        auto it = dispatch.find(member);
        // An unknown member is sent to a worker, where the handler above answers UnknownMethod.
        return it == dispatch.end() ? Dispatch::Worker : it->second;
      });
  if (!reg) return tl::unexpected(reg.error());
  ex->registrations.push_back(std::move(*reg));

  // Property values are fields read under their own locks: answered on the bus thread.
  reg = conn->Register(ex->path, PropertiesDecl(), PropertiesHandler(ex->iface, std::move(props)), Dispatch::Inline);
  if (!reg) return tl::unexpected(reg.error());
  ex->registrations.push_back(std::move(*reg));

  // The document never changes: made into a bus value once.
  reg = conn->Register(
      ex->path, IntrospectableDecl(),
      [xml = MakeString(Document(bus_name, decl))](const MethodCall&) -> MethodReply { return std::vector<Variant>{xml}; },
      Dispatch::Inline);
  if (!reg) return tl::unexpected(reg.error());
  ex->registrations.push_back(std::move(*reg));

  // Requested after all three registrations, so a client that sees the name appear finds the
  // interfaces already there.
  auto reply = conn->RequestName(bus_name, kNameFlagDoNotQueue);
  if (!reply) return tl::unexpected(reply.error());
  // Any reply but primary owner fails, even the one for a name this connection already owns.
  if (*reply != kNameReplyPrimaryOwner) return base::Fail(fmt::format("name '{}' has exists", bus_name));

  {
    // From here on setters announce their changes; until now Emit found no record and values were
    // only stored.
    std::lock_guard lock(object.mu_);
    object.exported_ = ex;
  }
  ex->monitor = DbusCallMonitor(conn, object);
  return {};
}

DBusError CodedError(const base::Error& err) {
  auto coded = errno_::GenErrorByErr(err);
  return DBusError{std::move(coded.name), std::move(coded.message)};
}

base::Result<uint32_t> GetConnPID(const Conn& conn, std::string_view name) {
  if (!conn) return base::Fail("input param error");
  auto r = conn->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", {MakeString(name)});
  if (!r) return tl::unexpected(r.error());
  // The emptiness test comes first because front() on an empty vector is undefined.
  auto pid = r->empty() ? std::nullopt : ReadUint32(r->front());
  if (!pid) return base::Fail("GetConnectionUnixProcessID: unexpected reply");
  return *pid;
}

// Goes from name to process id to the link in /proc: process 1234 gives the target of
// /proc/1234/exe.
base::Result<std::string> GetDbusSender(std::string_view name, const Conn& conn) {
  if (!conn) {
    TLOG_ERROR("CheckSender input param error.{}", "<nil>");
    return base::Fail("input param error");
  }
  auto pid = GetConnPID(conn, name);
  if (!pid) {
    TLOG_ERROR("CheckSender get pid error:[{}]", pid.error().Text());
    return tl::unexpected(pid.error());
  }
  // The process's own entry: a root prefix relocates the system's files, never the processes.
  std::filesystem::path link = "/proc/" + std::to_string(*pid) + "/exe";
  std::error_code ec;
  // The error_code form does not throw, so a process that has ended or may not be inspected comes
  // back as an error result.
  auto target = std::filesystem::read_symlink(link, ec);
  if (ec) {
    auto err = base::Error::FromErrno("readlink " + link.string(), ec.value());
    TLOG_ERROR("CheckSender get exe path error:[{}]", err.Text());
    return tl::unexpected(err);
  }
  return target.string();
}

}  // namespace talvex::infrastructure::dbus_conn
