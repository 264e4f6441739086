/*
 * Lists the machine's batteries by walking the power-supply directory in sysfs. GetBatteryList
 * picks the entries whose type is "Battery", and each one's uevent text goes through
 * ParseBatteryUevent into a key map and from there through BatteryFromUevent into a record.
 * Nothing is cached, so each call reads the files again.
 */
#include "hardware/battery/battery.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "hardware/utils/text.h"
#include "infrastructure/base/file.h"
#include "infrastructure/base/sysroot.h"

namespace talvex::hardware::battery {

using infrastructure::base::Error;
using infrastructure::base::Fail;
using infrastructure::base::Result;

std::map<std::string, std::string> ParseBatteryUevent(std::string_view text) {
  std::map<std::string, std::string> fields;
  for (std::string_view line : utils::Split(text, '\n')) {
    const auto parts = utils::Split(line, '=');
    // A value that itself holds "=" makes three parts, so its line is dropped; network's
    // ParseUevent splits at the first "=" instead.
    if (parts.size() != 2) continue;
    fields[std::string(parts[0])] = std::string(parts[1]);
  }
  return fields;
}

Battery BatteryFromUevent(const std::map<std::string, std::string>& fields) {
  auto get = [&](const char* key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  Battery b;
  b.Name = get("POWER_SUPPLY_NAME");
  b.Model = get("POWER_SUPPLY_MODEL_NAME");
  b.Manufacturer = get("POWER_SUPPLY_MANUFACTURER");
  b.Serial = get("POWER_SUPPLY_SERIAL_NUMBER");
  b.Technology = get("POWER_SUPPLY_TECHNOLOGY");
  // A stored 0 can mean a missing key, an unparsable value or a real zero.
  b.CapacityDesign = utils::ParseDecimal(get("POWER_SUPPLY_CHARGE_FULL_DESIGN")).value_or(0);
  b.CapacityNow = utils::ParseDecimal(get("POWER_SUPPLY_CHARGE_NOW")).value_or(0);
  return b;
}

Result<std::vector<Battery>> GetBatteryList() {
  namespace fs = std::filesystem;
  const fs::path dir = infrastructure::base::SysPath("/sys/class/power_supply");
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Both iterator calls report through ec instead of throwing, and an error ends the loop, so a
  // partly read directory shows up only here.
  if (ec) return Fail(Error("read " + dir.string() + ": " + ec.message()));
  // Directory order is unspecified; sorting keeps the result order stable between calls.
  std::sort(names.begin(), names.end());

  std::vector<Battery> batteries;
  for (const auto& name : names) {
    auto type = infrastructure::base::ReadFile(dir / name / "type");
    if (!type || utils::TrimTrailingNewlines(*type) != "Battery") continue;
    auto uevent = infrastructure::base::ReadFile(dir / name / "uevent");
    if (!uevent) return Fail(uevent.error());
    batteries.push_back(BatteryFromUevent(ParseBatteryUevent(*uevent)));
  }
  return batteries;
}

}  // namespace talvex::hardware::battery
