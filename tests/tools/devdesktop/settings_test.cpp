// devdesktop's settings services on a private session bus: Get and Set over the bus, the files
// behind them, and the registration with the sync object (the test owns com.talvex.sync.Daemon).
#include "devdesktop/settings.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/variant.h"
#include "support/bus.h"
#include "support/temp_dir.h"

namespace talvex::tools::devdesktop {
namespace {

namespace dc = infrastructure::dbus_conn;
using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The sync object's side of registration, as the peer's protocol has it.
class FakeSyncDaemon {
 public:
  // Coordinates from one Register call; sender is the caller's bus name, which a test can dial
  // back together with path.
  struct Call {
    std::string sender, name, path;
  };
  // Exports the Register method at kSyncPath without taking kSyncName, so callers using that name
  // cannot reach it until Own runs. The handler records calls while the test thread may be sitting
  // in WaitCalls, which is why calls_ is touched only under mu_.
  explicit FakeSyncDaemon(dc::Conn conn) : conn_(std::move(conn)) {
    dc::InterfaceDecl decl{kSyncInterface, {{"Register", {{"name", "s"}, {"path", "s"}}, {}}}, {}, {}};
    auto reg = conn_->Register(kSyncPath, decl, [this](const dc::MethodCall& call) -> dc::MethodReply {
      std::lock_guard lock(mu_);
      calls_.push_back({call.sender, *dc::ReadString(call.args.at(0)), *dc::ReadString(call.args.at(1))});
      cv_.notify_all();
      return std::vector<dc::Variant>{};
    });
    EXPECT_TRUE(reg) << reg.error().Text();
    if (reg) reg_ = std::move(*reg);
  }
  void Own() {
    auto r = conn_->RequestName(kSyncName, 4 /* do not queue */);
    ASSERT_TRUE(r);
    // 1 is the bus's answer for "primary owner". With queueing off, a name held elsewhere answers
    // 3, so the test fails here and not later in a timeout.
    ASSERT_EQ(*r, 1u);
  }
  // Gives up the name but keeps the connection and the exported object, so Release followed by Own
  // looks to watchers like a restart of the daemon. It has to go out on conn_, because the bus
  // lets only the owner release a name.
  void Release() {
    ASSERT_TRUE(conn_->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                            {dc::MakeString(kSyncName)}, 5s));
  }
  // Waits for at least n calls, counted since construction and not since the last wait; calls that
  // came in earlier count at once. False after 10 seconds.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  dc::Conn conn_;
  std::unique_ptr<dc::Registration> reg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// Client, services and daemon each get a private connection to the same test bus, so calls between
// them really cross the bus and each side has its own unique name.
class SettingsServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to precede the opens below, which ask for the session bus and must get the test's own.
    bus_.Export();
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    ASSERT_TRUE(c);
    client_ = *c;
    auto s = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    ASSERT_TRUE(s);
    services_conn_ = *s;
    auto d = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    ASSERT_TRUE(d);
    daemon_ = std::make_unique<FakeSyncDaemon>(*d);
  }

  // Called by each test and not by SetUp, because the registration tests depend on whether the
  // daemon owns its name before or after the start. With modules left empty, every entry of
  // SettingsModules() is served.
  std::unique_ptr<SettingsServices> StartServices(std::string label = "") {
    auto s = std::make_unique<SettingsServices>(SettingsOptions{.dir = dir_.path() / "machine", .label = label, .modules = {}});
    auto st = s->Start(services_conn_);
    EXPECT_TRUE(st) << st.error().Text();
    return s;
  }

