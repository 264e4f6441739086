#pragma once
// The helper's hardware record: what the machine is, computed once at start and handed to the
// session daemon over the bus as one structure of type (sssssbxxss(ssssssssssss)).
#include <cstdint>
#include <string>
#include <string_view>

#include "hardware/dmi/dmi.h"
#include "infrastructure/base/error.h"

namespace talvex::infrastructure::hardware {

using DMI = talvex::hardware::dmi::DMI;

// Field order is the bus structure order (members 1 to 11); the JSON keys are given per field.
struct Hardware {
  std::string ID;               // s  "id"            hardware ID
  std::string Hostname;         // s  "hostname"      /etc/hostname
  std::string Username;         // s  "username"      empty here; the session daemon sets it
  std::string OS;               // s  "os"            operating-system text
  std::string CPU;              // s  "cpu"           processor name
  bool Laptop = false;          // b  "laptop"        a battery was found
  int64_t Memory = 0;           // x  "memory"        MemTotal in KiB
  int64_t DiskTotal = 0;        // x  "disk_total"    sum of the disk sizes / 1024
  std::string NetworkCardList;  // s  "network_cards" JSON text of the cards, or "null"
  std::string DiskList;         // s  "disk_list"     JSON text of the disks, or "null"
  DMI Dmi;                      // (ssssssssssss) "dmi", members in talvex::hardware::dmi::kDMIMembers order

  // The record as compact wire JSON.
  std::string Bytes() const;

  bool operator==(const Hardware&) const = default;
};

// The bus signature of the record.
inline constexpr std::string_view kHardwareSignature = "(sssssbxxss(ssssssssssss))";

// The operating-system text and the host name; each is empty when it cannot be read (logged at
// warning level). Never fails.
struct OsAndHostname {
  std::string OS;
  std::string Hostname;
};
OsAndHostname GetOsAndHostname();

// The operating-system text of a /etc/talvex-version INI text: "Talvex", then " " and Type when
// Type is neither empty nor "Desktop", then " " and Version (section "Release").
std::string OsTextFromVersionFile(std::string_view ini);

// The host name of an /etc/hostname text: the content with one final newline removed.
std::string HostnameFromFile(std::string_view content);

// The complete record. Only a failure of the hardware ID fails it; every other reader that fails
// leaves its field empty, zero, false or "null".
base::Result<Hardware> GetHardware();

}  // namespace talvex::infrastructure::hardware
