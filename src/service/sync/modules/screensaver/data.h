#pragma once
// The screensaver module's record, "screensaver".
#include <cstdint>
#include <string>
#include <tuple>

#include "service/sync/modules/fields/table_record.h"

namespace talvex::service::sync::modules::screensaver {

class Data final : public fields::TableRecord<Data> {
 public:
  std::string Version;
  std::int64_t BatteryDelay = 0;
  std::int64_t LinePowerDelay = 0;
  bool LockScreenAtAwake = false;
  std::string Current;

  std::string Name() const override { return "screensaver"; }
  // Key order of the record; every field but the service's version label is a setting.
  static constexpr auto Fields() {
    return std::tuple{fields::Label("version", &Data::Version),
                      fields::Setting("battery_delay", &Data::BatteryDelay),
                      fields::Setting("line_power_delay", &Data::LinePowerDelay),
                      fields::Setting("lock_screen_at_awake", &Data::LockScreenAtAwake),
                      fields::Setting("current", &Data::Current)};
  }
};

}  // namespace talvex::service::sync::modules::screensaver
