/*
 * Turns the cpuinfo text into one processor name and a count. NewCPU reads the file and hands it
 * to ParseCpuinfo, which tries several key pairs because the layout differs between architectures;
 * a failed read or parse is not kept, so the next call tries again.
 */
#include "hardware/cpu/cpu.h"

#include "hardware/utils/cache.h"
#include "hardware/utils/proc.h"
#include "hardware/utils/text.h"
#include "infrastructure/base/file.h"
#include "infrastructure/base/sysroot.h"

namespace talvex::hardware::cpu {

using infrastructure::base::Fail;
using infrastructure::base::Result;
using utils::SearchMode;

Result<CPU> ParseCpuinfo(std::string_view text) {
  struct Attempt {
    const char* name_key;
    const char* count_key;
    SearchMode mode;
  };
  static constexpr Attempt kAttempts[] = {
      {"model name", "cpu cores", SearchMode::kFirstMatch},
      {"cpu model", "cpus detected", SearchMode::kFirstMatch},
      {"cpu model", "processor", SearchMode::kAllLines},
      {"Processor", "processor", SearchMode::kAllLines},
  };
  for (const auto& attempt : kAttempts) {
    auto values = utils::ProcGetByKeyText(text, {attempt.name_key, attempt.count_key}, attempt.mode);
    if (!values) continue;
    const auto count = utils::ParseDecimal((*values)[attempt.count_key]);
    // A pair whose name is found but whose count is not decimal is passed over as well, so a later
    // pair can still win.
    if (!count) continue;
    CPU cpu;
    cpu.Name = (*values)[attempt.name_key];
    cpu.Processors = *count;
    // Processor numbers start at 0, so a last number of 7 means 8 processors. The bound keeps the
    // increment from overflowing.
    if (attempt.mode == SearchMode::kAllLines && cpu.Processors < INT64_MAX) ++cpu.Processors;
    return cpu;
  }
  return Fail("no processor record in cpuinfo");
}

Result<CPU> NewCPU() {
  static utils::FirstSuccess<CPU> cache;
  return cache.Get([]() -> Result<CPU> {
    auto text = infrastructure::base::ReadFile(infrastructure::base::SysPath("/proc/cpuinfo"));
    if (!text) return Fail(text.error());
    return ParseCpuinfo(*text);
  });
}

}  // namespace talvex::hardware::cpu
