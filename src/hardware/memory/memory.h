#pragma once
// Memory entries, from /proc/meminfo.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"

namespace talvex::hardware::memory {

// One memory entry; only Capacity (KiB) is known from /proc/meminfo.
struct Memory {
  std::string Name;
  std::string Manufacturer;
  int64_t Capacity = 0;
};

// The "MemTotal" value of a meminfo text: its first word as a decimal integer (KiB).
infrastructure::base::Result<int64_t> ParseMemTotal(std::string_view text);

// One entry with the total memory; the first success is kept for the life of the process.
infrastructure::base::Result<std::vector<Memory>> GetMemoryList();

}  // namespace talvex::hardware::memory
