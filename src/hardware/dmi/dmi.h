#pragma once
// The firmware's identification strings (/sys/class/dmi/id).
#include <array>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::hardware::dmi {

// Field order is the record order on the bus and in JSON; each JSON key is the sysfs file name.
struct DMI {
  std::string BiosVendor;      // "bios_vendor"
  std::string BiosVersion;     // "bios_version"
  std::string BiosDate;        // "bios_date"
  std::string BoardName;       // "board_name"
  std::string BoardSerial;     // "board_serial"
  std::string BoardVendor;     // "board_vendor"
  std::string BoardVersion;    // "board_version"
  std::string ProductName;     // "product_name"
  std::string ProductFamily;   // "product_family"
  std::string ProductSerial;   // "product_serial"
  std::string ProductUUID;     // "product_uuid"
  std::string ProductVersion;  // "product_version"

  bool operator==(const DMI&) const = default;
};

// The twelve members in record order: JSON key and member pointer.
struct DMIMember {
  std::string_view key;
  std::string DMI::*field;
};
extern const std::array<DMIMember, 12> kDMIMembers;

// Reads the twelve files afresh. Trailing newlines are removed, bytes that are not valid UTF-8
// become U+FFFD, unreadable files give empty strings; fails with "get dmi failure" when no file
// could be read.
infrastructure::base::Result<DMI> ReadDMI();

// ReadDMI's first success, kept for the life of the process.
infrastructure::base::Result<DMI> GetDMI();

// A value usable for identification: not empty and, lowercased, none of "unknown", "none", "null".
bool IsValidValue(std::string_view value);

// True when ProductUUID, ProductSerial, ProductFamily and ProductName are all valid.
bool Identifies(const DMI& dmi);

}  // namespace talvex::hardware::dmi
