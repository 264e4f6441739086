#pragma once
// The module manager: the registry of the settings services, the user's sync switches, and one
// synchronisation run over the registered modules.
//
//   auto m = modules::NewManager(hw.ID, tokens, {.prototypes = registry::NewPrototypes, ...});
//   m->Register("dock", {caller, "/com/talvex/dock"});
//   auto [ok, err] = m->Sync();
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/helper/helper.h"
#include "infrastructure/storage/storage.h"
#include "service/sync/modules/ifc/data_ifc.h"
#include "service/sync/modules/index.h"
#include "service/sync/modules/switcher.h"
#include "service/sync/modules/sync_error.h"

namespace talvex::service::sync::modules {

namespace base = infrastructure::base;
namespace storage = infrastructure::storage;
namespace dbus_conn = infrastructure::dbus_conn;

inline constexpr char kConfigInterface[] = "com.talvex.sync.Config";
inline constexpr char kIndexKey[] = "index";
inline constexpr char kBackgroundModule[] = "background";
inline constexpr char kNetworkModule[] = "network";

// Where a registered settings service lives on the session bus.
struct ModuleBusInfo {
  std::string ServiceName;  // the registering client's unique bus name
  std::string Path;
  bool operator==(const ModuleBusInfo&) const = default;
};

using Record = std::shared_ptr<ifc::DataIFC>;

// Registered modules in order of first registration; one element per name.
class DataIFCList {
 public:
  // Adds record unless an element of that name exists (which then stays).
  void Append(const std::string& name, Record record);
  Record Get(const std::string& name) const;
  const std::vector<Record>& Items() const { return items_; }

 private:
  std::vector<Record> items_;
};

// Fresh, empty records of the supported modules, in the order of the supported names.
using PrototypeFactory = std::function<std::vector<Record>()>;

struct ManagerOptions {
  PrototypeFactory prototypes;
  // The signed-in user's numeric id (0 when none): names the switch file and the local caches.
  std::function<int64_t()> user_id;
  // The home directory (HOME at start when empty).
  std::filesystem::path home;
  // Opens the cloud store (storage::CloudConnect with the token source and hardware ID by default).
  std::function<base::Result<std::shared_ptr<storage::CloudStorage>>()> connect;
  // The bus the settings services are on (the shared session connection by default).
  dbus_conn::Conn conn;
  // Longest wait for one keyring operation on a local cache.
  std::chrono::milliseconds keyring_limit{1000};
  // Longest wait for a settings service's Get or Set.
  std::chrono::milliseconds call_limit{25000};
};

struct SyncResult {
  bool ok = false;
  std::optional<SyncError> error;
};

class Manager {
 public:
  Manager(std::string hw_id, std::shared_ptr<storage::TokenSource> token, ManagerOptions options);

  // Registers (or re-registers) a settings service. Unsupported names are logged and never synced,
  // but their bus info is kept.
  base::Status Register(const std::string& name, ModuleBusInfo info);
  // Sets one switch and writes the current user's switch file when it changed.
  base::Result<bool> SwitcherSet(const std::string& name, bool on);
  bool IsEnabled(const std::string& name) const;
  std::string SwitcherBytes() const;
  // Remakes the prototypes and loads the switch file of the user signed in now.
  void LoadSwitcher();
  // One synchronisation run: (false, none) when the master switch is off.
  SyncResult Sync();

  // For inspection.
  std::vector<std::string> RegisteredNames() const;
  std::optional<ModuleBusInfo> BusInfo(const std::string& name) const;
  std::filesystem::path SwitcherFile() const;

 private:
  // A cache save held back until the index naming its version is stored.
  struct PendingCache {
    std::string name;
    infrastructure::helper::LocalCache cache;
  };
  struct ModuleOutcome {
    std::string version;  // new cloud version; "" when nothing was uploaded
    std::optional<PendingCache> pending;
  };
  struct CacheLookup {
    Record record;  // null: no usable cache
    std::string version;
    std::string data;
  };

  tl::expected<ModuleOutcome, SyncError> SyncModule(storage::CloudStorage& cs, const Record& proto,
                                                    const std::string& index_version, int64_t uid);
  // The local cache of a module: none when the keyring has no entry (or an empty or undecodable
  // one); any other keyring failure is an error.
  tl::expected<CacheLookup, SyncError> loadCache(const ifc::DataIFC& proto, int64_t uid);
  base::Status saveCache(const std::string& name, int64_t uid, const infrastructure::helper::LocalCache& cache);
  // Applies bytes through the module's Set; with version saves the cache now, or returns it as pending.
  tl::expected<std::optional<PendingCache>, SyncError> apply(const std::string& name, const std::string& bytes,
                                                             const std::string& version, bool defer, int64_t uid);
  // The wallpaper file step.
  std::optional<SyncError> files(const std::string& name, ifc::DataIFC& record, bool up);
  std::optional<SyncError> upload(storage::CloudStorage& cs, const std::string& name, const std::string& bytes,
                                  std::string& version);
  base::Result<std::string> callGet(const ModuleBusInfo& info) const;
  base::Status callSet(const ModuleBusInfo& info, const std::string& bytes) const;
  dbus_conn::Conn conn() const;
  std::shared_ptr<Switcher> switcher() const;
  std::optional<SyncError> storeIndex(storage::CloudStorage& cs, const std::map<std::string, std::string>& changed);

  const std::string hwID_;
  std::shared_ptr<storage::TokenSource> token_;
  ManagerOptions options_;

  mutable std::mutex switcher_mu_;  // guards the pointer; the Switcher has its own lock
  std::shared_ptr<Switcher> switcher_;
  std::filesystem::path switcher_file_;

  mutable std::shared_mutex itemBusLocker_;
  std::map<std::string, ModuleBusInfo> itemBusSet_;

  mutable std::shared_mutex itemsLocker_;
  DataIFCList items_;
  std::map<std::string, Record> itemDataMap_;
};

std::unique_ptr<Manager> NewManager(std::string hw_id, std::shared_ptr<storage::TokenSource> token,
                                    ManagerOptions options);

}  // namespace talvex::service::sync::modules
