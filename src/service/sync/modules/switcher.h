#pragma once
// The sync switches of one user: the master switch "enabled" and one switch per module, kept in
// the user's switch file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::service::sync::modules {

inline constexpr std::string_view kMasterSwitch = "enabled";

class Switcher {
 public:
  // The JSON keys, in file order.
  static constexpr std::array<std::string_view, 12> kKeys = {
      "enabled", "appearance", "background", "dock", "launcher", "network",
      "peripherals", "power", "screen_edge", "screensaver", "audio", "updater"};

  // Reads the switches from JSON; keys that are absent or not booleans are left as they are.
  void Decode(std::string_view text);

  // Sets a switch; the returned bool tells whether it changed. An unknown name fails with
  // "invalid Switcher name: <name>".
  infrastructure::base::Result<bool> Enable(std::string_view name, bool on);
  // The switch; off for an unknown name.
  bool IsEnabled(std::string_view name) const;
  // The twelve switches as JSON, in file order.
  std::string Bytes() const;
  // Writes the file (temporary name, then rename; mode 0644, directories 0755) when the last
  // Enable changed a value; otherwise nothing.
  infrastructure::base::Status WriteFile(const std::filesystem::path& path);

 private:
  std::string bytesLocked() const;

  mutable std::shared_mutex mu_;
  std::array<bool, kKeys.size()> on_{};
  bool changed_ = false;
};

// HOME/.config/talvex/talvex-sync-daemon/switcher-<uid>.json
std::filesystem::path SwitcherPath(const std::filesystem::path& home, int64_t uid);

}  // namespace talvex::service::sync::modules
