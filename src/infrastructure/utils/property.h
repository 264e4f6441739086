#pragma once
// Properties of a record on the bus: the standard "org.freedesktop.DBus.Properties" interface
// (Get, GetAll, Set and the extra SetBatch), its introspection and "PropertiesChanged", for the
// fields a record declares, and several such sets behind one object path (multiProp).
//
// A record declares its exported fields in one table, each with a property annotation, a text of
// comma-separated elements without blanks:
//   "writeable"                       may be written through Set / SetBatch
//   "emit" | "emittrue"               emit type true
//   "invalidates" | "emitinvalidates" emit type invalidates
//   "const" | "emitconst"             emit type const (never writable, whatever else is said)
//   "name:<name>"                     the D-Bus name (else the field's name)
// The first element naming an emit type decides it (else false). An empty annotation or "-"
// exports nothing, and so does a field whose name does not begin with a capital letter.
//
//   struct Settings : utils::PropertyRecord {
//     std::string Theme;
//     bool enabled_ = false;  // guarded by the set's Lock() when changed outside the set
//     std::vector<utils::PropertyField> PropertyFields() override {
//       return {utils::Field("Theme", "writeable,emit", Theme),
//               utils::Field("Enabled", "name:enabled,const", enabled_)};
//     }
//   };
//   auto prop = utils::NewProperty(settings);      // "result is empty" when nothing is exported
//   (*prop)->Export(conn, "/com/talvex/x");         // serves org.freedesktop.DBus.Properties
//
// A record that also implements Changer receives the writes instead of its fields.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/variant.h"

namespace talvex::infrastructure::utils {

namespace dc = dbus_conn;

// The error names of the Properties interface.
inline constexpr char kErrPropertyNotFound[] = "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
inline constexpr char kErrReadOnly[] = "org.freedesktop.DBus.Properties.Error.ReadOnly";
inline constexpr char kErrInvalidArg[] = "org.freedesktop.DBus.Properties.Error.InvalidArg";
inline constexpr char kErrUnknownInterface[] = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
inline constexpr char kEmitsChangedSignal[] = "org.freedesktop.DBus.Property.EmitsChangedSignal";

// Emit type of a property (one byte on the wire of the annotation's meaning).
enum class EmitType : uint8_t { False = 0, True = 1, Invalidates = 2, Const = 3 };
// "false", "true", "invalidates", "const".
std::string_view EmitTypeText(EmitType type);

// What an annotation says about a field; nullopt when the field is not exported.
struct PropertyTag {
  std::string name;
  bool writable = false;
  EmitType emit = EmitType::False;
  friend bool operator==(const PropertyTag&, const PropertyTag&) = default;
};
std::optional<PropertyTag> ParsePropertyTag(std::string_view field_name, std::string_view annotation);

// The result of a bus operation: nothing, or the D-Bus error to reply with.
using DBusStatus = tl::expected<void, dc::DBusError>;
template <class T>
using DBusResult = tl::expected<T, dc::DBusError>;

// One field of a record as the table declares it.
struct PropertyField {
  std::string field;       // the record's field name
  std::string annotation;  // the property annotation (above)
  std::string signature;   // D-Bus signature of the field's type
  std::function<dc::Variant()> get;
  // Converts a value to the field's type and gives the action that stores it; nullopt when the
  // value does not convert (or the field cannot be stored at all).
  std::function<std::optional<std::function<void()>>(const dc::Variant&)> convert;
};

// A field read and written directly (the record outlives its property set).
template <class T>
PropertyField Field(std::string field, std::string annotation, T& ref) {
  return PropertyField{std::move(field), std::move(annotation), dc::DBusType<T>::Signature(),
                       [&ref] { return dc::Variant::From(ref); },
                       [&ref](const dc::Variant& v) -> std::optional<std::function<void()>> {
                         auto x = dc::DBusType<T>::From(v);
                         if (!x) return std::nullopt;
                         return std::function<void()>([&ref, x = std::move(*x)] { ref = x; });
                       }};
}

// A field read (and optionally written) through accessors, for records that guard their fields
// with a lock of their own. Without a setter every write fails with InvalidArg.
template <class T>
PropertyField Field(std::string field, std::string annotation, std::function<T()> get,
                    std::function<void(T)> set = {}) {
  PropertyField f{std::move(field), std::move(annotation), dc::DBusType<T>::Signature(),
                  [get = std::move(get)] { return dc::Variant::From(get()); }, {}};
  f.convert = [set = std::move(set)](const dc::Variant& v) -> std::optional<std::function<void()>> {
    if (!set) return std::nullopt;
    auto x = dc::DBusType<T>::From(v);
    if (!x) return std::nullopt;
    return std::function<void()>([set, x = std::move(*x)] { set(x); });
  };
  return f;
}

// A record with exported fields.
class PropertyRecord {
 public:
  virtual ~PropertyRecord() = default;
  virtual std::vector<PropertyField> PropertyFields() = 0;
};

// A record may take its writes itself: Set and SetBatch hand them to Change instead of storing
// them in the fields. Nothing (success) or the D-Bus error to reply with.
class Changer {
 public:
  virtual ~Changer() = default;
  virtual std::optional<dc::DBusError> Change(const std::vector<std::string>& names, const dc::VariantMap& values) = 0;
};

// Runs before each Get with the property's name; an error is logged and the read goes on.
using GetTrigger = std::function<base::Status(const std::string& name)>;

// The description of "org.freedesktop.DBus.Properties" as served: Get, GetAll, Set, SetBatch
// (arguments unnamed) and the signal PropertiesChanged (interface, changed_properties,
// invalidates_properties).
dc::InterfaceDecl PropertiesInterface();

// The property set of one record.
class Property {
 public:
  virtual ~Property() = default;
  // Sends PropertiesChanged(iface, values, names) on the exported connection and path.
  virtual DBusStatus Emit(std::string_view iface, const std::vector<std::string>& names,
                          const dc::VariantMap& values) = 0;
  // Remembers connection and path and serves the set under "org.freedesktop.DBus.Properties".
  virtual base::Status Export(const dc::Conn& conn, std::string_view path) = 0;
  virtual dc::InterfaceDecl Interface() const = 0;
  virtual std::vector<dc::PropertyDecl> Introspection() const = 0;
  // For code that changes exported fields outside the set's operations.
  virtual std::mutex& Lock() = 0;
  virtual void SetGetTrigger(GetTrigger trigger) = 0;

