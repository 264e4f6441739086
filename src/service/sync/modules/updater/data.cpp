/*
 * Reads, writes, compares and merges the updater's settings for a sync run. Equal tells whether
 * the local settings still match the cached ones; if they don't, Merge folds them into the cloud
 * record, and Encode gives the bytes to upload.
 */
#include "service/sync/modules/updater/data.h"

#include "infrastructure/base/json_wire.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::updater {

infrastructure::base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("version", Version);
  r.Read("auto_clean", AutoClean);
  r.Read("auto_check_updates", AutoCheckUpdates);
  r.Read("auto_download_updates", AutoDownloadUpdates);
  r.Read("smart_mirror_enabled", SmartMirrorEnabled);
  r.Read("source_check_enabled", SourceCheckEnabled);
  // The single reads return nothing that is checked here, so a failure among them can reach the
  // caller only through this status.
  return r.Status();
}

std::string Data::Encode() const {
  infrastructure::base::json::ObjectWriter w;
  // Keys go out in the order Fields() lists them.
  w.Field("version", Version);
  w.Field("auto_clean", AutoClean);
  w.Field("auto_check_updates", AutoCheckUpdates);
  w.Field("auto_download_updates", AutoDownloadUpdates);
  w.Field("smart_mirror_enabled", SmartMirrorEnabled);
  w.Field("source_check_enabled", SourceCheckEnabled);
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  // A record that can't be viewed as Data counts as different.
  return k != nullptr && Settings() == k->Settings();
}

void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  if (l == nullptr || k == nullptr) return;
  // Version has no merge line, so the cloud record keeps its own.
  fields::MergeField(*this, *l, *k, &Data::AutoClean);
  fields::MergeField(*this, *l, *k, &Data::AutoCheckUpdates);
  fields::MergeField(*this, *l, *k, &Data::AutoDownloadUpdates);
  fields::MergeField(*this, *l, *k, &Data::SmartMirrorEnabled);
  fields::MergeField(*this, *l, *k, &Data::SourceCheckEnabled);
}

}  // namespace talvex::service::sync::modules::updater
