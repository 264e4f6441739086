/*
 * Loads the cloud-service settings record and keeps the outcome for the process. The first caller
 * finds the file, reads it into the shared settings store and copies the values out; later callers
 * get the stored result. One mutex covers the check and the load, so concurrent first callers
 * cause a single read.
 */
#include "infrastructure/config/kvcloud_conf.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "infrastructure/base/sysroot.h"
#include "infrastructure/config/settings.h"

namespace talvex::infrastructure::config {
namespace {

struct Once {
  std::mutex mu;
  // Empty means not tried yet; a failed load is stored too, so its error is repeated without
  // another attempt.
  std::optional<base::Result<KVCloudConf>> result;
};

Once& TheOnce() {
  static Once once;
  return once;
}

bool IsRegularFile(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload reports a missing or inaccessible path as false instead of throwing.
  return std::filesystem::is_regular_file(p, ec);
}

base::Result<KVCloudConf> Load() {
  auto file = FindSettingsFile();
  if (!file) return base::Fail(file.error());
  // Must precede the getters below, which read the store and not the file.
  if (auto st = ReadInConfig(*file); !st) return base::Fail(st.error());
  KVCloudConf c;
  c.KVCloudServerAddr = TrimSpace(GetString("kvcloud.Server"));
  c.KVCloudClientID = TrimSpace(GetString("kvcloud.ClientID"));
  c.KVCloudScope = GetStringSlice("kvcloud.Scope");
  c.KVCloudState = TrimSpace(GetString("kvcloud.State"));
  c.KVCloudCacheDir = TrimSpace(GetString("kvcloud.CacheDir"));
  c.KVCloudClearCycle = GetInt64("kvcloud.ClearCycle");
  c.KVCloudWhiteCycle = GetInt64("kvcloud.WhiteListCycle");
  c.KVCloudMsgPullCycle = GetInt64("kvcloud.MsgPullCycle");
  c.LogLevel = GetString("kvcloud.LogLevel");
  return c;
}

}  // namespace

base::Result<std::filesystem::path> FindConfigFile(const std::filesystem::path& dir, std::string_view base_name) {
  for (std::string_view ext : kSettingsExtensions) {
    auto candidate = dir / (std::string(base_name) + "." + std::string(ext));
    if (IsRegularFile(candidate)) return candidate;
  }
  auto bare = dir / std::string(base_name);
  if (IsRegularFile(bare)) return bare;
  return base::Fail("settings file \"" + std::string(base_name) + "\" not found in \"" + dir.string() + "\"");
}

base::Result<std::filesystem::path> FindSettingsFile() {
  return FindConfigFile(base::SysPath(kSettingsDir), kSettingsBaseName);
}

base::Result<KVCloudConf> InitKVCloudConf() {
  Once& once = TheOnce();
  std::lock_guard lock(once.mu);
  if (!once.result) once.result = Load();
  // Returned as a copy, so a later reset doesn't touch what callers hold.
  return *once.result;
}

void ResetKVCloudConfForTest() {
  Once& once = TheOnce();
  std::lock_guard lock(once.mu);
  once.result.reset();
}

}  // namespace talvex::infrastructure::config
