/*
 * Checks how battery records are built, from the text of a uevent file up to the list for a whole
 * machine. The first two tests pass text straight to the parsers, while the list tests lay out a
 * sysfs tree with Machine and then call GetBatteryList(), so the Machine must exist before the
 * call.
 */
#include "hardware/battery/battery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hardware/machine.h"

namespace talvex::hardware::battery {
namespace {

// "A=B=C" is dropped entirely, not split at its first equals sign.
TEST(ParseBatteryUevent, IgnoresLinesThatAreNotExactlyKeyValue) {
  auto f = ParseBatteryUevent("POWER_SUPPLY_NAME=BAT0\nbroken\nA=B=C\n\nPOWER_SUPPLY_CHARGE_NOW=12\n");
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(f["POWER_SUPPLY_NAME"], "BAT0");
  EXPECT_EQ(f.count("A"), 0u);
}

// The serial keeps its leading blank, and "n/a" gives 0 without failing the record.
TEST(BatteryFromUevent, CapacitiesAreZeroWhenNotDecimal) {
  auto b = BatteryFromUevent(ParseBatteryUevent(
      "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_MODEL_NAME=5B10W\nPOWER_SUPPLY_MANUFACTURER=SMP\n"
      "POWER_SUPPLY_SERIAL_NUMBER= 123\nPOWER_SUPPLY_TECHNOLOGY=Li-poly\n"
      "POWER_SUPPLY_CHARGE_FULL_DESIGN=4830000\nPOWER_SUPPLY_CHARGE_NOW=n/a\n"));
  EXPECT_EQ(b.Name, "BAT0");
  EXPECT_EQ(b.Model, "5B10W");
  EXPECT_EQ(b.Manufacturer, "SMP");
  EXPECT_EQ(b.Serial, " 123");
  EXPECT_EQ(b.Technology, "Li-poly");
  EXPECT_EQ(b.CapacityDesign, 4830000);
  EXPECT_EQ(b.CapacityNow, 0);
}

TEST(GetBatteryList, OnlySuppliesOfTypeBattery) {
  test::hw::Machine machine;
  machine.WriteRoot("/sys/class/power_supply/AC/type", "Mains\n");
  machine.WriteRoot("/sys/class/power_supply/AC/uevent", "POWER_SUPPLY_NAME=AC\n");
  machine.WriteRoot("/sys/class/power_supply/BAT1/type", "Battery\n\n");
  machine.WriteRoot("/sys/class/power_supply/BAT1/uevent", "POWER_SUPPLY_NAME=BAT1\n");
  machine.WriteRoot("/sys/class/power_supply/BAT0/type", "Battery\n");
  machine.WriteRoot("/sys/class/power_supply/BAT0/uevent", "POWER_SUPPLY_NAME=BAT0\n");
  // The type is case-sensitive. This supply has no uevent file either, so reading it would fail
  // the list.
  machine.WriteRoot("/sys/class/power_supply/hid/type", "battery\n");
  auto list = GetBatteryList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // BAT1 was written first, so the order comes from the names.
  EXPECT_EQ((*list)[0].Name, "BAT0");
  EXPECT_EQ((*list)[1].Name, "BAT1");
}

TEST(GetBatteryList, UnreadableUeventFailsTheList) {
  test::hw::Machine machine;
  machine.WriteRoot("/sys/class/power_supply/BAT0/type", "Battery\n");
  EXPECT_FALSE(GetBatteryList());
}

}  // namespace
}  // namespace talvex::hardware::battery
