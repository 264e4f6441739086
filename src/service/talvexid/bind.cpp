// Local-user binding: a local login account (a caller-given UUID) bound to the cloud account,
// checked and unbound. The machine's QVS identity and the UUID travel RSA-encrypted with the
// account server's public key; every check also asks the settings sync for a quick run.
#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/bind_core/qvsid.h"
#include "infrastructure/bind_core/rsa_key.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"
#include "infrastructure/utils/task.h"
#include "lib/rsa/rsa.h"
#include "service/sync/quick_queue.h"
#include "service/talvexid/account_request.h"
#include "service/talvexid/talvexid.h"

namespace talvex::service::talvexid {
namespace {

namespace dc = infrastructure::dbus_conn;
namespace errno_ = infrastructure::errno_;
namespace json = infrastructure::base::json;

// Encrypts each text with the account server's current public key (fetched afresh).
base::Result<std::vector<std::string>> EncryptAll(const std::vector<std::string>& texts) {
  auto pem = infrastructure::bind_core::DoGetRSAKey();
  if (!pem) {
    TLOG_ERROR("DoGetRSAKey fail err={}", pem.error().Text());
    return base::Fail(pem.error());
  }
  // Only the public half is known here: no key-pair check.
  const lib::rsa::KeyHolder key(std::move(*pem));
  std::vector<std::string> out;
  for (const auto& text : texts) {
    auto enc = key.EncryptString(text);
    if (!enc) {
      TLOG_ERROR("sRsa.EncryptString fail err={}", enc.error().Text());
      return base::Fail(enc.error());
    }
    out.push_back(std::move(*enc));
  }
  return out;
}

base::Result<std::string> QVSID() {
  auto id = infrastructure::bind_core::GetQVSID();
  if (!id) {
    TLOG_ERROR("GetQVSID fail err={}", id.error().Text());
    return base::Fail(errno_::ErrNetworkFail);
  }
  return std::move(*id);
}

// The string member "UBID" of the answer; a payload that does not decode is an error.
base::Result<std::string> ReadUBID(const std::string& payload) {
  auto value = json::Parse(payload);
  if (!value) return base::Fail(value.error());
  if (!value->is_object() && !value->is_null()) return base::Fail("answer is not an object: " + payload);
  std::string ubid;
  if (value->is_object()) {
    if (auto st = json::ReadField(*value, "UBID", ubid); !st) return base::Fail(st.error());
  }
  return ubid;
}

base::Result<std::string> doCheckBind(const std::string& uuid) {
  auto sid = RequireSessionID();
  if (!sid) {
    TLOG_ERROR("doCheckBind sessionid is nil err=errno.ErrLoginExpired");
    return base::Fail(sid.error());
  }
  auto qvsid = QVSID();
  if (!qvsid) return base::Fail(qvsid.error());
  auto enc = EncryptAll({*qvsid, uuid});
  if (!enc) return base::Fail(enc.error());
  const nlohmann::json body = {{"QVSID", (*enc)[0]}, {"UUID", (*enc)[1]}};
  auto payload = AccountCall("POST", "/api/localbind/user/bindcheckuser", *sid, nullptr, &body);
  if (!payload) {
    TLOG_ERROR("bind check error:[{}]", payload.error().Text());
    return base::Fail(payload.error());
  }
  auto ubid = ReadUBID(*payload);
  if (!ubid) {
    TLOG_ERROR("bind check resp data unmarshal error:[{}]", ubid.error().Text());
    return base::Fail(ubid.error());
  }
  return ubid;
}

base::Result<std::string> doBind(const std::string& uuid, const std::string& name) {
  const std::string path = "/api/localbind/user/bind";
  auto sid = RequireSessionID();
  if (!sid) return base::Fail(sid.error());
  auto qvsid = QVSID();
  if (!qvsid) return base::Fail(qvsid.error());
  auto enc = EncryptAll({*qvsid, uuid});
  if (!enc) return base::Fail(enc.error());
  const nlohmann::json body = {{"QVSID", (*enc)[0]}, {"UUID", (*enc)[1]}, {"Name", name}};
  auto payload = AccountCall("POST", path, *sid, nullptr, &body);
  if (!payload) {
    TLOG_ERROR("bind local user error:[{}],uri={}", payload.error().Text(), path);
    return base::Fail(payload.error());
  }
  auto ubid = ReadUBID(*payload);
  if (!ubid) {
    TLOG_ERROR("bind local user data unmarshal error:[{}],uri={}", ubid.error().Text(), path);
    return base::Fail(errno_::ErrNetworkFail);
  }
  return ubid;
}

base::Status doUnBind(const std::string& ubid) {
  auto sid = RequireSessionID();
  if (!sid) return base::Fail(sid.error());
  auto enc = EncryptAll({ubid});
  if (!enc) return base::Fail(enc.error());
  const nlohmann::json body = {{"UBID", (*enc)[0]}};
  if (auto r = AccountCall("POST", "/api/localbind/user/unbind", *sid, nullptr, &body); !r) {
    TLOG_ERROR("unbind local user request error:[{}]", r.error().Text());
    return base::Fail(r.error());
  }
  return {};
}

// Asks the settings sync for a run, in its own task: the queue may be full and the D-Bus reply
// must not wait for the scheduler.
void RequestSync() {
  infrastructure::utils::StartTask("talvexid-quick-sync", "quick sync request fail", [] {
    TLOG_DEBUG("进入控制中心dbus接口信号触发开始....");
    sync::RequestQuickSync();
    TLOG_DEBUG("进入控制中心dbus接口信号触发结束....");
  }).Detach();
}

}  // namespace

dc::Reply<std::string> TalvexID::LocalBindCheck(std::string uuid) {
  base::Result<std::string> ubid =
      uuid.empty() ? base::Result<std::string>(base::Fail(errno_::ErrParamInvalid)) : doCheckBind(uuid);
  RequestSync();
  if (!ubid) return dc::CodedError(ubid.error());
  return std::move(*ubid);
}

dc::Reply<std::string> TalvexID::BindLocalUUid(std::string uuid, std::string name) {
  if (uuid.empty() || name.empty()) return dc::CodedError(errno_::ErrParamInvalid);
  auto ubid = doBind(uuid, name);
  if (!ubid) return dc::CodedError(ubid.error());
  TLOG_DEBUG("UUID:[{}], UBID:[{}]", uuid, *ubid);
  return std::move(*ubid);
}

dc::Reply<std::string> TalvexID::UnBindLocalUUid(std::string ubid) {
  if (ubid.empty()) return dc::CodedError(errno_::ErrParamInvalid);
  if (auto st = doUnBind(ubid); !st) return dc::CodedError(st.error());
  return ubid;
}

}  // namespace talvex::service::talvexid
