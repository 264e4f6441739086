/*
 * Converts the screen-edge record to and from JSON, compares it with a cached copy and merges it
 * corner by corner. The corner keys appear in both Decode and Encode, so a renamed key has to
 * change in both.
 */
#include "service/sync/modules/screenedge/data.h"

#include "infrastructure/base/json_wire.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::screenedge {

infrastructure::base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("version", Version);
  r.Read("left_bottom", LeftBottom);
  r.Read("left_top", LeftTop);
  r.Read("right_bottom", RightBottom);
  r.Read("right_top", RightTop);
  // One status covers all five reads, so on failure some fields may already hold new values.
  return r.Status();
}

std::string Data::Encode() const {
  infrastructure::base::json::ObjectWriter w;
  w.Field("version", Version);
  w.Field("left_bottom", LeftBottom);
  w.Field("left_top", LeftTop);
  w.Field("right_bottom", RightBottom);
  w.Field("right_top", RightTop);
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  // A record of another type is unequal, not an error.
  return k != nullptr && Settings() == k->Settings();
}

void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  if (l == nullptr || k == nullptr) return;
  // Each corner is merged on its own; l and k are const, so only this record changes.
  fields::MergeField(*this, *l, *k, &Data::LeftBottom);
  fields::MergeField(*this, *l, *k, &Data::LeftTop);
  fields::MergeField(*this, *l, *k, &Data::RightBottom);
  fields::MergeField(*this, *l, *k, &Data::RightTop);
}

}  // namespace talvex::service::sync::modules::screenedge
