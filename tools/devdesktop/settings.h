#pragma once
// devdesktop's settings services: one stand-in per sync module for the desktop's own settings
// services, each an object implementing com.talvex.sync.Config on the session bus
//
//   Get() -> ay      the module's settings (its JSON record; empty when it has none)
//   Set(ay)          settings to apply (a JSON object)
//
// backed by one JSON file per module in the simulated machine's directory ("<module>.json"). The
// wallpaper service's records name real image files; SetWallpaper puts one in place.
//
// At start, and again whenever com.talvex.sync.Daemon gets an owner, every service registers itself
// with the sync object: Register(s module, s path) on /com/talvex/sync/Daemon.
//
//   SettingsServices machine({.dir = "/tmp/machine-a"});
//   machine.Start(conn);                                  // objects exported, registrations made
//   machine.Write("dock", R"({"version":"1.0", ...})");   // a local change, as the user makes it
//   auto now = machine.Read("dock");
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/connection.h"

namespace talvex::tools::devdesktop {

namespace base = infrastructure::base;
namespace dbus_conn = infrastructure::dbus_conn;

inline constexpr char kConfigInterface[] = "com.talvex.sync.Config";
inline constexpr char kSyncName[] = "com.talvex.sync.Daemon";
inline constexpr char kSyncPath[] = "/com/talvex/sync/Daemon";
inline constexpr char kSyncInterface[] = "com.talvex.sync.Daemon";
// The machine directory when none is given on the command line.
inline constexpr char kSettingsDirEnv[] = "DEVDESKTOP_SETTINGS_DIR";

// The eleven sync modules, in the order they register.
const std::vector<std::string>& SettingsModules();
// The object path of a module's service: /com/talvex/devdesktop/settings/<module>.
std::string SettingsPath(std::string_view module);

// A machine directory's settings, without a bus (the command line uses these too). Module names
// outside the eleven are refused.
base::Result<std::string> ReadModule(const std::filesystem::path& dir, std::string_view module);
// json must be a JSON object; the file is replaced through a temporary name.
base::Status WriteModule(const std::filesystem::path& dir, std::string_view module, std::string_view json);
// Copies the image into <dir>/wallpapers and makes it workspace index's background in
// background.json (layout "1.0" when the file has none yet). Returns the image's "file://" URI.
base::Result<std::string> SetWallpaper(const std::filesystem::path& dir, size_t index,
                                       const std::filesystem::path& image);

struct SettingsOptions {
  std::filesystem::path dir;         // the simulated machine: one JSON file per module
  std::string label;                 // when set, Get reports this "version" label whatever is stored
  std::vector<std::string> modules;  // the services to run; empty means all eleven
};

class SettingsServices {
 public:
  explicit SettingsServices(SettingsOptions options);
  ~SettingsServices();  // takes the objects off the bus and stops following the sync object
  SettingsServices(const SettingsServices&) = delete;
  SettingsServices& operator=(const SettingsServices&) = delete;

  // Exports every service on conn, registers them with the sync object when it is there, and
  // registers them again each time its name gets a new owner.
  base::Status Start(const dbus_conn::Conn& conn);

  // Local reads and edits of a module's settings (the same files Get and Set use).
  base::Result<std::string> Read(std::string_view module) const;
  base::Status Write(std::string_view module, std::string_view json);

  // Successful Register calls made so far, and Set calls received (module names, in order).
  size_t Registrations() const;
  std::vector<std::string> SetCalls() const;
  // Waits until at least n Register calls succeeded; false on time-out.
  bool WaitRegistrations(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  dbus_conn::MethodReply Handle(const std::string& module, const dbus_conn::MethodCall& call);
  void RegisterAll();
  void Follow();

  SettingsOptions options_;
  dbus_conn::Conn conn_;
  std::vector<std::unique_ptr<dbus_conn::Registration>> registrations_;
  std::shared_ptr<dbus_conn::SignalQueue> signals_;
  std::thread follower_;

  mutable std::mutex mu_;  // the files, and the counters below
  mutable std::condition_variable cv_;
  size_t registered_ = 0;
  std::vector<std::string> sets_;
};

}  // namespace talvex::tools::devdesktop
