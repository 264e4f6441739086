#pragma once
// The helper record: the one D-Bus object of talvex-sync-helper on the system bus
// ("com.talvex.sync.Helper" at "/com/talvex/sync/Helper"). It hands ordinary users what they
// cannot compute or write themselves: the hardware record, the developer-mode state and its
// switching on (behind polkit), the privacy consents, the device identity and the local-binding
// requests. The one exported property is "DeveloperMode" (read-only, annotation "const"),
// refreshed by every Get of it; a change is announced with PropertiesChanged.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/talvex-sync-helper/bind_requests.h"
#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/export.h"
#include "infrastructure/hardware/hardware.h"
#include "infrastructure/utils/property.h"

namespace talvex::cmd::talvex_sync_helper {

namespace dc = infrastructure::dbus_conn;
namespace hw = infrastructure::hardware;
namespace utils = infrastructure::utils;

inline constexpr char kDBusName[] = "com.talvex.sync.Helper";
inline constexpr char kDBusPath[] = "/com/talvex/sync/Helper";
inline constexpr char kDBusInterface[] = "com.talvex.sync.Helper";
inline constexpr char kIntrospectableInterface[] = "org.freedesktop.DBus.Introspectable";
// The polkit action EnableDeveloperMode asks for.
inline constexpr char kUserAdminAction[] = "com.talvex.daemon.accounts.user-administration";

class Helper final : public utils::PropertyRecord {
 public:
  Helper(dc::Conn conn, hw::Hardware hardware, bool developer_mode, std::shared_ptr<BindRequests> bind);
  ~Helper() override;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The bus methods (caller names come from the message).
  dc::Reply<> ConfirmPrivacy(std::string key);
  dc::Reply<> EnableDeveloperMode(dc::Sender caller, std::vector<uint8_t> grant);
  hw::Hardware GetHardware();  // a copy, OS and host name refreshed
  dc::Reply<bool> HasConfirmPrivacy(std::string key);
  dc::Reply<bool> IsDeveloperMode();
  dc::Reply<std::string> LocalBindCheck(std::string qvsid, std::string uuid);
  dc::Reply<std::string> QVSID();
  dc::Reply<int32_t> SendResetCaptcha(std::string ubid, std::string account);
  dc::Reply<bool> VerifyResetCaptcha(std::string ubid, std::string account, std::string code);

  // The method table in name order.
  std::vector<dc::MethodSpec> Methods();

  // DeveloperMode, exported with the annotation "const".
  std::vector<utils::PropertyField> PropertyFields() override;
  bool DeveloperMode() const;

  // Exports methods, introspection and properties and takes the bus name.
  base::Status setupDBus();
  // Stores the value and announces it when it differs from the known one.
  void emitDeveloperMode(bool value);
  // Run before every Get of a property: recomputes the developer-mode state.
  base::Status getPropertyTrigger(const std::string& name);

 private:
  const dc::Conn conn_;
  const std::string id_;  // the hardware ID (never changes)
  const std::shared_ptr<BindRequests> bind_;
  mutable std::mutex mu_;  // guards hw_ and developer_mode_
  hw::Hardware hw_;
  bool developer_mode_;
  // Declared last: taken off the bus first on destruction.
  std::shared_ptr<utils::property> prop_;
  std::unique_ptr<utils::multiProp> props_;
  std::vector<std::unique_ptr<dc::Registration>> registrations_;
};

// Opens the system bus, computes the hardware record and the developer-mode state.
base::Result<std::unique_ptr<Helper>> newHelper(std::shared_ptr<BindRequests> bind);

// Asks polkit whether the caller (a unique bus name) may perform the action. A dialog the user
// dismissed fails with an empty text; any other refusal with "Policykit authentication failed".
base::Status checkAuth(std::string_view action_id, std::string_view sys_bus_name);

// The helper's introspection document: node "com.talvex.sync.Helper", then the helper's
// interface (methods in name order, unnamed arguments, the properties), the Properties interface
// and the Introspectable interface.
std::string IntrospectionDocument(const std::vector<dc::MethodSpec>& methods,
                                  const std::vector<dc::PropertyDecl>& properties);

// The hardware record as the bus structure (sssssbxxss(ssssssssssss)).
dc::Variant HardwareVariant(const hw::Hardware& h);

}  // namespace talvex::cmd::talvex_sync_helper
