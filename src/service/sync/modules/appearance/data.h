#pragma once
// The appearance module's record, "appearance": theme, icons, cursor and fonts. Its version label
// comes last.
#include <cstdint>
#include <string>
#include <tuple>

#include "service/sync/modules/fields/table_record.h"

namespace talvex::service::sync::modules::appearance {

class Data final : public fields::TableRecord<Data> {
 public:
  double FontSize = 0;
  std::string GTK;
  std::string Icon;
  std::string Cursor;
  std::string FontStandard;
  std::string FontMonospace;
  std::string Version;

  std::string Name() const override { return "appearance"; }
  // Compares as every record does, and shows both sides at debug level (masked: settings are
  // never written to the log, only their size).
  bool Equal(const ifc::DataIFC& cache) const override;
  // Key order of the record; every field but the service's version label is a setting.
  static constexpr auto Fields() {
    return std::tuple{fields::Setting("font_size", &Data::FontSize),
                      fields::Setting("gtk", &Data::GTK),
                      fields::Setting("icon", &Data::Icon),
                      fields::Setting("cursor", &Data::Cursor),
                      fields::Setting("font_standard", &Data::FontStandard),
                      fields::Setting("font_monospace", &Data::FontMonospace),
                      fields::Label("version", &Data::Version)};
  }
};

}  // namespace talvex::service::sync::modules::appearance
