#pragma once
// The power module's record, "power": the lock after sleep and after the screen goes black.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::power {

class Data final : public ifc::DataIFC {
 public:
  std::string Version;
  bool ScreenBlackLock = false;
  bool SleepLock = false;

  std::string Name() const override { return "power"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  infrastructure::base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  // Every field but the service's version label.
  bool Equal(const ifc::DataIFC& cache) const override;
  DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // screen_black_lock, sleep_lock: one by one.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;

 private:
  auto Settings() const { return std::tie(ScreenBlackLock, SleepLock); }
};

}  // namespace talvex::service::sync::modules::power
