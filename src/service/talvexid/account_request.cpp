/*
 * Sends account server requests in two steps: RequireSessionID yields the id or an error that
 * stops the caller, then AccountCall adds headers and address.
 */
#include "service/talvexid/account_request.h"

#include <nlohmann/json.hpp>

#include "infrastructure/config/settings.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/utils/http.h"
#include "service/session/session.h"

namespace talvex::service::talvexid {

base::Result<std::string> RequireSessionID() {
  std::string sid;
  // Without a shared session sid stays empty and fails just like a blank id.
  if (auto* s = session::Shared()) sid = s->Read([](const session::SessionData& d) { return d.SessionID; });
  if (sid.empty()) return base::Fail(infrastructure::errno_::ErrLoginExpired);
  return sid;
}

base::Result<std::string> AccountCall(std::string_view method, std::string_view path, const std::string& session_id,
                                      const nlohmann::json* query, const nlohmann::json* body) {
  const infrastructure::utils::StringMap headers{{"Content-Type", "application/json"},
                                                 {"X-TalvexID-SessionID", session_id}};
  std::string url = infrastructure::config::GetString("TALVEXID_OAUTH_URI");
  // Joined as is, so path brings its own leading slash, as in "/api/localbind/user/bind".
  url += path;
  return infrastructure::utils::HTTPCall(method, url, &headers, query, body, nullptr);
}

}  // namespace talvex::service::talvexid
