#include <signal.h>

#include <thread>

#include "fixture.h"

namespace talvex::test {
namespace {

using modules::SyncError;

TEST_F(SyncTest, FirstSyncWithoutIndexUploadsEveryModuleAndStoresOneIndex) {
  StartManager();
  auto& dock = AddService("dock", Dock("bottom", "a,b"));
  auto& net = AddService("network", R"({"connections":["wifi/home"]})");

  auto r = manager_->Sync();
  ASSERT_TRUE(r.ok);
  ASSERT_FALSE(r.error) << r.error->ToJSON();

  // dock got the first version, network the second, the index the third.
  EXPECT_EQ(Object("dock", Version(1)), Dock("bottom", "a,b"));
  EXPECT_EQ(Object("network", Version(2)), R"({"connections":["wifi/home"]})");
  auto idx = LatestIndex();
  EXPECT_EQ(idx.Get("dock"), Version(1));
  EXPECT_EQ(idx.Get("network"), Version(2));
  EXPECT_EQ(StoreRequests("PUT", "index"), 1);
  // The uploaded bytes are applied and cached with their version.
  EXPECT_EQ(dock.Sets(), 1);
  EXPECT_EQ(net.Sets(), 1);
  EXPECT_EQ(Cache("dock")->Version, Version(1));
  EXPECT_EQ(CacheData(Cache("dock")), Dock("bottom", "a,b"));
}

// One module in each state of (cloud, cache, local); what the run must and must not do.
struct CaseRow {
  const char* name;
  const char* module;
  const char* local;
  const char* cloud;  // at version 1 (named by the index)
  const char* cache;  // nullptr: none
  const char* cache_version;
  const char* uploaded;  // nullptr: no upload
  const char* applied;   // nullptr: no Set
  const char* cached_version;  // the cache's version after the run ("new" = the uploaded one)
};

void PrintTo(const CaseRow& row, std::ostream* os) { *os << row.name; }

class SyncCaseTest : public SyncTest, public ::testing::WithParamInterface<CaseRow> {};

TEST_P(SyncCaseTest, Run) {
  const CaseRow& row = GetParam();
  StartManager();
  versions_ = 5;  // the seeded objects own the earlier versions
  PutObject(row.module, Version(2), row.cloud);
  modules::ModuleIndex idx;
  idx.Update(row.module, Version(2));
  PutObject("index", Version(3), idx.ToJSON());
  if (row.cache != nullptr) PutCache(row.module, row.cache_version, row.cache);
  auto& svc = AddService(row.module, row.local);
  cloud_.ClearRequests();

  auto r = manager_->Sync();
  ASSERT_TRUE(r.ok);
  ASSERT_FALSE(r.error) << r.error->ToJSON();

  if (row.uploaded != nullptr) {
    EXPECT_EQ(Object(row.module, Version(6)), row.uploaded);
    EXPECT_EQ(LatestIndex().Get(row.module), Version(6));
  } else {
    EXPECT_EQ(StoreRequests("PUT", row.module), 0);
    EXPECT_EQ(StoreRequests("PUT", "index"), 0);
  }
  if (row.applied != nullptr) {
    EXPECT_EQ(svc.Sets(), 1);
    EXPECT_EQ(svc.Data(), row.applied);
    EXPECT_EQ(CacheData(Cache(row.module)), row.applied);
    EXPECT_EQ(Cache(row.module)->Version, std::string(row.cached_version) == "new" ? Version(6) : row.cached_version);
  } else {
    EXPECT_EQ(svc.Sets(), 0);
    EXPECT_EQ(svc.Data(), row.local);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncCaseTest,
    ::testing::Values(
        // 2: local as cached, cloud newer than the cache: the cloud's settings are applied.
        CaseRow{"CloudNewer", "dock", R"({"version":"","position":"bottom","apps":"a"})",
                R"({"version":"","position":"left","apps":"a"})", R"({"version":"","position":"bottom","apps":"a"})",
                "20260101000001", nullptr, R"({"version":"","position":"left","apps":"a"})", "20260101000002"},
        // 3: local as cached, cache at the cloud's version: nothing at all.
        CaseRow{"Unchanged", "dock", R"({"version":"","position":"bottom","apps":"a"})",
                R"({"version":"","position":"bottom","apps":"a"})", R"({"version":"","position":"bottom","apps":"a"})",
                "20260101000002", nullptr, nullptr, ""},
        // 4: local changed: merged field by field, uploaded and applied.
        CaseRow{"LocalChanged", "dock", R"({"version":"","position":"bottom","apps":"b"})",
                R"({"version":"","position":"left","apps":"a"})", R"({"version":"","position":"bottom","apps":"a"})",
                "20260101000001", R"({"version":"","position":"left","apps":"b"})",
                R"({"version":"","position":"left","apps":"b"})", "new"},
        // 5: first sync of this machine: the cloud's settings win.
        CaseRow{"NoCache", "dock", R"({"version":"","position":"bottom","apps":"b"})",
                R"({"version":"","position":"left","apps":"a"})", nullptr, "", nullptr,
                R"({"version":"","position":"left","apps":"a"})", "20260101000002"},
        // 5 for the network: nothing local is missing in the cloud.
        CaseRow{"NetworkNothingToAdd", "network", R"({"connections":["wifi/a"]})", R"({"connections":["wifi/a","wifi/b"]})",
                nullptr, "", nullptr, R"({"connections":["wifi/a","wifi/b"]})", "20260101000002"},
        // 6: first network sync adds the local connections the cloud lacks, and uploads.
        CaseRow{"NetworkAddsConnections", "network", R"({"connections":["wifi/b"]})", R"({"connections":["wifi/a"]})",
                nullptr, "", R"({"connections":["wifi/a","wifi/b"]})", R"({"connections":["wifi/a","wifi/b"]})", "new"}),
    [](const ::testing::TestParamInfo<CaseRow>& info) { return std::string(info.param.name); });

TEST_F(SyncTest, UnchangedRunReadsOnlyTheIndex) {
  StartManager();
  AddService("dock", Dock("bottom", "a"));
  AddService("launcher", R"({"version":"","mode":"full","order":"x"})");
  ASSERT_TRUE(manager_->Sync().ok);
  cloud_.ClearRequests();

  auto r = manager_->Sync();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(StoreRequests("GET", "dock"), 0);
  EXPECT_EQ(StoreRequests("GET", "launcher"), 0);
  EXPECT_EQ(StoreRequests("PUT", "dock"), 0);
  EXPECT_EQ(StoreRequests("PUT", "index"), 0);
}

TEST_F(SyncTest, IndexListingFailureEndsTheRunBeforeAnyModule) {
  StartManager();
  auto& dock = AddService("dock", Dock("bottom", "a"));
  ASSERT_TRUE(manager_->Sync().ok);  // an index exists now
  const int gets = dock.Gets();
  cloud_.ClearRequests();
  dock.SetData(Dock("left", "a"));
  // Every listing of the user's directory fails.
  cloud_.InjectFault("GET", std::string("/") + kBucket + "/" + kPrefix + "/", tools::devcloud::Fault::WithStatus(503));

  auto r = manager_->Sync();
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Code, modules::kErrIndexRead);
  EXPECT_EQ(r.error->Module, "index");
  EXPECT_EQ(dock.Gets(), gets);
  EXPECT_EQ(StoreRequests("PUT", "dock"), 0);
  EXPECT_EQ(StoreRequests("PUT", "index"), 0);
}

TEST_F(SyncTest, UndecodableIndexIs1007) {
  StartManager();
  AddService("dock", Dock("bottom", "a"));
  PutObject("index", Version(1), "not json");
  versions_ = 1;
  auto r = manager_->Sync();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Code, modules::kErrIndexDecode);
  EXPECT_EQ(StoreRequests("PUT", "dock"), 0);
}

TEST_F(SyncTest, FailedUploadOfOneModuleStillMovesTheIndexForAnother) {
  StartManager();
  AddService("dock", Dock("bottom", "a"));
  AddService("launcher", R"({"version":"","mode":"full","order":"x"})");
  // dock's upload takes version 1 and fails; launcher takes 2; the index 3.
  cloud_.InjectFault("PUT", std::string("/") + kBucket + "/" + kPrefix + "/dock." + Version(1),
                     tools::devcloud::Fault::WithStatus(500));

  auto r = manager_->Sync();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.error);
  auto idx = LatestIndex();
  EXPECT_EQ(idx.Get("dock"), "");
  EXPECT_EQ(idx.Get("launcher"), Version(2));
  EXPECT_FALSE(Cache("dock"));  // the failed module keeps no cache
  EXPECT_NE(Log().find("[Sync Module] upload module failed. name:dock"), std::string::npos);
}

