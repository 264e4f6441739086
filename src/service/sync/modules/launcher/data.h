#pragma once
// The launcher module's record, "launcher".
#include <cstdint>
#include <string>
#include <tuple>

#include "service/sync/modules/fields/table_record.h"

namespace talvex::service::sync::modules::launcher {

class Data final : public fields::TableRecord<Data> {
 public:
  std::string Version;
  std::string DisplayMode;
  bool Fullscreen = false;

  std::string Name() const override { return "launcher"; }
  // Key order of the record; every field but the service's version label is a setting.
  static constexpr auto Fields() {
    return std::tuple{fields::Label("version", &Data::Version),
                      fields::Setting("display_mode", &Data::DisplayMode),
                      fields::Setting("fullscreen", &Data::Fullscreen)};
  }
};

}  // namespace talvex::service::sync::modules::launcher
