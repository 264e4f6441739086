#pragma once
#include <filesystem>
#include <string_view>

namespace talvex::infrastructure::utils {

// Sets or lifts a file attribute with the system's chattr ("+i" / "-i"): "/usr/bin/chattr" first,
// then "/bin/chattr". Failures are logged and otherwise ignored: the caller goes on.
void ModifyFileAttr(const std::filesystem::path& path, std::string_view attribute);

}  // namespace talvex::infrastructure::utils
