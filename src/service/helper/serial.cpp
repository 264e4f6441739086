/*
 * Finds the D-Bus property that holds the serial string and reads it. The setting is split and
 * checked field by field before it is used, and ReadSerial without arguments passes the result to
 * the other overload with its default timeout. Errors in the setting name its key; errors of the
 * read name the property that was asked for.
 */
#include "service/helper/serial.h"

#include <chrono>

#include <fmt/format.h>
#include <gio/gio.h>

#include "infrastructure/config/settings.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/variant.h"

namespace talvex::service::helper {

namespace config = talvex::infrastructure::config;
namespace dbus_conn = talvex::infrastructure::dbus_conn;

base::Result<SerialSource> ParseSerialSource(std::string_view setting) {
  const std::vector<std::string> fields = config::SplitFields(setting);
  if (fields.size() != 4) {
    return base::Fail(fmt::format("invalid {} \"{}\": want \"<bus name> <object path> <interface> <property>\"",
                                  kSerialSourceKey, setting));
  }
  // The order follows the members of SerialSource: in the default setting the fourth field,
  // OperatingSystemCPEName, becomes the property.
  SerialSource s{fields[0], fields[1], fields[2], fields[3]};
  // GLib accepts unique names such as ":1.5" here as well as well-known ones.
  if (!g_dbus_is_name(s.bus_name.c_str())) {
    return base::Fail(fmt::format("invalid {}: \"{}\" is not a bus name", kSerialSourceKey, s.bus_name));
  }
  if (!g_variant_is_object_path(s.path.c_str())) {
    return base::Fail(fmt::format("invalid {}: \"{}\" is not an object path", kSerialSourceKey, s.path));
  }
  if (!g_dbus_is_interface_name(s.interface.c_str())) {
    return base::Fail(fmt::format("invalid {}: \"{}\" is not an interface name", kSerialSourceKey, s.interface));
  }
  if (!g_dbus_is_member_name(s.property.c_str())) {
    return base::Fail(fmt::format("invalid {}: \"{}\" is not a property name", kSerialSourceKey, s.property));
  }
  return s;
}

base::Result<SerialSource> CurrentSerialSource() {
  // Trimmed first, so a setting of white space alone also selects the default.
  std::string setting = config::TrimSpace(config::GetString(kSerialSourceKey));
  if (setting.empty()) setting = kDefaultSerialSource;
  return ParseSerialSource(setting);
}

base::Result<std::string> ReadSerial(const SerialSource& source, int timeout_ms) {
  // The text is built only when an error needs it.
  auto context = [&source] {
    return fmt::format("read serial {} {} {}.{}", source.bus_name, source.path, source.interface, source.property);
  };
  auto bus = dbus_conn::SystemBus();
  if (!bus) return base::Fail(bus.error().Wrap(context()));
  auto reply = (*bus)->Call(source.bus_name, source.path, "org.freedesktop.DBus.Properties", "Get",
                            {dbus_conn::MakeString(source.interface), dbus_conn::MakeString(source.property)},
                            std::chrono::milliseconds(timeout_ms));
  if (!reply) return base::Fail(reply.error().Wrap(context()));
  // Must come before front(), which needs a non-empty reply.
  if (reply->size() != 1) return base::Fail(fmt::format("{}: unexpected reply", context()));
  // Properties.Get wraps its result in a variant, so the type to check is that of the value
  // inside.
  const dbus_conn::Variant value = reply->front().Unbox();
  auto text = dbus_conn::IsType(value, "s") ? dbus_conn::ReadString(value) : std::nullopt;
  if (!text) return base::Fail(fmt::format("{}: the value has type \"{}\", not a string", context(), value.Signature()));
  return std::move(*text);
}

base::Result<std::string> ReadSerial() {
  auto source = CurrentSerialSource();
  if (!source) return base::Fail(source.error());
  return ReadSerial(*source);
}

}  // namespace talvex::service::helper
