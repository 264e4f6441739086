#pragma once
// The common frame of the account object's requests to the account server: the session id is
// required (7502 without one, nothing sent), the address is TALVEXID_OAUTH_URI + path, the headers
// are "Content-Type: application/json" and "X-TalvexID-SessionID" (also sent as a cookie), and the
// exchange goes through the account-server variant of the request convention.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/base/error.h"

namespace talvex::service::talvexid {

namespace base = infrastructure::base;

// The shared session's id; ErrLoginExpired when it is empty.
base::Result<std::string> RequireSessionID();

// Sends one request with the common frame. query and body may be null. The result is the payload
// (re-encoded "data", "" without); errors are those of the request convention.
base::Result<std::string> AccountCall(std::string_view method, std::string_view path, const std::string& session_id,
                                      const nlohmann::json* query, const nlohmann::json* body);

}  // namespace talvex::service::talvexid
