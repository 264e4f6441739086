/*
 * Keeps a small JSON object on disk that maps each account to the last message id handled for it.
 * Reading and saving both take the process-wide lock, make sure the file exists, and decode the
 * whole of it. A save then changes one entry and replaces the file with the full map. Content that
 * does not decode makes both fail, so a save does not overwrite it.
 */
#include "service/kvcloud/seqid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "infrastructure/base/file.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/base/sysroot.h"
#include "infrastructure/log/log.h"

namespace talvex::service::kvcloud {
namespace {

namespace base = infrastructure::base;
namespace json = infrastructure::base::json;
namespace fs = std::filesystem;

// The static inside the function is built on first use, and C++ makes that initialisation
// thread-safe. The lock orders threads of this process only, not other processes using the same
// file.
std::shared_mutex& SeqLock() {
  static std::shared_mutex mu;
  return mu;
}

// The file, created empty (with its directory) when missing.
base::Result<fs::path> EnsureFile() {
  const fs::path path = SeqIDPath();
  std::error_code ec;
  // The error code is not looked at here: if the directory is missing after this, the open below
  // fails and reports it.
  fs::create_directories(path.parent_path(), ec);
  // Without O_TRUNC an existing file keeps its content; the open only serves to create a missing
  // one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    auto err = base::Error::FromErrno("create " + path.string(), errno);
    TLOG_ERROR("创建seqid file失败 {}", err.Text());
    return base::Fail(err);
  }
  ::close(fd);
  return path;
}

base::Result<std::map<std::string, int64_t>> Decode(const std::string& text) {
  std::map<std::string, int64_t> out;
  // A file just created by EnsureFile is empty, which is no valid JSON but simply means that no
  // account has an id yet.
  if (text.empty()) return out;
  auto parsed = json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("sequence file is not a JSON object");
  for (const auto& [k, v] : parsed->items()) {
    // One bad value, such as 1.5 or "7", rejects the whole file rather than that entry alone.
    if (!v.is_number_integer()) return base::Fail("sequence file: the value of " + json::Quote(k) + " is not an integer");
    out[k] = v.get<int64_t>();
  }
  return out;
}

// The process's file-creation mask, read without changing it (umask() itself would change it for
// every thread for a moment).
mode_t CurrentUmask() {
  auto status = base::ReadFile("/proc/self/status");
  if (status) {
    const auto at = status->find("Umask:");
    if (at != std::string::npos) {
      // Skips the six characters of "Umask:"; strtoul passes over the blank that follows and reads
      // octal, so "0022" gives 022.
      return static_cast<mode_t>(std::strtoul(status->c_str() + at + 6, nullptr, 8) & 0777);
    }
  }
  return 022;
}

}  // namespace

fs::path SeqIDPath() {
  if (::geteuid() == 0) return base::SysPath("/var/log/talvex-talvexid-daemon/") / "id";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".cache/talvex/talvex-talvexid-daemon/seqid" / "id";
}

base::Result<int64_t> SeqID(const std::string& openid) {
  // A shared lock is enough, as an existing file's content is not changed here.
  std::shared_lock lock(SeqLock());
  auto path = EnsureFile();
  if (!path) return base::Fail(path.error());
  auto text = base::ReadFile(*path);
  if (!text) return base::Fail(text.error());
  auto ids = Decode(*text);
  if (!ids) {
    TLOG_ERROR("seqids unmarshal error:{}", ids.error().Text());
    return base::Fail(ids.error());
  }
  auto it = ids->find(openid);
  return it == ids->end() ? 0 : it->second;
}

base::Status SeqIDSave(const std::string& openid, int64_t id) {
  // Held exclusively from the read to the write. Otherwise two saves for different accounts could
  // both start from the same map, and the later write would drop the earlier one's id.
  std::unique_lock lock(SeqLock());
  auto path = EnsureFile();
  if (!path) return base::Fail(path.error());
  auto text = base::ReadFile(*path);
  if (!text) return base::Fail(text.error());
  auto ids = Decode(*text);
  if (!ids) {
    TLOG_ERROR("seqids unmarshal error:[{}], value:[{}]", ids.error().Text(), json::Quote(*text));
    return base::Fail(ids.error());
  }
  (*ids)[openid] = id;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : *ids) out[k] = v;
  const std::string content = json::Write(out);
  TLOG_DEBUG("save seqid:{}", content);
  // The mode is worked out here so that the file gets the permissions a plain create would give:
  // with a mask of 022, 0666 becomes 0644.
  return base::WriteFileAtomic(*path, content, 0666 & ~CurrentUmask());
}

}  // namespace talvex::service::kvcloud