  // The bus operations (the interface name is not examined by the set itself).
  virtual DBusResult<dc::Variant> Get(std::string_view iface, std::string_view name) = 0;
  virtual DBusResult<dc::VariantMap> GetAll(std::string_view iface) = 0;
  virtual DBusStatus Set(std::string_view iface, std::string_view name, const dc::Variant& value) = 0;
  virtual DBusStatus SetBatch(std::string_view iface, const std::vector<std::string>& names,
                              const dc::VariantMap& values) = 0;
};

// The property set of a record, built once from its table.
class property final : public Property {
 public:
  struct Entry {
    PropertyField field;
    bool writable = false;
    EmitType emit = EmitType::False;
  };

  using Entries = std::map<std::string, Entry, std::less<>>;
  property(PropertyRecord& original, Entries props);
  ~property() override;

  DBusStatus Emit(std::string_view iface, const std::vector<std::string>& names, const dc::VariantMap& values) override;
  base::Status Export(const dc::Conn& conn, std::string_view path) override;
  dc::InterfaceDecl Interface() const override;
  std::vector<dc::PropertyDecl> Introspection() const override;
  std::mutex& Lock() override { return mut_; }
  void SetGetTrigger(GetTrigger trigger) override;

  DBusResult<dc::Variant> Get(std::string_view iface, std::string_view name) override;
  DBusResult<dc::VariantMap> GetAll(std::string_view iface) override;
  DBusStatus Set(std::string_view iface, std::string_view name, const dc::Variant& value) override;
  DBusStatus SetBatch(std::string_view iface, const std::vector<std::string>& names,
                      const dc::VariantMap& values) override;

  // Remembers the connection and path without serving anything (multiProp serves the path).
  void Attach(const dc::Conn& conn, std::string_view path);

  // True while a read can never wait for slow work: no get trigger (it may read files) and no
  // Changer (its writes run under the set's lock). Such reads are answered on the bus thread.
  bool ReadsNeverBlock() const;

 private:
  PropertyRecord& original_;  // consulted for Changer
  const bool changer_;
  std::atomic<bool> has_trigger_{false};
  const Entries props_;
  std::mutex mut_;
  dc::Conn conn_;
  std::string path_;
  GetTrigger get_trigger_;
  std::unique_ptr<dc::Registration> registration_;
};

// Builds the set of a record from its table. Fails with "result is empty" when no field is
// exported. A later field with the same property name replaces an earlier one.
base::Result<std::shared_ptr<property>> NewProperty(PropertyRecord& record);

// Several property sets (one per interface name) behind one object path.
class multiProp {
 public:
  multiProp() = default;
  ~multiProp();
  multiProp(const multiProp&) = delete;
  multiProp& operator=(const multiProp&) = delete;

  // Builds the record's set and stores it under iface, replacing an earlier one.
  base::Result<std::shared_ptr<property>> Add(std::string_view iface, PropertyRecord& record);

  // Delegate to the interface's set; an unknown interface gives UnknownInterface with
  // "Object does not implement the interface".
  DBusResult<dc::Variant> Get(std::string_view iface, std::string_view name);
  DBusResult<dc::VariantMap> GetAll(std::string_view iface);
  DBusStatus Set(std::string_view iface, std::string_view name, const dc::Variant& value);
  DBusStatus SetBatch(std::string_view iface, const std::vector<std::string>& names, const dc::VariantMap& values);

  // Gives every set the connection and path, then serves "org.freedesktop.DBus.Properties" at
  // the path for all of them.
  base::Status Export(const dc::Conn& conn, std::string_view path);
  dc::InterfaceDecl Interface() const;

  // True when the reads of every set never block (property::ReadsNeverBlock).
  bool ReadsNeverBlock();

 private:
  DBusResult<std::shared_ptr<property>> Find(std::string_view iface);

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<property>, std::less<>> iface_;
  std::unique_ptr<dc::Registration> registration_;
};

}  // namespace talvex::infrastructure::utils
