/*
 * Turns the dock record into JSON and back, and compares and merges it field by field. Decode
 * checks the whole text, lets one Reader take the plain fields, then hands the plugin settings to
 * ReadPlugins. Encode writes the same keys in that order. Equal and Merge first cast the other
 * records to this type, so a foreign record compares unequal and merges nothing.
 */
#include "service/sync/modules/dock/data.h"

#include "infrastructure/base/json_wire.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::dock {

namespace {

namespace base = infrastructure::base;

// The map is built in a local and moved out at the end, so a bad entry leaves the caller's value
// untouched. A missing key also leaves it alone, while an explicit null overwrites it with null.
base::Status ReadPlugins(const fields::Json& record, fields::Json& out) {
  const fields::Json* v = base::json::FindKey(record, "plugins");
  if (v == nullptr) return {};
  if (v->is_null()) {
    out = nullptr;
    return {};
  }
  auto wrong = [](const fields::Json& got) {
    return base::Fail("field \"plugins\": cannot decode " + std::string(got.type_name()) + " into a map of settings");
  };
  if (!v->is_object()) return wrong(*v);
  fields::Json plugins = fields::Json::object();
  for (const auto& [name, settings] : v->items()) {
    // Null settings are kept as an entry: {"a":{"n":1},"b":null} gives two plugins, while {"a":5}
    // fails the whole map.
    if (!settings.is_null() && !settings.is_object()) return wrong(settings);
    plugins[name] = base::json::ThroughDouble(settings);
  }
  out = std::move(plugins);
  return {};
}

}  // namespace

// Fields are written straight into this record, so after an error those that decoded keep their
// new values.
base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("version", Version)
      .Read("icon_size", IconSize)
      .Read("window_size_efficient", WindowSizeEfficient)
      .Read("window_size_fashion", WindowSizeFashion)
      .Read("display_mode", DisplayMode)
      .Read("hide_mode", HideMode)
      .Read("position", Position)
      .Read("docked_apps", DockedApps);
  if (auto st = r.Status(); !st) return st;
  // A null record has no keys to look up, so it ends here with success and the record unchanged.
  if (value->is_null()) return {};
  return ReadPlugins(*value, Plugins);
}

std::string Data::Encode() const {
  base::json::ObjectWriter w;
  w.Field("version", Version)
      .Field("icon_size", IconSize)
      .Field("window_size_efficient", WindowSizeEfficient)
      .Field("window_size_fashion", WindowSizeFashion)
      .Field("display_mode", DisplayMode)
      .Field("hide_mode", HideMode)
      .Field("position", Position)
      .FieldRaw("docked_apps", fields::ListText(DockedApps))
      .FieldRaw("plugins", base::json::Write(Plugins));
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  return k != nullptr && Settings() == k->Settings();
}

// Called on the cloud record. With a cached icon size of 36, a local 48 replaces a cloud 40, but a
// local 36 leaves the 40. Version is not merged, so the cloud label stays.
void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  if (l == nullptr || k == nullptr) return;
  fields::MergeField(*this, *l, *k, &Data::DisplayMode);
  fields::MergeField(*this, *l, *k, &Data::HideMode);
  fields::MergeField(*this, *l, *k, &Data::IconSize);
  fields::MergeField(*this, *l, *k, &Data::WindowSizeEfficient);
  fields::MergeField(*this, *l, *k, &Data::WindowSizeFashion);
  fields::MergeField(*this, *l, *k, &Data::Position);
  fields::MergeField(*this, *l, *k, &Data::DockedApps);
  // Compared and copied as one value: a local change to one plugin also replaces the cloud's
  // settings for the others.
  fields::MergeField(*this, *l, *k, &Data::Plugins);
}

}  // namespace talvex::service::sync::modules::dock
