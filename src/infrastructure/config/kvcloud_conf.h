#pragma once
// The cloud-service settings, read once per process from the installed settings file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::config {

// Directory and base name of the installed settings file (the directory is resolved through
// base::SysPath).
inline constexpr std::string_view kSettingsDir = "/usr/share/talvex-talvexid-daemon/settings";
inline constexpr std::string_view kSettingsBaseName = "settings";

// The extensions tried, in this order, before the bare base name. Whatever the extension, the
// file is parsed as INI.
inline constexpr std::string_view kSettingsExtensions[] = {"json", "toml",   "yaml", "yml",    "properties", "props",
                                                           "prop", "hcl",    "dotenv", "env",  "ini"};

// The first regular file dir/base.<ext> for the extensions above, else dir/base; an error when
// none exists.
base::Result<std::filesystem::path> FindConfigFile(const std::filesystem::path& dir, std::string_view base_name);

// FindConfigFile for the installed settings file.
base::Result<std::filesystem::path> FindSettingsFile();

struct KVCloudConf {
  std::string KVCloudServerAddr;          // kvcloud.Server, trimmed
  std::string KVCloudClientID;            // kvcloud.ClientID, trimmed
  std::vector<std::string> KVCloudScope;  // kvcloud.Scope, split at white space
  std::string KVCloudState;               // kvcloud.State, trimmed
  std::string KVCloudCacheDir;            // kvcloud.CacheDir, trimmed
  int64_t KVCloudClearCycle = 0;          // kvcloud.ClearCycle, 0 unless a number
  int64_t KVCloudWhiteCycle = 0;          // kvcloud.WhiteListCycle
  int64_t KVCloudMsgPullCycle = 0;        // kvcloud.MsgPullCycle
  std::string LogLevel;                   // kvcloud.LogLevel, as written
};

// Reads the settings file into the store and fills the record; done once per process, later
// calls return the same record (or the same error). A missing, unreadable or unparsable file is
// an error; start-up stops with "os info fetch error:[<error>]".
base::Result<KVCloudConf> InitKVCloudConf();

// Forgets the record so that the next InitKVCloudConf reads the file again. For tests.
void ResetKVCloudConfForTest();

}  // namespace talvex::infrastructure::config
