#pragma once
// The updater module's record, "updater".
#include <cstdint>
#include <string>
#include <tuple>

#include "service/sync/modules/fields/table_record.h"

namespace talvex::service::sync::modules::updater {

class Data final : public fields::TableRecord<Data> {
 public:
  std::string Version;
  bool AutoClean = false;
  bool AutoCheckUpdates = false;
  bool AutoDownloadUpdates = false;
  bool SmartMirrorEnabled = false;
  bool SourceCheckEnabled = false;

  std::string Name() const override { return "updater"; }
  // Key order of the record; every field but the service's version label is a setting.
  static constexpr auto Fields() {
    return std::tuple{fields::Label("version", &Data::Version),
                      fields::Setting("auto_clean", &Data::AutoClean),
                      fields::Setting("auto_check_updates", &Data::AutoCheckUpdates),
                      fields::Setting("auto_download_updates", &Data::AutoDownloadUpdates),
                      fields::Setting("smart_mirror_enabled", &Data::SmartMirrorEnabled),
                      fields::Setting("source_check_enabled", &Data::SourceCheckEnabled)};
  }
};

}  // namespace talvex::service::sync::modules::updater
