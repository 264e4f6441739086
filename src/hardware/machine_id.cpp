/*
 * Derives the hardware ID by describing the machine as a JSON object and hashing that text.
 * ComputeMachineID tries its sources in a fixed order and returns at the first digest; the disk
 * and network objects also carry whatever DMI members were read. Since the exact bytes are hashed,
 * any change to member order, sorting or escaping gives existing machines a new ID. GenMachineID
 * caches the outcome.
 */
#include "hardware/machine_id.h"

#include <algorithm>

#include "hardware/cpu/cpu.h"
#include "hardware/disk/disk.h"
#include "hardware/utils/cache.h"
#include "hardware/utils/text.h"
#include "infrastructure/base/file.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/base/sysroot.h"
#include "infrastructure/log/log.h"

namespace talvex::hardware {

namespace json = infrastructure::base::json;
using infrastructure::base::Fail;
using infrastructure::base::Result;

namespace {

void AddDMIMembers(json::ObjectWriter& w, const dmi::DMI& d) {
  for (const auto& member : dmi::kDMIMembers) w.Field(member.key, d.*member.field);
}

// Takes its own copy to sort, so the order in which cards were found does not affect the digest:
// "8168", "1533" becomes ["1533","8168"]. Duplicates stay.
std::string SortedArray(std::vector<std::string> values) {
  if (values.empty()) return "null";
  std::sort(values.begin(), values.end());  // byte order
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    json::AppendQuoted(out, values[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string DigestJSON(std::string_view text) {
  if (text.empty()) return {};
  return utils::Sha256Hex(text);
}

dmi::DMI WithoutBios(dmi::DMI d) {
  d.BiosVendor.clear();
  d.BiosVersion.clear();
  d.BiosDate.clear();
  return d;
}

std::string DMIObjectJSON(const dmi::DMI& d) {
  json::ObjectWriter w;
  AddDMIMembers(w, d);
  return std::move(w).Finish();
}

std::string DiskObjectJSON(const dmi::DMI& d, std::string_view disk_serial) {
  json::ObjectWriter w;
  AddDMIMembers(w, d);
  w.Field("DiskSerial", disk_serial);
  return std::move(w).Finish();
}

std::string NetworkObjectJSON(const dmi::DMI& d, std::string_view cpu_name,
                              const std::vector<network::Network>& cards) {
  // Each list is sorted separately, so equal positions in the three arrays need not belong to the
  // same card.
  std::vector<std::string> products, vendors, addresses;
  for (const auto& card : cards) {
    products.push_back(card.Product);
    vendors.push_back(card.Vendor);
    addresses.push_back(card.Address);
  }
  json::ObjectWriter w;
  AddDMIMembers(w, d);
  w.Field("CPU", cpu_name)
      .FieldRaw("ProductList", SortedArray(std::move(products)))
      .FieldRaw("VendorList", SortedArray(std::move(vendors)))
      .FieldRaw("AddressList", SortedArray(std::move(addresses)));
  return std::move(w).Finish();
}

std::string FileObjectJSON(std::string_view machine_id_content) {
  json::ObjectWriter w;
  w.Field("ID", machine_id_content);
  return std::move(w).Finish();
}

Result<MachineID> ComputeMachineID() {
  // 1. Firmware identification.
  dmi::DMI base;
  if (auto d = dmi::GetDMI()) {
    base = WithoutBios(*d);
    // Tests the full record, but the digest uses base. Even when this test fails, base keeps its
    // values for the next two methods.
    if (dmi::Identifies(*d)) {
      if (auto id = DigestJSON(DMIObjectJSON(base)); !id.empty()) return MachineID{id, IDMethod::kDMI};
    }
  }

  // 2. Serial of the disk that holds the root file system.
  if (auto disks = disk::GetDiskList()) {
    auto root = std::find_if(disks->begin(), disks->end(), [](const disk::Disk& x) { return x.RootMounted; });
    // The serial may be the UUID hash that ParseLsblk substitutes. A missing root disk or an empty
    // serial moves on without a log line.
    if (root != disks->end() && !root->Serial.empty()) {
      if (auto id = DigestJSON(DiskObjectJSON(base, root->Serial)); !id.empty()) {
        return MachineID{id, IDMethod::kDisk};
      }
    }
  } else {
    TLOG_DEBUG("hardware id: disk method skipped: {}", disks.error().Text());
  }

  // 3. Network cards and processor.
  auto processor = cpu::NewCPU();
  if (processor) {
    if (auto cards = network::GetNetworkList()) {
      // Only the processor's name enters the object, not its count. An empty card list is still a
      // success, and its three arrays are then written as null.
      if (auto id = DigestJSON(NetworkObjectJSON(base, processor->Name, *cards)); !id.empty()) {
        return MachineID{id, IDMethod::kNetwork};
      }
    } else {
      TLOG_DEBUG("hardware id: network method failed: {}", cards.error().Text());
    }
  } else {
    TLOG_DEBUG("hardware id: network method failed: {}", processor.error().Text());
  }

  // 4. The operating system's machine-id, final newline included.
  auto content = infrastructure::base::ReadFile(infrastructure::base::SysPath("/etc/machine-id"));
  // No method is left after this one, so its read error becomes the error of the whole
  // computation.
  if (!content) return Fail(content.error());
  return MachineID{DigestJSON(FileObjectJSON(*content)), IDMethod::kFile};
}

Result<std::string> GenMachineID() {
  static utils::FirstSuccess<std::string> cache;
  return cache.Get([]() -> Result<std::string> {
    auto id = ComputeMachineID();
    if (!id) return Fail(id.error());
    // Only the digest is kept; callers that need the deciding method use ComputeMachineID.
    return id->id;
  });
}

}  // namespace talvex::hardware
