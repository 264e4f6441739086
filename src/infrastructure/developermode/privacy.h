#pragma once
// The user's privacy consents, kept by the helper in one small JSON file:
//   {"Logs":{"<key>":{"Time":"2024-05-01T10:00:00.123+08:00"}}}
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "infrastructure/base/clock.h"
#include "infrastructure/base/error.h"

namespace talvex::infrastructure::developermode {

std::filesystem::path PrivacyDir();   // /var/cache/talvex/talvex-sync-daemon
std::filesystem::path PrivacyPath();  // .../privacy.json

struct ConfirmLog {
  std::chrono::system_clock::time_point Time;
};

struct PrivacyConfirmLogs {
  std::map<std::string, ConfirmLog> Logs;

  std::string ToJSON() const;
};

// The recorded consents and the error of reading them (an unreadable or undecodable file gives
// what could be decoded, possibly nothing, with the error).
struct ConfirmLogsResult {
  PrivacyConfirmLogs logs;
  base::Status status;
};
ConfirmLogsResult GetConfirmLogs();

// Limits of the consent file, which any local user can add to: a key is at most kMaxPrivacyKeyBytes
// bytes of valid UTF-8 without control characters, and the file holds at most kMaxPrivacyKeys keys.
inline constexpr std::size_t kMaxPrivacyKeyBytes = 256;
inline constexpr std::size_t kMaxPrivacyKeys = 1024;

// Records (or renews) the consent for key at the clock's current time. A key outside the limits,
// or a new key when the file is full, is refused before the file is touched (renewing a key that
// is already there always works).
base::Status ConfirmPrivacy(std::string_view key, const base::Clock& clock = *base::RealClock());

// Whether consent for key was recorded; the file's error when it cannot be read.
base::Result<bool> HasConfirmPrivacy(std::string_view key);

}  // namespace talvex::infrastructure::developermode
