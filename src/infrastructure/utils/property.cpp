/*
 * Serves the fields of a record as D-Bus properties. NewProperty turns the record's table into a
 * fixed map of entries, and Export registers a handler that decodes each bus call and passes it to
 * the same Get, GetAll, Set and SetBatch that local code can call. A multiProp does this for
 * several sets, picking one by interface name and leaving the work to it. Each set's mutex is held
 * through its reads, writes and signals, and also while the record's own callbacks run, so those
 * callbacks must not call back into the set's locking operations.
 */
#include "infrastructure/utils/property.h"

#include "infrastructure/log/log.h"

namespace talvex::infrastructure::utils {
namespace {

dc::DBusError Err(const char* name, std::string message = {}) { return dc::DBusError{name, std::move(message)}; }

tl::unexpected<dc::DBusError> Fault(const char* name, std::string message = {}) {
  return tl::unexpected(Err(name, std::move(message)));
}

std::optional<EmitType> EmitElement(std::string_view element) {
  if (element == "emit" || element == "emittrue") return EmitType::True;
  if (element == "invalidates" || element == "emitinvalidates") return EmitType::Invalidates;
  if (element == "const" || element == "emitconst") return EmitType::Const;
  return std::nullopt;
}

// The Properties interface on the bus, over any target offering the four operations.
template <class Target>
dc::MethodHandler Handler(Target* target) {
  // The handler keeps a bare pointer, so the target must outlive its registration.
  return [target](const dc::MethodCall& call) -> dc::MethodReply {
    auto text = [&](size_t i) -> std::optional<std::string> {
      if (i >= call.args.size()) return std::nullopt;
      return dc::ReadString(call.args[i]);
    };
    // This error is for calls whose arguments are missing or of the wrong type. A value that a
    // field refuses is reported by the set as kErrInvalidArg, a different name.
    auto bad = [] { return tl::unexpected(dc::DBusError{"org.freedesktop.DBus.Error.InvalidArgs", "invalid arguments"}); };
    auto iface = text(0);
    if (!iface) return bad();
    if (call.member == "Get") {
      auto name = text(1);
      if (!name) return bad();
      auto r = target->Get(*iface, *name);
      if (!r) return tl::unexpected(r.error());
      // The declared result of Get is a variant, so the value is boxed here; Set does the opposite
      // and unboxes its third argument before the field sees it.
      return std::vector<dc::Variant>{dc::Variant::Box(*r)};
    }
    if (call.member == "GetAll") {
      auto r = target->GetAll(*iface);
      if (!r) return tl::unexpected(r.error());
      return std::vector<dc::Variant>{dc::MakeVariantMap(*r)};
    }
    if (call.member == "Set") {
      auto name = text(1);
      if (!name || call.args.size() < 3) return bad();
      auto r = target->Set(*iface, *name, call.args[2].Unbox());
      if (!r) return tl::unexpected(r.error());
      return std::vector<dc::Variant>{};
    }
    if (call.member == "SetBatch") {
      if (call.args.size() < 3) return bad();
      auto names = dc::ReadStrings(call.args[1]);
      auto values = dc::ReadVariantMap(call.args[2]);
      if (!names || !values) return bad();
      auto r = target->SetBatch(*iface, *names, *values);
      if (!r) return tl::unexpected(r.error());
      return std::vector<dc::Variant>{};
    }
    return tl::unexpected(dc::DBusError{"org.freedesktop.DBus.Error.UnknownMethod", "No such method"});
  };
}

// Reads (Get, GetAll) go to the bus thread while the target says they never block; everything
// else may wait for the record and runs on a worker.
template <class Target>
dc::DispatchRule Dispatching(Target* target) {
  return [target](std::string_view member) {
    bool read = member == "Get" || member == "GetAll";
    // Evaluated each time the rule is asked, so a trigger installed after Export sends later reads
    // to a worker.
    return read && target->ReadsNeverBlock() ? dc::Dispatch::Inline : dc::Dispatch::Worker;
  };
}

}  // namespace

std::string_view EmitTypeText(EmitType type) {
  switch (type) {
    case EmitType::True:
      return "true";
    case EmitType::Invalidates:
      return "invalidates";
    case EmitType::Const:
      return "const";
    case EmitType::False:
      break;
  }
  return "false";
}

std::optional<PropertyTag> ParsePropertyTag(std::string_view field_name, std::string_view annotation) {
  // Only ASCII capitals count, and the test is on the record's field name, not on the name given
  // by "name:".
  if (field_name.empty() || field_name[0] < 'A' || field_name[0] > 'Z') return std::nullopt;
  if (annotation.empty() || annotation == "-") return std::nullopt;
  PropertyTag tag{std::string(field_name), false, EmitType::False};
  bool emit_decided = false;
  size_t start = 0;
  for (;;) {
    size_t comma = annotation.find(',', start);
    // Cuts out one element. For "name:enabled,const" the comma is at 12, giving "name:enabled";
    // start becomes 13, no comma follows, and the rest, "const", is the last element. The result
    // is the name "enabled", not writable, Const. Unknown elements are skipped.
    std::string_view element = annotation.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (element == "writeable") {
      tag.writable = true;
    } else if (element.starts_with("name:")) {
      tag.name = std::string(element.substr(5));
    } else if (auto emit = EmitElement(element); emit && !emit_decided) {
      // Later emit elements are ignored: "emit,const" stays True, and is therefore writable if
      // "writeable" is also present. For names it is the reverse, and the last "name:" wins.
      tag.emit = *emit;
      emit_decided = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return tag;
}

dc::InterfaceDecl PropertiesInterface() {
  return dc::InterfaceDecl{
      kPropertiesInterface,
      {{"Get", {{"", "s"}, {"", "s"}}, {{"", "v"}}},
       {"GetAll", {{"", "s"}}, {{"", "a{sv}"}}},
       {"Set", {{"", "s"}, {"", "s"}, {"", "v"}}, {}},
       {"SetBatch", {{"", "s"}, {"", "as"}, {"", "a{sv}"}}, {}}},
      {{"PropertiesChanged",
        {{"interface", "s"}, {"changed_properties", "a{sv}"}, {"invalidates_properties", "as"}}}},
      {}};
}

// ---- property ----

property::property(PropertyRecord& original, Entries props)
    : original_(original), changer_(dynamic_cast<Changer*>(&original) != nullptr), props_(std::move(props)) {}

// Takes no lock, since the dispatch rule may ask while a slow write holds mut_. This is why
// changer_ is fixed at construction and has_trigger_ is atomic.
bool property::ReadsNeverBlock() const { return !changer_ && !has_trigger_.load(); }

// Members are destroyed in reverse order of declaration, so registration_, declared last, goes
// before the mutex, trigger and entries that the handlers use.
property::~property() = default;

void property::SetGetTrigger(GetTrigger trigger) {
  std::lock_guard lock(mut_);
  has_trigger_ = static_cast<bool>(trigger);
  get_trigger_ = std::move(trigger);
}

DBusResult<dc::Variant> property::Get(std::string_view, std::string_view name) {
  std::lock_guard lock(mut_);
  auto it = props_.find(name);
  if (it == props_.end()) return Fault(kErrPropertyNotFound);
  if (get_trigger_) {
    // Runs under mut_, so the trigger may refresh the fields directly, and the read below returns
    // what it stored. It must not take Lock() itself.
    auto status = get_trigger_(it->first);
    if (!status) TLOG_ERROR("get property trigger error {}", status.error().Text());
  }
  return it->second.field.get();
}

DBusResult<dc::VariantMap> property::GetAll(std::string_view) {
  std::lock_guard lock(mut_);
  dc::VariantMap all;
  // The get trigger is not run here; the values are those the fields hold now. All are read under
  // one lock, so no write through the set can fall between them.
  for (const auto& [name, entry] : props_) all[name] = entry.field.get();
  return all;
}

DBusStatus property::Set(std::string_view, std::string_view name, const dc::Variant& value) {
  std::lock_guard lock(mut_);
  auto it = props_.find(name);
  if (it == props_.end()) return Fault(kErrPropertyNotFound);
  const Entry& entry = it->second;
  // Const wins over writable, so "writeable,const" is refused here although Introspection
  // describes it as "readwrite".
  if (!entry.writable || entry.emit == EmitType::Const) return Fault(kErrReadOnly);
  if (auto* changer = dynamic_cast<Changer*>(&original_)) {
    // The changer receives the value as it arrived, without conversion to the field's type, and is
    // itself responsible for checking and storing it.
    if (auto err = changer->Change({it->first}, {{it->first, value}})) return tl::unexpected(std::move(*err));
    return {};
  }
  // Conversion and storing are separate steps: convert only checks the value and returns the
  // action that assigns it.
  auto store = entry.field.convert ? entry.field.convert(value) : std::nullopt;
  if (!store) return Fault(kErrInvalidArg);
  (*store)();
  return {};
}

DBusStatus property::SetBatch(std::string_view, const std::vector<std::string>& names, const dc::VariantMap& values) {
  std::lock_guard lock(mut_);
  std::vector<std::string> targets = names;
  // An empty name list means every property in values. When names are given, they alone decide
  // what is written, and extra entries in values are ignored.
  if (targets.empty()) {
    for (const auto& [name, value] : values) targets.push_back(name);
  }
  // Every target is checked before anything is written or handed to the changer, so one unknown or
  // read-only name rejects the whole batch.
  std::vector<const Entry*> entries;
  for (const auto& name : targets) {
    auto it = props_.find(name);
    if (it == props_.end()) return Fault(kErrPropertyNotFound);
    if (!it->second.writable || it->second.emit == EmitType::Const) return Fault(kErrReadOnly);
    entries.push_back(&it->second);
  }
  if (auto* changer = dynamic_cast<Changer*>(&original_)) {
    if (auto err = changer->Change(targets, values)) return tl::unexpected(std::move(*err));
    return {};
  }
  // Conversions are collected first and run only when all have succeeded. With "A" valid and "B"
  // of the wrong type, the call fails and "A" keeps its old value.
  std::vector<std::function<void()>> stores;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto v = values.find(targets[i]);
    if (v == values.end() || !entries[i]->field.convert) return Fault(kErrInvalidArg);
    auto store = entries[i]->field.convert(v->second);
    if (!store) return Fault(kErrInvalidArg);
    stores.push_back(std::move(*store));
  }
  for (auto& store : stores) store();
  return {};
}

DBusStatus property::Emit(std::string_view iface, const std::vector<std::string>& names, const dc::VariantMap& values) {
  std::lock_guard lock(mut_);
  if (names.empty() && values.empty()) return Fault(kErrInvalidArg);
  // When both are given they must name the same properties: equal counts, and each name known to
  // the set and present in values. If only one is given, its names are not checked.
  if (!names.empty() && !values.empty()) {
    if (names.size() != values.size()) return Fault(kErrInvalidArg);
    for (const auto& name : names) {
      if (props_.find(name) == props_.end() || values.find(name) == values.end()) return Fault(kErrPropertyNotFound);
    }
  }
  // The signal carries the values before the names, the reverse of this method's parameters. conn_
  // is empty until Export or Attach has run, and Emit then fails with "not exported".
  base::Status sent = conn_ ? conn_->EmitSignal(path_, kPropertiesInterface, "PropertiesChanged",
                                                 {dc::MakeString(iface), dc::MakeVariantMap(values), dc::MakeStrings(names)})
                            : base::Status(base::Fail("not exported"));
  if (!sent) {
    TLOG_ERROR("conn.Emit fail err={}", sent.error().Text());
    return Fault("org.freedesktop.DBus.Error.Failed", sent.error().Text());
  }
  return {};
}

void property::Attach(const dc::Conn& conn, std::string_view path) {
  std::lock_guard lock(mut_);
  conn_ = conn;
  path_ = std::string(path);
}

base::Status property::Export(const dc::Conn& conn, std::string_view path) {
  if (!conn) return base::Fail("no bus connection");
  std::lock_guard lock(mut_);
  conn_ = conn;
  path_ = std::string(path);
  // Registered while mut_ is held, so an operation arriving at once waits until this method has
  // finished.
  auto reg = conn->Register(path, PropertiesInterface(), Handler(this), Dispatching(this));
  if (!reg) return tl::unexpected(reg.error());
  registration_ = std::move(*reg);
  return {};
}

dc::InterfaceDecl property::Interface() const { return PropertiesInterface(); }

std::vector<dc::PropertyDecl> property::Introspection() const {
  std::vector<dc::PropertyDecl> out;
  // Needs no lock, because props_ is const after construction. The map yields the properties
  // sorted by name.
  for (const auto& [name, entry] : props_) {
    out.push_back(dc::PropertyDecl{name,
                                   entry.field.signature,
                                   entry.writable ? "readwrite" : "read",
                                   {{kEmitsChangedSignal, std::string(EmitTypeText(entry.emit))}}});
  }
  return out;
}

base::Result<std::shared_ptr<property>> NewProperty(PropertyRecord& record) {
  property::Entries props;
  for (auto& field : record.PropertyFields()) {
    auto tag = ParsePropertyTag(field.field, field.annotation);
    if (!tag) continue;
    // The tag owns a copy of the name, so moving the field into the entry leaves the key intact.
    // The field's accessors may refer to the record, which must outlive the set.
    props.insert_or_assign(tag->name, property::Entry{std::move(field), tag->writable, tag->emit});
  }
  if (props.empty()) return base::Fail("result is empty");
  return std::make_shared<property>(record, std::move(props));
}

// ---- multiProp ----

multiProp::~multiProp() {
  // Off the bus first: handlers in flight finish while the sets still exist.
  registration_.reset();
}

base::Result<std::shared_ptr<property>> multiProp::Add(std::string_view iface, PropertyRecord& record) {
  auto prop = NewProperty(record);
  if (!prop) return prop;
  std::lock_guard lock(lock_);
  iface_.insert_or_assign(std::string(iface), *prop);
  return prop;
}

DBusResult<std::shared_ptr<property>> multiProp::Find(std::string_view iface) {
  std::lock_guard lock(lock_);
  auto it = iface_.find(iface);
  if (it == iface_.end()) return Fault(kErrUnknownInterface, "Object does not implement the interface");
  // Returns a shared pointer, so lock_ is free again before the set does its work: a slow call on
  // one interface does not hold up the others, and a set replaced by Add stays alive until the
  // call ends.
  return it->second;
}

DBusResult<dc::Variant> multiProp::Get(std::string_view iface, std::string_view name) {
  auto prop = Find(iface);
  if (!prop) return tl::unexpected(prop.error());
  return (*prop)->Get(iface, name);
}

DBusResult<dc::VariantMap> multiProp::GetAll(std::string_view iface) {
  auto prop = Find(iface);
  if (!prop) return tl::unexpected(prop.error());
  return (*prop)->GetAll(iface);
}

DBusStatus multiProp::Set(std::string_view iface, std::string_view name, const dc::Variant& value) {
  auto prop = Find(iface);
  if (!prop) return tl::unexpected(prop.error());
  return (*prop)->Set(iface, name, value);
}

DBusStatus multiProp::SetBatch(std::string_view iface, const std::vector<std::string>& names,
                               const dc::VariantMap& values) {
  auto prop = Find(iface);
  if (!prop) return tl::unexpected(prop.error());
  return (*prop)->SetBatch(iface, names, values);
}

base::Status multiProp::Export(const dc::Conn& conn, std::string_view path) {
  if (!conn) return base::Fail("no bus connection");
  std::lock_guard lock(lock_);
  // Only sets already added get the connection, so call Add before Export if their Emit is to
  // work. Locks are taken in the order lock_, then the set's mutex; keep that order elsewhere.
  for (auto& [iface, prop] : iface_) prop->Attach(conn, path);
  auto reg = conn->Register(path, PropertiesInterface(), Handler(this), Dispatching(this));
  if (!reg) return tl::unexpected(reg.error());
  registration_ = std::move(*reg);
  return {};
}

dc::InterfaceDecl multiProp::Interface() const { return PropertiesInterface(); }

bool multiProp::ReadsNeverBlock() {
  std::lock_guard lock(lock_);
  // One set with a changer or trigger sends the reads of all interfaces to a worker, because the
  // dispatch rule sees only the member name, not the interface.
  for (const auto& [iface, prop] : iface_) {
    if (!prop->ReadsNeverBlock()) return false;
  }
  return true;
}

}  // namespace talvex::infrastructure::utils
