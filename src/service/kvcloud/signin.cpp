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

// Lets the log lines below print success and failure through the same format string.
std::string ErrText(const base::Status& st) { return st ? "<nil>" : st.error().Text(); }

}  // namespace

// The order of steps matters. The caller is checked before the code is used, and DoAuthorized must
// succeed before anything is refreshed or announced. A failure in either returns at once, with no
// signal sent.
dbus_conn::Reply<> Daemon::OnAuthorized(dbus_conn::Sender caller, std::string code, std::string state) {
  if (auto st = TakeSignInAnswer(caller); !st) return NewError("OnAuthorized", st.error());
  if (auto st = sess_->DoAuthorized(code, state, hw_.ID); !st) {
    TLOG_ERROR("kvcloud.onAuthorized failed: {}", st.error().Text());
    return NewError("OnAuthorized", st.error());
  }
  // Comes before LoadSwitcher, whose rebuild goes through the allow-list items. A failed refresh
  // is only logged and does not undo the sign-in.
  RefreshAllowListAfterSignIn();
  LoadSwitcher();
  SignalEmit("LoginStatus", {dbus_conn::MakeInt32(kLoginStatusSignedIn)});
  PublishUserData();
  // One copy of the session feeds both the message and the login signal, so the two carry the same
  // MeridID even if the session changes in between.
  const SessionData signed_in = sess_->Snapshot();
  Spawn("kv-loginsucc", "OnAuthorized post MsgLoginSucc fail",
        [meridid = signed_in.MeridID] { core::PostMsg({core::MsgLoginSucc, meridid}); });
  // State 1 goes out with MeridID and UID; the sign-out paths send 2 with an empty string. If this
  // signal fails, the caller gets an error although the session is already signed in.
  auto st = EmitLoginState({dbus_conn::MakeInt32(1), dbus_conn::MakeString(signed_in.MeridID),
                            dbus_conn::MakeString(signed_in.UID)});
  if (!st) {
    TLOG_ERROR("Failed to emit login signal, error:[{}]", st.error().Text());
    return NewError("OnAuthorized", st.error());
  }
  return {};
}

// Only requests the sign-out: it posts MsgSessionClear with the current token and returns, so
// success does not mean that the session has ended. Without a token the request fails and nothing
// is posted.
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
  // Cleared in one step with reading what it held: a renewal that replaced the token meanwhile
  // cannot make the clearing miss, and of several sign-outs at once only the first finds a
  // session to end.
  SessionData held;
  // The status is kept and looked at only further down. What was held still has to be signed out
  // at the servers, even when the clearing reported an error.
  const base::Status cleared = sess_->ClearHeld(held);
  // Either value alone is enough to go on. Only when both are empty is there nothing to end, and
  // then no signals are sent.
  if (held.KVCloudToken.empty() && held.SessionID.empty()) {
    TLOG_WARN("KVCloudToken 和SessionID  session 被清空完毕");
    return;
  }
  const std::string token = held.KVCloudToken;
  const std::string session_id = held.SessionID;

  // The session id is captured by value because the session no longer holds it. The outcome is
  // only logged, so the local sign-out does not depend on the server's answer.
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

  // Logged without returning, so that listeners still hear of the sign-out.
  if (!cleared) {
    TLOG_ERROR("session clear error:[{}],d.see={}", cleared.error().Text(), sess_->Read([](const SessionData& s) {
      return s.Dump();
    }));
  }
  PublishUserData();
  auto status = SignalEmit("LoginStatus", {dbus_conn::MakeInt32(kLoginStatusSignedOut)});
  TLOG_DEBUG("login KVCloudLoginStatus logout err={}", ErrText(status));
  auto state = EmitLoginState({dbus_conn::MakeInt32(2), dbus_conn::MakeString("")});
  TLOG_DEBUG("login state logout err={}", ErrText(state));
  if (!state) TLOG_ERROR("Failed to emit logout signal, error:[{}]", state.error().Text());
  // Runs after the clearing: once Token() fails, this empties the application switches in memory
  // and leaves their file alone.
  RefreshSwitcher();

  // Uses the token saved from the cleared session, since the server needs it to know which sign-in
  // to end.
  Spawn("kv-cloudlogout", "onMsgDeal  fail", [token] {
    client::StringMap headers{{"token", token}};
    auto r = client::HTTPCall("GET", core::KVCloudServerAPI() + "/logout", &headers, nullptr, nullptr);
    if (!r) TLOG_DEBUG("sess call logout error:[{}]", r.error().Text());
  });
}

// Ends a session that has a user name but no token. The test and the emptying happen inside one
// Change call, so a token stored by another thread cannot slip in between them. A session with a
// token, or one without a user name, is left as it is and nothing is announced. Unlike
// SessionClear, this sends no logout request.
void Daemon::KVCloudTokenErrLogout() {
  const bool dropped = sess_->Change([](SessionData& s) {
    if (!s.KVCloudToken.empty() || s.Username.empty()) return false;
    s.Empty();
    return true;
  });
  if (!dropped) return;
  PublishUserData();
  auto status = SignalEmit("LoginStatus", {dbus_conn::MakeInt32(kLoginStatusSignedOut)});
  TLOG_DEBUG("[KVCloudTokenErrLogout] login KVCloudLoginStatus logout err={}", ErrText(status));
  auto state = EmitLoginState({dbus_conn::MakeInt32(2), dbus_conn::MakeString("")});
  TLOG_DEBUG("[KVCloudTokenErrLogout] login state logout err={}", ErrText(state));
  if (!state) TLOG_ERROR("[KVCloudTokenErrLogout] Failed to emit logout signal, error:[{}]", state.error().Text());
}

}  // namespace talvex::service::kvcloud