TEST_F(SyncTest, EmptySettingsUploadNothing) {
  StartManager();
  auto& dock = AddService("dock", "");
  auto r = manager_->Sync();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(dock.Gets(), 1);
  EXPECT_EQ(dock.Sets(), 0);
  EXPECT_EQ(StoreRequests("PUT", "dock"), 0);
  EXPECT_EQ(StoreRequests("PUT", "index"), 0);
}

// Module failures end only the module's step, with their code; nothing is uploaded or applied.
TEST_F(SyncTest, ModuleFailuresAreLoggedWithTheirCode) {
  struct Row {
    const char* what;
    std::function<void(SettingsService&)> prepare;
    const char* local;
    int code;
  };
  const std::vector<Row> rows = {
      {"Get refused", [](SettingsService& s) { s.FailGet(true); }, R"({"version":"","position":"b","apps":""})", 1011},
      {"local not JSON", [](SettingsService&) {}, "{oops", 1012},
      {"field of the wrong type", [](SettingsService&) {}, R"({"position":7})", 1012},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StartManager();
    services_.clear();
    auto& svc = AddService("dock", row.local);
    row.prepare(svc);
    auto r = manager_->Sync();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(svc.Sets(), 0);
    EXPECT_EQ(StoreRequests("PUT", "dock"), 0);
    EXPECT_NE(Log().find(fmt::format("\"code\":{},\"module\":\"dock\"", row.code)), std::string::npos);
  }
}

