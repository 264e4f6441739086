#pragma once
// Small pieces shared by the module records (included by their .cpp files only): decoding the record text, optional groups and lists
// (absent = JSON null, which differs from an empty one), and the field-by-field three-way merge.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/base/error.h"
#include "infrastructure/base/json_wire.h"

namespace talvex::service::sync::modules::fields {

namespace base = infrastructure::base;
using Json = base::json::Json;

// The record text as a JSON value: text that is not JSON is an error "<module>: ...". A null text
// reads as null (nothing to decode), anything else but an object is an error.
base::Result<Json> ParseRecord(std::string_view module, std::string_view text);

// Optional list of strings: absent key or null leaves out as it is... except that null makes the list
// absent; a list of the wrong type is an error naming the key.
base::Status ReadList(const Json& object, std::string_view key, std::optional<std::vector<std::string>>& out);
// Optional string map, the same way.
base::Status ReadStringMap(const Json& object, std::string_view key,
                           std::optional<std::map<std::string, std::string>>& out);
// An unsigned 32-bit number: integral and in range.
base::Status ReadUint32(const Json& object, std::string_view key, std::uint32_t& out);

// The JSON text of an optional list or map ("null" when absent).
std::string ListText(const std::optional<std::vector<std::string>>& list);
std::string StringMapText(const std::optional<std::map<std::string, std::string>>& map);

// Reads the fields of one record object, going on after a wrong type and keeping the first error.
//   Reader r(*value);
//   r.Read("version", d.Version).Read("docked_apps", d.DockedApps);
//   return r.Status();
class Reader {
 public:
  explicit Reader(const Json& source);
  template <class T>
  Reader& Read(std::string_view key, T& out) {
    if (!is_object_) return *this;
    Keep(ReadOne(key, out));
    return *this;
  }
  base::Status Status() const { return first_ ? inner_.Status() : first_; }

 private:
  template <class T>
  base::Status ReadOne(std::string_view key, T& out) {
    return base::json::ReadField(object_, key, out);
  }
  base::Status ReadOne(std::string_view key, std::optional<std::vector<std::string>>& out) {
    return ReadList(object_, key, out);
  }
  base::Status ReadOne(std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
    return ReadStringMap(object_, key, out);
  }
  base::Status ReadOne(std::string_view key, std::uint32_t& out) { return ReadUint32(object_, key, out); }
  void Keep(base::Status st) {
    if (!st && first_) first_ = std::move(st);
  }

  const Json& object_;
  base::json::ObjectReader inner_;  // reports a source that is not an object
  bool is_object_ = false;
  base::Status first_;
};

// The record of the same module behind a DataIFC, or nullptr for a record of another module.
template <class T, class I>
const T* As(const I& record) {
  return dynamic_cast<const T*>(&record);
}

// Three-way merge of one field: this machine changed it (local differs from cache), so the cloud
// record takes the local value; otherwise the cloud keeps its own.
template <class R, class T>
void MergeField(R& cloud, const R& local, const R& cache, T R::*field) {
  if (!(local.*field == cache.*field)) cloud.*field = local.*field;
}

}  // namespace talvex::service::sync::modules::fields
