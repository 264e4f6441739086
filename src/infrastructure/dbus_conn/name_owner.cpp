/*
 * Tracks which connection owns one bus name, so that a signal's sender can be checked against it.
 * Start fetches the owner with a GetNameOwner call, and Observe then replaces it from matching
 * NameOwnerChanged signals. Both write owner_ under mu_, the lock that Owner and IsOwner read it
 * under.
 */
#include "infrastructure/dbus_conn/name_owner.h"

#include <fmt/format.h>


namespace talvex::infrastructure::dbus_conn {
namespace {

constexpr std::string_view kBusDaemonPath = "/org/freedesktop/DBus";
constexpr std::string_view kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";

}  // namespace

base::Result<std::string> GetNameOwner(const Conn& conn, std::string_view name) {
  if (!conn) return base::Fail("GetNameOwner: no connection");
  auto r = conn->Call(kBusDaemonName, kBusDaemonPath, kBusDaemonName, "GetNameOwner", {MakeString(name)});
  if (!r) {
    // An unowned name is a normal answer, so this one remote error becomes an empty string; other
    // failures are passed on with context.
    if (const auto* remote = r.error().Find<RemoteError>(); remote != nullptr && remote->name == kNameHasNoOwner) {
      return std::string();
    }
    return base::Fail(r.error().Wrap("GetNameOwner " + std::string(name)));
  }
  if (r->empty()) return base::Fail("GetNameOwner " + std::string(name) + ": empty reply");
  auto owner = ReadString((*r)[0]);
  if (!owner) return base::Fail("GetNameOwner " + std::string(name) + ": reply is not a string");
  return *owner;
}

std::string NameOwnerChangedRule(std::string_view name) {
  return fmt::format("type='signal',sender='{0}',path='{1}',interface='{0}',member='NameOwnerChanged',arg0='{2}'",
                     kBusDaemonName, kBusDaemonPath, name);
}

base::Status NameOwner::Start(const Conn& conn) {
  if (!conn) return base::Fail("name owner: no connection");
  // The rule precedes the query: if the owner moves from :1.5 to :1.9 in between, the change also
  // arrives as a signal.
  if (auto st = conn->AddMatch(NameOwnerChangedRule(name_)); !st) return st;
  auto owner = GetNameOwner(conn, name_);
  if (!owner) return base::Fail(owner.error());
  std::lock_guard lock(mu_);
  owner_ = std::move(*owner);
  return {};
}

bool NameOwner::Observe(const Message& msg) {
  // Only the bus daemon itself sends as "org.freedesktop.DBus"; no client can take that name.
  if (msg.type != Message::Type::Signal || msg.sender != kBusDaemonName || msg.path != kBusDaemonPath ||
      msg.interface != kBusDaemonName || msg.member != "NameOwnerChanged" || msg.args.size() != 3) {
    return false;
  }
  auto name = ReadString(msg.args[0]);
  // The arguments are name, old owner and new owner; an empty new owner means the name was
  // released.
  auto new_owner = ReadString(msg.args[2]);
  if (!name || *name != name_ || !new_owner) return false;
  std::lock_guard lock(mu_);
  owner_ = std::move(*new_owner);
  return true;
}

std::string NameOwner::Owner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

bool NameOwner::IsOwner(std::string_view sender) const {
  std::lock_guard lock(mu_);
  // While nobody owns the name owner_ is "", so without the first test an empty sender would
  // match.
  return !sender.empty() && sender == owner_;
}

}  // namespace talvex::infrastructure::dbus_conn
