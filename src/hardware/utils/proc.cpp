/*
 * Picks wanted keys out of colon-separated text; the file form reads the whole file, then hands it
 * to the text form. The caller gets either a map holding every wanted key or an error, not a
 * partial map.
 */
#include "hardware/utils/proc.h"

#include <algorithm>
#include <set>

#include "hardware/utils/text.h"
#include "infrastructure/base/file.h"

namespace talvex::hardware::utils {

using infrastructure::base::Fail;
using infrastructure::base::Result;

Result<std::map<std::string, std::string>> ProcGetByKeyText(std::string_view text,
                                                            const std::vector<std::string>& keys,
                                                            SearchMode mode) {
  std::map<std::string, std::string> values;
  // Counts distinct keys, since a key listed twice still fills one map entry.
  const size_t wanted = std::set<std::string>(keys.begin(), keys.end()).size();
  for (std::string_view line : Lines(text)) {
    const auto parts = SplitFirst(line, ':');
    if (!parts) continue;
    const std::string_view key = TrimBlanks(parts->first);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    values[std::string(key)] = std::string(TrimBlanks(parts->second));
    // Until every key is present, a repeated key still overwrites: wanting A and B, the lines A:1,
    // A:2, B:3 give A=2.
    if (mode == SearchMode::kFirstMatch && values.size() == wanted) break;
  }
  if (values.size() != wanted) return Fail("not found all keys");
  return values;
}

Result<std::map<std::string, std::string>> ProcGetByKey(const std::filesystem::path& file,
                                                        const std::vector<std::string>& keys, SearchMode mode) {
  auto text = infrastructure::base::ReadFile(file);
  if (!text) return Fail(text.error());
  return ProcGetByKeyText(*text, keys, mode);
}

}  // namespace talvex::hardware::utils
