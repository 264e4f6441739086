#pragma once
// HTTPCall, the account-server variant of the request convention: builds the request, sends it
// through the process-wide client (DefaultHttpClient), checks the status, decodes the envelope and
// turns server failures into coded errors.
//
//   StringMap headers{{"X-TalvexID-SessionID", sid}};
//   nlohmann::json body = {{"password", enc}};
//   auto payload = utils::HTTPCall("POST", base + "/api/daemon/checkpwd", &headers, nullptr, &body, nullptr);
//
// Absent maps are nullptr; an empty map is present (a POST with an empty header map carries no
// Content-Type). Query and body maps are JSON objects.
//
// Outcomes:
//   transport failure (connect, TLS, reset, stall limit,
//     whole-request limit, refused header)          -> ErrNetworkFail (7506)
//   status 401                                      -> ErrLoginExpired (7502)
//   any other status but 200                        -> ErrNetworkFail (7506)
//   body of a 200 cannot be read                    -> the read error (plain)
//   body is not an envelope                         -> the decoding error (plain)
//   {"result":true}                                 -> the payload ("data" re-encoded, "" without)
//   {"result":false,"code":…}                       -> the coded error of the server-code table;
//                                                      10016 -> 7520 "password error" and 10022 ->
//                                                      7519 "phone or email exist" carry "data" (see
//                                                      ErrorPayload); unknown codes -> a plain error
//                                                      with the server's "msg"
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/base/error.h"
#include "infrastructure/utils/http_client.h"

namespace talvex::infrastructure::utils {

base::Result<std::string> HTTPCall(std::string_view method, std::string_view url, const StringMap* headers,
                                   const nlohmann::json* query, const nlohmann::json* body,
                                   const StringMap* cookies);

// The payload that comes with an error: the server's "data" carried by the coded errors of codes
// 10016 and 10022 (the same text a success would have returned); "" for every other error.
std::string ErrorPayload(const base::Error& err);

}  // namespace talvex::infrastructure::utils
