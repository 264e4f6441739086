#pragma once
// The service endpoints, stored as defaults of the settings store at start-up.
#include <string_view>

namespace talvex::infrastructure::storage {

inline constexpr std::string_view kTalvexSyncServerAPI = "TALVEX_SYNC_SERVER_API";
inline constexpr std::string_view kOpenAPIQvsAPI = "OPENAPI_QVS_API";
inline constexpr std::string_view kTalvexIDOAuthURI = "TALVEXID_OAUTH_URI";
inline constexpr std::string_view kStoreSignAPI = "STORE_SIGN_API";
inline constexpr std::string_view kTalvexSyncServerCallback = "TALVEX_SYNC_SERVER_CALLBACK";
inline constexpr std::string_view kTalvexPushServerAPI = "TALVEX_PUSH_SERVER_API";
inline constexpr std::string_view kLanguage = "LANGUAGE";

struct EndpointDefault {
  std::string_view key;
  std::string_view value;
};

// The endpoint keys with their built-in defaults, in the order InitEnv resolves them. Users
// append their paths directly to these values (no separator is added).
inline constexpr EndpointDefault kEndpointDefaults[] = {
    {kTalvexSyncServerAPI, "https://sync.talvex.example/api/v1"},
    {kOpenAPIQvsAPI, "https://openapi.talvex.example/v1"},
    {kTalvexIDOAuthURI, "https://id.talvex.example"},
    {kStoreSignAPI, "https://store.talvex.example/api/user/app/sign"},
    {kTalvexSyncServerCallback, "https://sync.talvex.example/oauth/callback"},
    {kTalvexPushServerAPI, "https://push.talvex.example/hub/lookup"},
    {kLanguage, "en_US"},
};

// The vendor object stores' endpoints ("scheme://host[:port]"), resolved the same way; the
// defaults are the vendors' public hosts.
inline constexpr std::string_view kUCloudEndpointKey = "TALVEX_UCLOUD_ENDPOINT";
inline constexpr std::string_view kUpyunEndpointKey = "TALVEX_UPYUN_ENDPOINT";
inline constexpr EndpointDefault kStoreEndpointDefaults[] = {
    {kUCloudEndpointKey, "https://cn-bj.ufileos.com"},
    {kUpyunEndpointKey, "https://v0.api.upyun.com"},
};

// Resolves each endpoint key with utils::GetEnvConfig (/etc/environment, process environment,
// built-in default) and stores the result as the key's default in the settings store.
void InitEnv();

}  // namespace talvex::infrastructure::storage
