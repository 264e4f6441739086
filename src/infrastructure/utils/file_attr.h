#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/command.h"

namespace talvex::infrastructure::utils {

// How file attributes are changed: the chattr programs tried in order, each run under the same
// limits as the hardware commands (30 seconds), so that a hanging chattr never keeps the
// developer-mode files lock for ever.
struct FileAttrCommand {
  std::vector<std::string> programs{"/usr/bin/chattr", "/bin/chattr"};
  base::CommandLimits limits{};
};

// Sets or lifts a file attribute with the system's chattr ("+i" / "-i"): "/usr/bin/chattr" first,
// then "/bin/chattr". Failures (a time-out included) are logged and otherwise ignored: the caller
// goes on.
void ModifyFileAttr(const std::filesystem::path& path, std::string_view attribute,
                    const FileAttrCommand& command = FileAttrCommand{});

}  // namespace talvex::infrastructure::utils
