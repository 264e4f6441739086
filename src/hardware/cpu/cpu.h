#pragma once
// The processor record, from /proc/cpuinfo.
#include <cstdint>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::hardware::cpu {

struct CPU {
  std::string Name;
  int64_t Processors = 0;
};

// Reads a cpuinfo text with the key pairs, in order: ("model name", "cpu cores") and
// ("cpu model", "cpus detected") first-match; ("cpu model", "processor") and ("Processor",
// "processor") over all lines, where the count is the last processor number plus one. The first
// pair that is found and whose count parses as a decimal integer wins.
infrastructure::base::Result<CPU> ParseCpuinfo(std::string_view text);

// The processor record of this machine: the first successful read of /proc/cpuinfo, kept for the
// life of the process.
infrastructure::base::Result<CPU> NewCPU();

}  // namespace talvex::hardware::cpu
