/*
 * Builds the set of empty module records, one object per supported settings module.
 */
#include "service/sync/modules/registry/registry.h"

#include "service/sync/modules/appearance/data.h"
#include "service/sync/modules/audio/data.h"
#include "service/sync/modules/background/data.h"
#include "service/sync/modules/dock/data.h"
#include "service/sync/modules/launcher/data.h"
#include "service/sync/modules/network/data.h"
#include "service/sync/modules/peripherals/data.h"
#include "service/sync/modules/power/data.h"
#include "service/sync/modules/screenedge/data.h"
#include "service/sync/modules/screensaver/data.h"
#include "service/sync/modules/updater/data.h"

namespace talvex::service::sync::modules::registry {

// The caller owns the records, and each call makes new ones, so decoding into one set does not
// affect another. The order follows Switcher::kKeys after the master switch. A module added here
// also needs a key there, because IsEnabled answers false for a name without one.
std::vector<std::unique_ptr<ifc::DataIFC>> NewPrototypes() {
  std::vector<std::unique_ptr<ifc::DataIFC>> out;
  out.push_back(std::make_unique<appearance::Data>());
  out.push_back(std::make_unique<background::Data>());
  out.push_back(std::make_unique<dock::Data>());
  out.push_back(std::make_unique<launcher::Data>());
  out.push_back(std::make_unique<network::Data>());
  out.push_back(std::make_unique<peripherals::Data>());
  out.push_back(std::make_unique<power::Data>());
  out.push_back(std::make_unique<screenedge::Data>());
  out.push_back(std::make_unique<screensaver::Data>());
  out.push_back(std::make_unique<audio::Data>());
  out.push_back(std::make_unique<updater::Data>());
  return out;
}

}  // namespace talvex::service::sync::modules::registry
