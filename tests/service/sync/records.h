/*
 * Supplies two record types and a set of prototypes to build them from. Model gives an empty
 * record, Decode fills it, Equal and Merge set it against others, and Encode turns it back into
 * JSON. Merge changes the record it is called on and leaves its arguments alone. Equal, Merge and
 * AddMissingConnections cast their arguments to their own class without a check, so a caller must
 * pair records of the same module.
 */
#pragma once
// Small module records for the manager's tests: the manager only sees the record interface, and
// these keep the merge rules obvious. A FieldRecord holds string fields in a fixed order; Equal
// ignores the "version" label; Merge takes every field the local side changed against the cache.
// NetRecord adds a list of connections "type/file" with the first-sync connection step.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/sync/modules/ifc/data_ifc.h"
#include "service/sync/modules/manager.h"

namespace talvex::test {

namespace ifc = service::sync::modules::ifc;
namespace base = infrastructure::base;

// A key that was never stored reads as an empty string, so Equal, Merge and Encode cannot tell a
// missing field from an empty one.
class FieldRecord : public ifc::DataIFC {
 public:
  FieldRecord(std::string name, std::vector<std::string> keys) : name_(std::move(name)), keys_(std::move(keys)) {}

  std::string Name() const override { return name_; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<FieldRecord>(name_, keys_); }
  base::Status Decode(std::string_view json) override {
    // The false turns parse exceptions off. Broken text gives a discarded value, which is not an
    // object, and so ends in the same error as a JSON array or number.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) return base::Fail("not a JSON object");
    for (const auto& k : keys_) {
      // A key absent from the text keeps the value the record already had.
      if (!j.contains(k)) continue;
      if (!j[k].is_string()) return base::Fail(k + ": not a string");
      fields_[k] = j[k].get<std::string>();
    }
    return {};
  }
  std::string Encode() const override {
    // ordered_json keeps insertion order, so the output follows keys_ and not the alphabet.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& k : keys_) j[k] = Field(k);
    return j.dump();
  }
  bool Equal(const ifc::DataIFC& cache) const override {
    const auto& other = static_cast<const FieldRecord&>(cache);
    for (const auto& k : keys_) {
      if (k != "version" && Field(k) != other.Field(k)) return false;
    }
    return true;
  }
  ifc::DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override {
    const auto& l = static_cast<const FieldRecord&>(local);
    const auto& c = static_cast<const FieldRecord&>(cache);
    for (const auto& k : keys_) {
      // With position left locally and bottom in the cache, left is stored here. A field emptied
      // locally counts as a change too and empties this one.
      if (k != "version" && l.Field(k) != c.Field(k)) fields_[k] = l.Field(k);
    }
  }

  std::string Field(const std::string& k) const {
    auto it = fields_.find(k);
    return it == fields_.end() ? std::string() : it->second;
  }

 protected:
  std::string name_;
  std::vector<std::string> keys_;
  std::map<std::string, std::string> fields_;
};

class NetRecord : public ifc::DataIFC, public ifc::ConnectionRecord {
 public:
  std::string Name() const override { return "network"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<NetRecord>(); }
  base::Status Decode(std::string_view json) override {
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) return base::Fail("not a JSON object");
    if (j.contains("connections")) {
      if (!j["connections"].is_array()) return base::Fail("connections: not an array");
      list_.clear();
      for (const auto& c : j["connections"]) {
        if (!c.is_string()) return base::Fail("connections: not a string");
        list_.push_back(c.get<std::string>());
      }
    }
    return {};
  }
  std::string Encode() const override { return nlohmann::ordered_json{{"connections", list_}}.dump(); }
  // The whole list is compared, order included, as this record has no version label to skip.
  bool Equal(const ifc::DataIFC& cache) const override { return list_ == static_cast<const NetRecord&>(cache).list_; }
  ifc::DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // The cache plays no part, so a merge only adds: a connection deleted locally stays in this
  // record.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC&) override {
    AddMissingConnections(local);
  }
  // Returns whether the list changed. With vpn/a here and vpn/a, wifi/b locally, wifi/b is
  // appended and the result is true; entries already here keep their places.
  bool AddMissingConnections(const ifc::DataIFC& local) override {
    const auto& l = static_cast<const NetRecord&>(local).list_;
    if (list_.empty()) {
      list_ = l;
      return !l.empty();
    }
    bool added = false;
    for (const auto& c : l) {
      if (std::find(list_.begin(), list_.end(), c) == list_.end()) {
        list_.push_back(c);
        added = true;
      }
    }
    return added;
  }

 private:
  std::vector<std::string> list_;
};

// "dock" and "launcher" as field records, and "network".
inline std::vector<service::sync::modules::Record> TestPrototypes() {
  // Each call builds new prototype objects, so two callers share none.
  return {std::make_shared<FieldRecord>("dock", std::vector<std::string>{"version", "position", "apps"}),
          std::make_shared<FieldRecord>("launcher", std::vector<std::string>{"version", "mode", "order"}),
          std::make_shared<NetRecord>()};
}

}  // namespace talvex::test