// The index write fails after the module's upload: the cache must not run ahead of the index, or
// the change would never be uploaded again.
TEST_F(SyncTest, IndexWriteFailureAfterUploadUploadsAgainNextRun) {
  StartManager();
  versions_ = 3;
  PutObject("dock", Version(1), Dock("bottom", "a"));
  modules::ModuleIndex idx;
  idx.Update("dock", Version(1));
  PutObject("index", Version(2), idx.ToJSON());
  PutCache("dock", Version(1), Dock("bottom", "a"));
  auto& dock = AddService("dock", Dock("left", "a"));
  // The upload takes version 4, the index 5 and fails once.
  cloud_.InjectFault("PUT", std::string("/") + kBucket + "/" + kPrefix + "/index." + Version(5),
                     tools::devcloud::Fault::WithStatus(500), 1);

  auto first = manager_->Sync();
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->Code, modules::kErrIndexStore);
  EXPECT_EQ(Cache("dock")->Version, Version(1));
  EXPECT_EQ(CacheData(Cache("dock")), Dock("bottom", "a"));

  auto second = manager_->Sync();
  ASSERT_TRUE(second.ok);
  ASSERT_FALSE(second.error) << second.error->ToJSON();
  EXPECT_EQ(Object("dock", Version(6)), Dock("left", "a"));
  EXPECT_EQ(LatestIndex().Get("dock"), Version(6));
  EXPECT_EQ(Cache("dock")->Version, Version(6));
  EXPECT_EQ(dock.Data(), Dock("left", "a"));
}

// The index is read again before it is written: an entry another machine stored during the run
// is kept.
TEST_F(SyncTest, IndexWriteKeepsEntriesStoredDuringTheRun) {
  StartManager();
  auto& dock = AddService("dock", Dock("bottom", "a"));
  modules::ModuleIndex other;
  other.Update("launcher", "20250101000001");
  // While this run reads the dock's settings, another machine stores its index.
  dock.OnGet([this, other] { PutObject("index", Version(0), other.ToJSON()); });

  auto r = manager_->Sync();
  ASSERT_TRUE(r.ok);
  ASSERT_FALSE(r.error) << r.error->ToJSON();
  auto idx = LatestIndex();
  EXPECT_EQ(idx.Get("launcher"), "20250101000001");
  EXPECT_EQ(idx.Get("dock"), Version(1));
}

// A keyring that does not answer is not "no cache": the cloud copy must not overwrite local
// settings that were never uploaded.
TEST_F(SyncTest, KeyringTimeoutLeavesLocalAndCloudAsTheyWere) {
  StartManager(true, std::chrono::milliseconds(300));
  versions_ = 3;
  PutObject("dock", Version(1), Dock("left", "a"));
  modules::ModuleIndex idx;
  idx.Update("dock", Version(1));
  PutObject("index", Version(2), idx.ToJSON());
  PutCache("dock", Version(1), Dock("left", "a"));
  auto& dock = AddService("dock", Dock("bottom", "changed-here"));

  ASSERT_EQ(::kill(keyring_->pid(), SIGSTOP), 0);
  auto r = manager_->Sync();
  ASSERT_EQ(::kill(keyring_->pid(), SIGCONT), 0);

  EXPECT_TRUE(r.ok);
  EXPECT_EQ(dock.Sets(), 0);
  EXPECT_EQ(dock.Data(), Dock("bottom", "changed-here"));
  EXPECT_EQ(StoreRequests("PUT", "dock"), 0);
  EXPECT_EQ(LatestIndex().Get("dock"), Version(1));
  EXPECT_NE(Log().find("\"code\":1010,\"module\":\"dock\""), std::string::npos);

  // With the keyring back, the local change goes up.
  auto again = manager_->Sync();
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(Object("dock", LatestIndex().Get("dock")), Dock("bottom", "changed-here"));
}

