// talvex-talvexid-daemon: the per-user session daemon. It builds the cloud-service object, the
// account object and the settings-sync object, exports them on the session
// bus, wires their login notifications together and keeps the main thread for the sync scheduler.
//
//   talvex-talvexid-daemon [-d SECONDS]
//
// It ends by itself after 300 seconds without D-Bus traffic while nobody is signed in. For tests
// the idle timeout can be shortened with the environment variable TALVEX_IDLE_TIMEOUT (seconds, a
// positive decimal number such as "2" or "0.5"); anything else keeps the default.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "infrastructure/dbus_conn/graceful_exit.h"
#include "infrastructure/dbus_conn/signal_hub.h"
#include "infrastructure/helper/helper.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"
#include "infrastructure/utils/instance_lock.h"
#include "infrastructure/utils/task.h"
#include "service/common/monitor.h"
#include "service/kvcloud/daemon.h"
#include "service/session/session.h"
#include "service/sync/daemon.h"
#include "service/talvexid/talvexid.h"

namespace {

namespace dc = talvex::infrastructure::dbus_conn;
namespace log = talvex::infrastructure::log;
namespace utils = talvex::infrastructure::utils;
namespace helper = talvex::infrastructure::helper;
namespace keyring = talvex::infrastructure::keyring;
namespace session = talvex::service::session;
namespace kvcloud = talvex::service::kvcloud;
namespace talvexid = talvex::service::talvexid;
namespace common = talvex::service::common;
namespace sync = talvex::service::sync;

// Signals waiting for the signal consumers of the session connection (the largest of the queues
// they would have of their own).
constexpr size_t kSignalHubQueueSize = 20;

constexpr const char* kUsage =
    "usage: {} [-d SECONDS]\n"
    "  -d int\tthe timer interval (seconds between settings synchronisations; 0 = the default)\n"
    "  -h\tshow this help\n";

void PrintUsage(std::FILE* out, const char* program) {
  std::fputs(fmt::format(kUsage, program).c_str(), out);
}

std::optional<int64_t> ParseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

// The command line: "-d N", "-d=N", "--d N", "--d=N"; "-h", "-help", "--help". Anything else
// prints the usage on standard error and exits with status 2.
int64_t ParseCommandLine(int argc, char** argv) {
  int64_t interval = 0;
  const char* program = argc > 0 ? argv[0] : "talvex-talvexid-daemon";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;  // the end of the options; positional arguments are not used
    std::string_view name = arg;
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-") && name.size() > 1) {
      name.remove_prefix(1);
    } else {
      break;  // the first non-option ends the options, as usual
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      PrintUsage(stdout, program);
      std::exit(0);
    }
    if (name == "d") {
      if (!value) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flag needs an argument: -d\n");
          PrintUsage(stderr, program);
          std::exit(2);
        }
        value = argv[++i];
      }
      auto v = ParseInt(*value);
      if (!v) {
        std::fprintf(stderr, "invalid value \"%.*s\" for flag -d: not an integer\n", static_cast<int>(value->size()),
                     value->data());
        PrintUsage(stderr, program);
        std::exit(2);
      }
      interval = *v;
      continue;
    }
    std::fprintf(stderr, "flag provided but not defined: %s\n", argv[i]);
    PrintUsage(stderr, program);
    std::exit(2);
  }
  return interval;
}

