// Seams for the pieces of the cloud-service object that come later: the application allow-list and
// the per-application switches, the server messages, and the application file storage with its
// cache. Each seam is called where the object's flows need it and does nothing yet; none of them
// pretends to do that work.
#include "infrastructure/errno/coded_error.h"
#include "service/kvcloud/daemon.h"

namespace talvex::service::kvcloud {

// Construction: refresh the allow-list from the server, else load the keyring copy.
void Daemon::AttachAllowList() {}

// Construction and sign-in: load the signed-in account's switch file (sets LastSyncTm) and rebuild
// the switches.
void Daemon::LoadSwitcher() {}

// Sign-in: refresh the allow-list; a failure is only logged.
void Daemon::RefreshAllowListAfterSignIn() {}

// Sign-out: rebuild the switches (an empty application map without a session).
void Daemon::RefreshSwitcher() {}

// Allow-list task: refresh the allow-list, rebuild the switches, post MsgBackendCfg.
void Daemon::RefreshAllowListAndSwitches() {}

// Message pull: nothing is pulled yet, which reads as "nothing new".
base::Status Daemon::PullMsg() { return base::Fail(infrastructure::errno_::ErrRecordNotExist); }

// Cache clearing of the application files.
void Daemon::ClearCache() {}

// The switch file's last sync time; none without switches.
std::optional<int64_t> Daemon::SwitcherLastSyncTime() { return std::nullopt; }

// MsgLoginSucc: MsgBackendCfg, then a message pull, then MsgSyncTime.
void Daemon::OnLoginSucc(const core::MsgData& /*data*/) {}

// MsgSyncTime: LastSyncTime and the switch file, while the main switch is on.
void Daemon::OnSyncTime(const core::MsgData& /*data*/) {}

// MsgSwitcherRefresh: LoginStatus 4.
void Daemon::OnSwitcherRefresh(const core::MsgData& /*data*/) {}

}  // namespace talvex::service::kvcloud
