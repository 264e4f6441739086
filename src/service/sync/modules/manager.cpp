/*
 * Holds the module prototypes, the registered modules with their bus addresses, and the on/off
 * switches, and exchanges settings bytes with the modules over D-Bus. The constructor loads
 * prototypes and switches, and Register later picks from those prototypes by name. Items, bus
 * addresses and the switcher each have their own lock, and no method here holds two of them at
 * once.
 */
#include "service/sync/modules/manager.h"

#include <cstdlib>

#include "infrastructure/base/file.h"
#include "infrastructure/dbus_conn/variant.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/log/log.h"
#include "infrastructure/storage/backend.h"

namespace talvex::service::sync::modules {

namespace helper = infrastructure::helper;
namespace keyring = infrastructure::keyring;

void DataIFCList::Append(const std::string& name, Record record) {
  // The first record of a name wins, so registering a module again adds no second entry and keeps
  // the order.
  if (Get(name)) return;
  items_.push_back(std::move(record));
}

Record DataIFCList::Get(const std::string& name) const {
  for (const auto& r : items_) {
    if (r->Name() == name) return r;
  }
  return nullptr;
}

Manager::Manager(std::string hw_id, std::shared_ptr<storage::TokenSource> token, ManagerOptions options)
    : hwID_(std::move(hw_id)), token_(std::move(token)), options_(std::move(options)) {
  // The defaults must be in place before LoadSwitcher below, which calls prototypes and user_id
  // without testing them.
  if (!options_.prototypes) options_.prototypes = [] { return std::vector<Record>{}; };
  if (!options_.user_id) options_.user_id = [] { return int64_t{0}; };
  if (options_.home.empty()) {
    const char* home = std::getenv("HOME");
    options_.home = home != nullptr ? home : "";
  }
  if (!options_.connect) {
    // Captures copies of the members, not this; the constructor parameters have already been moved
    // from.
    options_.connect = [token = token_, hw = hwID_] { return storage::CloudConnect(token, hw); };
  }
  LoadSwitcher();
}

std::unique_ptr<Manager> NewManager(std::string hw_id, std::shared_ptr<storage::TokenSource> token,
                                    ManagerOptions options) {
  return std::make_unique<Manager>(std::move(hw_id), std::move(token), std::move(options));
}

// Bus info is stored for an unknown name too, after the warning, and the status is still success.
// A repeated call replaces the bus info but not the record.
base::Status Manager::Register(const std::string& name, ModuleBusInfo info) {
  {
    std::unique_lock lock(itemsLocker_);
    auto it = itemDataMap_.find(name);
    if (it != itemDataMap_.end()) {
      items_.Append(name, it->second);
    } else {
      TLOG_WARN("Unspported module: {}", name);
    }
  }
  std::unique_lock lock(itemBusLocker_);
  itemBusSet_[name] = std::move(info);
  return {};
}

// Returns a shared pointer copy, so a caller can go on using its switcher after LoadSwitcher has
// put a new one in place.
std::shared_ptr<Switcher> Manager::switcher() const {
  std::lock_guard lock(switcher_mu_);
  return switcher_;
}

std::filesystem::path Manager::SwitcherFile() const {
  std::lock_guard lock(switcher_mu_);
  return switcher_file_;
}

void Manager::LoadSwitcher() {
  std::map<std::string, Record> prototypes;
  for (auto& r : options_.prototypes()) {
    // The name is taken before the record is moved away. If two prototypes share a name, emplace
    // keeps the first.
    std::string name = r->Name();
    prototypes.emplace(std::move(name), std::move(r));
  }
  {
    std::unique_lock lock(itemsLocker_);
    itemDataMap_ = std::move(prototypes);
  }
  const auto path = SwitcherPath(options_.home, options_.user_id());
  // Built and decoded outside the lock, then published together with its path. When the file
  // cannot be read, the fresh Switcher is published as it is.
  auto next = std::make_shared<Switcher>();
  if (auto text = base::ReadFile(path); text) {
    next->Decode(*text);  // switches that do not decode stay off
  } else {
    TLOG_DEBUG("Failed to open {}: {}", path.string(), text.error().Text());
  }
  std::lock_guard lock(switcher_mu_);
  switcher_ = std::move(next);
  switcher_file_ = path;
}

base::Result<bool> Manager::SwitcherSet(const std::string& name, bool on) {
  auto sw = switcher();
  auto changed = sw->Enable(name, on);
  if (!changed) return changed;
  // An unchanged switch returns false without touching the file; true means that the change was
  // also written.
  if (!*changed) return false;
  if (auto st = sw->WriteFile(SwitcherFile()); !st) return base::Fail(st.error());
  return true;
}

bool Manager::IsEnabled(const std::string& name) const { return switcher()->IsEnabled(name); }

std::string Manager::SwitcherBytes() const { return switcher()->Bytes(); }

std::vector<std::string> Manager::RegisteredNames() const {
  std::shared_lock lock(itemsLocker_);
  std::vector<std::string> out;
  for (const auto& r : items_.Items()) out.push_back(r->Name());
  return out;
}

// Returns a copy, so the caller can use it after the lock is released, even if Register replaces
// the entry.
std::optional<ModuleBusInfo> Manager::BusInfo(const std::string& name) const {
  std::shared_lock lock(itemBusLocker_);
  auto it = itemBusSet_.find(name);
  if (it == itemBusSet_.end()) return std::nullopt;
  return it->second;
}

// A connection given in the options takes precedence over the session bus. Null means that neither
// is available, which callGet and callSet turn into an error.
dbus_conn::Conn Manager::conn() const {
  if (options_.conn) return options_.conn;
  auto c = dbus_conn::SessionBus();
  return c ? *c : nullptr;
}

base::Result<std::string> Manager::callGet(const ModuleBusInfo& info) const {
  auto c = conn();
  if (!c) return base::Fail("no session bus connection");
  auto reply = c->Call(info.ServiceName, info.Path, kConfigInterface, "Get", {}, options_.call_limit);
  if (!reply) return base::Fail(reply.error());
  // The size test guards the index below: exactly one value is accepted, and it must read as a
  // byte array.
  if (reply->size() != 1) return base::Fail("Get: unexpected reply");
  auto bytes = dbus_conn::ReadBytes((*reply)[0]);
  if (!bytes) return base::Fail("Get: reply is not a byte array");
  return std::string(bytes->begin(), bytes->end());
}

// The counterpart of callGet: the text goes out as one byte array, and the content of a successful
// reply is ignored.
base::Status Manager::callSet(const ModuleBusInfo& info, const std::string& bytes) const {
  auto c = conn();
  if (!c) return base::Fail("no session bus connection");
  auto reply = c->Call(info.ServiceName, info.Path, kConfigInterface, "Set",
                       {dbus_conn::MakeBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()))}, options_.call_limit);
  if (!reply) return base::Fail(reply.error());
  return {};
}

}  // namespace talvex::service::sync::modules
