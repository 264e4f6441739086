/*
 * Keeps one version string per module in an array that runs parallel to kKeys. FromJSON and ToJSON
 * walk the two arrays together, while Update and Get find the position by name through Slot.
 */
#include "service/sync/modules/index.h"

#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"

namespace talvex::service::sync::modules {

namespace base = infrastructure::base;
namespace json = base::json;

namespace {
// The result indexes both kKeys and versions_, for example 3 for "dock". Callers must test for -1
// before using it.
int Slot(std::string_view name) {
  for (size_t i = 0; i < ModuleIndex::kKeys.size(); ++i) {
    if (ModuleIndex::kKeys[i] == name) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

base::Result<ModuleIndex> ModuleIndex::FromJSON(std::string_view text) {
  ModuleIndex out;
  if (text.empty()) return out;
  auto parsed = json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("index: not a JSON object");
  json::ObjectReader r(*parsed);
  for (size_t i = 0; i < kKeys.size(); ++i) r.Read(kKeys[i], out.versions_[i]);
  // Checked once after all the keys, so one bad field rejects the whole index and no partly filled
  // one is returned.
  if (auto st = r.Status(); !st) return base::Fail(st.error());
  return out;
}

std::string ModuleIndex::ToJSON() const {
  json::ObjectWriter w;
  for (size_t i = 0; i < kKeys.size(); ++i) w.Field(kKeys[i], versions_[i]);
  return std::move(w).Finish();
}

bool ModuleIndex::Update(std::string_view name, std::string version) {
  int slot = Slot(name);
  // The slot test has to come first, as it guards the array access. Setting the same version twice
  // returns true, then false.
  if (slot < 0 || versions_[slot] == version) return false;
  versions_[slot] = std::move(version);
  return true;
}

std::string ModuleIndex::Get(std::string_view name) const {
  int slot = Slot(name);
  return slot < 0 ? std::string() : versions_[slot];
}

}  // namespace talvex::service::sync::modules
