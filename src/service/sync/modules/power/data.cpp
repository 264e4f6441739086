/*
 * Converts the power record to and from JSON, compares it with a cached copy and merges two lock
 * settings. Decode and Encode use the same three keys, which must stay in step.
 */
#include "service/sync/modules/power/data.h"

#include "infrastructure/base/json_wire.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::power {

infrastructure::base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("version", Version);
  r.Read("screen_black_lock", ScreenBlackLock);
  r.Read("sleep_lock", SleepLock);
  // The reads are not checked one by one; this status answers for them together.
  return r.Status();
}

std::string Data::Encode() const {
  infrastructure::base::json::ObjectWriter w;
  w.Field("version", Version);
  w.Field("screen_black_lock", ScreenBlackLock);
  w.Field("sleep_lock", SleepLock);
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  return k != nullptr && Settings() == k->Settings();
}

void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  // A record of another type leaves this one unchanged.
  if (l == nullptr || k == nullptr) return;
  // Version is not merged, so this record keeps its own label.
  fields::MergeField(*this, *l, *k, &Data::ScreenBlackLock);
  fields::MergeField(*this, *l, *k, &Data::SleepLock);
}

}  // namespace talvex::service::sync::modules::power
