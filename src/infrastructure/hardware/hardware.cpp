/*
 * Collects what the machine is into one record and renders that record as JSON. GetHardware asks
 * the readers one after another and copies over what succeeds, with the hardware ID last. Parsing
 * of the version and hostname texts is kept apart from file access: GetOsAndHostname reads the
 * files and passes their content to the two text functions.
 */
#include "infrastructure/hardware/hardware.h"

#include <map>

#include "hardware/battery/battery.h"
#include "hardware/cpu/cpu.h"
#include "hardware/disk/disk.h"
#include "hardware/machine_id.h"
#include "hardware/memory/memory.h"
#include "hardware/network/network.h"
#include "hardware/utils/text.h"
#include "infrastructure/base/file.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/base/sysroot.h"
#include "infrastructure/log/log.h"

namespace talvex::infrastructure::hardware {

namespace hw = talvex::hardware;
namespace json = base::json;
using base::Fail;
using base::Result;

std::string Hardware::Bytes() const {
  json::ObjectWriter dmi;
  // The table pairs each JSON key with a member pointer, so its order is the order of the keys
  // here.
  for (const auto& member : hw::dmi::kDMIMembers) dmi.Field(member.key, Dmi.*member.field);
  json::ObjectWriter w;
  // The card and disk lists hold JSON text but are written as string fields, so a reader has to
  // parse them a second time; dmi goes in raw as a nested object.
  w.Field("id", ID)
      .Field("hostname", Hostname)
      .Field("username", Username)
      .Field("os", OS)
      .Field("cpu", CPU)
      .Field("laptop", Laptop)
      .Field("memory", Memory)
      .Field("disk_total", DiskTotal)
      .Field("network_cards", NetworkCardList)
      .Field("disk_list", DiskList)
      .FieldRaw("dmi", std::move(dmi).Finish());
  return std::move(w).Finish();
}

std::string OsTextFromVersionFile(std::string_view ini) {
  // Sections by name; a later section of the same name replaces the earlier one.
  std::map<std::string, std::map<std::string, std::string>> sections;
  // Stays valid while sections grows, because inserting into a std::map does not move its
  // elements.
  std::map<std::string, std::string>* current = nullptr;
  for (std::string_view raw : hw::utils::Lines(ini)) {
    const std::string_view line = hw::utils::TrimBlanks(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Repeated brackets go too, so [[Release]] names the section Release; blanks inside the
      // brackets stay part of the name.
      std::string_view name = line;
      while (!name.empty() && name.front() == '[') name.remove_prefix(1);
      while (!name.empty() && name.back() == ']') name.remove_suffix(1);
      current = &sections[std::string(name)];
      current->clear();
      continue;
    }
    // Keys ahead of the first section header belong to no section and are dropped.
    if (current == nullptr) continue;
    const auto kv = hw::utils::SplitFirst(line, '=');
    if (!kv) continue;
    (*current)[std::string(kv->first)] = std::string(kv->second);
  }
  std::string version, type;
  if (auto it = sections.find("Release"); it != sections.end()) {
    if (auto v = it->second.find("Version"); v != it->second.end()) version = v->second;
    if (auto t = it->second.find("Type"); t != it->second.end()) type = t->second;
  }
  std::string text = "Talvex";
  // Type Server with Version 20 gives "Talvex Server 20"; Type Desktop, or none, gives "Talvex
  // 20".
  if (!type.empty() && type != "Desktop") text += " " + type;
  text += " " + version;
  return text;
}

std::string HostnameFromFile(std::string_view content) {
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  return std::string(content);
}

OsAndHostname GetOsAndHostname() {
  OsAndHostname out;
  if (auto ini = base::ReadFile(base::SysPath("/etc/talvex-version"))) {
    out.OS = OsTextFromVersionFile(*ini);
  } else {
    TLOG_WARN("failed to get os version: {}", ini.error().Text());
  }
  if (auto name = base::ReadFile(base::SysPath("/etc/hostname"))) {
    out.Hostname = HostnameFromFile(*name);
  } else {
    TLOG_WARN("faled to get hostname: {}", name.error().Text());
  }
  return out;
}

Result<Hardware> GetHardware() {
  Hardware h;
  auto os = GetOsAndHostname();
  h.OS = std::move(os.OS);
  h.Hostname = std::move(os.Hostname);

  if (auto cpu = hw::cpu::NewCPU()) h.CPU = cpu->Name;
  // Takes the first entry alone, with no sum as for the disks; the empty test must come before
  // front().
  if (auto memory = hw::memory::GetMemoryList(); memory && !memory->empty()) h.Memory = memory->front().Capacity;
  if (auto dmi = hw::dmi::GetDMI()) h.Dmi = *dmi;

  // Set beforehand so that the field holds valid JSON text even when the reader fails.
  h.NetworkCardList = "null";
  if (auto cards = hw::network::GetNetworkList()) {
    h.NetworkCardList = hw::network::NetworkListJSON(*cards);
  } else {
    TLOG_WARN("failed to get network cards: {}", cards.error().Text());
  }

  h.DiskList = "null";
  if (auto disks = hw::disk::GetDiskList()) {
    h.DiskList = hw::disk::DiskListJSON(*disks);
    if (!disks->empty()) {
      int64_t total = 0;
      for (const auto& d : *disks) {
        // On overflow the builtin leaves the wrapped sum in total, so it is replaced by the
        // nearest limit. Two addends overflow only when they have the same sign, so the sign of
        // d.Size tells which limit.
        if (__builtin_add_overflow(total, d.Size, &total)) total = d.Size > 0 ? INT64_MAX : INT64_MIN;
      }
      // Divides once, after adding: sizes 1000 and 1500 give 2500 / 1024 = 2, while dividing each
      // first would give 0 + 1 = 1.
      h.DiskTotal = total / 1024;
    }
  } else {
    TLOG_WARN("failed to get disks: {}", disks.error().Text());
  }

  // A failed battery query leaves Laptop false, the same as a machine without a battery.
  if (auto batteries = hw::battery::GetBatteryList()) h.Laptop = !batteries->empty();

  auto id = hw::GenMachineID();
  if (!id) return Fail(id.error());
  h.ID = *id;
  return h;
}

}  // namespace talvex::infrastructure::hardware
