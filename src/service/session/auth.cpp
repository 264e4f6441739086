// Token rules of the session record: expiry, handing out the token, authorization with a sign-in
// code and renewal.
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"
#include "infrastructure/utils/http.h"
#include "service/core/api.h"
#include "service/core/msg.h"
#include "service/kvcloud/client/http.h"
#include "service/session/refresh.h"
#include "service/session/session.h"

namespace talvex::service::session {

namespace errno_ = infrastructure::errno_;
namespace utils = infrastructure::utils;

bool SessionData::IsExpired() const {
  std::unique_lock lock(SessionLock());
  return isExpiredLocked();
}

bool SessionData::isExpiredLocked() const {
  if (OpenID.empty()) return true;
  constexpr auto kMargin = std::chrono::nanoseconds(60);
  // The zero time (and anything as early) has no "60 ns before" within the clock's range.
  if (Expiry <= TimePoint::min() + kMargin) return true;
  return clock_->Now() > Expiry - kMargin;
}

base::Result<std::string> SessionData::Token() {
  std::string token;
  bool expired = false;
  std::string dump;
  {
    std::unique_lock lock(SessionLock());
    token = KVCloudToken;
    expired = isExpiredLocked() && !token.empty();
    if (expired) dump = Dump(true);
  }
  // Posted without the lock: the sign-out processing that reads the queue takes it.
  if (expired) {
    TLOG_DEBUG("kvcloud token is expired. {} send MsgSessionClear===", dump);
    core::PostMsg({core::MsgSessionClear, token});
    return base::Fail(errno_::ErrLoginExpired);
  }
  if (!token.empty()) return token;
  TLOG_DEBUG("sd.KVCloudToken is nil");
  return base::Fail(errno_::ErrParamInvalid);
}

base::Status SessionData::DoAuthorized(std::string_view code, std::string_view state, std::string_view machine_id) {
  utils::StringMap headers{{"X-Machine-ID", std::string(machine_id)}};
  nlohmann::json body = {{"code", code}, {"state", state}};
  auto payload = utils::HTTPCall("POST", core::KVCloudServerAPI() + "/login", &headers, nullptr, &body, nullptr);
  if (!payload) {
    TLOG_ERROR("session doAuthorized error:[{}] ", payload.error().Text());
    return base::Fail(payload.error());
  }
  // Update decodes into a copy, so a bad answer leaves the record as it was.
  return Update([&](SessionData& s) -> base::Status {
    if (auto st = s.FromJSON(*payload); !st) {
      TLOG_ERROR("session unmarshal error:[{}] ", st.error().Text());
      return st;
    }
    s.KVCloudLogin = true;
    return {};
  });
}

base::Status SessionData::RefreshSession() {
  auto token = Token();
  if (!token) return base::Fail(token.error());

  const std::string session_id = Read([](const SessionData& s) { return s.SessionID; });
  utils::StringMap headers{{"token", *token}, {"X-Session-id", session_id}};
  const std::string url = core::KVCloudServerAPI() + "/refresh";
  TLOG_DEBUG("refresh uri={},head={}", infrastructure::log::MaskURL(url), infrastructure::log::MaskMap(headers));

  const auto started = std::chrono::steady_clock::now();
  auto payload = kvcloud::client::HTTPCall("GET", url, &headers, nullptr, nullptr);
  if (!payload) {
    TLOG_ERROR("refresh sess call error:[{}]", payload.error().Text());
    return base::Fail(payload.error());
  }
  TLOG_DEBUG("RefreshSession 耗时={}",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  auto answer = RefreshSessData::Decode(*payload);
  if (!answer) {
    TLOG_ERROR("refresh sess unmarshal error:[{}]", answer.error().Text());
    return base::Fail(answer.error());
  }
  if (answer->Token.empty()) {
    TLOG_ERROR("refresh sess fail token is nil");
    return {};
  }
  bool changed = false;
  auto st = Update([&](SessionData& s) -> base::Status {
    // Signed out, signed in anew or renewed by another caller while the request ran: the answer
    // belongs to a token the record no longer holds and must not bring a signed-out session back.
    if (s.KVCloudToken != *token) {
      changed = true;
      return base::Fail("session changed during renewal");
    }
    s.KVCloudToken = answer->Token;
    s.Expiry = answer->Expiry;
    s.FileSzMax = answer->FileSzMax;
    s.RefreshCycle = answer->RefreshCycle;
    s.Username = answer->Info.UserName;
    s.Nickname = answer->Info.NickName;
    s.ProfileImage = answer->Info.ProfileImage;
    s.Region = answer->Info.Region;
    s.Email = answer->Info.Email;
    s.Phone = answer->Info.Phone;
    s.WechatNickname = answer->Info.WechatName;
    s.RefreshSessionTime = s.clock_->Now();
    return {};
  });
  if (changed) {
    TLOG_WARN("refresh sess answer dropped: the session changed during renewal");
    return st;
  }
  if (!st) {
    TLOG_ERROR("refresh sess save error:[{}]", st.error().Text());
    return st;
  }
  return {};
}

}  // namespace talvex::service::session
