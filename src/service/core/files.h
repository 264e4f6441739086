#pragma once
// Local files of the application storage: the per-user cache of downloads, the check of a
// download's target, and the clearing of old downloads.
#include <chrono>
#include <filesystem>
#include <string>

#include "infrastructure/base/error.h"

namespace talvex::service::core {

// The numeric user id of the login name in USER (from the user database); USER itself when the
// name is unknown.
std::string GetSysUID();

// Setting kvcloud.CacheDir (trimmed), "-", GetSysUID().
std::string KVCloudCacheDir();

// Creates the cache directory when missing (its parents with 0777 less the mask, itself 0700) and
// refuses one that is a symbolic link, not a directory, or not owned by this user.
infrastructure::base::Status EnsureCacheDir(const std::filesystem::path& dir);

// Creates dir with its parents (0777 less the mask); an existing directory is fine.
infrastructure::base::Status MakeDir(const std::filesystem::path& dir);

// Whether path can take a file written by this user: a missing path gets its directory created; an
// existing one must be writable by permission bits for others, the group or the owner. Errors:
// 7505 "file opt error", or 7512 for a directory that is not writable.
infrastructure::base::Status CheckWriteFile(const std::string& path);

// Removes the downloads under the cache directory whose name ends in "." and a time stamp in
// nanoseconds at or before now - cycle. Directories stay.
void DoClear(const std::filesystem::path& cache_dir, std::chrono::hours cycle,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace talvex::service::core
