#pragma once
// The serial string of the installed system, sent with the device registration. It is a string
// property of a service on the system bus; which one is a setting:
//
//   helper.SerialSource = "<bus name> <object path> <interface> <property>"
//
// (white-space separated, in this order). Without the setting the default below is used.
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::service::helper {

namespace base = talvex::infrastructure::base;

inline constexpr std::string_view kSerialSourceKey = "helper.SerialSource";
inline constexpr std::string_view kDefaultSerialSource =
    "org.freedesktop.hostname1 /org/freedesktop/hostname1 org.freedesktop.hostname1 OperatingSystemCPEName";

struct SerialSource {
  std::string bus_name;
  std::string path;
  std::string interface;
  std::string property;
};

// Parses a setting value: exactly four fields, each a valid bus name, object path, interface name
// and member name.
base::Result<SerialSource> ParseSerialSource(std::string_view setting);

// The source in force: the setting, or kDefaultSerialSource when it is unset or empty.
base::Result<SerialSource> CurrentSerialSource();

// Reads the property through org.freedesktop.DBus.Properties.Get on the shared system-bus
// connection (at most timeout_ms milliseconds). A value that is not a string is an error.
base::Result<std::string> ReadSerial(const SerialSource& source, int timeout_ms = 5000);

// ReadSerial of CurrentSerialSource.
base::Result<std::string> ReadSerial();

}  // namespace talvex::service::helper
