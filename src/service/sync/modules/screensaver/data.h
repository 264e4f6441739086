#pragma once
// The screensaver module's record, "screensaver".
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::screensaver {

class Data final : public ifc::DataIFC {
 public:
  std::string Version;
  std::int64_t BatteryDelay = 0;
  std::int64_t LinePowerDelay = 0;
  bool LockScreenAtAwake = false;
  std::string Current;

  std::string Name() const override { return "screensaver"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  infrastructure::base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  // Every field but the service's version label.
  bool Equal(const ifc::DataIFC& cache) const override;
  DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // battery_delay, line_power_delay, lock_screen_at_awake, current: one by one.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;

 private:
  auto Settings() const { return std::tie(BatteryDelay, LinePowerDelay, LockScreenAtAwake, Current); }
};

}  // namespace talvex::service::sync::modules::screensaver
