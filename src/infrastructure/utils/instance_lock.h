#pragma once
// The per-user single-instance lock: an exclusive, non-blocking advisory write lock over the
// whole file "<name>.lock" in $TMPDIR (or /tmp), created read-write with mode 0600; the file
// holds the owner's pid. The lock is released when the InstanceLock is destroyed (unless the
// process ends without returning, in which case the kernel drops it and the file stays; a file
// left behind never blocks the next start). The file is never reached through a symbolic link,
// and a file that belongs to another user is refused (an error, not LockHeld).
//
//   auto lock = utils::InstanceLock::Acquire(fmt::format("talvex-talvexid-daemon-{}", getuid()));
//   if (!lock && lock.error().Find<utils::LockHeld>()) TLOG_FATAL("quit with another process running");
//   if (!lock) TLOG_FATAL("failed to start: {}", lock.error().Text());
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::utils {

// Detail of the error returned when another live process holds the lock.
struct LockHeld {
  pid_t pid = 0;  // the holder, when the system could tell
};

class InstanceLock {
 public:
  static base::Result<InstanceLock> Acquire(std::string_view name);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // Release(); a failure is logged as a warning

  // Deletes the file, unlocks and closes it. Idempotent.
  base::Status Release();

  const std::filesystem::path& path() const { return path_; }

  // The lock file of a name: $TMPDIR (or /tmp when unset or empty) + "/" + name + ".lock".
  static std::filesystem::path PathFor(std::string_view name);

 private:
  InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace talvex::infrastructure::utils
