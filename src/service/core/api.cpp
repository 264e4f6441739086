/*
 * Builds the API base anew on each call; an empty setting gives just "/api/v0".
 */
#include "service/core/api.h"

#include "infrastructure/config/settings.h"

namespace talvex::service::core {

std::string KVCloudServerAPI() {
  return infrastructure::config::TrimSpace(infrastructure::config::GetString("kvcloud.Server")) + "/api/v0";
}

}  // namespace talvex::service::core
