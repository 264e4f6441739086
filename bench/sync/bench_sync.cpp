// Prints "name: value" lines: the HTTP requests (devcloud's and s3rver's) and wall time of a first
// synchronisation of the eleven modules (one of them a wallpaper with its image) and of a run in
// which nothing changed, against devcloud's sync server and s3rver, on a private session bus with a
// headless keyring and devdesktop's settings services; and the time of bare HTTP round trips to
// s3rver in the same run, for reference.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devcloud/accounts.h"
#include "devcloud/sync_storage.h"
#include "devdesktop/settings.h"
#include "infrastructure/base/file.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/log/log.h"
#include "infrastructure/storage/backend.h"
#include "infrastructure/storage/init_env.h"
#include "infrastructure/utils/http_exchange.h"
#include "service/sync/modules/manager.h"
#include "service/sync/modules/registry/registry.h"
#include "support/bus.h"
#include "support/s3rver.h"
#include "support/test_tokens.h"
#include "support/temp_dir.h"

namespace storage = talvex::infrastructure::storage;
namespace devcloud = talvex::tools::devcloud;
namespace devdesktop = talvex::tools::devdesktop;
namespace modules = talvex::service::sync::modules;
namespace dbus_conn = talvex::infrastructure::dbus_conn;
using talvex::infrastructure::base::Context;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The settings of the ten plain modules on the benchmark's machine.
const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"appearance", R"({"version":"1.0","gtk":"dark","icon":"i","cursor":"c","font_standard":"Sans","font_monospace":"Mono","font_size":10.5})"},
    {"audio", R"({"version":"1.0","soundeffect":{"enabled":true,"message":true}})"},
    {"dock", R"({"version":"1.0","icon_size":48,"position":"bottom","docked_apps":["a.desktop","b.desktop"],"plugins":{}})"},
    {"launcher", R"({"version":"1.0","display_mode":"category","fullscreen":true})"},
    {"network", R"({"version":"1.0","connections":[{"type":"wireless","filename":"home","contents":"W2Nvbm5lY3Rpb25d"}]})"},
    {"peripherals", R"({"version":"1.0","touchpad":{"natural_scroll":true,"speed":3}})"},
    {"power", R"({"version":"1.0","screen_black_lock":true,"sleep_lock":true})"},
    {"screen_edge", R"({"version":"1.0","left_top":"launcher","right_top":"workspace"})"},
    {"screensaver", R"({"version":"1.0","battery_delay":300,"line_power_delay":600,"current":"flow"})"},
    {"updater", R"({"version":"1.0","auto_clean":true,"auto_check_updates":true})"},
};

// s3rver logs one line per answer (the end of the request path, the status, the time and the
// size: "...path 200 12ms 0b") and one "Stored object" line per object written. A marker request,
// answered after every request of the measured run, shows that the log holds all of them.
class S3Requests {
 public:
  explicit S3Requests(const talvex::test::S3rver& s3) : s3_(s3) {}

  struct Count {
    int all = 0;
    int puts = 0;
  };
  // The requests answered since the previous call (the marker requests excluded).
  Count Take() {
    const std::string marker = "bench-marker-" + std::to_string(++markers_);
    talvex::infrastructure::utils::ExchangeRequest req;
    req.method = "GET";
    req.url = s3_.URL() + "/" + marker;
    (void)talvex::infrastructure::utils::StoreHttpClient().Exchange(Context::Background(), req);
    const std::regex answer(R"( [1-5][0-9][0-9] [0-9.]+m?s \S+$)");
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      lines.clear();
      const std::string log = talvex::infrastructure::base::ReadFile(s3_.LogFile()).value_or("");
      size_t start = 0;
      while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
      }
      bool answered = false;
      for (const auto& l : lines) answered = answered || (l.find(marker.substr(6) + " ") != std::string::npos && std::regex_search(l, answer));
      if (answered || Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Count c;
    for (size_t i = seen_; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.find("marker-") != std::string::npos) continue;
      if (std::regex_search(l, answer)) ++c.all;
      if (l.find("Stored object") != std::string::npos) ++c.puts;
    }
    seen_ = lines.size();
    return c;
  }

 private:
  const talvex::test::S3rver& s3_;
  int markers_ = 0;
  size_t seen_ = 0;
};

