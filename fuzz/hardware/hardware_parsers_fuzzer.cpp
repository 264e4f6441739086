// libFuzzer entry for the parsers of command output and kernel files that the hardware readers
// feed with what the machine hands them. The first byte picks the parser:
//   'd' lsblk JSON, 'u' uevent, 'c' /proc/cpuinfo, 'p' lspci -vmm, 'b' battery uevent, 's' lsusb.
// The same entry is linked into a normal test binary that replays the seed corpus (tests/hardware).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hardware/battery/battery.h"
#include "hardware/cpu/cpu.h"
#include "hardware/disk/disk.h"
#include "hardware/network/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'd':
      (void)talvex::hardware::disk::ParseLsblk(text);
      break;
    case 'u':
      (void)talvex::hardware::network::ParseUevent(text);
      break;
    case 'c':
      (void)talvex::hardware::cpu::ParseCpuinfo(text);
      break;
    case 'p':
      (void)talvex::hardware::network::ParseLspci(text);
      break;
    case 'b':
      (void)talvex::hardware::battery::ParseBatteryUevent(text);
      break;
    case 's':
      (void)talvex::hardware::network::ParseLsusbName(text);
      break;
    default:
      break;
  }
  return 0;
}
