/*
 * Reports the machine's total memory as a list with a single entry. GetMemoryList reads meminfo,
 * ParseMemTotal extracts the number, and a failure of either is returned without being cached.
 */
#include "hardware/memory/memory.h"

#include "hardware/utils/cache.h"
#include "hardware/utils/proc.h"
#include "hardware/utils/text.h"
#include "infrastructure/base/file.h"
#include "infrastructure/base/sysroot.h"

namespace talvex::hardware::memory {

using infrastructure::base::Fail;
using infrastructure::base::Result;

Result<int64_t> ParseMemTotal(std::string_view text) {
  auto values = utils::ProcGetByKeyText(text, {"MemTotal"}, utils::SearchMode::kFirstMatch);
  if (!values) return Fail(values.error());
  // The value still carries its unit: "16384256 kB" splits into two words and the first gives
  // 16384256. No conversion takes place, so the result stays in KiB.
  const auto words = utils::Fields((*values)["MemTotal"]);
  if (words.empty()) return Fail("MemTotal has no value");
  const auto kib = utils::ParseDecimal(words.front());
  if (!kib) return Fail("MemTotal is not a number");
  return *kib;
}

Result<std::vector<Memory>> GetMemoryList() {
  static utils::FirstSuccess<std::vector<Memory>> cache;
  return cache.Get([]() -> Result<std::vector<Memory>> {
    auto text = infrastructure::base::ReadFile(infrastructure::base::SysPath("/proc/meminfo"));
    if (!text) return Fail(text.error());
    auto kib = ParseMemTotal(*text);
    if (!kib) return Fail(kib.error());
    // Name and Manufacturer stay empty.
    Memory entry;
    entry.Capacity = *kib;
    return std::vector<Memory>{entry};
  });
}

}  // namespace talvex::hardware::memory