  // Addresses the services by their connection's unique name, so no well-known name is needed. A
  // bus error is passed on as it is; a reply that is not a byte array becomes a failure of its
  // own.
  base::Result<std::string> Get(const std::string& module) {
    auto r = client_->Call(services_conn_->UniqueName(), SettingsPath(module), kConfigInterface, "Get", {}, 10s);
    if (!r) return tl::unexpected(r.error());
    auto bytes = dc::ReadBytes(r->at(0));
    if (!bytes) return base::Fail("Get did not answer ay");
    return std::string(bytes->begin(), bytes->end());
  }
  base::Status Set(const std::string& module, std::string_view json) {
    auto r = client_->Call(services_conn_->UniqueName(), SettingsPath(module), kConfigInterface, "Set",
                           {dc::MakeBytes(Bytes(json))}, 10s);
    if (!r) return tl::unexpected(r.error());
    return {};
  }

  // Declared first so that it is destroyed last, after the connections and the daemon that use it.
  test::TestBus bus_{test::TestBus::Kind::Session};
  test::TempDir dir_;
  dc::Conn client_;
  dc::Conn services_conn_;
  std::unique_ptr<FakeSyncDaemon> daemon_;
};

TEST_F(SettingsServicesTest, GetSetRoundTripThroughTheFiles) {
  auto services = StartServices();
  for (const auto& module : SettingsModules()) {
    // A module that was never written answers Get with an empty string, not with an error.
    auto empty = Get(module);
    ASSERT_TRUE(empty) << module << ": " << empty.error().Text();
    EXPECT_EQ(*empty, "") << module;
  }
  const std::string dock = R"({"version":"1.0","docked_apps":["a.desktop"],"icon_size":40})";
  ASSERT_TRUE(Set("dock", dock));
  EXPECT_EQ(*Get("dock"), dock);
  // Compared byte for byte: Set stores the text as it came, without reformatting the JSON.
  EXPECT_EQ(test::Slurp(dir_.path() / "machine/dock.json"), dock);
  EXPECT_EQ(services->SetCalls(), std::vector<std::string>{"dock"});

  // A local edit is what the next Get reports.
  ASSERT_TRUE(services->Write("launcher", R"({"display_mode":"F"})"));
  EXPECT_EQ(*Get("launcher"), R"({"display_mode":"F"})");

  // Settings that are not a JSON object are refused and nothing is lost.
  for (const char* bad : {"not json", "[1]", ""}) {
    auto st = Set("dock", bad);
    ASSERT_FALSE(st) << bad;
    const auto* remote = st.error().Find<dc::RemoteError>();
    ASSERT_NE(remote, nullptr);
    // The refusal has to arrive as a named D-Bus error; a timeout or a lost connection would not
    // pass this check.
    EXPECT_EQ(remote->name, "com.talvex.sync.Config.Set");
  }
  EXPECT_EQ(*Get("dock"), dock);
  // The body is a JSON object, so what is refused here is the module name.
  EXPECT_FALSE(services->Write("theme", "{}"));
}

// Threads 0 and 2 write dock, 1 and 3 write power, and all four read dock meanwhile. Positions are
// t * 100 + i, so each record differs: thread 2 at i = 7 writes "207".
TEST_F(SettingsServicesTest, ConcurrentCallersEachSeeWholeRecords) {
  auto services = StartServices();
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> failures;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string json = R"({"version":"1.0","position":")" + std::to_string(t * 100 + i) + R"("})";
        auto st = Set(t % 2 == 0 ? "dock" : "power", json);
        auto got = Get("dock");
        // Taken only after both bus calls, so that the calls of different threads can overlap; the
        // lock guards failures alone.
        std::lock_guard lock(mu);
        if (!st) failures.push_back(st.error().Text());
        // Empty is allowed because a thread can read dock before the first write to it.
        if (!got || (!got->empty() && !nlohmann::json::accept(*got))) failures.push_back("torn dock record");
      }
    });
  }
  for (auto& th : threads) th.join();
  // gtest evaluates the streamed message only on failure, so front() is not reached with an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // 4 threads times 10 rounds, with dock and power counted together.
  EXPECT_EQ(services->SetCalls().size(), 40u);
}

