#pragma once
// A signal sent from a connection straight to one destination. A unicast signal reaches its
// destination whatever match rules the destination has: this is how any other program on a bus can
// put a forged signal in front of a daemon, and what the daemons' sender checks are tested with.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/variant.h"

namespace talvex::test {

inline infrastructure::base::Status EmitSignalTo(const infrastructure::dbus_conn::Conn& from,
                                                 const std::string& destination, const std::string& path,
                                                 const std::string& interface, const std::string& member,
                                                 const std::vector<infrastructure::dbus_conn::Variant>& args) {
  auto params = infrastructure::dbus_conn::Variant::Tuple(args);
  GError* err = nullptr;
  if (!g_dbus_connection_emit_signal(from->raw(), destination.c_str(), path.c_str(), interface.c_str(), member.c_str(),
                                     params.get(), &err)) {
    std::unique_ptr<GError, decltype(&g_error_free)> owned(err, &g_error_free);
    return infrastructure::base::Fail(std::string("emit signal: ") + (err != nullptr ? err->message : "failed"));
  }
  // A round trip to the bus: once it is answered, the bus has routed the signal sent before it.
  auto ping = from->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
  if (!ping) return infrastructure::base::Fail(ping.error());
  return {};
}

}  // namespace talvex::test
