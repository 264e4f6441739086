// talvex-sync-helper: the root helper on the system bus, started by bus activation.
//
// It ends by itself after 300 seconds without traffic on its bus connection. For tests the idle
// timeout can be shortened with the environment variable TALVEX_IDLE_TIMEOUT (seconds, a positive
// decimal number such as "2" or "0.5"); anything else keeps the default.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/talvex-sync-helper/bind_requests.h"
#include "cmd/talvex-sync-helper/helper.h"
#include "infrastructure/dbus_conn/graceful_exit.h"
#include "infrastructure/developermode/state.h"
#include "infrastructure/log/log.h"
#include "infrastructure/storage/init_env.h"
#include "infrastructure/utils/http_client.h"

namespace {

namespace dc = talvex::infrastructure::dbus_conn;
namespace helper = talvex::cmd::talvex_sync_helper;
namespace log = talvex::infrastructure::log;

}  // namespace

int main() {
  log::Init("helper-");
  talvex::infrastructure::storage::InitEnv();
  talvex::infrastructure::developermode::InitSignatureConf();

  // The record lives as long as the process.
  static std::unique_ptr<helper::Helper> instance;
  auto made = helper::newHelper(helper::AccountServerBindRequests());
  if (!made) TLOG_FATAL("Failed to new helper:{}", made.error().Text());
  instance = std::move(*made);

  talvex::infrastructure::utils::DefaultHttpClient().SetTimeout(std::chrono::seconds(3));
  TLOG_INFO("helper start ...........");

  auto exported = instance->setupDBus();
  if (!exported) TLOG_FATAL("Failed to register dbus name:{}", exported.error().Text());

  auto exit_queue = dc::GracefulExit({}, dc::IdleTimeoutFromEnvironment());
  exit_queue->Pop();
  // Nothing to tear down: the state files are written as each call completes.
  (void)log::Flush();
  std::fflush(stdout);
  std::_Exit(0);
}
