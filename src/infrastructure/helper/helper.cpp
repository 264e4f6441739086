/*
 * Calls the helper service over the system bus and turns its replies into plain values. Init must
 * succeed first: it stores the one shared connection, which CallHelper fetches through HelperConn
 * for each request. Replies that carry a value are checked for shape before use, and a mismatch
 * becomes an error naming the method. GetTalvexIDLoginState stands apart: it uses the session bus,
 * needs no Init and answers false on failure.
 */
#include "infrastructure/helper/helper.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/variant.h"
#include "infrastructure/log/log.h"
#include "infrastructure/storage/init_env.h"

namespace talvex::infrastructure::helper {

namespace dc = dbus_conn;

namespace {

// The helper connection: taken by the first successful Init, kept for the life of the process.
std::mutex g_mu;
dc::Conn g_conn;

base::Result<dc::Conn> HelperConn() {
  std::lock_guard lock(g_mu);
  if (!g_conn) return base::Fail(std::string(kErrUninitialized));
  // Returns a copy of the handle, so the lock is released before the bus call and a slow call does
  // not hold up other threads here.
  return g_conn;
}

base::Result<std::vector<dc::Variant>> CallHelper(std::string_view method, const std::vector<dc::Variant>& args = {}) {
  auto conn = HelperConn();
  if (!conn) return base::Fail(conn.error());
  return (*conn)->Call(kHelperName, kHelperPath, kHelperInterface, method, args);
}

// Joins the signatures of the values received: a string and a boolean read as (sb), an empty reply
// as ().
base::Error BadReply(std::string_view method, const std::vector<dc::Variant>& reply) {
  std::string sig;
  for (const auto& v : reply) sig += v.Signature();
  return base::Error(fmt::format("unexpected reply of {}: ({})", method, sig));
}

// Takes the call's result whole, so a failed call passes through with its own error; otherwise
// exactly one boolean is accepted.
base::Result<bool> BoolReply(std::string_view method, const base::Result<std::vector<dc::Variant>>& reply) {
  if (!reply) return base::Fail(reply.error());
  if (reply->size() != 1) return base::Fail(BadReply(method, *reply));
  auto value = dc::ReadBool((*reply)[0]);
  if (!value) return base::Fail(BadReply(method, *reply));
  return *value;
}

// The structure (sssssbxxss(ssssssssssss)) member by member into a record.
std::optional<hardware::Hardware> HardwareFromVariant(const dc::Variant& v) {
  // This check fixes the number and types of the members, which the child indices below rely on. A
  // change to the structure must change the signature and these indices together.
  if (!dc::IsType(v, hardware::kHardwareSignature)) return std::nullopt;
  hardware::Hardware hw;
  std::string* strings[] = {&hw.ID, &hw.Hostname, &hw.Username, &hw.OS, &hw.CPU};
  for (size_t i = 0; i < 5; ++i) *strings[i] = dc::ReadString(v.Child(i)).value_or("");
  hw.Laptop = dc::ReadBool(v.Child(5)).value_or(false);
  hw.Memory = dc::ReadInt64(v.Child(6)).value_or(0);
  hw.DiskTotal = dc::ReadInt64(v.Child(7)).value_or(0);
  hw.NetworkCardList = dc::ReadString(v.Child(8)).value_or("");
  hw.DiskList = dc::ReadString(v.Child(9)).value_or("");
  const dc::Variant dmi = v.Child(10);
  const auto& members = talvex::hardware::dmi::kDMIMembers;
  // The table's order must match the inner structure, and its size the twelve strings there.
  for (size_t i = 0; i < members.size(); ++i) {
    hw.Dmi.*(members[i].field) = dc::ReadString(dmi.Child(i)).value_or("");
  }
  return hw;
}

}  // namespace

base::Status Init() {
  // Runs on every call, even when the connection already exists, and before the lock is taken.
  storage::InitEnv();
  std::lock_guard lock(g_mu);
  if (g_conn) return {};
  auto conn = dc::SystemBus();
  // g_conn stays empty on failure, so a later Init can try again.
  if (!conn) return base::Fail(conn.error());
  g_conn = *conn;
  return {};
}

base::Result<hardware::Hardware> GetHardware() {
  auto reply = CallHelper("GetHardware");
  if (!reply) return base::Fail(reply.error());
  if (reply->size() != 1) return base::Fail(BadReply("GetHardware", *reply));
  auto hw = HardwareFromVariant((*reply)[0]);
  if (!hw) return base::Fail(BadReply("GetHardware", *reply));
  // The user name comes from this process's environment and replaces whatever the helper sent.
  // getenv gives null when USER is unset, and a std::string must not be built from null.
  const char* user = std::getenv("USER");
  hw->Username = user != nullptr ? user : "";
  return *hw;
}

base::Status ConfirmPrivacy(std::string_view key) {
  auto reply = CallHelper("ConfirmPrivacy", {dc::MakeString(key)});
  // Success means the call returned without an error; values in the reply are not examined.
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<bool> HasConfirmPrivacy(std::string_view key) {
  return BoolReply("HasConfirmPrivacy", CallHelper("HasConfirmPrivacy", {dc::MakeString(key)}));
}

base::Status EnableDeveloperMode(const std::vector<uint8_t>& data) {
  // Sent as bytes because a D-Bus string must be valid UTF-8 without NUL, while a byte array can
  // hold any data.
  auto reply = CallHelper("EnableDeveloperMode", {dc::MakeBytes(data)});
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<bool> IsDeveloperMode() { return BoolReply("IsDeveloperMode", CallHelper("IsDeveloperMode")); }

bool GetTalvexIDLoginState() {
  auto conn = dc::SessionBus();
  if (!conn) return false;
  auto reply = (*conn)->Call("com.talvex.talvexid", "/com/talvex/talvexid", "org.freedesktop.DBus.Properties", "Get",
                             {dc::MakeString("com.talvex.talvexid"), dc::MakeString("IsLogin")});
  if (!reply) {
    TLOG_ERROR("get talvexid login state error:[{}]", reply.error().Text());
    return false;
  }
  if (reply->size() != 1) return false;
  // Properties.Get wraps the value in a variant, so it is unboxed before reading. A value that is
  // not a boolean counts as not logged in.
  return dc::ReadBool((*reply)[0].Unbox()).value_or(false);
}

}  // namespace talvex::infrastructure::helper
