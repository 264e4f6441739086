#pragma once
// Whole-file reads and crash-safe writes.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::base {

// Reads the whole file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes the file through a temporary name in the same directory: write, fsync, chmod to mode,
// rename over the target, fsync the directory. The target is either the old or the new content,
// never a half-written one.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace talvex::infrastructure::base
