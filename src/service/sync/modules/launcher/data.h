#pragma once
// The launcher module's record, "launcher".
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::launcher {

class Data final : public ifc::DataIFC {
 public:
  std::string Version;
  std::string DisplayMode;
  bool Fullscreen = false;

  std::string Name() const override { return "launcher"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  infrastructure::base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  // Every field but the service's version label.
  bool Equal(const ifc::DataIFC& cache) const override;
  DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // display_mode, fullscreen: one by one.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;

 private:
  auto Settings() const { return std::tie(DisplayMode, Fullscreen); }
};

}  // namespace talvex::service::sync::modules::launcher