// Ends the process now, without running destructors (threads of the objects are still running).
[[noreturn]] void ExitNow(int status) {
  (void)log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A daemon that mostly waits: a few malloc arenas shared by all threads instead of one per
  // thread keeps its idle memory small. Set before any thread starts.
  mallopt(M_ARENA_MAX, 2);

  // 1. Logging; reads the settings file (stops with "os info fetch error:[...]").
  log::Init("daemon-");

  // 2. The command line.
  const int64_t interval = ParseCommandLine(argc, argv);

  // 3. One daemon per user.
  auto lock = utils::InstanceLock::Acquire(fmt::format("talvex-talvexid-daemon-{}", getuid()));
  if (!lock) {
    if (lock.error().Find<utils::LockHeld>() != nullptr) TLOG_FATAL("quit with another process running");
    TLOG_FATAL("failed to start: {}", lock.error().Text());
  }
  // 4. Every early return of start-up releases the lock (unlock, close, delete the file).
  auto early_return = [&lock]() {
    if (auto st = lock->Release(); !st) TLOG_WARN("failed to lock lockName : {}", st.error().Text());
    ExitNow(0);
  };

  // The keyring's connection and session key exchange run meanwhile, ready for step 8.
  keyring::Prepare();

  // 5. The system helper's client (also fixes the endpoint settings).
  if (auto st = helper::Init(); !st) {
    TLOG_ERROR("failed to init helper:{}", st.error().Text());
    early_return();
  }
  // 6. The machine's hardware record.
  auto hw = helper::GetHardware();
  if (!hw) {
    TLOG_ERROR("failed to get hardware info:{}", hw.error().Text());
    early_return();
  }
  // 7. The one session record of the process.
  session::SessionData& sess = session::InitShared(hw->ID);

  // 8. The cloud-service object; loads the session from the keyring (ends the process on failure).
  auto kv = kvcloud::NewKVCloudDaemon(*hw, sess);

  // 9. The account object.
  auto account = talvexid::NewClient(*hw);
  if (!account) {
    TLOG_ERROR("failed to new talvexid:{}", account.error().Text());
    early_return();
  }

  // 10. The loaded session, secrets masked.
  TLOG_DEBUG("session={}", log::Mask(sess.Snapshot().ToJSON()));

  // 11. The settings-sync object.
  auto syncd = sync::NewSyncDaemon(*hw, sess);
  sync::Daemon* sync_daemon = syncd.daemon.get();

  // 12. Idle exit: only while nobody is signed in.
  kvcloud::Daemon* kv_daemon = kv.daemon.get();
  // When it agrees, the watcher itself ends the process (no thread waits for it).
  dc::GracefulExitThen(
      [kv_daemon] {
        if (kv_daemon->GetUserInfo().UserID <= 0) {
          TLOG_INFO("kvDaemon session 不存在");
          return true;
        }
        TLOG_INFO("kvDaemon session 存在");
        return false;
      },
      dc::IdleTimeoutFromEnvironment(), [] {
        utils::RunGuarded("sos.Exit fail", [] {
          TLOG_INFO("退出前...");
          ExitNow(0);
        });
      });

  // 13. The login relay: the sync object's NotifyLoginChange first, then the account object's.
  // It and the login-state watchers of the sync and account objects share one thread that reads
  // the session connection's signals (it lives as long as the process: this function never
  // returns).
  std::optional<dc::SignalHub> signal_hub;
  if (auto bus = dc::SessionBus()) signal_hub.emplace(*bus, kSignalHubQueueSize);
  dc::SignalHub* hub = signal_hub ? &*signal_hub : nullptr;
  std::shared_ptr<talvexid::TalvexID> account_object = account->object;
  auto relay = common::Monitor({[sync_daemon] { sync_daemon->NotifyLoginChange(); },
                                [account_object] { account_object->NotifyLoginChange(); }},
                               hub);
  if (!relay) {
    TLOG_ERROR("session.Monitor fail err={}", relay.error().Text());
    early_return();
  }

  // 14. Exports: cloud-service object, sync object (both end the process on failure), account
  // object.
  kv.export_fn();
  syncd.export_fn();
  if (auto st = account->Export(); !st) {
    TLOG_ERROR("talvexIDSetupDbusfunc fail err={}", st.error().Text());
    ExitNow(1);
  }

  // 15. The monitors.
  kv_daemon->MonitorLogin();
  TLOG_INFO("kvcloud 登陆信号初始化完毕....");
  sync_daemon->Monitor(hub);
  account_object->Monitor(hub);
  TLOG_INFO("sync 登陆信号初始化完毕....");
  TLOG_INFO("所有dbus 导出完毕....");

  // 16. Periodic tasks, the account object's token source, the first publication of the login
  // state (account object, then the sync object), the check of a session without a cloud token.
  kv_daemon->TaskDealing();
  account_object->SetTokenGenerator([kv_daemon] { return kv_daemon->GetAccessToken(); });
  account_object->NotifyLoginChange();
  sync_daemon->NotifyLoginChange();
  kv_daemon->KVCloudTokenErrLogout();

  // 17. The main thread belongs to the settings-sync scheduler (StartTimer with the -d interval),
  // which never returns. The process ends through the idle exit, a signal or a fatal failure.
  TLOG_DEBUG("sync timer interval={}", interval);
  sync_daemon->StartTimer(interval);
}
