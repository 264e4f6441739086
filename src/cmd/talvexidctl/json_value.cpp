/*
 * Turns a bus value into JSON by walking its GVariant tree. ToJson handles the empty value and
 * passes the rest to Convert, which calls itself for containers and leaves byte arrays to Bytes.
 * The JSON holds copies, so it may outlive the variant. Each child fetched from GLib is a
 * reference of its own and is released once it has been converted.
 */
#include "cmd/talvexidctl/json_value.h"

#include <glib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace talvex::cmd::ctl {
namespace dc = infrastructure::dbus_conn;
using nlohmann::ordered_json;

namespace {

ordered_json Bytes(GVariant* v) {
  gsize n = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(v, &n, 1));
  // GLib returns a null pointer for an empty array, so that case becomes an empty string.
  // Otherwise the data belongs to v and is copied.
  std::string text(data != nullptr ? data : "", n);
  bool printable = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
  // Control characters other than newline and tab rule out text. The bytes 72 105 give "Hi", while
  // 72 105 0 give the list [72,105,0].
  for (unsigned char c : text) printable = printable && (c >= 0x20 || c == '\n' || c == '\t');
  if (printable) return text;
  ordered_json out = ordered_json::array();
  for (unsigned char c : text) out.push_back(c);
  return out;
}

ordered_json Convert(GVariant* v) {
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_BOOLEAN: return static_cast<bool>(g_variant_get_boolean(v));
    case G_VARIANT_CLASS_BYTE: return g_variant_get_byte(v);
    case G_VARIANT_CLASS_INT16: return g_variant_get_int16(v);
    case G_VARIANT_CLASS_UINT16: return g_variant_get_uint16(v);
    case G_VARIANT_CLASS_INT32: return g_variant_get_int32(v);
    case G_VARIANT_CLASS_UINT32: return g_variant_get_uint32(v);
    case G_VARIANT_CLASS_INT64: return g_variant_get_int64(v);
    case G_VARIANT_CLASS_UINT64: return g_variant_get_uint64(v);
    case G_VARIANT_CLASS_HANDLE: return g_variant_get_handle(v);
    case G_VARIANT_CLASS_DOUBLE: return g_variant_get_double(v);
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE: {
      // Strings from the bus are valid UTF-8: the bus library checks them.
      return std::string(g_variant_get_string(v, nullptr));
    }
    case G_VARIANT_CLASS_VARIANT: {
      GVariant* inner = g_variant_get_variant(v);
      // Plain "=" rather than braces, because with braces the JSON library may wrap the value in a
      // one-element list. Conversion comes before the unref, which may free inner.
      ordered_json out = Convert(inner);
      g_variant_unref(inner);
      return out;
    }
    case G_VARIANT_CLASS_MAYBE: {
      GVariant* inner = g_variant_get_maybe(v);
      if (inner == nullptr) return nullptr;
      ordered_json out = Convert(inner);
      g_variant_unref(inner);
      return out;
    }
    case G_VARIANT_CLASS_ARRAY: {
      const GVariantType* element = g_variant_type_element(g_variant_get_type(v));
      if (g_variant_type_equal(element, G_VARIANT_TYPE_BYTE)) return Bytes(v);
      // Decided by the type, not the content, so an empty a{sv} still becomes {} and not []. Other
      // key types give a list of pairs: an a{ui} holding 5 and 7 becomes [[5,7]].
      const bool string_keys = g_variant_type_is_dict_entry(element) &&
                               g_variant_type_equal(g_variant_type_key(element), G_VARIANT_TYPE_STRING);
      ordered_json out = string_keys ? ordered_json::object() : ordered_json::array();
      const gsize n = g_variant_n_children(v);
      for (gsize i = 0; i < n; ++i) {
        GVariant* child = g_variant_get_child_value(v, i);
        if (string_keys) {
          GVariant* key = g_variant_get_child_value(child, 0);
          GVariant* value = g_variant_get_child_value(child, 1);
          // If a key occurs twice, the later value replaces the earlier one.
          out[g_variant_get_string(key, nullptr)] = Convert(value);
          g_variant_unref(value);
          g_variant_unref(key);
        } else {
          out.push_back(Convert(child));
        }
        g_variant_unref(child);
      }
      return out;
    }
    case G_VARIANT_CLASS_TUPLE:
    // Dictionary entries arrive here from arrays whose keys are not strings, and become [key,
    // value].
    case G_VARIANT_CLASS_DICT_ENTRY: {
      ordered_json out = ordered_json::array();
      const gsize n = g_variant_n_children(v);
      for (gsize i = 0; i < n; ++i) {
        GVariant* child = g_variant_get_child_value(v, i);
        out.push_back(Convert(child));
        g_variant_unref(child);
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// GLib's classify call needs a real value, so an empty Variant is answered with null before
// Convert runs.
ordered_json ToJson(const dc::Variant& v) { return v.Empty() ? ordered_json(nullptr) : Convert(v.get()); }

}  // namespace talvex::cmd::ctl
