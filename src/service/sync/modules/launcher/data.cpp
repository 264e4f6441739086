/*
 * Reads, writes, compares and merges the launcher record, naming each field by hand. Decode and
 * Encode use the same three keys, and Equal and Merge work only on records that cast to this type.
 */
#include "service/sync/modules/launcher/data.h"

#include "infrastructure/base/json_wire.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::launcher {

infrastructure::base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("version", Version);
  r.Read("display_mode", DisplayMode);
  r.Read("fullscreen", Fullscreen);
  // Reader goes on after a bad field, so this returns the first error while later valid fields
  // have still been stored.
  return r.Status();
}

std::string Data::Encode() const {
  infrastructure::base::json::ObjectWriter w;
  w.Field("version", Version);
  w.Field("display_mode", DisplayMode);
  w.Field("fullscreen", Fullscreen);
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  return k != nullptr && Settings() == k->Settings();
}

// If Fullscreen is cached as false and is true locally, the cloud takes true; if both agree, the
// cloud value stays. Version is left alone.
void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  if (l == nullptr || k == nullptr) return;
  fields::MergeField(*this, *l, *k, &Data::DisplayMode);
  fields::MergeField(*this, *l, *k, &Data::Fullscreen);
}

}  // namespace talvex::service::sync::modules::launcher
