/*
 * Prepares the places where downloads are stored and removes old ones by the time stamp in their
 * names. The cache path carries the user id, which keeps the directories of different users apart.
 * DoClear runs EnsureCacheDir before it lists or deletes anything, while CheckWriteFile handles a
 * single target path and creates its directory through MakeDir when needed.
 */
#include "service/core/files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "infrastructure/config/settings.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"

namespace talvex::service::core {
namespace {

namespace base = infrastructure::base;
namespace errno_ = infrastructure::errno_;
namespace fs = std::filesystem;

}  // namespace

std::string GetSysUID() {
  const char* user = std::getenv("USER");
  const std::string name = user != nullptr ? user : "";
  if (name.empty()) return name;
  // Holds the strings that pw points to, so it must live as long as pw is used.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // An unknown user is reported as return value 0 with found left null, so both are tested.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return name;
  return std::to_string(found->pw_uid);
}

std::string KVCloudCacheDir() {
  return infrastructure::config::TrimSpace(infrastructure::config::GetString("kvcloud.CacheDir")) + "-" + GetSysUID();
}

base::Status MakeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 less the mask
  if (ec) return base::Fail(base::Error::FromErrno("mkdir " + dir.string(), ec.value()));
  // is_directory follows links, so a link to a directory passes here, unlike in EnsureCacheDir.
  if (!fs::is_directory(dir, ec)) return base::Fail("mkdir " + dir.string() + ": not a directory");
  return {};
}

base::Status EnsureCacheDir(const fs::path& dir) {
  if (dir.has_parent_path()) {
    if (auto st = MakeDir(dir.parent_path()); !st) return st;
  }
  // Plain mkdir sets the 0700 mode at creation. EEXIST is let through because the checks below
  // decide whether what is already there can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno("mkdir " + dir.string(), errno));
  }
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and the symbolic link test could
  // never match.
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno("stat " + dir.string(), errno));
  if (S_ISLNK(st.st_mode)) return base::Fail("cache directory " + dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return base::Fail("cache directory " + dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return base::Fail("cache directory " + dir.string() + " belongs to another user");
  return {};
}

base::Status CheckWriteFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) {
      // "/a/b/c.bin" gives "/a/b" to create. "c.bin" and "/c.bin" both give an empty dir, meaning
      // the current or root directory, so nothing needs creating.
      const auto slash = path.rfind('/');
      const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
      if (dir.empty()) return {};
      if (auto made = MakeDir(dir); !made) return base::Fail(errno_::ErrFileOpt);
      return {};
    }
    TLOG_ERROR("CheckWriteFile stat error:[{}]", base::Error::FromErrno("stat " + path, err).Text());
    return base::Fail(errno_::ErrFileOpt);
  }
  bool writable = false;
  // One matching class is enough. A 0644 file owned by this user fails the first two tests and
  // passes on the owner bit 0200.
  if ((st.st_mode & 0002) != 0) {
    std::puts("all user can write");
    writable = true;
  } else if ((st.st_mode & 0020) != 0 && st.st_gid == ::getgid()) {
    std::puts("same group can write");
    writable = true;
  } else if ((st.st_mode & 0200) != 0 && st.st_uid == ::getuid()) {
    std::puts("same uid can write");
    writable = true;
  }
  if (writable) return {};
  if (S_ISDIR(st.st_mode)) return base::Fail(errno_::ErrPathShouldBeFile);
  return base::Fail(errno_::ErrFileOpt);
}

void DoClear(const fs::path& cache_dir, std::chrono::hours cycle, std::chrono::system_clock::time_point now) {
  if (auto st = EnsureCacheDir(cache_dir); !st) {
    TLOG_ERROR("cache directory refused: {}", st.error().Text());
    return;
  }
  std::vector<std::string> files;
  std::error_code ec;
  // Paths are collected first and removed later, because deleting entries during the walk could
  // disturb the iterator. If the walk fails, nothing is removed.
  for (fs::recursive_directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) files.push_back(it->path().string());
  }
  if (ec) {
    TLOG_ERROR("find clear file error:[{}] ", ec.message());
    return;
  }
  TLOG_DEBUG("clear get cache files:[{}]", fmt::join(files, " "));
  // With now at 1700000000 s and a cycle of 24 hours, the threshold is 1699913600000000000; a
  // stamp equal to it is removed too.
  const int64_t threshold =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - cycle).time_since_epoch()).count();
  for (const auto& file : files) {
    const auto dot = file.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view digits = std::string_view(file).substr(dot + 1);
    int64_t stamp = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
    // The whole suffix must be one number that fits 64 bits. The search covers the full path, so
    // "/c.1/file" yields "1/file", which stops at the slash and is skipped.
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
    if (stamp <= threshold) {
      std::error_code rm;
      // remove returns false without an error when the file is already gone, hence the separate
      // log text.
      if (!fs::remove(file, rm) || rm) {
        TLOG_ERROR("file:[{}] clear error:[{}]", file, rm ? rm.message() : "not removed");
      }
    }
  }
  TLOG_DEBUG("do clear end ...");
}

}  // namespace talvex::service::core
