#pragma once
// The signed-in account's switches: a main switch ("enabled") and one switch per allow-listed
// application (keyed by the application's path), with display names, icons and the last sync time,
// kept in ~/.config/talvex/talvex-sync-daemon/kvcloud-switcher-<MeridID>.json.
#include <cstdint>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "infrastructure/base/error.h"
#include "service/kvcloud/whitelist.h"

namespace talvex::service::kvcloud {

inline constexpr char kMainSwitch[] = "enabled";

struct AppState {
  std::string DisplayName;  // "display_name"
  std::string Name;         // "name"
  bool Enable = false;      // "enable"
  bool Show = false;        // "show"
  std::string Icon;         // "icon"

  bool operator==(const AppState&) const = default;
};

// The switch file of the account with this MeridID (HOME/.config/talvex/talvex-sync-daemon/...).
std::filesystem::path SwitcherPath(const std::string& meridid);

// The built-in display name of an application name for a language; "" when there is none.
std::string LangLocal(const std::string& name, const std::string& language);
// The name with its first character upper-cased.
std::string Capitalised(const std::string& name);

// The presence check: an empty command passes; otherwise it passes only when "/bin/bash -c command"
// succeeds within the time limit and its standard output, less one trailing newline, is "true".
bool DoCheck(const std::string& command);

class Switcher {
 public:
  // Starts from the file (or empty when it cannot be read; a corrupt file keeps what decoded).
  void Load(const std::filesystem::path& path);

  // Rebuilds the application map from the allow-list (presence checks, display names), keeping each
  // application's switch, and writes the file. language "" logs the missing translation.
  base::Status Rebuild(const std::vector<WhiteItem>& items, const std::string& language,
                       const std::filesystem::path& path);
  // Empties the application map (no session).
  void ClearApps();

  // Sets a switch; whether it changed. A failed write of the file is returned (the switch keeps
  // its former value then).
  base::Result<bool> Enable(const std::string& name, bool enabled, const std::filesystem::path& path);
  bool IsEnabled(const std::string& name) const;
  // {"enabled": main, "apps": {path: state}} for the applications shown.
  base::Result<std::string> Bytes() const;
  base::Status SetLastSyncTime(int64_t unix_seconds, const std::filesystem::path& path);
  int64_t LastSyncTime() const;
  std::map<std::string, AppState> Apps() const;

 private:
  // Writes the file when changed_ (lock held).
  base::Status StoreLocked(const std::filesystem::path& path);
  std::string JSONLocked() const;

  mutable std::shared_mutex mu_;
  bool changed_ = false;
  int64_t last_sync_ = 0;
  bool enabled_ = false;
  std::map<std::string, AppState> apps_;
};

}  // namespace talvex::service::kvcloud
