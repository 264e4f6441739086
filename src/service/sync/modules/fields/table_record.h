#pragma once
// A settings record made of plain fields only (strings, numbers, booleans): its JSON keys, their
// order, what Equal compares and what Merge takes over all come from one table in the record.
//
//   class Data final : public fields::TableRecord<Data> {
//    public:
//     std::string Version;
//     bool SleepLock = false;
//     std::string Name() const override { return "power"; }
//     static constexpr auto Fields() {
//       return std::tuple{fields::Label("version", &Data::Version), fields::Setting("sleep_lock", &Data::SleepLock)};
//     }
//   };
//
// Encode writes the keys in table order; Decode reads them (unknown keys dropped, missing keys leave
// the field as it is); Equal compares the settings, never the service's version label; Merge takes
// each setting this machine changed (local differs from cache) into this cloud record; GenCache is
// the record itself.
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "infrastructure/base/error.h"
#include "infrastructure/base/json_wire.h"
#include "service/sync/modules/fields/fields.h"
#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::fields {

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool setting;  // false for the version label: carried, never compared or merged
};

template <class R, class T>
constexpr Field<R, T> Setting(std::string_view key, T R::*member) {
  return {key, member, true};
}

template <class R, class T>
constexpr Field<R, T> Label(std::string_view key, T R::*member) {
  return {key, member, false};
}

template <class R>
class TableRecord : public ifc::DataIFC {
 public:
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<R>(); }

  base::Status Decode(std::string_view json) override {
    auto value = ParseRecord(this->Name(), json);
    if (!value) return tl::unexpected(value.error());
    Reader r(*value);
    std::apply([&](const auto&... f) { (r.Read(f.key, Self().*f.member), ...); }, R::Fields());
    return r.Status();
  }

  std::string Encode() const override {
    base::json::ObjectWriter w;
    std::apply([&](const auto&... f) { (w.Field(f.key, Self().*f.member), ...); }, R::Fields());
    return std::move(w).Finish();
  }

  bool Equal(const ifc::DataIFC& cache) const override {
    const R* k = As<R>(cache);
    if (k == nullptr) return false;
    return std::apply(
        [&](const auto&... f) { return ((!f.setting || Self().*f.member == k->*f.member) && ...); }, R::Fields());
  }

  ifc::DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }

  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override {
    const R* l = As<R>(local);
    const R* k = As<R>(cache);
    if (l == nullptr || k == nullptr) return;
    std::apply(
        [&](const auto&... f) { ((f.setting ? MergeField(Self(), *l, *k, f.member) : void()), ...); }, R::Fields());
  }

 private:
  R& Self() { return static_cast<R&>(*this); }
  const R& Self() const { return static_cast<const R&>(*this); }
};

}  // namespace talvex::service::sync::modules::fields
