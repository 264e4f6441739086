/*
 * Decodes and prints the field kinds that module records share. ParseRecord accepts an object or
 * null; the Read functions then look up one key each and write the target only once the value has
 * been checked. Reader picks among them by the target's type, and ListText and StringMapText go
 * the other way.
 */
#include "service/sync/modules/fields/fields.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace talvex::service::sync::modules::fields {

// Both failures carry the module name, since the parser and the type check know nothing of which
// record they are reading.
base::Result<Json> ParseRecord(std::string_view module, std::string_view text) {
  auto value = base::json::Parse(text);
  if (!value) return base::Fail(value.error().Wrap(module));
  if (!value->is_null() && !value->is_object()) {
    return base::Fail(std::string(module) + ": cannot decode " + std::string(value->type_name()) + " into a record");
  }
  return value;
}

// object_ is a reference, so the parsed value must outlive the Reader. is_object_ is fixed here
// and makes every Read on a null or other non-object source do nothing.
Reader::Reader(const Json& source) : object_(source), inner_(source), is_object_(source.is_object()) {}

namespace {

base::Error WrongType(std::string_view key, std::string_view want, const Json& got) {
  return base::Error("field " + base::json::Quote(key) + ": cannot decode " + std::string(got.type_name()) +
                     " into " + std::string(want));
}

}  // namespace

base::Status ReadList(const Json& object, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* v = base::json::FindKey(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_array()) return base::Fail(WrongType(key, "a list of strings", *v));
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      // A null element becomes an empty string and keeps its place: ["a",null] reads as "a" and
      // "".
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return base::Fail(WrongType(key, "a list of strings", *v));
    }
  }
  // Reached only when every element was accepted, so a failed read leaves the earlier list in
  // place.
  out = std::move(list);
  return {};
}

base::Status ReadStringMap(const Json& object, std::string_view key,
                           std::optional<std::map<std::string, std::string>>& out) {
  const Json* v = base::json::FindKey(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_object()) return base::Fail(WrongType(key, "a map of strings", *v));
  std::map<std::string, std::string> map;
  for (const auto& [k, e] : v->items()) {
    if (e.is_null()) {
      // Indexing alone creates the entry with an empty string, so a null value keeps its key.
      map[k];
    } else if (e.is_string()) {
      map[k] = e.get<std::string>();
    } else {
      return base::Fail(WrongType(key, "a map of strings", *v));
    }
  }
  out = std::move(map);
  return {};
}

base::Status ReadUint32(const Json& object, std::string_view key, std::uint32_t& out) {
  std::int64_t wide = 0;
  const Json* v = base::json::FindKey(object, key);
  // Null means no change here, unlike in the list and map readers, because a plain number has no
  // absent state.
  if (v == nullptr || v->is_null()) return {};
  if (auto st = base::json::ReadField(object, key, wide); !st) return st;
  // The number is read into 64 bits so the range can be tested before narrowing: 4294967295
  // passes, while -1 and 4294967296 fail instead of wrapping round.
  if (wide < 0 || wide > std::numeric_limits<std::uint32_t>::max()) {
    return base::Fail("field " + base::json::Quote(key) + ": number " + std::to_string(wide) +
                      " out of range of an unsigned 32-bit value");
  }
  out = static_cast<std::uint32_t>(wide);
  return {};
}

std::string ListText(const std::optional<std::vector<std::string>>& list) {
  // Keeps an absent list distinct from an empty one, so ReadList can restore the same state.
  if (!list) return "null";
  return base::json::Write(Json(*list));
}

std::string StringMapText(const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) return "null";
  return base::json::Write(Json(*map));
}

}  // namespace talvex::service::sync::modules::fields
