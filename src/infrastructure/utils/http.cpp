/*
 * Sends one request to the account server and turns the reply into its payload or an error. The
 * checks go from transport to HTTP status to the code inside the envelope, and the first failure
 * decides the result. Known server codes become coded errors that callers can tell apart, and
 * ErrorPayload later takes out the data such an error carries.
 */
#include "infrastructure/utils/http.h"

#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"

namespace talvex::infrastructure::utils {
namespace {

using errno_::_errSt;

// The coded error of a server code of the account server; nullptr for codes handled elsewhere.
const _errSt* AccountServerCode(std::int64_t code) {
  // Several server codes share one error, so the caller no longer sees the number. 10016 and 10022
  // fall to the default because their errors are built from the reply's data in HTTPCall.
  switch (code) {
    case 2004:
      return &errno_::ErrRecordNotExist;
    case 9999:
    case 10004:
      return &errno_::ErrNetworkFail;
    case 10000:
    case 10002:
    case 10005:
    case 10008:
    case 10009:
      return &errno_::ErrParamInvalid;
    case 10001:
    case 10003:
      return &errno_::ErrParamsFormat;
    case 10006:
      return &errno_::ErrCodeCheck;
    case 10007:
      return &errno_::ErrCaptchaTooFast;
    case 10011:
      return &errno_::ErrNicknameIllegal;
    case 10021:
      return &errno_::ErrNicknameOncePerDay;
    default:
      return nullptr;
  }
}

// An empty or unparsable payload becomes JSON null, so that bad data does not hide the coded error
// it belongs to.
nlohmann::json DataValue(const std::string& payload) {
  if (payload.empty()) return nullptr;
  auto parsed = base::json::Parse(payload);
  return parsed ? *parsed : nlohmann::json(nullptr);
}

}  // namespace

base::Result<std::string> HTTPCall(std::string_view method, std::string_view url, const StringMap* headers,
                                   const nlohmann::json* query, const nlohmann::json* body,
                                   const StringMap* cookies) {
  auto request = BuildRequest(method, url, headers, query, body, cookies, /*content_type_without_headers=*/true,
                              {"token", "X-TalvexID-SessionID"});
  HttpResponse response;
  if (request) {
    response = DefaultHttpClient().Do(*request);
  } else {
    response.error = request.error().Text();
  }
  // When building failed there is no final URL, so the logs show the one passed in.
  const std::string full_url = request ? request->url : std::string(url);

  // A time-out counts as a network failure even after the head has arrived, whatever the status. A
  // body broken off for another reason goes on to the status check, and with status 200 returns
  // the transport's own text.
  if (!response.got_head || (!response.transport_ok && response.timed_out)) {
    TLOG_ERROR("request request error {} return errno.ErrNetworkFail=errno.ErrNetworkFail",
               log::Mask(std::string(method) + " \"" + full_url + "\": " + response.error));
    return base::Fail(errno_::ErrNetworkFail);
  }
  if (response.status != 200) {
    TLOG_ERROR("http response code:[{}],url={}", response.status, log::MaskURL(full_url));
    // Only 401 is told apart; a 404 and a 500 both give ErrNetworkFail.
    if (response.status == 401) return base::Fail(errno_::ErrLoginExpired);
    return base::Fail(errno_::ErrNetworkFail);
  }
  if (!response.transport_ok) {
    TLOG_ERROR("read response body url:[{}],data:[{}],error:[{}]", log::MaskURL(full_url), log::Mask(response.body),
               log::Mask(response.error));
    return base::Fail(response.error);
  }

  auto envelope = DecodeEnvelope(response.body);
  if (!envelope) {
    TLOG_DEBUG("parse response body url:[{}],data:[{}],error:[{}]", log::MaskURL(full_url), log::Mask(response.body),
               envelope.error().Text());
    return tl::unexpected(envelope.error());
  }
  TLOG_DEBUG("parse response body url:[{}],data:[{}]", log::MaskURL(full_url), log::Mask(response.body));
  // The Result flag alone marks success; Code is looked at only when it is false.
  if (envelope->Result) return envelope->Data;

  TLOG_ERROR("parse response body url:[{}],data:[{}]", log::MaskURL(full_url), log::Mask(response.body));
  if (const _errSt* coded = AccountServerCode(envelope->Code)) return base::Fail(*coded);
  if (envelope->Code == 10016) return base::Fail(errno_::NewPasswordError(DataValue(envelope->Data)));
  if (envelope->Code == 10022) return base::Fail(errno_::NewPhoneOrEmailExist(DataValue(envelope->Data)));
  TLOG_DEBUG("parse response data error. code:[{}], msg:[{}]", envelope->Code, log::Mask(envelope->Message));
  // A code without a mapping leaves the caller just the server's message.
  return base::Fail(envelope->Message);
}

std::string ErrorPayload(const base::Error& err) {
  const _errSt* coded = errno_::AsCoded(err);
  // Data of "null" stands for no payload, so the caller gets "" both for it and for an error
  // without a code.
  if (coded == nullptr || coded->Data == "null") return "";
  return coded->Data;
}

}  // namespace talvex::infrastructure::utils
