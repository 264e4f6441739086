/*
 * Converts the peripherals record to and from JSON and merges its two pointer groups separately.
 * Each group is optional, and ReadGroup, GroupText and MergeGroup carry that third state, absent,
 * through decoding, encoding and merging. Merge is called on the cloud record and only reads the
 * local and cached ones.
 */
#include "service/sync/modules/peripherals/data.h"

#include "infrastructure/base/json_wire.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::peripherals {

namespace {

namespace base = infrastructure::base;

// A missing key leaves out untouched, while an explicit null clears it.
base::Status ReadGroup(const fields::Json& record, std::string_view key, std::optional<Pointer>& out) {
  const fields::Json* v = base::json::FindKey(record, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_object()) {
    return base::Fail("field " + base::json::Quote(key) + ": cannot decode " + std::string(v->type_name()) + " into a group");
  }
  // A group that is already present is read into, not replaced; a new one starts with natural
  // scrolling off.
  if (!out) out.emplace();
  return base::json::ReadField(*v, "natural_scroll", out->NaturalScroll);
}

std::string GroupText(const std::optional<Pointer>& group) {
  if (!group) return "null";
  base::json::ObjectWriter w;
  w.Field("natural_scroll", group->NaturalScroll);
  return std::move(w).Finish();
}

void MergeGroup(std::optional<Pointer>& cloud, const std::optional<Pointer>& local, const std::optional<Pointer>& cache) {
  if (!local) return;
  // Without all three sides there is nothing to compare field by field, so the whole local group
  // wins: local on, cache absent and cloud off gives cloud on.
  if (!cache || !cloud) {
    cloud = local;
    return;
  }
  fields::MergeField(*cloud, *local, *cache, &Pointer::NaturalScroll);
}

}  // namespace

base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("version", Version);
  if (auto st = r.Status(); !st) return st;
  if (value->is_null()) return {};
  // The mouse goes first, so an error there returns before the touchpad is touched, though Version
  // has already been read.
  if (auto st = ReadGroup(*value, "mouse", Mouse); !st) return st;
  return ReadGroup(*value, "touchpad", Touchpad);
}

std::string Data::Encode() const {
  base::json::ObjectWriter w;
  w.Field("version", Version).FieldRaw("mouse", GroupText(Mouse)).FieldRaw("touchpad", GroupText(Touchpad));
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  return k != nullptr && Mouse == k->Mouse && Touchpad == k->Touchpad;
}

void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  if (l == nullptr || k == nullptr) return;
  MergeGroup(Mouse, l->Mouse, k->Mouse);
  MergeGroup(Touchpad, l->Touchpad, k->Touchpad);
}

}  // namespace talvex::service::sync::modules::peripherals
