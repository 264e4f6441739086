#pragma once
// Who may send a signal: the current owner of a well-known bus name.
//
// The bus stamps every message with the unique name of the connection that sent it, but a unicast
// signal reaches its destination whatever the destination's match rules say, and any connection can
// send a signal with any path and interface. So a consumer believes a signal only when its sender is
// the current owner of the name the signal belongs to (or this process's own connection, for the
// process's own objects).
//
// NameOwner follows one name's owner inside a consumer's own signal loop, so that owner changes and
// the owner's signals are seen in the order the bus sent them:
//
//   auto queue = conn->Subscribe(10);
//   NameOwner helper("com.talvex.sync.Helper");
//   helper.Start(conn);                       // match rule for its NameOwnerChanged, then GetNameOwner
//   while (auto msg = queue->Pop()) {
//     if (helper.Observe(*msg)) continue;     // an owner change of the name
//     if (!helper.IsOwner(msg->sender)) continue;
//     ...
//   }
#include <mutex>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/connection.h"

namespace talvex::infrastructure::dbus_conn {

inline constexpr std::string_view kBusDaemonName = "org.freedesktop.DBus";

// org.freedesktop.DBus.GetNameOwner: the unique name owning name; "" when nobody owns it.
base::Result<std::string> GetNameOwner(const Conn& conn, std::string_view name);

// The match rule of the bus daemon's NameOwnerChanged for one name.
std::string NameOwnerChangedRule(std::string_view name);

class NameOwner {
 public:
  explicit NameOwner(std::string name) : name_(std::move(name)) {}

  // Asks the bus for the name's NameOwnerChanged signals, then reads the current owner. Subscribe
  // the consumer's queue before calling this, so that no change between the two is missed.
  base::Status Start(const Conn& conn);
  // True when msg is the bus daemon's NameOwnerChanged for this name; the owner is then updated.
  bool Observe(const Message& msg);
  // The current owner; "" when nobody owns the name.
  std::string Owner() const;
  // sender is not empty and is the current owner.
  bool IsOwner(std::string_view sender) const;
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::string owner_;
};

}  // namespace talvex::infrastructure::dbus_conn
