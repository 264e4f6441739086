/*
 * Places system paths below an optional root prefix, read from the environment on every call.
 */
#include "infrastructure/base/sysroot.h"

#include <cstdlib>

namespace talvex::infrastructure::base {

std::filesystem::path SysRoot() {
  const char* root = std::getenv("TALVEX_SYSROOT");
  if (root == nullptr || *root == '\0') return "/";
  return root;
}

std::filesystem::path SysPath(std::string_view absolute) {
  const char* root = std::getenv("TALVEX_SYSROOT");
  if (root == nullptr || *root == '\0') return std::filesystem::path(absolute);
  // Joined as text because path's operator/ would drop the prefix before an absolute right side;
  // "/tree/" and "/etc" give "/tree/etc".
  std::string joined(root);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  if (absolute.empty() || absolute.front() != '/') joined += '/';
  joined += absolute;
  return joined;
}

}  // namespace talvex::infrastructure::base
