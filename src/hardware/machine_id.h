#pragma once
// The hardware ID: a SHA-256 (64 lowercase hex digits) over a JSON object describing the machine,
// from the first of four methods that yields one (DMI, system disk, network cards and processor,
// /etc/machine-id). It must come out the same on the same machine every time.
#include <string>
#include <string_view>
#include <vector>

#include "hardware/dmi/dmi.h"
#include "hardware/network/network.h"
#include "infrastructure/base/error.h"

namespace talvex::hardware {

// SHA-256 hex of a JSON text; an empty text gives an empty digest.
std::string DigestJSON(std::string_view json);

// The digested objects, in wire JSON. dmi is used as given (callers empty the BIOS members).
std::string DMIObjectJSON(const dmi::DMI& dmi);
std::string DiskObjectJSON(const dmi::DMI& dmi, std::string_view disk_serial);
std::string NetworkObjectJSON(const dmi::DMI& dmi, std::string_view cpu_name,
                              const std::vector<network::Network>& cards);
std::string FileObjectJSON(std::string_view machine_id_content);

// A copy with BiosVendor, BiosVersion and BiosDate emptied: firmware updates keep the ID.
dmi::DMI WithoutBios(dmi::DMI dmi);

// Which method decided.
enum class IDMethod { kDMI, kDisk, kNetwork, kFile };
struct MachineID {
  std::string id;
  IDMethod method = IDMethod::kFile;
};

// Runs the four methods afresh (the module readers still use their own caches).
infrastructure::base::Result<MachineID> ComputeMachineID();

// The hardware ID: the first successful ComputeMachineID, kept for the life of the process.
infrastructure::base::Result<std::string> GenMachineID();

}  // namespace talvex::hardware
