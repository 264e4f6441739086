#pragma once
// Key search over "key : value" texts such as /proc/cpuinfo and /proc/meminfo.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"

namespace talvex::hardware::utils {

enum class SearchMode {
  kFirstMatch,  // stop as soon as every wanted key has a value
  kAllLines,    // read to the end; later values replace earlier ones
};

// Splits each line at the first ':'; the left part, blanks trimmed, is the key; a wanted key takes
// the right part, blanks trimmed, as its value. Fails with "not found all keys" unless every
// wanted key was seen.
infrastructure::base::Result<std::map<std::string, std::string>> ProcGetByKeyText(
    std::string_view text, const std::vector<std::string>& keys, SearchMode mode);

// The same over a file.
infrastructure::base::Result<std::map<std::string, std::string>> ProcGetByKey(
    const std::filesystem::path& file, const std::vector<std::string>& keys, SearchMode mode);

}  // namespace talvex::hardware::utils
