#pragma once
// The screen-edge module's record, "screen_edge": the action of each hot corner.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::screenedge {

class Data final : public ifc::DataIFC {
 public:
  std::string Version;
  std::string LeftBottom;
  std::string LeftTop;
  std::string RightBottom;
  std::string RightTop;

  std::string Name() const override { return "screen_edge"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  infrastructure::base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  // Every field but the service's version label.
  bool Equal(const ifc::DataIFC& cache) const override;
  DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // left_bottom, left_top, right_bottom, right_top: one by one.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;

 private:
  auto Settings() const { return std::tie(LeftBottom, LeftTop, RightBottom, RightTop); }
};

}  // namespace talvex::service::sync::modules::screenedge
