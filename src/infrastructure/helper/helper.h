#pragma once
// The session daemon's client of the system helper (com.talvex.sync.Helper on the system bus), the
// read-back of the account object's login state, the keyring cache of sync module data, and two
// file utilities.
//
// Helper calls block until the helper answers (no client-side time-out) and return the helper's
// errors unchanged. Before Init has succeeded they all return "uninitialized connection".
//
//   if (auto st = helper::Init(); !st) ...            // endpoint settings, then the system bus
//   auto hw = helper::GetHardware();                    // Username = $USER
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/hardware/hardware.h"

namespace talvex::infrastructure::helper {

inline constexpr std::string_view kHelperName = "com.talvex.sync.Helper";
inline constexpr std::string_view kHelperPath = "/com/talvex/sync/Helper";
inline constexpr std::string_view kHelperInterface = "com.talvex.sync.Helper";

inline constexpr std::string_view kErrUninitialized = "uninitialized connection";

// Resolves the endpoint settings (storage::InitEnv), then takes the shared system-bus connection
// (once; later calls keep it). Returns the connection error.
base::Status Init();

// The helper's hardware record, with Username replaced by $USER (empty when unset).
base::Result<hardware::Hardware> GetHardware();

// Records the user's consent for key.
base::Status ConfirmPrivacy(std::string_view key);
// Whether consent was recorded for key.
base::Result<bool> HasConfirmPrivacy(std::string_view key);

// Hands the unlock server's answer (a developer-mode grant) to the helper, which checks it.
base::Status EnableDeveloperMode(const std::vector<uint8_t>& data);
base::Result<bool> IsDeveloperMode();

// The account object's IsLogin property, read over the session bus; false on any failure.
bool GetTalvexIDLoginState();

// One sync module's last-seen data and its cloud version; JSON {"version": …, "data": base64}.
struct LocalCache {
  std::string Version;
  std::vector<uint8_t> Data;

  std::string ToJSON() const;
  static base::Result<LocalCache> FromJSON(std::string_view text);
  bool operator==(const LocalCache&) const = default;
};

// Keyring entry of a module's cache: service "talvexid-sync-daemon-" + module, user
// "talvexid-sync-daemon-" + the decimal user id.
std::string LocalCacheService(std::string_view module);
std::string LocalCacheUser(int64_t uid);

// Reads and decodes the module's cache; keyring errors ("secret not found in keyring" when there is
// none) and decoding errors are returned.
base::Result<LocalCache> LoadLocalCache(std::string_view module, int64_t uid);
base::Status SaveLocalCache(std::string_view module, int64_t uid, const LocalCache& cache);

// True when the path's status can be read.
bool IsFileExist(const std::string& path);
// The file's MD5 digest as 32 lower-case hexadecimal characters; a read error is returned.
base::Result<std::string> SumFileMd5(const std::string& path);

}  // namespace talvex::infrastructure::helper
