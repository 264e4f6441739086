#include "devcloud/sync_storage.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "devcloud/accounts.h"
#include "devcloud/sync_storage_state.h"

namespace talvex::tools::devcloud {
namespace {

using Json = nlohmann::json;

std::string RFC3339(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf.data();
}

Reply ErrorJson(int code, const std::string& msg) {
  return Reply::Json(Dump(Json{{"error", {{"code", code}, {"msg", msg}}}}));
}

// The account of the request's token cookie, or "".
std::string UidOf(const SyncStorage::State& s, const Request& req) {
  std::string token = req.Cookie("token");
  if (token.empty() || !s.accounts->TokenValid(token)) return "";
  auto info = s.accounts->FindToken(token);
  return info ? info->uid : "";
}

}  // namespace

std::string StoreSignature(const std::string& secret, const std::string& method, const std::string& path,
                           const std::string& content_type, const std::string& content_md5,
                           const std::string& list_prefix, const std::string& date) {
  return "DEVCLOUD " + Sha256Hex(secret + "\n" + method + "\n" + path + "\n" + content_type + "\n" + content_md5 +
                                 "\n" + list_prefix + "\n" + date);
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 40> buf{};
  std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf.data();
}

void SyncStorage::SetBackend(const std::string& uid, BackendConfig config) {
  std::lock_guard lock(state_->mu);
  state_->backends[uid] = std::move(config);
}

void SyncStorage::SetS3(S3Config config) {
  std::lock_guard lock(state_->mu);
  state_->s3 = std::move(config);
}

void SyncStorage::SetCredentialLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mu);
  state_->credential_lifetime = lifetime;
}

int SyncStorage::CredentialsIssued() const {
  std::lock_guard lock(state_->mu);
  return state_->credentials_issued;
}

std::string SyncStorage::UCloudEndpoint(const DevCloud& cloud) {
  return "http://ucloud.localhost:" + std::to_string(cloud.Port());
}

std::string SyncStorage::UpyunEndpoint(const DevCloud& cloud) {
  return "http://upyun.localhost:" + std::to_string(cloud.Port());
}

std::map<std::string, StoredObject> SyncStorage::UCloudObjects(const std::string& bucket) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->ucloud.find(bucket);
  return it == state_->ucloud.end() ? std::map<std::string, StoredObject>{} : it->second;
}

std::map<std::string, StoredObject> SyncStorage::UpyunObjects(const std::string& bucket) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->upyun.find(bucket);
  return it == state_->upyun.end() ? std::map<std::string, StoredObject>{} : it->second;
}

void SyncStorage::PutUpyunObject(const std::string& bucket, const std::string& key, StoredObject object) {
  std::lock_guard lock(state_->mu);
  state_->upyun[bucket][key] = std::move(object);
}

void SyncStorage::SetOnline(const std::string& uid, const std::string& hw_id, bool online) {
  std::lock_guard lock(state_->mu);
  if (online) {
    state_->online.insert({uid, hw_id});
  } else {
    state_->online.erase({uid, hw_id});
  }
}

void SyncStorage::PutUCloudObject(const std::string& bucket, const std::string& key, StoredObject object) {
  std::lock_guard lock(state_->mu);
  state_->ucloud[bucket][key] = std::move(object);
}

