#pragma once
// Calls the cloud-service object makes to other programs on the session bus: an application's
// message call-back, the desktop notification service, and the settings-sync object's switch.
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/variant.h"

namespace talvex::service::core {

inline constexpr char kNotifyName[] = "com.talvex.tlx.osd";
inline constexpr char kNotifyPath[] = "/com/talvex/tlx/Notification";
inline constexpr char kNotifyInterface[] = "com.talvex.tlx.Notification";

inline constexpr char kSyncName[] = "com.talvex.sync.Daemon";
inline constexpr char kSyncPath[] = "/com/talvex/sync/Daemon";
inline constexpr char kSyncInterface[] = "com.talvex.sync.Daemon";

// One call on the shared session connection, waiting for the reply (bounded by the bus's usual
// reply time-out). method is the full member name: the interface, ".", the member; a name without
// "." cannot be called. The reply's values are not used.
infrastructure::base::Status DistributeMsg(std::string_view name, std::string_view path, std::string_view method,
                                           const std::vector<infrastructure::dbus_conn::Variant>& args);

// The password-change notice in the language of the LANGUAGE setting.
std::string PasswordChangedText(std::string_view language);

// Shows the password-change notice through the desktop notification service.
infrastructure::base::Status DoNotifyUserMsg();

// Passes a switch on to the settings-sync object's SwitcherSet.
infrastructure::base::Status DoSyncSwitcherSet(std::string_view name, bool enabled);

}  // namespace talvex::service::core
