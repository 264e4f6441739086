#pragma once
// The cloud object "index": the version of each module's latest cloud object.
#include <array>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::service::sync::modules {

class ModuleIndex {
 public:
  // The JSON keys, in the order they are written.
  static constexpr std::array<std::string_view, 11> kKeys = {
      "appearance", "audio", "background", "dock", "launcher", "network",
      "peripherals", "power", "screen_edge", "screensaver", "updater"};

  // Empty content is an empty index; content that is not a JSON object (or a field that is not a
  // string) is an error. Unknown keys are dropped.
  static infrastructure::base::Result<ModuleIndex> FromJSON(std::string_view text);
  std::string ToJSON() const;

  // Sets the module's version; true when it changed. An unsupported name changes nothing.
  bool Update(std::string_view name, std::string version);
  // The module's version; "" for none or an unsupported name.
  std::string Get(std::string_view name) const;

  bool operator==(const ModuleIndex&) const = default;

 private:
  std::array<std::string, kKeys.size()> versions_;
};

}  // namespace talvex::service::sync::modules
