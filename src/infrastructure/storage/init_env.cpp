/*
 * Fills the settings store's defaults from two endpoint tables, reading the environment file once
 * so that the look-ups of one call work on the same lines.
 */
#include "infrastructure/storage/init_env.h"

#include "infrastructure/config/settings.h"
#include "infrastructure/utils/env_config.h"

namespace talvex::infrastructure::storage {

void InitEnv() {
  const auto file = utils::EnvironmentFile::Read();
  for (const auto& [key, def] : kEndpointDefaults) {
    config::SetDefault(key, utils::GetEnvConfig(key, def, file));
  }
  for (const auto& [key, def] : kStoreEndpointDefaults) {
    config::SetDefault(key, utils::GetEnvConfig(key, def, file));
  }
}

}  // namespace talvex::infrastructure::storage
