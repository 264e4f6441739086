// sync-machine: one synchronisation run of a simulated machine, as the session daemon makes it.
//
//   sync-machine SERVER TOKEN UID HWID
//
// The machine is the environment: DBUS_SESSION_BUS_ADDRESS (its session bus, with its keyring and
// its settings services) and HOME. The sync object is built and exported as the daemon does it,
// every switch is turned on, and once the eleven settings services have registered one run is made.
// Prints the object's State; exits 0 when it is (200, "Synchronized").
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "infrastructure/config/settings.h"
#include "infrastructure/log/log.h"
#include "infrastructure/storage/init_env.h"
#include "service/session/session.h"
#include "service/sync/daemon.h"

namespace {
namespace sync = talvex::service::sync;
namespace session = talvex::service::session;
namespace log = talvex::infrastructure::log;
namespace config = talvex::infrastructure::config;
namespace storage = talvex::infrastructure::storage;

[[noreturn]] void Exit(int status) {
  (void)log::Flush();
  std::fflush(stdout);
  std::_Exit(status);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: sync-machine SERVER TOKEN UID HWID\n");
    return 2;
  }
  const std::string server = argv[1], token = argv[2], uid = argv[3], hwid = argv[4];
  log::Options lo;
  lo.file = std::string(std::getenv("HOME")) + "/sync.log";
  lo.level = log::Level::Debug;
  lo.signal_watcher = false;
  lo.to_stdout = false;
  log::InitWithOptions(lo);
  config::SetDefault("kvcloud.Server", server);
  config::SetDefault(storage::kTalvexSyncServerAPI, server);

  session::SessionData& sess = session::InitShared(hwid);
  sess.Change([&](session::SessionData& s) {
    s.MeridID = "merid-" + uid;
    s.OpenID = "open-" + uid;
    s.UID = uid;
    s.Region = "CN";
    s.KVCloudToken = token;
    s.KVCloudLogin = true;
    s.Expiry = std::chrono::system_clock::now() + std::chrono::hours(24);
  });
  talvex::infrastructure::hardware::Hardware hw;
  hw.ID = hwid;
  auto d = sync::NewSyncDaemon(hw, sess);
  d.export_fn();
  for (auto key : talvex::service::sync::modules::Switcher::kKeys) (void)d.daemon->core()->SwitcherSet(std::string(key), true);
  d.daemon->NotifyLoginChange();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (d.daemon->core()->RegisteredNames().size() < 11) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::printf("settings services did not register\n");
      Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  d.daemon->doSync();
  auto [code, message] = d.daemon->GetState();
  std::printf("%d %s\n", code, message.c_str());
  Exit(code == 200 ? 0 : 1);
}
