#pragma once
// HTTPCall, the cloud-API variant of the request convention. It shares the HTTP machinery of the
// account-server variant (infrastructure/utils/http_client.h) with its own process-wide client, and
// differs in three points: only a "token" header doubles as a cookie (named "token"), it never adds
// a Content-Type, and HTTP 404 is an empty success.
//
//   StringMap headers{{"token", token}, {"X-Machine-ID", hwid}};
//   auto payload = client::HTTPCall("GET", api + "/refresh", &headers, nullptr, nullptr);
//
// Outcomes:
//   transport failure (also the stall and whole-request limits)  -> ErrNetworkFail (7506)
//   status 401 -> ErrLoginExpired (7502); 404 -> "" and success; other non-200 -> ErrNetworkFail
//   body of a 200 cannot be read / is not an envelope              -> that error (plain)
//   {"result":true}                                                -> the payload ("" without data)
//   {"result":false}: code 2004 -> ErrRecordNotExist (7504); any other -> plain error with "msg"
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/base/error.h"
#include "infrastructure/utils/http_client.h"

namespace talvex::service::kvcloud::client {

using infrastructure::utils::StringMap;

infrastructure::base::Result<std::string> HTTPCall(std::string_view method, std::string_view url,
                                                   const StringMap* headers, const nlohmann::json* query,
                                                   const nlohmann::json* body);

// This variant's process-wide client (settings such as the stall limit are set on it).
infrastructure::utils::HttpClient& Client();

}  // namespace talvex::service::kvcloud::client
