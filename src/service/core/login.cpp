/*
 * Starts a sign-in with two blocking bus calls to the sign-in client. Register goes first so that
 * the client knows which object to report to before Authorize can lead to a result. Success means
 * that both calls were answered, not that the user has signed in; that outcome arrives later on
 * the registered object.
 */
#include "service/core/login.h"

#include <chrono>
#include <string>
#include <vector>

#include "infrastructure/config/settings.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/log/log.h"

namespace talvex::service::core {

namespace base = infrastructure::base;
namespace config = infrastructure::config;
namespace dbus_conn = infrastructure::dbus_conn;

base::Status DoLogin() {
  auto conn = dbus_conn::SessionBus();
  if (!conn) {
    TLOG_ERROR("kvcloud login session bus connect failed: {}", conn.error().Text());
    return base::Fail(conn.error());
  }
  // Read once, so that both calls carry the same id.
  const std::string client_id = config::TrimSpace(config::GetString("kvcloud.ClientID"));

  // The steady clock keeps the measured time right if the system time is changed during the call.
  const auto started = std::chrono::steady_clock::now();
  auto reg = (*conn)->Call(kSignInClientName, kSignInClientPath, kSignInClientInterface, "Register",
                           {dbus_conn::MakeString(client_id), dbus_conn::MakeString(kKVCloudName),
                            dbus_conn::MakeString(kKVCloudPath), dbus_conn::MakeString(kKVCloudInterface)});
  if (!reg) {
    TLOG_ERROR("kvcloud login client bus register failed: {}", reg.error().Text());
    return base::Fail(reg.error());
  }
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
  TLOG_WARN("register costs:{:.3f}ms", elapsed.count());

  // Trimming comes before the join, or trailing white space in the setting would end up inside the
  // address.
  const std::string redirect = config::TrimSpace(config::GetString("kvcloud.Server")) + "/oauth/callback";
  auto auth = (*conn)->Call(kSignInClientName, kSignInClientPath, kSignInClientInterface, "Authorize",
                            {dbus_conn::MakeString(client_id),
                             dbus_conn::MakeStrings(config::GetStringSlice("kvcloud.Scope")),
                             dbus_conn::MakeString(redirect),
                             dbus_conn::MakeString(config::TrimSpace(config::GetString("kvcloud.State")))});
  if (!auth) {
    TLOG_ERROR("kvcloud login client bus authorized failed: {}", auth.error().Text());
    return base::Fail(auth.error());
  }
  return {};
}

}  // namespace talvex::service::core
