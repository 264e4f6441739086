/*
 * Converts a group of boolean switches to and from JSON, compares two such groups and merges them.
 * One table of keys and member pointers drives reading, writing and merging, while equality uses
 * the struct's own operator. A new switch must therefore go into both the struct and the table, or
 * it is compared but neither stored nor merged. The version label is decoded and encoded, but
 * comparing and merging leave it alone.
 */
#include "service/sync/modules/audio/data.h"

#include <utility>

#include "infrastructure/base/json_wire.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::audio {

namespace {

namespace base = infrastructure::base;

using Switch = bool SoundEffect::*;
// The group's switches in their declared order.
constexpr std::pair<const char*, Switch> kSwitches[] = {
    {"enabled", &SoundEffect::Enabled},
    {"audio_volume_change", &SoundEffect::AudioVolumeChange},
    {"camera_shutter", &SoundEffect::CameraShutter},
    {"complete_copy", &SoundEffect::CompleteCopy},
    {"complete_print", &SoundEffect::CompletePrint},
    {"desktop_login", &SoundEffect::DesktopLogin},
    {"desktop_logout", &SoundEffect::DesktopLogout},
    {"device_added", &SoundEffect::DeviceAdded},
    {"device_removed", &SoundEffect::DeviceRemoved},
    {"dialog_error_critical", &SoundEffect::DialogErrorCritical},
    {"dialog_error", &SoundEffect::DialogError},
    {"dialog_error_serious", &SoundEffect::DialogErrorSerious},
    {"message", &SoundEffect::Message},
    {"power_plug", &SoundEffect::PowerPlug},
    {"power_unplug", &SoundEffect::PowerUnplug},
    {"power_unplug_battery_low", &SoundEffect::PowerUnplugBatteryLow},
    {"screen_capture_complete", &SoundEffect::ScreenCaptureComplete},
    {"screen_capture", &SoundEffect::ScreenCapture},
    {"suspend_resume", &SoundEffect::SuspendResume},
    {"system_shutdown", &SoundEffect::SystemShutdown},
    {"trash_empty", &SoundEffect::TrashEmpty},
    {"x_talvex_app_sent_to_desktop", &SoundEffect::XTalvexAppSentToDesktop},
};

// The key's state decides: missing keeps the group already in out, null clears it, an object is
// read into it, and any other type is an error that leaves it untouched.
base::Status ReadGroup(const fields::Json& record, std::optional<SoundEffect>& out) {
  const fields::Json* v = base::json::FindKey(record, "soundeffect");
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_object()) return base::Fail("field \"soundeffect\": cannot decode " + std::string(v->type_name()) + " into a group");
  if (!out) out.emplace();
  fields::Reader r(*v);
  for (const auto& [key, field] : kSwitches) r.Read(key, (*out).*field);
  return r.Status();
}

}  // namespace

base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("version", Version);
  if (auto st = r.Status(); !st) return st;
  // A null record has no key to look up, so the group stays as it was before the call.
  if (value->is_null()) return {};
  return ReadGroup(*value, SoundEffects);
}

std::string Data::Encode() const {
  base::json::ObjectWriter w;
  w.Field("version", Version);
  if (SoundEffects) {
    base::json::ObjectWriter g;
    for (const auto& [key, field] : kSwitches) g.Field(key, (*SoundEffects).*field);
    w.FieldRaw("soundeffect", std::move(g).Finish());
  } else {
    // Null is written out rather than leaving the key off, because ReadGroup takes a missing key
    // as no change and would keep an old group.
    w.FieldRaw("soundeffect", "null");
  }
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  return k != nullptr && SoundEffects == k->SoundEffects;
}

void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  if (l == nullptr || k == nullptr || !l->SoundEffects) return;
  // Local has a group from here on; after this branch all three records have one, which the
  // dereferences in the loop rely on.
  if (!k->SoundEffects || !SoundEffects) {
    SoundEffects = l->SoundEffects;
    return;
  }
  for (const auto& [key, field] : kSwitches) fields::MergeField(*SoundEffects, *l->SoundEffects, *k->SoundEffects, field);
}

}  // namespace talvex::service::sync::modules::audio
