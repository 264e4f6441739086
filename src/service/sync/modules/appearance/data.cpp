#include "service/sync/modules/appearance/data.h"

#include "infrastructure/base/json_wire.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::appearance {

infrastructure::base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("font_size", FontSize);
  r.Read("gtk", GTK);
  r.Read("icon", Icon);
  r.Read("cursor", Cursor);
  r.Read("font_standard", FontStandard);
  r.Read("font_monospace", FontMonospace);
  r.Read("version", Version);
  return r.Status();
}

std::string Data::Encode() const {
  infrastructure::base::json::ObjectWriter w;
  w.Field("font_size", FontSize);
  w.Field("gtk", GTK);
  w.Field("icon", Icon);
  w.Field("cursor", Cursor);
  w.Field("font_standard", FontStandard);
  w.Field("font_monospace", FontMonospace);
  w.Field("version", Version);
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  // Settings are never written to the log: only their size.
  TLOG_DEBUG("[Appearance Equal] core: {}", infrastructure::log::MaskWhole(Encode()));
  if (k != nullptr) TLOG_DEBUG("[Appearance Equal] target: {}", infrastructure::log::MaskWhole(k->Encode()));
  return k != nullptr && Settings() == k->Settings();
}

void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  if (l == nullptr || k == nullptr) return;
  fields::MergeField(*this, *l, *k, &Data::FontSize);
  fields::MergeField(*this, *l, *k, &Data::GTK);
  fields::MergeField(*this, *l, *k, &Data::Icon);
  fields::MergeField(*this, *l, *k, &Data::Cursor);
  fields::MergeField(*this, *l, *k, &Data::FontStandard);
  fields::MergeField(*this, *l, *k, &Data::FontMonospace);
}

}  // namespace talvex::service::sync::modules::appearance
