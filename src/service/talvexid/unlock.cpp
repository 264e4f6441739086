// Device unlock (developer mode through the open API and the system helper) and the privacy
// consents, which the helper keeps.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "infrastructure/config/settings.h"
#include "infrastructure/developermode/errcode.h"
#include "infrastructure/helper/helper.h"
#include "infrastructure/log/log.h"
#include "infrastructure/utils/http_client.h"
#include "infrastructure/utils/task.h"
#include "service/talvexid/talvexid.h"

namespace talvex::service::talvexid {
namespace {

namespace dc = infrastructure::dbus_conn;
namespace dm = infrastructure::developermode;
namespace utils = infrastructure::utils;

constexpr int kTokenTries = 10;
constexpr int32_t kErrorTypeUnlock = 1;

// POST OPENAPI_QVS_API + "/unlock/v1" with the hardware JSON; the raw body of a 200 answer.
base::Result<std::vector<uint8_t>> doUnlockRequest(const std::string& hardware_json, const std::string& token) {
  utils::HttpRequest req;
  req.method = "POST";
  req.url = infrastructure::config::GetString("OPENAPI_QVS_API") + "/unlock/v1";
  if (!utils::ValidHeaderValue(token)) {
    base::Error err("invalid access token");
    fmt::print("Failed to make post request: {}\n", err.Text());
    return base::Fail(err);
  }
  req.headers = {{"Content-Type", "application/json"}, {"Access-Token", token}};
  req.body = hardware_json;
  req.send_body = true;
  utils::HttpResponse resp = utils::DefaultHttpClient().Do(req);
  if (!resp.transport_ok && !resp.got_head) {
    TLOG_WARN("Failed to send post request:{}", resp.error);
    return base::Fail(resp.error);
  }
  if (resp.status != 200) {
    // Only the bodies of 200 answers are read; the status stands for the refusal.
    std::string text = resp.body.empty() ? fmt::format("status {}", resp.status) : resp.body;
    TLOG_WARN("Failed to send post request, response:{}", text);
    return base::Fail(text);
  }
  // A body that could not be read whole is taken as empty.
  if (!resp.transport_ok) return std::vector<uint8_t>{};
  return std::vector<uint8_t>(resp.body.begin(), resp.body.end());
}

}  // namespace

void TalvexID::SetTokenRetryPause(std::chrono::milliseconds pause) {
  std::lock_guard lock(mu_);
  token_retry_pause_ = pause;
}

void TalvexID::unlockTask() {
  const std::string hardware_json = hardware_.Bytes();
  if (hardware_json.empty()) {
    TLOG_WARN("No hardware data found:{}", "empty hardware record");
    emitErrorSignal(kErrorTypeUnlock, dm::ErrGetHardwareInfo.String());
    return;
  }
  std::chrono::milliseconds pause;
  {
    std::lock_guard lock(mu_);
    pause = token_retry_pause_;
  }
  for (int i = 0; i < kTokenTries; ++i) {
    if (!GenerateToken().empty()) break;
    std::this_thread::sleep_for(pause);
  }
  const std::string token = GenerateToken();
  auto body = doUnlockRequest(hardware_json, token);
  if (!body) {
    TLOG_WARN("Failed to send request:{}", body.error().Text());
    emitErrorSignal(kErrorTypeUnlock, dm::ErrSendNetworkRequest.String());
    return;
  }
  if (auto st = infrastructure::helper::EnableDeveloperMode(*body); !st) {
    TLOG_WARN("Failed to enable developer mode:{}", st.error().Text());
    emitErrorSignal(kErrorTypeUnlock, st.error().Text());
  }
  // On success the helper announces DeveloperMode and the helper watcher follows it.
}

dc::Reply<> TalvexID::UnlockDevice() {
  if (!isUserValid()) return NewError("UnlockDevice", base::Error(dm::ErrNotLogin.String()));
  if (DeviceUnlocked()) return {};
  auto self = shared_from_this();
  utils::StartTask("talvexid-unlock", "unlock device fail", [self] { self->unlockTask(); }).Detach();
  return {};
}

dc::Reply<bool> TalvexID::HasConfirmPrivacy(std::string key) {
  auto has = infrastructure::helper::HasConfirmPrivacy(key);
  if (!has) return NewError("HasConfirmPrivacy", base::Error(has.error().Text()));
  return *has;
}

dc::Reply<> TalvexID::ConfirmPrivacy(std::string key) {
  if (auto st = infrastructure::helper::ConfirmPrivacy(key); !st) {
    return NewError("ConfirmPrivacy", base::Error(st.error().Text()));
  }
  return {};
}

}  // namespace talvex::service::talvexid
