/*
 * Converts the screensaver record to and from JSON, compares it with a cached copy and merges its
 * four settings one at a time. Merge writes into the record it is called on and leaves the local
 * and cached ones alone.
 */
#include "service/sync/modules/screensaver/data.h"

#include "infrastructure/base/json_wire.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::screensaver {

infrastructure::base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("version", Version);
  r.Read("battery_delay", BatteryDelay);
  r.Read("line_power_delay", LinePowerDelay);
  r.Read("lock_screen_at_awake", LockScreenAtAwake);
  r.Read("current", Current);
  // Checked once after the last read, so a caller that gets an error should not rely on the
  // fields.
  return r.Status();
}

std::string Data::Encode() const {
  infrastructure::base::json::ObjectWriter w;
  w.Field("version", Version);
  w.Field("battery_delay", BatteryDelay);
  w.Field("line_power_delay", LinePowerDelay);
  w.Field("lock_screen_at_awake", LockScreenAtAwake);
  w.Field("current", Current);
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  return k != nullptr && Settings() == k->Settings();
}

void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  // Both records must be of this type; otherwise nothing is merged.
  if (l == nullptr || k == nullptr) return;
  // A new setting needs its own line here as well as in Decode and Encode. Version is left out on
  // purpose of the merge.
  fields::MergeField(*this, *l, *k, &Data::BatteryDelay);
  fields::MergeField(*this, *l, *k, &Data::LinePowerDelay);
  fields::MergeField(*this, *l, *k, &Data::LockScreenAtAwake);
  fields::MergeField(*this, *l, *k, &Data::Current);
}

}  // namespace talvex::service::sync::modules::screensaver