int Fail(const std::string& text) {
  std::fprintf(stderr, "bench_sync: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main() try {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(v);
  }
  talvex::test::TempDir dir;
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  std::filesystem::create_directories(dir.path() / "home");
  // The run's own log lines go to a file: stdout carries only the figures.
  talvex::infrastructure::log::Options lo;
  lo.file = dir.path() / "sync.log";
  lo.level = talvex::infrastructure::log::Level::Info;
  lo.signal_watcher = false;
  lo.to_stdout = false;
  talvex::infrastructure::log::InitWithOptions(lo);

  talvex::test::TestBus bus{talvex::test::TestBus::Kind::Session};
  bus.Export();
  talvex::test::TestKeyring keyring(bus);
  talvex::test::S3rver s3("bench-bucket");
  devcloud::DevCloud cloud;
  auto accounts = devcloud::InstallAccounts(cloud);
  auto sync = devcloud::InstallSyncStorage(cloud, accounts);
  devcloud::Account a;
  a.uid = "42";
  accounts->AddAccount(a);
  sync->SetS3({s3.URL(), "bench-bucket"});
  talvex::infrastructure::config::SetDefault("kvcloud.Server", cloud.BaseURL());
  talvex::infrastructure::config::SetDefault(storage::kTalvexSyncServerAPI, cloud.BaseURL());
  auto tokens = std::make_shared<talvex::test::TestTokens>();
  tokens->Set(accounts->IssueToken("42", "hw-bench"), "42");

  // The machine: ten plain modules and a wallpaper with a real image file.
  const auto machine = dir.path() / "machine";
  std::filesystem::create_directories(machine);
  for (const auto& [module, json] : kSettings) {
    if (auto st = devdesktop::WriteModule(machine, module, json); !st) return Fail(st.error().Text());
  }
  const auto image = dir.path() / "sea.png";
  if (auto st = talvex::infrastructure::base::WriteFileAtomic(image, "\x89PNG-sea-" + std::string(256 << 10, 'x'), 0644);
      !st) {
    return Fail(st.error().Text());
  }
  if (auto uri = devdesktop::SetWallpaper(machine, 0, image); !uri) return Fail(uri.error().Text());
  auto services_conn = dbus_conn::Connection::OpenPrivate(dbus_conn::Connection::Bus::Session);
  if (!services_conn) return Fail(services_conn.error().Text());
  devdesktop::SettingsServices services({.dir = machine, .label = "", .modules = {}});
  if (auto st = services.Start(*services_conn); !st) return Fail(st.error().Text());

  modules::ManagerOptions o;
  o.prototypes = [] {
    std::vector<modules::Record> out;
    for (auto& r : modules::registry::NewPrototypes()) out.push_back(std::move(r));
    return out;
  };
  o.user_id = [] { return int64_t{42}; };
  o.home = dir.path() / "home";
  auto connector = std::make_shared<storage::CloudConnector>();
  o.connect = [connector, tokens] { return connector->Connect(tokens, "hw-bench"); };
  auto manager = modules::NewManager("hw-bench", tokens, std::move(o));
  for (auto key : modules::Switcher::kKeys) (void)manager->SwitcherSet(std::string(key), true);
  for (const auto& module : devdesktop::SettingsModules()) {
    if (auto st = manager->Register(module, {(*services_conn)->UniqueName(), devdesktop::SettingsPath(module)}); !st) {
      return Fail(st.error().Text());
    }
  }

  S3Requests s3_requests(s3);
  (void)s3_requests.Take();
  auto run = [&](const char* name) -> int {
    cloud.ClearRequests();
    const auto start = Clock::now();
    auto result = manager->Sync();
    const auto took = Clock::now() - start;
    if (result.error) return Fail(std::string(name) + ": " + result.error->ToJSON());
    if (!result.ok) return Fail(std::string(name) + ": the master switch is off");
    const int api = static_cast<int>(cloud.Requests().size());
    if (std::getenv("BENCH_SYNC_DEBUG")) {
      for (const auto& r : cloud.Requests()) std::fprintf(stderr, "%s %s\n", r.method.c_str(), r.path.c_str());
    }
    const auto store = s3_requests.Take();
    std::printf("%s_requests: %d\n", name, api + store.all);
    std::printf("%s_api_requests: %d\n", name, api);
    std::printf("%s_objects_written: %d\n", name, store.puts);
    // Goals: a first run at most two requests per object written plus the index read; a run in
    // which nothing changed at most three.
    std::printf("%s_requests_goal: %d\n", name, store.puts > 0 ? 2 * store.puts + 1 : 3);
    std::printf("%s_ms: %.1f\n", name, Ms(took));
    return 0;
  };
  if (int rc = run("sync_first_11_modules"); rc != 0) return rc;
  if (int rc = run("sync_no_change"); rc != 0) return rc;

  constexpr int kTrips = 20;
  auto& client = talvex::infrastructure::utils::StoreHttpClient();
  const auto bare_start = Clock::now();
  for (int i = 0; i < kTrips; ++i) {
    talvex::infrastructure::utils::ExchangeRequest req;
    req.method = "GET";
    req.url = s3.URL() + "/";
    (void)client.Exchange(Context::Background(), req);
  }
  std::printf("sync_bare_round_trip_ms: %.2f\n", Ms(Clock::now() - bare_start) / kTrips);
  (void)talvex::infrastructure::log::Flush();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_sync: %s\n", e.what());
  return 1;
}
