// Two simulated machines of one account, each with its own session bus, keyring, HOME and the
// devdesktop settings services, syncing through devcloud's sync server and an s3rver store.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/accounts.h"
#include "devcloud/sync_storage.h"
#include "devdesktop/settings.h"
#include "support/bus.h"
#include "support/devcloud_test.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"

namespace talvex::test {
namespace {

namespace devdesktop = tools::devdesktop;
using namespace std::chrono_literals;

const std::string kMachineTool = std::string(TALVEX_BINARY_DIR) + "/tests/service/sync/sync-machine";
const std::string kSettingsTool = std::string(TALVEX_BINARY_DIR) + "/tools/devdesktop/devdesktop-settings";

class Machine {
 public:
  explicit Machine(const std::string& name) : name_(name) {
    keyring_ = std::make_unique<TestKeyring>(bus_);
    std::filesystem::create_directories(Settings());
    std::filesystem::create_directories(Home());
    settings_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        {kSettingsTool, "serve", Settings().string()},
        {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}, {"HOME", Home().string()}},
        {"DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR"},
        dir_.path() / "settings.out"});
  }

  std::filesystem::path Settings() const { return dir_.path() / "settings"; }
  std::filesystem::path Home() const { return dir_.path() / "home"; }

  // One run of the machine's sync object; its output on failure.
  RunResult Sync(const std::string& server, const std::string& token) {
    return Run({kMachineTool, server, token, "42", "hw-" + name_},
               {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}, {"HOME", Home().string()}}, 60s);
  }
  std::string Log() const { return Slurp(Home() / "sync.log"); }

  nlohmann::json Read(const std::string& module) const {
    auto text = devdesktop::ReadModule(Settings(), module);
    EXPECT_TRUE(text.has_value());
    return nlohmann::json::parse(text.value_or("{}"), nullptr, false);
  }
  void Write(const std::string& module, const nlohmann::json& value) {
    ASSERT_TRUE(devdesktop::WriteModule(Settings(), module, value.dump()));
  }

 private:
  std::string name_;
  TempDir dir_;
  TestBus bus_{TestBus::Kind::Session};
  std::unique_ptr<TestKeyring> keyring_;
  std::unique_ptr<ChildProcess> settings_;
};

class TwoMachinesTest : public DevCloudTest {
 protected:
  void SetUp() override {
    DevCloudTest::SetUp();
    accounts_ = tools::devcloud::InstallAccounts(cloud_);
    sync_ = tools::devcloud::InstallSyncStorage(cloud_, accounts_);
    tools::devcloud::Account a;
    a.uid = "42";
    a.username = "user42";
    accounts_->AddAccount(a);
    s3_ = std::make_unique<S3rver>("sync-bucket");
    sync_->SetS3({s3_->URL(), "sync-bucket"});
  }

  std::string Token(const std::string& hw) { return accounts_->IssueToken("42", hw); }

  std::shared_ptr<tools::devcloud::Accounts> accounts_;
  std::shared_ptr<tools::devcloud::SyncStorage> sync_;
  std::unique_ptr<S3rver> s3_;
};

// The files a background record names: every "file://" URI in it.
std::vector<std::filesystem::path> WallpaperFiles(const nlohmann::json& record) {
  std::vector<std::filesystem::path> out;
  if (!record.contains("background_uris")) return out;
  for (const auto& uri : record["background_uris"]) {
    if (uri.is_string() && uri.get<std::string>().rfind("file://", 0) == 0) out.emplace_back(uri.get<std::string>().substr(7));
  }
  return out;
}

TEST_F(TwoMachinesTest, ConvergeOnChangedSettingsAndWallpapers) {
  Machine a("a"), b("b");
  // A has a dock and a wallpaper of its own; B has never synced and has other settings.
  a.Write("dock", {{"version", "1.0"}, {"position", "left"}, {"icon_size", 48}});
  b.Write("dock", {{"version", "1.0"}, {"position", "bottom"}, {"icon_size", 36}});
  TempDir images;
  auto image = images.Write("sea.png", std::string("\x89PNG-sea-") + std::string(2048, 'x'));
  ASSERT_TRUE(devdesktop::SetWallpaper(a.Settings(), 0, image));
  // B's own wallpaper (a desktop always has one).
  auto own = images.Write("hills.png", std::string("\x89PNG-hills-") + std::string(1024, 'y'));
  ASSERT_TRUE(devdesktop::SetWallpaper(b.Settings(), 0, own));

  auto ra = a.Sync(cloud_.BaseURL(), Token("hw-a"));
  ASSERT_EQ(ra.status, 0) << ra.output << a.Log();

  // Both machines share this test's file system: A's copy of the image is moved out of B's sight
  // while B syncs, so that B has to fetch it.
  const auto a_wallpapers = a.Settings() / "wallpapers";
  const auto hidden = a.Settings() / "hidden";
  std::filesystem::rename(a_wallpapers, hidden);
  auto rb = b.Sync(cloud_.BaseURL(), Token("hw-b"));
  std::filesystem::rename(hidden, a_wallpapers);
  ASSERT_EQ(rb.status, 0) << rb.output << b.Log();
  // B applied A's settings, and the wallpaper arrived as a file.
  EXPECT_EQ(b.Read("dock")["position"], "left");
  auto files = WallpaperFiles(b.Read("background"));
  ASSERT_FALSE(files.empty()) << b.Read("background").dump();
  EXPECT_EQ(Slurp(files[0]), Slurp(image));
  EXPECT_EQ(files[0].string().rfind(b.Home().string(), 0), 0u) << files[0];

  // B changes the position, A the icon size: each change reaches the other, merged field by field.
  auto on_b = b.Read("dock");
  on_b["position"] = "right";
  b.Write("dock", on_b);
  rb = b.Sync(cloud_.BaseURL(), Token("hw-b"));
  ASSERT_EQ(rb.status, 0) << rb.output << b.Log();
  auto on_a = a.Read("dock");
  on_a["icon_size"] = 64;
  a.Write("dock", on_a);
  ra = a.Sync(cloud_.BaseURL(), Token("hw-a"));
  ASSERT_EQ(ra.status, 0) << ra.output << a.Log();
  rb = b.Sync(cloud_.BaseURL(), Token("hw-b"));
  ASSERT_EQ(rb.status, 0) << rb.output << b.Log();
  for (const Machine* m : {&a, &b}) {
    auto dock = m->Read("dock");
    EXPECT_EQ(dock["position"], "right") << dock.dump();
    EXPECT_EQ(dock["icon_size"], 64) << dock.dump();
  }
}

}  // namespace
}  // namespace talvex::test
