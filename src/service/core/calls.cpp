/*
 * Makes blocking calls on the shared session connection and turns their outcome into a Status.
 * Each call first obtains the connection, then sends and waits up to kReplyLimit; either failure
 * is logged and returned to the caller. Reply values are dropped, so success means only that the
 * other side answered without an error.
 */
#include "service/core/calls.h"

#include <chrono>

#include "infrastructure/config/settings.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/log/log.h"

namespace talvex::service::core {
namespace {

namespace base = infrastructure::base;
namespace dbus_conn = infrastructure::dbus_conn;

// The bus's own default reply time-out.
constexpr std::chrono::milliseconds kReplyLimit{25000};

}  // namespace

base::Status DistributeMsg(std::string_view name, std::string_view path, std::string_view method,
                           const std::vector<dbus_conn::Variant>& args) {
  TLOG_DEBUG("Distribute message to name:[{}], path:[{}], method:[{}]", name, path, method);
  auto fail = [&](const base::Error& err) -> base::Status {
    TLOG_ERROR("Failed launch the method:[{}], error:[{}]", method, err.Text());
    return base::Fail(err);
  };
  // The last dot splits the name: "org.demo.App.Ping" becomes interface "org.demo.App" and member
  // "Ping". A name with no dot, a leading dot only (".Ping") or nothing after the last dot
  // ("org.demo.") is refused before the bus is touched.
  const auto dot = method.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == method.size()) {
    return fail(base::Error("invalid method name: " + std::string(method)));
  }
  if (name.empty() || path.empty()) return fail(base::Error("no bus name or object path"));
  auto conn = dbus_conn::SessionBus();
  if (!conn) return fail(conn.error());
  auto r = (*conn)->Call(name, path, method.substr(0, dot), method.substr(dot + 1), args, kReplyLimit);
  if (!r) return fail(r.error());
  return {};
}

// The match is exact, so any value other than these three gets the English text.
std::string PasswordChangedText(std::string_view language) {
  if (language == "zh_CN") return "您的QVS ID密码已被修改，需要重新登录以确保帐号安全。";
  if (language == "zh_HK") return "您的QVS ID密碼已被修改，需要重新登錄以確保帳號安全。";
  if (language == "zh_TW") return "您的QVS ID密碼已被修改，需要重新登入以確保帳號安全。";
  return "Your QVS ID password has been modified. Log in again to ensure account security.";
}

base::Status DoNotifyUserMsg() {
  const std::string text = PasswordChangedText(infrastructure::config::GetString("LANGUAGE"));
  auto conn = dbus_conn::SessionBus();
  if (!conn) {
    TLOG_ERROR("Failed call dbus error:[{}]", conn.error().Text());
    return base::Fail(conn.error());
  }
  // The order and types follow the usual desktop Notify call: application name, id to replace,
  // icon, summary, body, actions, hints, time-out. Id 0 replaces no earlier notice, and -1 leaves
  // the display time to the notification service.
  std::vector<dbus_conn::Variant> args = {
      dbus_conn::MakeString("QVS ID"),      dbus_conn::MakeUint32(0), dbus_conn::MakeString("qvs-id"),
      dbus_conn::MakeString(""),            dbus_conn::MakeString(text), dbus_conn::MakeStrings({}),
      dbus_conn::MakeVariantMap({}),        dbus_conn::MakeInt32(-1)};
  auto r = (*conn)->Call(kNotifyName, kNotifyPath, kNotifyInterface, "Notify", args, kReplyLimit);
  if (!r) {
    TLOG_ERROR("Failed call dbus error:[{}]", r.error().Text());
    return base::Fail(r.error());
  }
  return {};
}

base::Status DoSyncSwitcherSet(std::string_view name, bool enabled) {
  auto conn = dbus_conn::SessionBus();
  if (!conn) {
    TLOG_ERROR("Failed call sync SwitcherSet error:[{}]", conn.error().Text());
    return base::Fail(conn.error());
  }
  // The argument order, name then state, is part of the bus signature (string, boolean).
  auto r = (*conn)->Call(kSyncName, kSyncPath, kSyncInterface, "SwitcherSet",
                         {dbus_conn::MakeString(name), dbus_conn::MakeBool(enabled)}, kReplyLimit);
  if (!r) {
    TLOG_ERROR("Failed call sync SwitcherSet error:[{}]", r.error().Text());
    return base::Fail(r.error());
  }
  return {};
}

}  // namespace talvex::service::core
