#pragma once
// The peripherals module's record, "peripherals": natural scrolling of the mouse and the touchpad.
#include <memory>
#include <optional>
#include <string>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::peripherals {

struct Pointer {
  bool NaturalScroll = false;
  bool operator==(const Pointer&) const = default;
};

class Data final : public ifc::DataIFC {
 public:
  std::string Version;
  std::optional<Pointer> Mouse;     // null when absent
  std::optional<Pointer> Touchpad;  // null when absent

  std::string Name() const override { return "peripherals"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  infrastructure::base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  // Every field but the service's version label; an absent group equals only an absent group.
  bool Equal(const ifc::DataIFC& cache) const override;
  DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // mouse.natural_scroll and touchpad.natural_scroll. For each group, when a record lacks it:
  //   - local and cache both have it and the cloud does not: the cloud takes the local group;
  //   - only local has it (it appeared on this machine): the cloud takes the local group;
  //   - local lacks it: nothing changed here, the cloud keeps what it has.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;
};

}  // namespace talvex::service::sync::modules::peripherals
