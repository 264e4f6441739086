#pragma once
// The records of every supported settings module.
#include <memory>
#include <vector>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::registry {

// One fresh, empty record per supported module, in this order: appearance, background, dock,
// launcher, network, peripherals, power, screen_edge, screensaver, audio, updater.
std::vector<std::unique_ptr<ifc::DataIFC>> NewPrototypes();

}  // namespace talvex::service::sync::modules::registry
