#pragma once
// Addresses of the cloud-service API.
#include <string>

namespace talvex::service::core {

// The base of most cloud API requests: setting kvcloud.Server (white space trimmed) followed by
// "/api/v0".
std::string KVCloudServerAPI();

}  // namespace talvex::service::core
