#include "infrastructure/storage/init_env.h"

#include "infrastructure/config/settings.h"
#include "infrastructure/utils/env_config.h"

namespace talvex::infrastructure::storage {

void InitEnv() {
  for (const auto& [key, def] : kEndpointDefaults) {
    config::SetDefault(key, utils::GetEnvConfig(key, def));
  }
  for (const auto& [key, def] : kStoreEndpointDefaults) {
    config::SetDefault(key, utils::GetEnvConfig(key, def));
  }
}

}  // namespace talvex::infrastructure::storage
