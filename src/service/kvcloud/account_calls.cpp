// The single requests behind methods: auto-login key, access token, nickname, emptying the cloud
// storage.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"
#include "infrastructure/utils/http.h"
#include "infrastructure/utils/http_client.h"
#include "lib/crypto/digest.h"
#include "service/kvcloud/client/http.h"
#include "service/kvcloud/daemon.h"

namespace talvex::service::kvcloud {
namespace {

namespace config = infrastructure::config;
namespace errno_ = infrastructure::errno_;
namespace log = infrastructure::log;
namespace utils = infrastructure::utils;

// The string under key of a JSON object text.
base::Result<std::string> StringKey(std::string_view text, const char* key) {
  // Stricter than the record reader used for the login key: a missing key or a null value is an
  // error here.
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("not a JSON object");
  auto it = parsed->find(key);
  if (it == parsed->end()) return base::Fail(std::string("missing key \"") + key + "\"");
  if (!it->is_string()) return base::Fail(std::string("key \"") + key + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace

// Sends the request through the HTTP client itself and decodes the response body here, unlike
// GetMeridAccessToken, which receives a payload from utils::HTTPCall.
base::Result<std::string> GetMeridLoginToken(const std::string& username, const std::string& session_id) {
  const std::string url = config::GetString("TALVEXID_OAUTH_URI") + "/api/daemon/registerloginkey";
  utils::StringMap headers{{"Content-Type", "application/json"}, {"X-TalvexID-SessionID", session_id}};
  nlohmann::json query = {{"username", username}};
  auto request = utils::BuildRequest("GET", url, &headers, &query, nullptr, nullptr, false, {});
  if (!request) {
    TLOG_ERROR("get merid login request error: {}", request.error().Text());
    return base::Fail(request.error());
  }
  utils::HttpResponse response = utils::DefaultHttpClient().Do(*request);
  if (!response.transport_ok) {
    // The transport error itself goes back to the caller (an uncoded error).
    TLOG_ERROR("get merid login send error: {}", log::Mask(response.error));
    // An empty error text is replaced, so that the caller still gets a message.
    return base::Fail(response.error.empty() ? std::string("request failed") : response.error);
  }
  // The body carries the login key, hence the mask.
  TLOG_DEBUG("read response body :[{}]", log::Mask(response.body));
  // Only the body of a 200 answer is read; any other status leaves it empty, which does not decode.
  // Decoded like every record: a missing (or null) "autoLoginKey" is an empty key, a value of
  // another type or a text that is no JSON object is an error.
  std::string key;
  auto parsed = base::json::Parse(response.body);
  // A text that does not parse and a member of the wrong type end in the same status, so one
  // branch logs and wraps both.
  base::Status decoded = parsed ? base::json::ObjectReader(*parsed).Read("autoLoginKey", key).Status()
                                : base::Status(base::Fail(parsed.error()));
  if (!decoded) {
    TLOG_ERROR("parse response body error:[{}]", decoded.error().Text());
    return base::Fail(decoded.error().Wrap("parse response body"));
  }
  return key;
}

dbus_conn::Reply<std::string> Daemon::MeridLoginToken() {
  // Expiry is only logged; the request still goes out and the server decides.
  if (sess_->IsExpired()) TLOG_DEBUG("kvcloud session expired");
  // One snapshot supplies both values, so the user name and the session ID belong to the same
  // state of the session.
  const SessionData sess = sess_->Snapshot();
  auto key = GetMeridLoginToken(sess.Username, sess.SessionID);
  if (!key) return dbus_conn::CodedError(key.error());
  return *key;
}

base::Result<std::string> GetMeridAccessToken(const std::string& token) {
  // The log gets the particular reason, while the caller gets ErrNetworkFail in each case, even
  // when the client secret is not configured.
  auto fail = [](const std::string& why) -> base::Result<std::string> {
    TLOG_ERROR("get merid access token error:[{}]", why);
    return base::Fail(errno_::ErrNetworkFail);
  };
  const std::string secret = config::TrimSpace(config::GetString(kClientSecretKey));
  if (secret.empty()) return fail(std::string("no client secret configured (") + kClientSecretKey + ")");
  // The digest covers the secret followed directly by the token: "ab" and "cd" are hashed as
  // "abcd". Reversing the order would give a different key.
  auto key = lib::crypto::Md5Hex(secret + token);
  if (!key) return fail(key.error().Text());

  // Trimmed because it serves both as the Referer and as the start of the address, where stray
  // white space would spoil the URL.
  const std::string server = config::TrimSpace(config::GetString("kvcloud.Server"));
  utils::StringMap headers{{"Referer", server}};
  utils::StringMap cookies{{"token", token}};
  nlohmann::json query = {{"key", *key}};
  auto payload = utils::HTTPCall("GET", server + "/api/v0/meridAccessToken", &headers, &query, nullptr, &cookies);
  if (!payload) return fail(payload.error().Text());
  auto access = StringKey(*payload, "access_token");
  if (!access) return fail(access.error().Text());
  return access;
}

dbus_conn::Reply<bool> Daemon::SetNickname(std::string nickname) {
  // The trimmed text is what gets checked, sent and stored: "  Ann " becomes "Ann", and white
  // space alone is refused before any request.
  const std::string value = config::TrimSpace(nickname);
  if (value.empty()) return dbus_conn::CodedError(errno_::ErrParamInvalid);

  const std::string session_id = sess_->Read([](const SessionData& s) { return s.SessionID; });
  utils::StringMap headers{{"Content-Type", "application/json"}, {"X-TalvexID-SessionID", session_id}};
  nlohmann::json body = {{"nickname", value}};
  auto r = utils::HTTPCall("POST", config::GetString("TALVEXID_OAUTH_URI") + "/api/daemon/userinfo", &headers,
                           nullptr, &body, nullptr);
  // The server comes first: the session takes the new name only after the request succeeded, so a
  // refused nickname never shows up locally.
  if (!r) {
    TLOG_ERROR("SetNickname request error:[{}]", r.error().Text());
    TLOG_ERROR("SetNickname fail err={}", r.error().Text());
    return dbus_conn::CodedError(r.error());
  }
  // A failure here is logged and no more, because the server already holds the new name; the user
  // data is still published and the call reports success.
  if (auto st = sess_->Update([&](SessionData& s) { s.Nickname = value; }); !st) {
    TLOG_ERROR("d.sess.Save fail err={}", st.error().Text());
  }
  PublishUserData();
  return true;
}

// Asks the server to empty the storage and announces it on the bus. The token is fetched first, so
// without one no request is sent.
dbus_conn::Reply<> Daemon::Empty() {
  auto token = sess_->Token();
  if (!token) {
    TLOG_ERROR("get token fail err={}", token.error().Text());
    return dbus_conn::CodedError(token.error());
  }
  const std::string url = config::TrimSpace(config::GetString("kvcloud.Server")) + "/api/v1/yun/empty";
  client::StringMap headers{{"token", *token}};
  auto r = client::HTTPCall("DELETE", url, &headers, nullptr, nullptr);
  if (!r) return dbus_conn::CodedError(r.error());
  TLOG_DEBUG("uri={},result={}", url, log::Mask(*r));
  // Emitted only after the server confirmed, so listeners do not hear of an attempt that failed.
  SignalEmit("CloudStorageEmpty", {dbus_conn::MakeInt32(1)});
  return {};
}

}  // namespace talvex::service::kvcloud
