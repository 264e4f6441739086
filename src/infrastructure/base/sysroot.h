#pragma once
// Every fixed system path (/etc, /usr/share, /var, /sys, /proc, /dev, /tmp is not one of them) is
// resolved through SysPath, so that tests and the demo can point the programs at a prepared tree
// with TALVEX_SYSROOT. Unset or empty means "/".
#include <filesystem>
#include <string>
#include <string_view>

namespace talvex::infrastructure::base {

// The root prefix currently in force ("/" when TALVEX_SYSROOT is unset or empty).
std::filesystem::path SysRoot();

// An absolute system path ("/etc/environment") below the root prefix.
std::filesystem::path SysPath(std::string_view absolute);

}  // namespace talvex::infrastructure::base
