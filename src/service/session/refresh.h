#pragma once
// The cloud API's answer to a session renewal ("/refresh").
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"
#include "infrastructure/base/json_wire.h"

namespace talvex::service::session {

// User data of a renewal answer; keys as written here, matched like every record key.
struct IsLoginInfo {
  int64_t UID = 0;           // "UID" (decoded, not used)
  std::string UserName;      // "UserName"
  std::string NickName;      // "NickName"
  std::string ProfileImage;  // "ProfileImage"
  std::string Region;        // "Region"
  std::string Email;         // "Email"
  std::string Phone;         // "Phone"
  std::string WechatName;    // "WechatName"
  int64_t TimeOut = 0;       // "TimeOut" (decoded, not used)
};

struct RefreshSessData {
  std::string Token;  // "token"
  std::chrono::system_clock::time_point Expiry = infrastructure::base::json::kZeroTime;  // "expiry"
  int64_t FileSzMax = 0;     // "file_size_max"
  int64_t RefreshCycle = 0;  // "refresh_cycle"
  IsLoginInfo Info;          // "info"

  // Decodes a renewal payload. Not JSON (an empty payload included), not an object, or a value of
  // the wrong type: an error.
  static infrastructure::base::Result<RefreshSessData> Decode(std::string_view text);
};

}  // namespace talvex::service::session
