#pragma once
// Endpoint settings: /etc/environment, then the process environment, then a default.
#include <string>
#include <string_view>
#include <vector>

namespace talvex::infrastructure::utils {

// The value of key:
//  1. from /etc/environment (through base::SysPath): the first line that, trimmed of white
//     space, begins with key (a plain prefix test, so a longer key matches too) and splits at
//     "=" into exactly two parts gives its second part trimmed of white space; lines that split
//     into more or fewer parts are skipped. Quotes are kept.
//  2. if that gave nothing or an empty value: the process environment's value, if not empty;
//  3. otherwise def.
// A missing or unreadable file is not an error.
std::string GetEnvConfig(std::string_view key, std::string_view def);

// The lines of /etc/environment, read once for several look-ups (none when the file is missing
// or unreadable).
struct EnvironmentFile {
  std::vector<std::string> lines;
  static EnvironmentFile Read();
};

// GetEnvConfig with the file already read.
std::string GetEnvConfig(std::string_view key, std::string_view def, const EnvironmentFile& file);

}  // namespace talvex::infrastructure::utils
