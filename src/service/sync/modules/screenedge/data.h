#pragma once
// The screen-edge module's record, "screen_edge": the action of each hot corner.
#include <cstdint>
#include <string>
#include <tuple>

#include "service/sync/modules/fields/table_record.h"

namespace talvex::service::sync::modules::screenedge {

class Data final : public fields::TableRecord<Data> {
 public:
  std::string Version;
  std::string LeftBottom;
  std::string LeftTop;
  std::string RightBottom;
  std::string RightTop;

  std::string Name() const override { return "screen_edge"; }
  // Key order of the record; every field but the service's version label is a setting.
  static constexpr auto Fields() {
    return std::tuple{fields::Label("version", &Data::Version),
                      fields::Setting("left_bottom", &Data::LeftBottom),
                      fields::Setting("left_top", &Data::LeftTop),
                      fields::Setting("right_bottom", &Data::RightBottom),
                      fields::Setting("right_top", &Data::RightTop)};
  }
};

}  // namespace talvex::service::sync::modules::screenedge
