#pragma once
// A spdlog sink writing to one file that is rotated by size. When a line would take the file
// past max_size bytes, the file is renamed to "<stem>-<local time of rotation>.<ext>"
// (for instance "daemon-x_6.0-2024-05-01T10-00-00.123.log"; two rotations in the same
// millisecond get distinct names) and a new file is started. At most max_backups rotated files
// are kept (the oldest go first) and rotated files older than max_age are removed (checked when
// the sink opens and at each rotation). Rotated files are not compressed. A file that cannot be
// opened makes the sink drop its lines (it tries to open the file again on the next line).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::log {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path file, uint64_t max_size, size_t max_backups, std::chrono::hours max_age);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  // Writes the file down to the disk.
  base::Status Sync();

  // The name a rotation at time t gives to file.
  static std::filesystem::path BackupName(const std::filesystem::path& file, std::chrono::system_clock::time_point t);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  bool OpenLocked();
  void RotateLocked();
  void RemoveOldBackupsLocked(std::chrono::system_clock::time_point now);

  std::filesystem::path file_;
  uint64_t max_size_;
  size_t max_backups_;
  std::chrono::hours max_age_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::chrono::system_clock::time_point last_rotation_{};
};

}  // namespace talvex::infrastructure::log
