#pragma once
// The updater module's record, "updater".
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::updater {

class Data final : public ifc::DataIFC {
 public:
  std::string Version;
  bool AutoClean = false;
  bool AutoCheckUpdates = false;
  bool AutoDownloadUpdates = false;
  bool SmartMirrorEnabled = false;
  bool SourceCheckEnabled = false;

  std::string Name() const override { return "updater"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  infrastructure::base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  // Every field but the service's version label.
  bool Equal(const ifc::DataIFC& cache) const override;
  DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // auto_clean, auto_check_updates, auto_download_updates, smart_mirror_enabled, source_check_enabled: one by one.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;

 private:
  auto Settings() const { return std::tie(AutoClean, AutoCheckUpdates, AutoDownloadUpdates, SmartMirrorEnabled, SourceCheckEnabled); }
};

}  // namespace talvex::service::sync::modules::updater
