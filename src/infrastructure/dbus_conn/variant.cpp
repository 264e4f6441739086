/*
 * Wraps GLib's reference-counted GVariant in a C++ value and converts between it and plain C++
 * types. A non-empty Variant holds one reference, which its destructor releases. The Make
 * functions build new GVariants and hand them to Adopt, which turns the floating reference into an
 * owned one. The Read functions check the type before extracting and return nullopt on a mismatch.
 * An empty Variant wraps nullptr, which the accessors test for before calling GLib.
 */
#include "infrastructure/dbus_conn/variant.h"

#include <glib.h>

namespace talvex::infrastructure::dbus_conn {

Variant Variant::Adopt(GVariant* v) {
  // Sinking converts a floating reference in place but adds one to a value that is already owned,
  // so in the second case the caller must still release its own.
  if (v != nullptr) g_variant_ref_sink(v);
  return Variant(v);
}

Variant Variant::Take(GVariant* v) {
  if (v != nullptr) g_variant_take_ref(v);  // only a floating reference changes
  return Variant(v);
}

Variant::~Variant() {
  if (v_ != nullptr) g_variant_unref(v_);
}

Variant::Variant(const Variant& other) : v_(other.v_ != nullptr ? g_variant_ref(other.v_) : nullptr) {}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    GVariant* old = v_;
    v_ = other.v_ != nullptr ? g_variant_ref(other.v_) : nullptr;
    if (old != nullptr) g_variant_unref(old);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  // Without this test a self-move would release the reference and then keep the pointer.
  if (this != &other) {
    if (v_ != nullptr) g_variant_unref(v_);
    v_ = std::exchange(other.v_, nullptr);
  }
  return *this;
}

std::string Variant::Signature() const { return v_ == nullptr ? "" : g_variant_get_type_string(v_); }

std::string Variant::Print() const {
  if (v_ == nullptr) return "";
  // FALSE leaves out type annotations, so a uint32 of 5 prints as 5, not uint32 5. GLib allocates
  // the text, hence the g_free after copying.
  gchar* text = g_variant_print(v_, FALSE);
  std::string out(text);
  g_free(text);
  return out;
}

Variant Variant::Tuple(const std::vector<Variant>& items) {
  std::vector<GVariant*> raw;
  raw.reserve(items.size());
  for (const auto& i : items) raw.push_back(i.v_);
  // The tuple takes its own references to the children, so the Variants in items keep theirs.
  return Adopt(g_variant_new_tuple(raw.data(), raw.size()));
}

Variant Variant::Array(std::string_view element_signature, const std::vector<Variant>& items) {
  // G_VARIANT_TYPE needs a NUL-terminated string, which a string_view does not promise. The
  // explicit element type lets an empty items still give a typed array: "s" yields an empty "as".
  std::string sig(element_signature);
  std::vector<GVariant*> raw;
  raw.reserve(items.size());
  for (const auto& i : items) raw.push_back(i.v_);
  return Adopt(g_variant_new_array(G_VARIANT_TYPE(sig.c_str()), raw.data(), raw.size()));
}

Variant Variant::Box(const Variant& inner) { return Adopt(g_variant_new_variant(inner.v_)); }

size_t Variant::NChildren() const {
  if (v_ == nullptr || !g_variant_is_container(v_)) return 0;
  return g_variant_n_children(v_);
}

Variant Variant::Child(size_t i) const {
  if (i >= NChildren()) return Variant();
  // g_variant_get_child_value already returns an owned reference, so the plain constructor is
  // used; Adopt would add a second one that is never released.
  return Variant(g_variant_get_child_value(v_, i));
}

Variant Variant::Unbox() const {
  // One layer is removed: a "v" holding a "v" that holds 5 gives back the inner "v".
  if (v_ == nullptr || !g_variant_is_of_type(v_, G_VARIANT_TYPE_VARIANT)) return *this;
  return Variant(g_variant_get_variant(v_));
}

std::vector<Variant> Variant::Children() const {
  std::vector<Variant> out;
  size_t n = NChildren();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(Child(i));
  return out;
}

bool operator==(const Variant& a, const Variant& b) {
  // Two empty Variants are equal, and an empty one differs from any filled one.
  if (a.v_ == nullptr || b.v_ == nullptr) return a.v_ == b.v_;
  return g_variant_equal(a.v_, b.v_);
}

Variant MakeBool(bool v) { return Variant::Adopt(g_variant_new_boolean(v)); }
Variant MakeByte(uint8_t v) { return Variant::Adopt(g_variant_new_byte(v)); }
Variant MakeInt32(int32_t v) { return Variant::Adopt(g_variant_new_int32(v)); }
Variant MakeUint32(uint32_t v) { return Variant::Adopt(g_variant_new_uint32(v)); }
Variant MakeInt64(int64_t v) { return Variant::Adopt(g_variant_new_int64(v)); }
Variant MakeUint64(uint64_t v) { return Variant::Adopt(g_variant_new_uint64(v)); }
Variant MakeDouble(double v) { return Variant::Adopt(g_variant_new_double(v)); }

