/*
 * Sends one cloud API request and reduces the answer to a payload string or an error. HTTPCall
 * builds the request, runs it on the shared client and then judges the outcome in a fixed order:
 * transport, status, completeness of the body, envelope. Texts that may carry private values pass
 * through the masking helpers before they are logged.
 */
#include "service/kvcloud/client/http.h"

#include <nlohmann/json.hpp>

#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"

namespace talvex::service::kvcloud::client {

namespace base = infrastructure::base;
namespace errno_ = infrastructure::errno_;
namespace log = infrastructure::log;
namespace utils = infrastructure::utils;

// Built on the first call; C++ runs that initialisation once even when several threads arrive
// together.
utils::HttpClient& Client() {
  // Never destroyed: requests may still be running on other threads while the process exits.
  static utils::HttpClient& client = *new utils::HttpClient();
  return client;
}

base::Result<std::string> HTTPCall(std::string_view method, std::string_view url, const StringMap* headers,
                                   const nlohmann::json* query, const nlohmann::json* body) {
  auto request = utils::BuildRequest(method, url, headers, query, body, nullptr,
                                     /*content_type_without_headers=*/false, {"token"});
  utils::HttpResponse response;
  if (request) {
    response = Client().Do(*request);
  } else {
    response.error = request.error().Text();
  }

  // A timeout counts as a network failure even after the head has arrived. Any other break in the
  // body goes on to the status check, so a 401 with a truncated body still means an expired login.
  if (!response.got_head || (!response.transport_ok && response.timed_out)) {
    StringMap sent;
    if (request) sent.insert(request->headers.begin(), request->headers.end());
    TLOG_ERROR("http request do error:[{}],header={}", log::Mask(response.error), log::MaskMap(sent));
    return base::Fail(errno_::ErrNetworkFail);
  }
  if (response.status != 200) {
    TLOG_DEBUG("http response code:[{}],url={}", response.status, utils::URLPath(request->url));
    if (response.status == 401) return base::Fail(errno_::ErrLoginExpired);
    // Returned before the envelope is decoded, so the body of a 404 plays no part.
    if (response.status == 404) return std::string();
    return base::Fail(errno_::ErrNetworkFail);
  }
  if (!response.transport_ok) {
    TLOG_ERROR("read response body error:[{}]", log::Mask(response.error));
    return base::Fail(response.error);
  }
  TLOG_DEBUG("response get data:[{}]", log::Mask(response.body));

  auto envelope = utils::DecodeEnvelope(response.body);
  if (!envelope) {
    TLOG_ERROR("parse response body error:[{}]", envelope.error().Text());
    return tl::unexpected(envelope.error());
  }
  if (envelope->Result) return envelope->Data;
  if (envelope->Code == 2004) return base::Fail(errno_::ErrRecordNotExist);
  TLOG_DEBUG("parse response data error. code:[{}], msg:[{}]", envelope->Code, log::Mask(envelope->Message));
  return base::Fail(envelope->Message);
}

}  // namespace talvex::service::kvcloud::client
