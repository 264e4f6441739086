/*
 * Lets one process at a time own a named lock file. Acquire opens or creates the file, checks who
 * owns it, takes a kernel record lock without waiting and confirms that the path still names the
 * locked file before it stores the pid and hands the descriptor to an InstanceLock. Release
 * deletes, unlocks and closes, in that order. The kernel lock decides ownership, not the file's
 * presence or content. Such locks belong to the process, so closing any other descriptor of the
 * same file in this process drops the lock too.
 */
#include "infrastructure/utils/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "infrastructure/log/log.h"

namespace talvex::infrastructure::utils {
namespace {

struct flock WholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long the file grows
  fl.l_pid = ::getpid();
  return fl;
}

tl::unexpected<base::Error> ForeignOwner(const std::filesystem::path& path, const struct stat& st) {
  return base::Fail("open " + path.string() + ": the lock file belongs to user " + std::to_string(st.st_uid) +
                    ", not to user " + std::to_string(::geteuid()));
}

}  // namespace

std::filesystem::path InstanceLock::PathFor(std::string_view name) {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = (tmp == nullptr || *tmp == '\0') ? "/tmp" : tmp;
  return dir / (std::string(name) + ".lock");
}

base::Result<InstanceLock> InstanceLock::Acquire(std::string_view name) {
  auto path = PathFor(name);
  // A releasing owner deletes the file while it still holds the lock; whoever locked the
  // deleted file meanwhile must start over on the new one.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The directory is usually world-writable: never follow a link someone else put there, and
    // never take (or truncate) a file that belongs to another user.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ELOOP) return base::Fail("open " + path.string() + ": the lock file is a symbolic link");
    if (fd < 0) {
      // Saved before lstat can overwrite errno. Another user's file of mode 0600 fails here with
      // EACCES, so its owner is looked up by path to give a clearer error.
      const int err = errno;
      struct stat st {};
      if (err == EACCES && ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return ForeignOwner(path, st);
      return tl::unexpected(base::Error::FromErrno("open " + path.string(), err));
    }
    struct stat owner {};
    if (::fstat(fd, &owner) != 0) {
      int err = errno;
      ::close(fd);
      return tl::unexpected(base::Error::FromErrno("stat " + path.string(), err));
    }
    // Checked on the open descriptor, so the answer concerns this very file, and before it is
    // locked or truncated.
    if (owner.st_uid != ::geteuid()) {
      ::close(fd);
      return ForeignOwner(path, owner);
    }
    struct flock fl = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
      int err = errno;
      if (err == EAGAIN || err == EACCES) {
        struct flock probe = WholeFile(F_WRLCK);
        // F_GETLK overwrites probe with the blocking lock. If the holder let go in between, l_type
        // comes back as F_UNLCK and holder is 0, meaning unknown.
        pid_t holder = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
        ::close(fd);
        return tl::unexpected(base::Error::WithDetail(
            "lock " + path.string() + " is held by process " + std::to_string(holder), LockHeld{holder}));
      }
      ::close(fd);
      return tl::unexpected(base::Error::FromErrno("lock " + path.string(), err));
    }
    struct stat by_fd {}, by_path {};
    // Equal device and inode show that the path still leads to the locked file. Otherwise one
    // process could hold a deleted file and another its replacement.
    if (::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
        by_fd.st_ino == by_path.st_ino) {
      std::string pid = std::to_string(::getpid()) + "\n";
      // Truncating only under the lock keeps a losing contender from wiping the holder's pid. A
      // failed write only warns, because the pid is information and excludes nobody.
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        TLOG_WARN("cannot write pid into {}: {}", path.string(), base::Error::FromErrno("write", errno).Text());
      }
      return InstanceLock(fd, path);
    }
    ::close(fd);
  }
  return base::Fail("lock " + path.string() + ": the lock file keeps being replaced");
}

// The source is left with fd -1, which makes its Release a no-op, so the file and descriptor have
// one owner.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  auto st = Release();
  if (!st) TLOG_WARN("failed to lock lockName : {}", st.error().Text());
}

base::Status InstanceLock::Release() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  base::Status result;
  // Delete first, while the lock is still held, so nobody can lock a file that is about to go.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    result = tl::unexpected(base::Error::FromErrno("remove " + path_.string(), errno));
  }
  struct flock fl = WholeFile(F_UNLCK);
  // The system call comes first in this condition and the next, so unlock and close run even after
  // a failure; the first error is the one returned.
  if (::fcntl(fd, F_SETLK, &fl) != 0 && result) {
    result = tl::unexpected(base::Error::FromErrno("unlock " + path_.string(), errno));
  }
  if (::close(fd) != 0 && result) result = tl::unexpected(base::Error::FromErrno("close " + path_.string(), errno));
  return result;
}

}  // namespace talvex::infrastructure::utils
