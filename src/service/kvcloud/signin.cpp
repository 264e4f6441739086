// Sign-in (authorization with the sign-in client's code), sign-out request and sign-out processing,
// and the start-up check of a session without a token.
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/config/settings.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"
#include "infrastructure/utils/http.h"
#include "service/core/api.h"
#include "service/kvcloud/client/http.h"
#include "service/kvcloud/daemon.h"

namespace talvex::service::kvcloud {
namespace {

namespace config = infrastructure::config;
namespace log = infrastructure::log;
namespace utils = infrastructure::utils;

std::string ErrText(const base::Status& st) { return st ? "<nil>" : st.error().Text(); }

}  // namespace

dbus_conn::Reply<> Daemon::OnAuthorized(std::string code, std::string state) {
  if (auto st = sess_->DoAuthorized(code, state, hw_.ID); !st) {
    TLOG_ERROR("kvcloud.onAuthorized failed: {}", st.error().Text());
    return NewError("OnAuthorized", st.error());
  }
  RefreshAllowListAfterSignIn();
  LoadSwitcher();
  SignalEmit("LoginStatus", {dbus_conn::MakeInt32(kLoginStatusSignedIn)});
  PublishUserData();
  Spawn("kv-loginsucc", "OnAuthorized post MsgLoginSucc fail",
        [meridid = sess_->MeridID] { core::PostMsg({core::MsgLoginSucc, meridid}); });
  auto st = EmitLoginState({dbus_conn::MakeInt32(1), dbus_conn::MakeString(sess_->MeridID),
                            dbus_conn::MakeString(sess_->UID)});
  if (!st) {
    TLOG_ERROR("Failed to emit login signal, error:[{}]", st.error().Text());
    return NewError("OnAuthorized", st.error());
  }
  return {};
}

base::Status Daemon::Logout() {
  auto token = sess_->Token();
  if (!token) {
    TLOG_ERROR("Dbus Logout fail err={}", token.error().Text());
    return base::Fail(token.error());
  }
  TLOG_DEBUG("send MsgSessionClear===");
  core::PostMsg({core::MsgSessionClear, *token});
  return {};
}

dbus_conn::Reply<> Daemon::LogoutMethod() { return NewError("Logout", Logout()); }

void Daemon::SessionClear() {
  TLOG_INFO("【KVCloud】触发信号登出=====================");
  if (sess_->KVCloudToken.empty() && sess_->SessionID.empty()) {
    TLOG_WARN("KVCloudToken 和SessionID  session 被清空完毕");
    return;
  }
  const std::string token = sess_->KVCloudToken;
  const std::string session_id = sess_->SessionID;

  Spawn("kv-idlogout", "onMsgDeal  fail", [session_id] {
    const std::string oauth = config::GetString("TALVEXID_OAUTH_URI");
    utils::StringMap headers{{"Referer", oauth}};
    utils::StringMap cookies{{"kalvorine", session_id}};
    auto r = utils::HTTPCall("GET", oauth + "/oauth2/logout", &headers, nullptr, nullptr, &cookies);
    if (r) {
      TLOG_DEBUG("talvexid logout success, data:[{}]", log::Mask(*r));
    } else {
      TLOG_DEBUG("talvexid logout failed, error:[{}]", r.error().Text());
    }
  });

  if (auto st = sess_->Clear(sess_->KVCloudToken); !st) {
    TLOG_ERROR("session clear error:[{}],d.see={}", st.error().Text(), sess_->Dump());
  }
  PublishUserData();
  auto status = SignalEmit("LoginStatus", {dbus_conn::MakeInt32(kLoginStatusSignedOut)});
  TLOG_DEBUG("login KVCloudLoginStatus logout err={}", ErrText(status));
  auto state = EmitLoginState({dbus_conn::MakeInt32(2), dbus_conn::MakeString("")});
  TLOG_DEBUG("login state logout err={}", ErrText(state));
  if (!state) TLOG_ERROR("Failed to emit logout signal, error:[{}]", state.error().Text());
  RefreshSwitcher();

  Spawn("kv-cloudlogout", "onMsgDeal  fail", [token] {
    client::StringMap headers{{"token", token}};
    auto r = client::HTTPCall("GET", core::KVCloudServerAPI() + "/logout", &headers, nullptr, nullptr);
    if (!r) TLOG_DEBUG("sess call logout error:[{}]", r.error().Text());
  });
}

void Daemon::KVCloudTokenErrLogout() {
  if (!sess_->KVCloudToken.empty() || sess_->Username.empty()) return;
  sess_->Empty();
  PublishUserData();
  auto status = SignalEmit("LoginStatus", {dbus_conn::MakeInt32(kLoginStatusSignedOut)});
  TLOG_DEBUG("[KVCloudTokenErrLogout] login KVCloudLoginStatus logout err={}", ErrText(status));
  auto state = EmitLoginState({dbus_conn::MakeInt32(2), dbus_conn::MakeString("")});
  TLOG_DEBUG("[KVCloudTokenErrLogout] login state logout err={}", ErrText(state));
  if (!state) TLOG_ERROR("[KVCloudTokenErrLogout] Failed to emit logout signal, error:[{}]", state.error().Text());
}

}  // namespace talvex::service::kvcloud
