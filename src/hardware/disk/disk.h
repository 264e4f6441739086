#pragma once
// Block devices, from lsblk's JSON output.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"

namespace talvex::hardware::disk {

// JSON members in this order: "Name", "Model", "Serial", "Vendor", "Size", "RootMounted".
struct Disk {
  std::string Name;
  std::string Model;
  std::string Serial;
  std::string Vendor;
  int64_t Size = 0;          // bytes
  bool RootMounted = false;  // "/" is on this device or one of its partitions

  bool operator==(const Disk&) const = default;
};

// The command whose output ParseLsblk reads.
inline constexpr std::string_view kLsblkCommand = "lsblk -J -bno NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID";

// Every top-level device of an lsblk JSON text, in output order. A device without serial whose
// partitions carry UUIDs gets the SHA-256 (hex) of those UUIDs joined with "+" as serial. Fails on
// text that is not such JSON.
infrastructure::base::Result<std::vector<Disk>> ParseLsblk(std::string_view text);

// Runs lsblk and parses its output, afresh each time.
infrastructure::base::Result<std::vector<Disk>> GetDiskList();

// The disks as a JSON array (the wire form), or "null" when there are none.
std::string DiskListJSON(const std::vector<Disk>& disks);

}  // namespace talvex::hardware::disk
