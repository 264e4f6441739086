#pragma once
// The dock module's record, "dock".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::dock {

class Data final : public ifc::DataIFC {
 public:
  std::string Version;
  std::uint32_t IconSize = 0;
  std::uint32_t WindowSizeEfficient = 0;
  std::uint32_t WindowSizeFashion = 0;
  std::string DisplayMode;
  std::string HideMode;
  std::string Position;
  std::optional<std::vector<std::string>> DockedApps;  // null when absent
  // Plugin name -> its settings (an object, or null); the whole value is null when absent. Numbers
  // are kept as doubles, as a generic JSON value holds them.
  nlohmann::json Plugins;

  std::string Name() const override { return "dock"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  infrastructure::base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  // Every field but the service's version label; lists in order, an absent list differs from an
  // empty one.
  bool Equal(const ifc::DataIFC& cache) const override;
  DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // The sizes, modes and position one by one; docked_apps and plugins each whole.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;

 private:
  auto Settings() const {
    return std::tie(IconSize, WindowSizeEfficient, WindowSizeFashion, DisplayMode, HideMode, Position, DockedApps,
                    Plugins);
  }
};

}  // namespace talvex::service::sync::modules::dock
