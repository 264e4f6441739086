#pragma once
// The sound module's record, "audio": which sound effects are on.
#include <memory>
#include <optional>
#include <string>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::audio {

struct SoundEffect {
  bool Enabled = false;
  bool AudioVolumeChange = false;
  bool CameraShutter = false;
  bool CompleteCopy = false;
  bool CompletePrint = false;
  bool DesktopLogin = false;
  bool DesktopLogout = false;
  bool DeviceAdded = false;
  bool DeviceRemoved = false;
  bool DialogErrorCritical = false;
  bool DialogError = false;
  bool DialogErrorSerious = false;
  bool Message = false;
  bool PowerPlug = false;
  bool PowerUnplug = false;
  bool PowerUnplugBatteryLow = false;
  bool ScreenCaptureComplete = false;
  bool ScreenCapture = false;
  bool SuspendResume = false;
  bool SystemShutdown = false;
  bool TrashEmpty = false;
  bool XTalvexAppSentToDesktop = false;

  bool operator==(const SoundEffect&) const = default;
};

class Data final : public ifc::DataIFC {
 public:
  std::string Version;
  std::optional<SoundEffect> SoundEffects;  // "soundeffect", null when absent

  std::string Name() const override { return "audio"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  infrastructure::base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  // Every field but the service's version label; an absent group equals only an absent group.
  bool Equal(const ifc::DataIFC& cache) const override;
  DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // The 22 switches one by one. When a record lacks the group:
  //   - local and cache both have it: switch by switch; a cloud record without it starts from the
  //     local group (the cloud has no value to keep);
  //   - only local has it (it appeared on this machine): the cloud takes the local group whole;
  //   - local lacks it: nothing changed here, the cloud keeps what it has.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;
};

}  // namespace talvex::service::sync::modules::audio
