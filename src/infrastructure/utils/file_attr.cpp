/*
 * Runs the programs in turn with attribute and path as separate arguments, stops at the first
 * success and logs each failure before trying the next.
 */
#include "infrastructure/utils/file_attr.h"

#include "infrastructure/log/log.h"

namespace talvex::infrastructure::utils {

void ModifyFileAttr(const std::filesystem::path& path, std::string_view attribute, const FileAttrCommand& command) {
  for (const auto& program : command.programs) {
    auto r = base::RunProgram({program, std::string(attribute), path.string()}, command.limits);
    if (r.status) return;
    TLOG_ERROR("Failed to modify file attr:{} {} {}", attribute, r.output, r.status.error().Text());
  }
}

}  // namespace talvex::infrastructure::utils