TEST_F(SyncTest, FailedSetKeepsTheCacheAndIs1010) {
  StartManager();
  versions_ = 3;
  PutObject("dock", Version(1), Dock("left", "a"));
  modules::ModuleIndex idx;
  idx.Update("dock", Version(1));
  PutObject("index", Version(2), idx.ToJSON());
  auto& dock = AddService("dock", Dock("bottom", "a"));
  dock.FailSet(true);
  EXPECT_TRUE(manager_->Sync().ok);
  EXPECT_FALSE(Cache("dock"));
  EXPECT_NE(Log().find("\"code\":1010,\"module\":\"dock\""), std::string::npos);
}

TEST_F(SyncTest, SettingsNeverReachTheLog) {
  StartManager();
  AddService("dock", Dock("bottom", "secret-app-list-7781"));
  ASSERT_TRUE(manager_->Sync().ok);
  auto& dock = *services_.back();
  dock.SetData(Dock("left", "secret-app-list-7782"));
  ASSERT_TRUE(manager_->Sync().ok);
  const std::string log = Log();
  EXPECT_NE(log.find("[Module] Get data: dock"), std::string::npos);
  EXPECT_EQ(log.find("secret-app-list"), std::string::npos);
}

// ---- switches and registry ---------------------------------------------------------------------

TEST_F(SyncTest, WithoutSwitchFileEverythingIsOffAndTheCloudIsNotContacted) {
  StartManager(false);
  AddService("dock", Dock("bottom", "a"));
  cloud_.ClearRequests();
  auto r = manager_->Sync();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_EQ(manager_->SwitcherBytes(),
            R"({"enabled":false,"appearance":false,"background":false,"dock":false,"launcher":false,"network":false,)"
            R"("peripherals":false,"power":false,"screen_edge":false,"screensaver":false,"audio":false,"updater":false})");
}

TEST_F(SyncTest, SwitchesAreWrittenOnlyWhenChangedAndReloadedPerUser) {
  StartManager(false);
  const auto file = manager_->SwitcherFile();
  EXPECT_EQ(file, dir_.path() / "home/.config/talvex/talvex-sync-daemon/switcher-42.json");
  ASSERT_EQ(manager_->SwitcherSet("dock", true), true);
  EXPECT_EQ(Slurp(file), manager_->SwitcherBytes());
  std::filesystem::last_write_time(file, std::filesystem::file_time_type{});  // marks the file
  EXPECT_EQ(manager_->SwitcherSet("dock", true), false);
  EXPECT_EQ(std::filesystem::last_write_time(file), std::filesystem::file_time_type{});

  auto bad = manager_->SwitcherSet("Dock", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid Switcher name: Dock");

  // A file that does not decode leaves the switches off; a readable one is taken as it is.
  manager_->LoadSwitcher();
  EXPECT_TRUE(manager_->IsEnabled("dock"));
  dir_.Write("home/.config/talvex/talvex-sync-daemon/switcher-42.json", "{not json");
  manager_->LoadSwitcher();
  EXPECT_FALSE(manager_->IsEnabled("dock"));
  // No stray temporary files next to the switch file.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(SyncTest, RegistryKeepsOneEntryPerNameAndIgnoresUnsupported) {
  StartManager();
  auto& theme = AddService("theme", R"({"x":"y"})");
  auto& first = AddService("dock", Dock("bottom", "a"));
  auto& second = AddService("dock", Dock("left", "a"));
  EXPECT_EQ(manager_->RegisteredNames(), std::vector<std::string>{"dock"});
  EXPECT_EQ(manager_->BusInfo("dock")->ServiceName, second.BusName());
  EXPECT_TRUE(manager_->BusInfo("theme").has_value());
  EXPECT_NE(Log().find("Unspported module: theme"), std::string::npos);
  ASSERT_TRUE(manager_->Sync().ok);
  EXPECT_EQ(theme.Gets(), 0);
  EXPECT_EQ(first.Gets(), 0);
  EXPECT_EQ(Object("dock", Version(1)), Dock("left", "a"));
}

TEST_F(SyncTest, RegistrationsDuringARunAreSafe) {
  StartManager();
  AddService("dock", Dock("bottom", "a"));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([this, i] {
      for (int j = 0; j < 50; ++j) {
        (void)manager_->Register(j % 2 ? "launcher" : "network", {":1." + std::to_string(i), "/x"});
        (void)manager_->SwitcherSet("audio", (i + j) % 2 == 0);
      }
    });
  }
  auto r = manager_->Sync();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(r.ok);
  auto names = manager_->RegisteredNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dock", "launcher", "network"}));
}

}  // namespace
}  // namespace talvex::test