Variant MakeString(std::string_view v) {
  // GVariant strings are valid UTF-8 without NULs: drop NULs and replace invalid sequences.
  if (v.find('\0') == std::string_view::npos && g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr)) {
    return Variant::Adopt(g_variant_new_take_string(g_strndup(v.data(), v.size())));
  }
  std::string clean;
  clean.reserve(v.size());
  for (char c : v) {
    if (c != '\0') clean.push_back(c);
  }
  // The NULs are gone by now, so "a\0b" has become "ab"; invalid bytes turn into U+FFFD. The new
  // GVariant takes ownership of the returned buffer.
  return Variant::Adopt(g_variant_new_take_string(g_utf8_make_valid(clean.c_str(), static_cast<gssize>(clean.size()))));
}

Variant MakeBytes(const std::vector<uint8_t>& v) {
  return Variant::Adopt(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, v.data(), v.size(), 1));
}

Variant MakeStrings(const std::vector<std::string>& v) {
  std::vector<Variant> items;
  items.reserve(v.size());
  for (const auto& s : v) items.push_back(MakeString(s));
  return Variant::Array("s", items);
}

Variant MakeVariantMap(const VariantMap& v) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [k, val] : v) {
    if (val.Empty()) continue;
    // The "{sv}" format boxes the value in a "v", the layer that ReadVariantMap takes off again.
    g_variant_builder_add(&b, "{sv}", k.c_str(), val.get());
  }
  return Variant::Adopt(g_variant_builder_end(&b));
}

bool IsType(const Variant& v, std::string_view signature) {
  if (v.Empty()) return false;
  std::string sig(signature);
  // G_VARIANT_TYPE requires a valid string holding exactly one complete type, so "ii" gives false
  // here.
  if (!g_variant_type_string_is_valid(sig.c_str())) return false;
  return g_variant_is_of_type(v.get(), G_VARIANT_TYPE(sig.c_str()));
}

std::optional<bool> ReadBool(const Variant& v) {
  if (!IsType(v, "b")) return std::nullopt;
  return g_variant_get_boolean(v.get()) != FALSE;
}
std::optional<uint8_t> ReadByte(const Variant& v) {
  if (!IsType(v, "y")) return std::nullopt;
  return g_variant_get_byte(v.get());
}
std::optional<int32_t> ReadInt32(const Variant& v) {
  if (!IsType(v, "i")) return std::nullopt;
  return g_variant_get_int32(v.get());
}
std::optional<uint32_t> ReadUint32(const Variant& v) {
  if (!IsType(v, "u")) return std::nullopt;
  return g_variant_get_uint32(v.get());
}
std::optional<int64_t> ReadInt64(const Variant& v) {
  if (!IsType(v, "x")) return std::nullopt;
  return g_variant_get_int64(v.get());
}
std::optional<uint64_t> ReadUint64(const Variant& v) {
  if (!IsType(v, "t")) return std::nullopt;
  return g_variant_get_uint64(v.get());
}
std::optional<double> ReadDouble(const Variant& v) {
  if (!IsType(v, "d")) return std::nullopt;
  return g_variant_get_double(v.get());
}
std::optional<std::string> ReadString(const Variant& v) {
  if (v.Empty()) return std::nullopt;
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) && !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH) &&
      !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_SIGNATURE)) {
    return std::nullopt;
  }
  gsize len = 0;
  const gchar* s = g_variant_get_string(v.get(), &len);
  return std::string(s, len);
}
std::optional<std::vector<uint8_t>> ReadBytes(const Variant& v) {
  if (!IsType(v, "ay")) return std::nullopt;
  gsize n = 0;
  const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(v.get(), &n, 1));
  // The data still belongs to the GVariant, so the bytes are copied out; n counts elements, which
  // equals bytes at element size 1.
  return std::vector<uint8_t>(data, data + n);
}
std::optional<std::vector<std::string>> ReadStrings(const Variant& v) {
  if (!IsType(v, "as")) return std::nullopt;
  std::vector<std::string> out;
  // The dereference relies on the "as" check above, which makes each child an "s". An empty array
  // gives an empty vector, not nullopt.
  for (auto& c : v.Children()) out.push_back(*ReadString(c));
  return out;
}
std::optional<VariantMap> ReadVariantMap(const Variant& v) {
  if (!IsType(v, "a{sv}")) return std::nullopt;
  VariantMap out;
  for (auto& entry : v.Children()) {
    auto key = ReadString(entry.Child(0));
    // If the dictionary repeats a key, the last entry wins.
    out[*key] = entry.Child(1).Unbox();
  }
  return out;
}

}  // namespace talvex::infrastructure::dbus_conn
