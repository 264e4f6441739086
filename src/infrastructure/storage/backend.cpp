/*
 * Finds the object store that holds a user's data and opens it. NewStorage asks the cloud API,
 * through Backend, for the service, bucket and path prefix, then builds the matching driver. For
 * "minio" it first fetches temporary credentials with MinioAuthToken; for "upyun" and "ucloud" the
 * bucket gets a talvexSyncAuth, which has the cloud API sign requests. CloudConnector keeps one
 * finished store under a mutex and replaces it when the account changes or the credentials near
 * their end.
 */
#include "infrastructure/storage/backend.h"

#include <nlohmann/json.hpp>

#include "cloud-blob/s3/s3.h"
#include "cloud-blob/ucloud/ucloud.h"
#include "cloud-blob/upyun/upyun.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/log/log.h"
#include "infrastructure/storage/init_env.h"
#include "infrastructure/utils/http_client.h"
#include "infrastructure/utils/http_exchange.h"

namespace talvex::infrastructure::storage {
namespace {

namespace json = base::json;
namespace share = cloud_blob::share;

// A blank setting leaves callers with a URL such as "/api/v1/backend". They look for "://" and
// fail before sending anything.
std::string ServerAddr() { return config::TrimSpace(config::GetString("kvcloud.Server")); }

// A value of only white space counts as unset and yields the fallback.
std::string Setting(std::string_view key, std::string_view fallback) {
  std::string v = config::TrimSpace(config::GetString(key));
  return v.empty() ? std::string(fallback) : v;
}

// The token of the source; an empty one is a failure with the given text.
base::Result<std::string> TokenOf(TokenSource& source, const char* empty_text) {
  auto token = source.Token();
  if (!token) return tl::unexpected(token.error());
  if (token->empty()) return base::Fail(empty_text);
  return token;
}

utils::ExchangeRequest Request(std::string method, std::string url, const std::string& token) {
  utils::ExchangeRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  // The token travels as a cookie named "token", not in an Authorization header.
  req.headers.emplace_back("Cookie", utils::CookieHeader({{"token", token}}));
  return req;
}

// The returned status tells only whether the field could be decoded. An error sent by the server
// is a successful read that fills out, so callers must test out afterwards. A missing or null
// "error" leaves it unset.
base::Status ReadRespError(const json::Json& obj, std::optional<RespError>& out) {
  const json::Json* e = json::FindKey(obj, "error");
  if (e == nullptr || e->is_null()) return {};
  if (!e->is_object()) return base::Fail("error: not an object");
  RespError r;
  if (auto st = json::ReadField(*e, "code", r.Code); !st) return st;
  if (auto st = json::ReadField(*e, "msg", r.Msg); !st) return st;
  // Assigned only after both fields were read, so a failed read leaves out as it was.
  out = r;
  return {};
}

base::Result<BackendResp> DecodeBackend(std::string_view body) {
  auto j = json::Parse(body);
  if (!j) return tl::unexpected(j.error());
  if (!j->is_object()) return base::Fail("not a JSON object");
  BackendResp r;
  // Each JSON key is paired with the address of the member it fills, and the first field that
  // fails to decode ends the whole decoding.
  for (auto [key, field] : {std::pair{"service", &r.Service}, {"bucket", &r.Bucket}, {"pathPrefix", &r.PathPrefix}}) {
    if (auto st = json::ReadField(*j, key, *field); !st) return tl::unexpected(st.error());
  }
  if (auto st = ReadRespError(*j, r.Error); !st) return tl::unexpected(st.error());
  return r;
}

base::Result<Credentials> DecodeCredentials(std::string_view body) {
  auto j = json::Parse(body);
  if (!j) return tl::unexpected(j.error());
  if (!j->is_object()) return base::Fail("not a JSON object");
  Credentials c;
  for (auto [key, field] : {std::pair{"access_key_id", &c.AccessKeyID}, {"secret_access_key", &c.SecretAccessKey},
                            {"session_token", &c.SessionToken}, {"bucket", &c.Bucket}, {"minio_url", &c.MinioURL},
                            {"region", &c.Region}}) {
    if (auto st = json::ReadField(*j, key, *field); !st) return tl::unexpected(st.error());
  }
  const json::Json* exp = json::FindKey(*j, "expiration");
  // Missing, null and zero times all leave Expiration unset. CloudConnector then sees no end for
  // the credentials and does not rebuild the store on account of time.
  if (exp != nullptr && !exp->is_null()) {
    json::TimePoint t = json::kZeroTime;
    if (auto st = json::ReadField(*j, "expiration", t); !st) return tl::unexpected(st.error());
    if (!json::IsZeroTime(t)) c.Expiration = t;
  }
  return c;
}

}  // namespace

base::Result<BackendResp> Backend(const Context& ctx, TokenSource& source) {
  auto token = TokenOf(source, "Backend get Token empty");
  if (!token) return tl::unexpected(token.error());
  const std::string url = ServerAddr() + "/api/v1/backend";
  if (url.find("://") == std::string::npos) return base::Fail(base::Error("no server address").Wrap("New request"));
  auto resp = utils::StoreHttpClient().Exchange(ctx, Request("GET", url, *token));
  if (!resp.transport_ok) {
    TLOG_ERROR("utils.HttpTimeoutClient().Do fail err={}", resp.error);
    return base::Fail(base::Error(resp.error).Wrap("Http do"));
  }
  auto r = DecodeBackend(resp.body);
  if (!r) {
    TLOG_ERROR("json.NewDecoder(resp.Body).Decode err={}", r.error().Text());
    return base::Fail(r.error().Wrap("Decode response"));
  }
  // A reply may decode well and still carry a refusal. Code 7 with the message "denied" becomes
  // the failure "Backend: denied(7)".
  if (r->Error) {
    TLOG_ERROR("json.NewDecoder(resp.Body).Decode err={{{} {}}}", r->Error->Code, r->Error->Msg);
    return base::Fail("Backend: " + r->Error->Msg + "(" + std::to_string(r->Error->Code) + ")");
  }
  return r;
}

base::Result<Credentials> MinioAuthToken(const Context& ctx, const talvexSyncAuth& auth) {
  auto token = TokenOf(auth.tokenSource(), "MinioAuthToken get Token empty");
  if (!token) return tl::unexpected(token.error());
  // The sync server has its own address setting, separate from the one ServerAddr reads.
  const std::string url = config::GetString(kTalvexSyncServerAPI) + "/minio/auth";
  if (url.find("://") == std::string::npos) return base::Fail(base::Error("no server address").Wrap("new request"));
  auto req = Request("GET", url, *token);
  req.headers.emplace_back("X-Machine-ID", auth.hwID());
  auto resp = utils::StoreHttpClient().Exchange(ctx, req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("http do"));
  // Only a complete answer of the server is a set of credentials.
  if (resp.status != 200) return base::Fail(base::Error("HTTP status " + std::to_string(resp.status)).Wrap("minio auth"));
  auto c = DecodeCredentials(resp.body);
  if (!c) return base::Fail(c.error().Wrap("decode auto response"));
  // Only the values needed for each kind of access are required here. The endpoint is checked by
  // NewStorage, while session token, region and expiration may stay empty.
  if (c->AccessKeyID.empty() || c->SecretAccessKey.empty() || c->Bucket.empty()) {
    return base::Fail(base::Error("credentials without key or bucket").Wrap("minio auth"));
  }
  return c;
}

// Sends a description of the planned storage request to the signing service and returns the
// headers to attach to it. No signing key is held here; each call costs one round trip.
base::Result<share::HeaderList> talvexSyncAuth::Authorization(const share::AuthOptions& o) {
  json::ObjectWriter w;
  w.Field("method", o.Method)
      .Field("path", o.Path)
      .Field("contentType", o.ContentType)
      .Field("contentMd5", o.ContentMD5)
      .Field("listPrefix", o.ListPrefix);
  std::string body = std::move(w).Finish();
  auto token = TokenOf(*tokenSource_, "storage Authorization get Token empty");
  if (!token) return tl::unexpected(token.error());
  // The service name selects the signer: for "upyun" the path is /api/v1/upyun/signature.
  const std::string url = ServerAddr() + "/api/v1/" + cloud_ + "/signature";
  if (url.find("://") == std::string::npos) return base::Fail(base::Error("no server address").Wrap("new request"));
  auto req = Request("POST", url, *token);
  req.headers.emplace_back("X-Machine-ID", hwID_);
  req.body = std::move(body);
  req.send_body = true;
  // The signer runs on the caller's thread for one request; it gets the store's own limit.
  auto resp = utils::StoreHttpClient().Exchange(Context::WithTimeout(CloudStorage::kDeadline), req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("http do"));
  auto j = json::Parse(resp.body);
  if (!j) return base::Fail(j.error().Wrap("decode auto response"));
  if (!j->is_object()) return base::Fail(base::Error("not a JSON object").Wrap("decode auto response"));
  std::string auth;
  std::string date;
  std::optional<RespError> err;
  if (auto st = json::ReadField(*j, "auth", auth); !st) return base::Fail(st.error().Wrap("decode auto response"));
  if (auto st = json::ReadField(*j, "date", date); !st) return base::Fail(st.error().Wrap("decode auto response"));
  if (auto st = ReadRespError(*j, err); !st) return base::Fail(st.error().Wrap("decode auto response"));
  if (err) return base::Fail("Auth: " + err->Msg + "(" + std::to_string(err->Code) + ")");
  // Both values come from the same answer and are passed on together, unchanged.
  share::HeaderList headers = {{"Authorization", auth}, {"Date", date}};
  // These repeat the values submitted for signing, so the request carries what the signer was
  // told. An empty value adds no header.
  if (!o.ContentType.empty()) headers.emplace_back("Content-Type", o.ContentType);
  if (!o.ContentMD5.empty()) headers.emplace_back("Content-MD5", o.ContentMD5);
  return headers;
}

base::Result<std::shared_ptr<Storage>> NewStorage(const Context& ctx, std::shared_ptr<TokenSource> source,
                                                  const std::string& hw_id) {
  auto desc = Backend(ctx, *source);
  if (!desc) return base::Fail(desc.error().Wrap("Backend"));
  std::shared_ptr<share::Driver> driver;
  std::optional<std::chrono::system_clock::time_point> expiry;
  if (desc->Service == "minio") {
    // This object lives on the stack because it only supplies the token and machine ID for one
    // call. The vendor branches share theirs with the bucket, which needs it for later requests.
    talvexSyncAuth auth(desc->Service, hw_id, source);
    auto creds = MinioAuthToken(ctx, auth);
    if (!creds) {
      TLOG_ERROR("MinioAuthToken err={}", creds.error().Text());
      // The detailed reason goes to the log only; the caller gets this fixed text.
      return base::Fail("minio service token errors");
    }
    if (creds->MinioURL.empty()) return base::Fail("minio service connect error");
    cloud_blob::s3::Config config;
    config.Endpoint = creds->MinioURL;
    config.Region = creds->Region;
    config.AccessKeyID = creds->AccessKeyID;
    config.SecretAccessKey = creds->SecretAccessKey;
    config.SessionToken = creds->SessionToken;
    config.Bucket = creds->Bucket;
    driver = std::make_shared<cloud_blob::s3::Driver>(std::move(config));
    // Only this branch sets an expiry. The vendor stores have their requests signed through the
    // authorizer and leave it empty.
    expiry = creds->Expiration;
  } else if (desc->Service == "upyun") {
    auto auth = std::make_shared<talvexSyncAuth>(desc->Service, hw_id, source);
    auto b = cloud_blob::upyun::OpenUpyunBucket(desc->Bucket, auth,
                                                Setting(kUpyunEndpointKey, kStoreEndpointDefaults[1].value));
    if (!b) return tl::unexpected(b.error());
    driver = std::move(*b);
  } else if (desc->Service == "ucloud") {
    auto auth = std::make_shared<talvexSyncAuth>(desc->Service, hw_id, source);
    driver = cloud_blob::ucloud::OpenBucket(Setting(kUCloudEndpointKey, kStoreEndpointDefaults[0].value),
                                            desc->Bucket, auth);
  } else {
    return base::Fail("Unknown service");
  }
  auto storage = std::make_shared<Storage>("", desc->PathPrefix, std::make_shared<cloud_blob::Bucket>(driver));
  storage->expiry = expiry;
  return storage;
}

base::Result<std::shared_ptr<CloudStorage>> CloudConnector::Connect(std::shared_ptr<TokenSource> source,
                                                                    const std::string& hw_id) {
  if (!source) return base::Fail("empty token");
  // Held during the network requests too, so callers arriving together wait and then share one
  // store instead of each building their own.
  std::lock_guard lock(mu_);
  const std::string uid = source->UserID();
  if (store_) {
    const auto& expiry = store_->core().expiry;
    // With an expiry of 12:00 and the five-minute margin, the store is still returned at 11:54 and
    // rebuilt from 11:55 on. Without an expiry it is replaced only for another account.
    const bool expired = expiry && clock_->Now() + kExpiryMargin >= *expiry;
    if (uid == uid_ && !expired) return store_;
    // Another account, or credentials at their end: this store must not be used any more.
    TLOG_INFO("cloud store rebuilt: {}", uid != uid_ ? "the signed-in account changed" : "its credentials expire");
    // Dropped before the new one is built, so a failure below leaves no store and the next call
    // tries again. Callers that still hold the old pointer keep that object alive.
    store_.reset();
  }
  auto core = NewStorage(Context::WithTimeout(CloudStorage::kDeadline), source, hw_id);
  if (!core) return tl::unexpected(core.error());
  // The store and its user are recorded only after NewStorage has succeeded, so uid_ matches the
  // account of any store kept here.
  store_ = std::make_shared<CloudStorage>(std::move(*core), source, hw_id);
  uid_ = uid;
  return store_;
}

base::Result<std::shared_ptr<CloudStorage>> CloudConnect(std::shared_ptr<TokenSource> source, const std::string& hw_id) {
  // Initialised once, even with concurrent first calls, and never destroyed, so it stays usable
  // while other static objects are torn down at exit.
  static CloudConnector& connector = *new CloudConnector();
  return connector.Connect(std::move(source), hw_id);
}

}  // namespace talvex::infrastructure::storage