// The label replaces the version in what Get answers and leaves the stored record alone.
TEST_F(SettingsServicesTest, LabelIsReportedByGet) {
  auto services = StartServices("2.0");
  ASSERT_TRUE(services->Write("background", R"({"version":"1.0","slide_show":"x"})"));
  EXPECT_EQ(*Get("background"), R"({"version":"2.0","slide_show":"x"})");
  // Stored as it was set.
  EXPECT_EQ(*services->Read("background"), R"({"version":"1.0","slide_show":"x"})");
}

// Registration at start when the sync object is there, and again whenever its name gets an owner.
TEST_F(SettingsServicesTest, RegistersWithTheSyncObject) {
  // Owning the name before the services start is what exercises registration at start.
  daemon_->Own();
  auto services = StartServices();
  // One call per module, arriving in the order of SettingsModules().
  ASSERT_TRUE(daemon_->WaitCalls(11));
  auto calls = daemon_->Calls();
  for (size_t i = 0; i < SettingsModules().size(); ++i) {
    EXPECT_EQ(calls[i].name, SettingsModules()[i]);
    EXPECT_EQ(calls[i].path, SettingsPath(SettingsModules()[i]));
    EXPECT_EQ(calls[i].sender, services_conn_->UniqueName());
  }
  // The registered coordinates answer Get.
  ASSERT_TRUE(services->Write("power", R"({"sleep_lock":true})"));
  // Entry 6 is power. The call uses only the sender and path the daemon received, which shows that
  // a peer needs nothing more to read the settings.
  auto r = client_->Call(calls[6].sender, calls[6].path, kConfigInterface, "Get", {}, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*dc::ReadBytes(r->at(0)), Bytes(R"({"sleep_lock":true})"));

  // The sync object restarts: every service registers again.
  daemon_->Release();
  daemon_->Own();
  // The daemon's list keeps growing: 11 calls from the start plus 11 after the restart.
  ASSERT_TRUE(daemon_->WaitCalls(22));
  // The daemon records a call before its reply gets back to the services, so their own count is
  // waited for and not compared at once.
  EXPECT_TRUE(services->WaitRegistrations(22));
}

TEST_F(SettingsServicesTest, RegistersWhenTheSyncObjectAppearsLater) {
  auto services = StartServices();
  ASSERT_TRUE(Get("dock"));  // served before anyone owns the sync name
  // Start succeeded although nobody owned the sync name, and no registration was counted.
  EXPECT_EQ(services->Registrations(), 0u);
  daemon_->Own();
  ASSERT_TRUE(daemon_->WaitCalls(11));
  EXPECT_EQ(daemon_->Calls().back().name, "updater");
}

TEST(SettingsFiles, WallpaperIsARealFileNamedByTheRecord) {
  test::TempDir dir;
  const auto image = dir.Write("src/sky.jpg", "jpeg bytes");
  const auto machine = dir.path() / "m";
  auto uri = SetWallpaper(machine, 1, image);
  ASSERT_TRUE(uri) << uri.error().Text();
  EXPECT_EQ(*uri, "file://" + (machine / "wallpapers/sky.jpg").string());
  EXPECT_EQ(test::Slurp(machine / "wallpapers/sky.jpg"), "jpeg bytes");
  auto record = nlohmann::json::parse(*ReadModule(machine, "background"));
  EXPECT_EQ(record["version"], "1.0");
  // Setting index 1 on a fresh record fills index 0 with an empty string, so positions in the
  // array stay equal to the index passed in.
  EXPECT_EQ(record["background_uris"], nlohmann::json::array({"", *uri}));
  EXPECT_FALSE(SetWallpaper(machine, 0, dir.path() / "missing.jpg"));
  // A module name that would lead out of the directory is refused.
  EXPECT_FALSE(ReadModule(machine, "../etc"));
}

}  // namespace
}  // namespace talvex::tools::devdesktop
