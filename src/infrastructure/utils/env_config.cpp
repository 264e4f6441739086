/*
 * Resolves a setting from several sources, where an empty value counts as absent and passes the
 * search on to the next source. The overload without a file reads it anew on each call; the other
 * works on lines already read.
 */
#include "infrastructure/utils/env_config.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include "infrastructure/base/sysroot.h"
#include "infrastructure/config/settings.h"

namespace talvex::infrastructure::utils {
namespace {

// The parts are views into s, which must outlive them. "a=" gives "a" and "", and "a=b=c" gives
// three parts.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string FromEnvironmentFile(std::string_view key, const EnvironmentFile& file) {
  for (const auto& raw : file.lines) {
    std::string line = config::TrimSpace(raw);
    if (line.compare(0, key.size(), key) != 0) continue;
    auto parts = SplitAll(line, '=');
    if (parts.size() != 2) continue;
    // The first fitting line decides even when its value is empty; a later line for the same key
    // is then not consulted.
    return config::TrimSpace(parts[1]);
  }
  return "";
}

}  // namespace

EnvironmentFile EnvironmentFile::Read() {
  EnvironmentFile file;
  std::ifstream in(base::SysPath("/etc/environment"));
  for (std::string raw; in && std::getline(in, raw);) file.lines.push_back(std::move(raw));
  return file;
}

std::string GetEnvConfig(std::string_view key, std::string_view def) {
  return GetEnvConfig(key, def, EnvironmentFile::Read());
}

std::string GetEnvConfig(std::string_view key, std::string_view def, const EnvironmentFile& file) {
  std::string value = FromEnvironmentFile(key, file);
  if (!value.empty()) return value;
  // getenv needs a terminated string, which a view does not promise, hence the copy.
  if (const char* env = std::getenv(std::string(key).c_str()); env != nullptr && *env != '\0') return env;
  return std::string(def);
}

}  // namespace talvex::infrastructure::utils
