/*
 * Appends formatted log lines to one file and renames it aside once the next line would push it
 * past the size limit. For each line the spdlog base class calls sink_it_ with its mutex held;
 * that opens the file if needed, rotates if needed, then writes. The Locked methods and sink_it_
 * share fd_, size_ and last_rotation_ under that mutex, while Sync takes it itself. Old backups
 * are recognised purely by the time stamp in their names, so Stamp and ParseStamp have to agree on
 * the format.
 */
#include "infrastructure/log/rotating_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

namespace talvex::infrastructure::log {
namespace {

using Clock = std::chrono::system_clock;

// Only the length of this text is used, as a quick test in ParseStamp.
constexpr std::string_view kTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

std::string Stamp(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// The time of a rotated file's stamp, or nothing when the text is no stamp.
std::optional<Clock::time_point> ParseStamp(std::string_view text) {
  // The trailing %c must find nothing, so exactly 7 conversions means the text ends right after
  // the milliseconds.
  if (text.size() != kTimeLayout.size()) return std::nullopt;
  struct tm tm {};
  int ms = 0;
  char tail = 0;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving time applied, since the stamp holds local time
  // without saying so.
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

// Continues after short writes and interrupted calls; false means part of the data may already be
// written.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::filesystem::path file, uint64_t max_size, size_t max_backups,
                                   std::chrono::hours max_age)
    : file_(std::move(file)), max_size_(max_size), max_backups_(max_backups), max_age_(max_age) {
  if (OpenLocked()) RemoveOldBackupsLocked(Clock::now());
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RotatingFileSink::BackupName(const std::filesystem::path& file, Clock::time_point t) {
  return file.parent_path() / (file.stem().string() + "-" + Stamp(t) + file.extension().string());
}

bool RotatingFileSink::OpenLocked() {
  if (fd_ >= 0) return true;
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // A file left by an earlier run counts with its present size towards the limit.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  fd_ = fd;
  return true;
}

void RotatingFileSink::RotateLocked() {
  ::close(fd_);
  // OpenLocked returns early while fd_ is set, so it must be cleared for the new file to be
  // opened.
  fd_ = -1;
  auto now = Clock::now();
  // Two rotations within one millisecond would give the same name: move the later one on.
  auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  // Also covers a clock set back: with the last rotation at .123 and now at .123 or earlier, the
  // name gets .124.
  if (t <= last_rotation_) t = std::chrono::time_point_cast<std::chrono::milliseconds>(last_rotation_) + std::chrono::milliseconds(1);
  std::error_code ec;
  while (std::filesystem::exists(BackupName(file_, t), ec)) t += std::chrono::milliseconds(1);
  last_rotation_ = t;
  std::filesystem::rename(file_, BackupName(file_, t), ec);
  OpenLocked();
  RemoveOldBackupsLocked(now);
}

void RotatingFileSink::RemoveOldBackupsLocked(Clock::time_point now) {
  const std::string prefix = file_.stem().string() + "-";
  const std::string ext = file_.extension().string();
  struct Backup {
    Clock::time_point time;
    std::filesystem::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    // The length test comes first so that prefix and extension cannot overlap and the substr
    // length below cannot wrap around.
    if (name.size() <= prefix.size() + ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    auto stamp = ParseStamp(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size()));
    if (!stamp) continue;
    backups.push_back({*stamp, entry.path()});
  }
  // Newest first, so the index is the rank: with max_backups_ 2, entries 0 and 1 stay unless too
  // old, and entry 2 goes.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.path > b.path;
  });
  for (size_t i = 0; i < backups.size(); ++i) {
    if (i >= max_backups_ || backups[i].time < now - max_age_) std::filesystem::remove(backups[i].path, ec);
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  if (!OpenLocked()) return;
  // With a limit of 100 and 80 bytes written, a 20-byte line still fits and a 21-byte line
  // rotates. An empty file is never rotated, so an oversized line is written whole.
  if (size_ > 0 && size_ + buf.size() > max_size_) {
    RotateLocked();
    if (fd_ < 0) return;
  }
  if (WriteAll(fd_, buf.data(), buf.size())) size_ += buf.size();
}

base::Status RotatingFileSink::Sync() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return base::Fail("sync " + file_.string() + ": file not open");
  if (::fsync(fd_) != 0) return base::Fail(base::Error::FromErrno("sync " + file_.string(), errno));
  return {};
}

}  // namespace talvex::infrastructure::log
