#pragma once
// The appearance module's record, "appearance": theme, icons, cursor and fonts. Its version label
// comes last.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::appearance {

class Data final : public ifc::DataIFC {
 public:
  double FontSize = 0;
  std::string GTK;
  std::string Icon;
  std::string Cursor;
  std::string FontStandard;
  std::string FontMonospace;
  std::string Version;

  std::string Name() const override { return "appearance"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  infrastructure::base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  // Every field but the service's version label.
  bool Equal(const ifc::DataIFC& cache) const override;
  DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // font_size, gtk, icon, cursor, font_standard, font_monospace: one by one.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;

 private:
  auto Settings() const { return std::tie(FontSize, GTK, Icon, Cursor, FontStandard, FontMonospace); }
};

}  // namespace talvex::service::sync::modules::appearance