std::shared_ptr<SyncStorage> InstallSyncStorage(DevCloud& cloud, std::shared_ptr<Accounts> accounts) {
  auto state = std::make_shared<SyncStorage::State>();
  state->accounts = std::move(accounts);
  state->secret = RandomHex(16);

  cloud.Route("GET", DevCloud::Exact("/api/v1/backend"), [state](const Request& req) {
    std::string uid = UidOf(*state, req);
    if (uid.empty()) return ErrorJson(401, "invalid token");
    std::lock_guard lock(state->mu);
    BackendConfig b{"minio", "", uid};
    if (auto it = state->backends.find(uid); it != state->backends.end()) b = it->second;
    return Reply::Json(Dump(Json{{"service", b.service}, {"bucket", b.bucket}, {"pathPrefix", b.path_prefix}}));
  });

  cloud.Route("GET", DevCloud::Exact("/minio/auth"), [state](const Request& req) {
    if (UidOf(*state, req).empty()) return Reply::Json(Dump(Json{{"error", "invalid token"}}), 401);
    if (req.Header("X-Machine-ID").empty()) return Reply::Json(Dump(Json{{"error", "no machine id"}}), 400);
    std::lock_guard lock(state->mu);
    ++state->credentials_issued;
    const auto& s3 = state->s3;
    return Reply::Json(Dump(Json{{"access_key_id", s3.access_key_id},
                                 {"secret_access_key", s3.secret_access_key},
                                 {"session_token", RandomHex(16)},
                                 {"bucket", s3.bucket},
                                 {"minio_url", s3.url},
                                 {"region", s3.region},
                                 {"expiration", RFC3339(std::chrono::system_clock::now() + state->credential_lifetime)}}));
  });

  // Control: the S3 store "/minio/auth" hands out, for a devcloud run as a program (the demo).
  cloud.Route("POST", DevCloud::Exact("/devcloud/sync/s3"), [state](const Request& req) {
    Json body = Json::parse(req.body, nullptr, false);
    auto text = [&](const char* key) {
      auto it = body.is_object() ? body.find(key) : body.end();
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    S3Config s3{text("url"), text("bucket")};
    if (s3.url.empty() || s3.bucket.empty()) return Reply::Status(400, "want {\"url\",\"bucket\"[,\"region\"]}");
    if (auto region = text("region"); !region.empty()) s3.region = region;
    std::lock_guard lock(state->mu);
    state->s3 = std::move(s3);
    return Reply::Success();
  });

  cloud.Route("GET", DevCloud::Exact("/timeVersion"), [state](const Request&) {
    long long now = static_cast<long long>(std::time(nullptr)) * 10000;
    std::lock_guard lock(state->mu);
    state->last_version = std::max(now, state->last_version + 1);
    std::array<char, 32> buf{};
    std::snprintf(buf.data(), buf.size(), "%014lld", state->last_version);
    return Reply::Json(Dump(Json{{"timeVersion", std::string(buf.data())}}));
  });

  cloud.Route("GET", "/machines/([^/]+)", [state](const Request& req) {
    std::string uid = UidOf(*state, req);
    if (uid.empty()) return Reply::Json(Dump(Json{{"error", "invalid token"}}), 401);
    std::lock_guard lock(state->mu);
    bool online = state->online.count({uid, req.captures.at(0)}) > 0;
    return Reply::Json(Dump(Json{{"online", online}}));
  });

  cloud.Route("POST", "/api/v1/(upyun|ucloud)/signature", [state](const Request& req) {
    if (UidOf(*state, req).empty()) return ErrorJson(401, "invalid token");
    if (req.Header("X-Machine-ID").empty()) return ErrorJson(400, "no machine id");
    Json body = Json::parse(req.body, nullptr, false);
    const char* keys[] = {"method", "path", "contentType", "contentMd5", "listPrefix"};
    if (!body.is_object()) return ErrorJson(400, "bad request body");
    for (const char* k : keys) {
      if (!body.contains(k) || !body[k].is_string()) return ErrorJson(400, std::string("missing ") + k);
    }
    std::string date = HTTPDate(std::chrono::system_clock::now());
    std::string auth = StoreSignature(state->secret, body["method"], body["path"], body["contentType"],
                                      body["contentMd5"], body["listPrefix"], date);
    return Reply::Json(Dump(Json{{"auth", auth}, {"date", date}, {"error", nullptr}}));
  });

  InstallObjectStores(cloud, state);
  return std::make_shared<SyncStorage>(state);
}

}  // namespace talvex::tools::devcloud
