#pragma once
// Batteries, from /sys/class/power_supply.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"

namespace talvex::hardware::battery {

struct Battery {
  std::string Name;
  std::string Model;
  std::string Manufacturer;
  std::string Serial;
  std::string Technology;
  int64_t CapacityDesign = 0;
  int64_t CapacityNow = 0;
};

// The KEY=VALUE lines of a power-supply uevent; a line that does not split into exactly two parts
// at "=" is ignored.
std::map<std::string, std::string> ParseBatteryUevent(std::string_view text);

// A battery from its uevent fields (POWER_SUPPLY_*; the capacities 0 when not decimal).
Battery BatteryFromUevent(const std::map<std::string, std::string>& fields);

// Every power supply whose "type" reads "Battery", afresh; an unreadable uevent fails the list.
infrastructure::base::Result<std::vector<Battery>> GetBatteryList();

}  // namespace talvex::hardware::battery
