#pragma once
// The manager on the harness: a private session bus with a headless keyring, devcloud's sync
// server with the UpYun store emulation (so every object request shows in devcloud's request log),
// versions handed out in a known sequence, settings services of the test records, and a Manager of
// user 42 with every switch on.
#include <atomic>
#include <iostream>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/helper/helper.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/log/log.h"
#include "infrastructure/storage/fixture.h"
#include "records.h"
#include "service/sync/modules/manager.h"
#include "settings_service.h"
#include "support/bus.h"
#include "support/temp_dir.h"

namespace talvex::test {

namespace modules = service::sync::modules;
namespace keyring = infrastructure::keyring;
namespace helper = infrastructure::helper;

inline constexpr char kBucket[] = "b1";
inline constexpr char kPrefix[] = "p/42";

class SyncTest : public StorageTest {
 protected:
  void SetUp() override {
    infrastructure::log::Options log_options;
    log_options.file = dir_.path() / "sync.log";
    log_options.level = infrastructure::log::Level::Debug;
    log_options.signal_watcher = false;
    log_options.to_stdout = false;
    infrastructure::log::InitWithOptions(log_options);

    StorageTest::SetUp();
    bus_.Export();
    keyring_ = std::make_unique<TestKeyring>(bus_);
    sync_->SetBackend("42", {"upyun", kBucket, kPrefix});
    // Versions in a known sequence: 20260101000001, 20260101000002, ...
    cloud_.Route("GET", tools::devcloud::DevCloud::Exact("/timeVersion"), [this](const tools::devcloud::Request&) {
      return tools::devcloud::Reply::Json(nlohmann::json{{"timeVersion", Version(++versions_)}}.dump());
    });
  }

  void TearDown() override {
    manager_.reset();
    services_.clear();
  }

  static std::string Version(int n) { return fmt::format("2026010100{:04d}", n); }

  // The manager of user 42, every switch on unless told otherwise.
  modules::Manager& StartManager(bool switches_on = true, std::chrono::milliseconds keyring_limit = std::chrono::seconds(1)) {
    modules::ManagerOptions o;
    o.prototypes = TestPrototypes;
    o.user_id = [] { return int64_t{42}; };
    o.home = dir_.path() / "home";
    auto connector = std::make_shared<infrastructure::storage::CloudConnector>();
    o.connect = [connector, tokens = tokens_] { return connector->Connect(tokens, "hw-1"); };
    o.keyring_limit = keyring_limit;
    manager_ = modules::NewManager("hw-1", tokens_, std::move(o));
    if (switches_on) {
      for (auto key : modules::Switcher::kKeys) EXPECT_TRUE(manager_->SwitcherSet(std::string(key), true));
    }
    return *manager_;
  }

  // A settings service for module with its current settings, registered with the manager.
  SettingsService& AddService(const std::string& module, const std::string& data) {
    services_.push_back(std::make_unique<SettingsService>(module, data));
    auto& s = *services_.back();
    EXPECT_TRUE(manager_->Register(module, {s.BusName(), s.Path()}));
    return s;
  }

  // ---- the cloud ----------------------------------------------------------------------------
  std::map<std::string, tools::devcloud::StoredObject> Objects() const { return sync_->UpyunObjects(kBucket); }
  std::optional<std::string> Object(const std::string& key, const std::string& version) const {
    auto all = Objects();
    auto it = all.find(std::string(kPrefix) + "/" + key + "." + version);
    if (it == all.end()) return std::nullopt;
    return it->second.data;
  }
  void PutObject(const std::string& key, const std::string& version, const std::string& data) {
    sync_->PutUpyunObject(kBucket, std::string(kPrefix) + "/" + key + "." + version, {data, "", {}, {}});
  }
  // The newest index object, decoded ("" for modules it does not name).
  modules::ModuleIndex LatestIndex() const {
    std::string newest;
    std::string data;
    for (const auto& [k, o] : Objects()) {
      const std::string p = std::string(kPrefix) + "/index.";
      if (k.rfind(p, 0) == 0 && k > newest) {
        newest = k;
        data = o.data;
      }
    }
    auto idx = modules::ModuleIndex::FromJSON(data);
    EXPECT_TRUE(idx.has_value()) << newest << " " << data << " " << (idx ? "" : idx.error().Text());
    return idx.value_or(modules::ModuleIndex{});
  }
  // The object-store requests of one method on objects of one key.
  int StoreRequests(const std::string& method, const std::string& key) const {
    int n = 0;
    const std::string p = std::string("/") + kBucket + "/" + kPrefix + "/" + key + ".";
    for (const auto& r : cloud_.Requests()) {
      if (r.method == method && r.path.rfind(p, 0) == 0) ++n;
    }
    return n;
  }

  // ---- the keyring caches -------------------------------------------------------------------
  static void PutCache(const std::string& module, const std::string& version, const std::string& data) {
    helper::LocalCache c{version, std::vector<uint8_t>(data.begin(), data.end())};
    ASSERT_TRUE(keyring::Set(helper::LocalCacheService(module), helper::LocalCacheUser(42), c.ToJSON()));
  }
  static std::optional<helper::LocalCache> Cache(const std::string& module) {
    auto text = keyring::Get(helper::LocalCacheService(module), helper::LocalCacheUser(42));
    if (!text) return std::nullopt;
    auto c = helper::LocalCache::FromJSON(*text);
    if (!c) return std::nullopt;
    return *c;
  }
  static std::string CacheData(const std::optional<helper::LocalCache>& c) {
    return c ? std::string(c->Data.begin(), c->Data.end()) : "<none>";
  }

  std::string Log() {
    if (getenv("SYNC_TEST_LOG")) std::cerr << Slurp(dir_.path() / "sync.log");
    (void)infrastructure::log::Flush();
    return Slurp(dir_.path() / "sync.log");
  }

  TempDir dir_;
  TestBus bus_{TestBus::Kind::Session};
  std::unique_ptr<TestKeyring> keyring_;
  std::atomic<int> versions_{0};  // read by devcloud's server threads
  std::unique_ptr<modules::Manager> manager_;
  std::vector<std::unique_ptr<SettingsService>> services_;
};

// Dock settings as the test record writes them.
inline std::string Dock(const std::string& position, const std::string& apps, const std::string& version = "") {
  return nlohmann::ordered_json{{"version", version}, {"position", position}, {"apps", apps}}.dump();
}

}  // namespace talvex::test
