/*
 * Reads the firmware's identification files into a DMI record and judges whether its values can
 * identify a machine. The kDMIMembers table drives the reading and also the JSON written in
 * machine_id.cpp, so both follow one order. GetDMI keeps the first successful ReadDMI.
 */
#include "hardware/dmi/dmi.h"

#include "hardware/utils/cache.h"
#include "hardware/utils/text.h"
#include "infrastructure/base/file.h"
#include "infrastructure/base/sysroot.h"

namespace talvex::hardware::dmi {

using infrastructure::base::Fail;
using infrastructure::base::Result;

// Each key is both a file name and a JSON key. Changing a key or the order changes the digested
// text and with it the hardware ID.
const std::array<DMIMember, 12> kDMIMembers = {{
    {"bios_vendor", &DMI::BiosVendor},
    {"bios_version", &DMI::BiosVersion},
    {"bios_date", &DMI::BiosDate},
    {"board_name", &DMI::BoardName},
    {"board_serial", &DMI::BoardSerial},
    {"board_vendor", &DMI::BoardVendor},
    {"board_version", &DMI::BoardVersion},
    {"product_name", &DMI::ProductName},
    {"product_family", &DMI::ProductFamily},
    {"product_serial", &DMI::ProductSerial},
    {"product_uuid", &DMI::ProductUUID},
    {"product_version", &DMI::ProductVersion},
}};

Result<DMI> ReadDMI() {
  const auto dir = infrastructure::base::SysPath("/sys/class/dmi/id");
  DMI dmi;
  bool any = false;
  for (const auto& member : kDMIMembers) {
    auto content = infrastructure::base::ReadFile(dir / std::string(member.key));
    if (!content) continue;
    // Set by a successful read, even of an empty file. A record with some members missing is
    // therefore a success, and GetDMI keeps it for good.
    any = true;
    dmi.*member.field = utils::ToValidUtf8(utils::TrimTrailingNewlines(*content));
  }
  if (!any) return Fail("get dmi failure");
  return dmi;
}

Result<DMI> GetDMI() {
  static utils::FirstSuccess<DMI> cache;
  return cache.Get(ReadDMI);
}

bool IsValidValue(std::string_view value) {
  if (value.empty()) return false;
  // Lowercase as Unicode simple case mapping would for these words: ASCII letters, plus the Kelvin
  // sign (U+212A), the only non-ASCII character that lowercases to one of their letters.
  std::string lower;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (value.compare(i, 3, "\xE2\x84\xAA") == 0) {
      lower += 'k';
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else {
      lower += c;
    }
  }
  // Values are compared whole and untrimmed: "NULL" is refused, while "none " with a trailing
  // blank passes.
  return lower != "unknown" && lower != "none" && lower != "null";
}

bool Identifies(const DMI& dmi) {
  return IsValidValue(dmi.ProductUUID) && IsValidValue(dmi.ProductSerial) && IsValidValue(dmi.ProductFamily) &&
         IsValidValue(dmi.ProductName);
}

}  // namespace talvex::hardware::dmi
