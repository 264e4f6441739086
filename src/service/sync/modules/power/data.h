#pragma once
// The power module's record, "power": the lock after sleep and after the screen goes black.
#include <cstdint>
#include <string>
#include <tuple>

#include "service/sync/modules/fields/table_record.h"

namespace talvex::service::sync::modules::power {

class Data final : public fields::TableRecord<Data> {
 public:
  std::string Version;
  bool ScreenBlackLock = false;
  bool SleepLock = false;

  std::string Name() const override { return "power"; }
  // Key order of the record; every field but the service's version label is a setting.
  static constexpr auto Fields() {
    return std::tuple{fields::Label("version", &Data::Version),
                      fields::Setting("screen_black_lock", &Data::ScreenBlackLock),
                      fields::Setting("sleep_lock", &Data::SleepLock)};
  }
};

}  // namespace talvex::service::sync::modules::power
