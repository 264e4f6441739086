/*
 * Decodes an incoming Notify call into a record, appends it to a list and replies with the list's
 * new length as the id. The bus handler changes the list under mu_ and then signals cv_, so
 * another thread can read it with Shown or block in WaitShown while calls come in.
 */
#include "devdesktop/notifications.h"

#include <cstdio>

namespace talvex::tools::devdesktop {

namespace dbus_conn = infrastructure::dbus_conn;

// The exported handler captures this and uses mu_, shown_ and cv_, so it is taken off the bus
// before those members are destroyed.
Notifications::~Notifications() { Unexport(); }

std::vector<dbus_conn::MethodSpec> Notifications::MakeMethods() {
  return {dbus_conn::RawMethod(
      "Notify", {"s", "u", "s", "s", "s", "as", "a{sv}", "i"}, {"u"},
      [this](const dbus_conn::MethodCall& call) -> dbus_conn::MethodReply {
        if (call.args.size() != 8) {
          return tl::unexpected(dbus_conn::DBusError{"org.freedesktop.DBus.Error.InvalidArgs", "eight arguments"});
        }
        Notification n;
        // An argument that cannot be decoded becomes empty or zero, and the call is still
        // recorded.
        n.app_name = dbus_conn::ReadString(call.args[0]).value_or("");
        n.replaces_id = dbus_conn::ReadUint32(call.args[1]).value_or(0);
        n.icon = dbus_conn::ReadString(call.args[2]).value_or("");
        n.summary = dbus_conn::ReadString(call.args[3]).value_or("");
        n.body = dbus_conn::ReadString(call.args[4]).value_or("");
        n.actions = dbus_conn::ReadStrings(call.args[5]).value_or(std::vector<std::string>{});
        n.hints = dbus_conn::ReadVariantMap(call.args[6]).value_or(dbus_conn::VariantMap{}).size();
        n.timeout = dbus_conn::ReadInt32(call.args[7]).value_or(0);
        uint32_t id = 0;
        {
          std::lock_guard lock(mu_);
          shown_.push_back(n);
          // The id is the count after the append: the first call gets 1, the third gets 3. A call
          // with replaces_id set is appended like the others and gets a new id too.
          id = static_cast<uint32_t>(shown_.size());
        }
        cv_.notify_all();
        std::printf("notification %u from %s: %s\n", id, n.app_name.c_str(), n.body.c_str());
        std::fflush(stdout);
        return std::vector<dbus_conn::Variant>{dbus_conn::MakeUint32(id)};
      })};
}

infrastructure::base::Status Notifications::Start(const dbus_conn::Conn& conn) {
  return dbus_conn::SetupDBus(conn, *this);
}

std::vector<Notification> Notifications::Shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

bool Notifications::WaitShown(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return shown_.size() >= n; });
}

}  // namespace talvex::tools::devdesktop
