#pragma once
// Values crossing the bus. Variant owns one reference to a GVariant (RAII); DBusType<T> maps the
// plain C++ types used by the objects to D-Bus signatures and back. This is the one place where
// bus values are converted.
//
//   Variant v = Variant::From(std::string("x"));      // "s"
//   std::optional<int64_t> n = v.Get<int64_t>();       // nullopt: wrong type
//   VariantMap m{{"UserData", Variant::From(true)}};   // "a{sv}"
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

typedef struct _GVariant GVariant;

namespace talvex::infrastructure::dbus_conn {

class Variant {
 public:
  Variant() = default;
  // Takes a reference of its own (sinking a floating one): for values the caller does not own
  // (a message's body, a handler's parameters) and new floating ones. nullptr gives an empty Variant.
  static Variant Adopt(GVariant* v);
  // Takes over the caller's own, non-floating reference (a call's reply) without adding one.
  static Variant Take(GVariant* v);
  ~Variant();
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept : v_(std::exchange(other.v_, nullptr)) {}
  Variant& operator=(Variant&& other) noexcept;

  template <class T>
  static Variant From(const T& value);
  template <class T>
  std::optional<T> Get() const;

  bool Empty() const { return v_ == nullptr; }
  GVariant* get() const { return v_; }
  // The D-Bus type signature of the value ("" when empty).
  std::string Signature() const;
  // The D-Bus text notation of the value ("" when empty).
  std::string Print() const;

  // Containers.
  static Variant Tuple(const std::vector<Variant>& items);
  static Variant Array(std::string_view element_signature, const std::vector<Variant>& items);
  static Variant Box(const Variant& inner);  // "v"
  size_t NChildren() const;
  Variant Child(size_t i) const;
  Variant Unbox() const;  // the value inside a "v"; itself otherwise
  std::vector<Variant> Children() const;

  // Deep equality of type and value.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  explicit Variant(GVariant* v) : v_(v) {}
  GVariant* v_ = nullptr;
};

using VariantMap = std::map<std::string, Variant>;

// Primitive constructors and readers (defined in variant.cpp).
Variant MakeBool(bool v);
Variant MakeByte(uint8_t v);
Variant MakeInt32(int32_t v);
Variant MakeUint32(uint32_t v);
Variant MakeInt64(int64_t v);
Variant MakeUint64(uint64_t v);
Variant MakeDouble(double v);
Variant MakeString(std::string_view v);
Variant MakeBytes(const std::vector<uint8_t>& v);
Variant MakeStrings(const std::vector<std::string>& v);
Variant MakeVariantMap(const VariantMap& v);
bool IsType(const Variant& v, std::string_view signature);
std::optional<bool> ReadBool(const Variant& v);
std::optional<uint8_t> ReadByte(const Variant& v);
std::optional<int32_t> ReadInt32(const Variant& v);
std::optional<uint32_t> ReadUint32(const Variant& v);
std::optional<int64_t> ReadInt64(const Variant& v);
std::optional<uint64_t> ReadUint64(const Variant& v);
std::optional<double> ReadDouble(const Variant& v);
std::optional<std::string> ReadString(const Variant& v);  // "s", "o" or "g"
std::optional<std::vector<uint8_t>> ReadBytes(const Variant& v);
std::optional<std::vector<std::string>> ReadStrings(const Variant& v);
std::optional<VariantMap> ReadVariantMap(const Variant& v);  // values unboxed

// DBusType<T>: Signature(), To(value) -> Variant, From(Variant) -> optional<T>.
// Specialise it for a record that crosses the bus (usually through its tuple form).
template <class T>
struct DBusType;

#define TALVEX_DBUS_PRIMITIVE(T, SIG, MAKE, READ)                              \
  template <>                                                                 \
  struct DBusType<T> {                                                        \
    static std::string Signature() { return SIG; }                            \
    static Variant To(const T& v) { return MAKE(v); }                         \
    static std::optional<T> From(const Variant& v) { return READ(v); }        \
  };
TALVEX_DBUS_PRIMITIVE(bool, "b", MakeBool, ReadBool)
TALVEX_DBUS_PRIMITIVE(uint8_t, "y", MakeByte, ReadByte)
TALVEX_DBUS_PRIMITIVE(int32_t, "i", MakeInt32, ReadInt32)
TALVEX_DBUS_PRIMITIVE(uint32_t, "u", MakeUint32, ReadUint32)
TALVEX_DBUS_PRIMITIVE(int64_t, "x", MakeInt64, ReadInt64)
TALVEX_DBUS_PRIMITIVE(uint64_t, "t", MakeUint64, ReadUint64)
TALVEX_DBUS_PRIMITIVE(double, "d", MakeDouble, ReadDouble)
TALVEX_DBUS_PRIMITIVE(std::string, "s", MakeString, ReadString)
TALVEX_DBUS_PRIMITIVE(std::vector<uint8_t>, "ay", MakeBytes, ReadBytes)
TALVEX_DBUS_PRIMITIVE(std::vector<std::string>, "as", MakeStrings, ReadStrings)
TALVEX_DBUS_PRIMITIVE(VariantMap, "a{sv}", MakeVariantMap, ReadVariantMap)
#undef TALVEX_DBUS_PRIMITIVE

// A "v" argument or result: the Variant is the value inside.
template <>
struct DBusType<Variant> {
  static std::string Signature() { return "v"; }
  static Variant To(const Variant& v) { return Variant::Box(v); }
  static std::optional<Variant> From(const Variant& v) {
    if (!IsType(v, "v")) return std::nullopt;
    return v.Unbox();
  }
};

template <class T>
struct DBusType<std::vector<T>> {
  static std::string Signature() { return "a" + DBusType<T>::Signature(); }
  static Variant To(const std::vector<T>& v) {
    std::vector<Variant> items;
    items.reserve(v.size());
    for (const auto& x : v) items.push_back(DBusType<T>::To(x));
    return Variant::Array(DBusType<T>::Signature(), items);
  }
  static std::optional<std::vector<T>> From(const Variant& v) {
    if (!IsType(v, Signature())) return std::nullopt;
    std::vector<T> out;
    for (auto& c : v.Children()) {
      auto x = DBusType<T>::From(c);
      if (!x) return std::nullopt;
      out.push_back(std::move(*x));
    }
    return out;
  }
};

template <class... T>
struct DBusType<std::tuple<T...>> {
  static std::string Signature() { return "(" + (std::string() + ... + DBusType<T>::Signature()) + ")"; }
  static Variant To(const std::tuple<T...>& v) {
    return std::apply([](const auto&... x) { return Variant::Tuple({DBusType<std::decay_t<decltype(x)>>::To(x)...}); },
                      v);
  }
  static std::optional<std::tuple<T...>> From(const Variant& v) {
    if (!IsType(v, Signature())) return std::nullopt;
    return FromChildren(v, std::index_sequence_for<T...>{});
  }

 private:
  template <size_t... I>
  static std::optional<std::tuple<T...>> FromChildren(const Variant& v, std::index_sequence<I...>) {
    std::tuple<std::optional<T>...> parts{DBusType<T>::From(v.Child(I))...};
    if (!(std::get<I>(parts).has_value() && ...)) return std::nullopt;
    return std::tuple<T...>(std::move(*std::get<I>(parts))...);
  }
};

template <class T>
Variant Variant::From(const T& value) {
  return DBusType<T>::To(value);
}

template <class T>
std::optional<T> Variant::Get() const {
  return DBusType<T>::From(*this);
}

}  // namespace talvex::infrastructure::dbus_conn
