// Account management: password check and changes, devices, verification codes, phone or e-mail,
// the linked chat platform, the profile and the account server's public key. Each method is one
// request with the common frame (account_request.h); failures reach the caller in coded form.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/bind_core/rsa_key.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"
#include "infrastructure/utils/http.h"
#include "lib/rsa/rsa.h"
#include "service/kvcloud/daemon.h"
#include "service/talvexid/account_request.h"
#include "service/talvexid/talvexid.h"

namespace talvex::service::talvexid {
namespace {

namespace dc = infrastructure::dbus_conn;
namespace errno_ = infrastructure::errno_;
namespace json = infrastructure::base::json;
namespace log = infrastructure::log;

// The payload decoded as a JSON object; a payload that is empty, not JSON or not an object (null
// reads as an empty record) is a decoding failure.
base::Result<json::Json> DecodeRecord(const std::string& payload) {
  // An answer of null becomes an empty object here, so the callers go on to their field reads.
  // Arrays, strings and numbers are valid JSON too but end in the failure below.
  auto value = json::Parse(payload);
  if (!value) return base::Fail(value.error());
  if (value->is_null()) return json::Json::object();
  if (!value->is_object()) return base::Fail(fmt::format("payload is not an object: {}", payload));
  return std::move(*value);
}

// One entry of the server's device list. The empty and zero defaults matter: a field the reader
// does not set goes out with them, since the writer below puts out the same seven keys for every
// device.
struct Device {
  std::string deviceCode, deviceModel, hostName, id, osVersion, meridid;
  int64_t deviceType = 0;
};

// Paging data of the answer. Without a "page" key all three numbers stay 0, and the output still
// carries a complete Page object.
struct Page {
  int64_t page_index = 0, page_size = 0, total = 0;
};

// {"list":[…],"Page":{…}} from the server's {"list":[…],"page":{…}}.
base::Result<std::string> DeviceListText(const json::Json& record) {
  // Keeps a missing or null list apart from an empty array. Both leave devices empty, so the
  // vector alone could not tell which of null and [] to write.
  bool list_null = true;
  std::vector<Device> devices;
  if (const auto* list = json::FindKey(record, "list"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return base::Fail("list: not an array");
    list_null = false;
    for (const auto& item : *list) {
      Device d;
      json::ObjectReader r(item);
      r.Read("deviceCode", d.deviceCode)
          .Read("deviceModel", d.deviceModel)
          .Read("deviceType", d.deviceType)
          .Read("hostName", d.hostName)
          .Read("id", d.id)
          .Read("osVersion", d.osVersion)
          .Read("meridid", d.meridid);
      // The status is read once, after the whole chain of reads. One bad entry fails the whole
      // list, so the caller gets no list with devices silently left out.
      if (auto st = r.Status(); !st) return base::Fail(st.error());
      devices.push_back(std::move(d));
    }
  }
  Page page;
  // Only a missing key skips this block. Any value that is present, null included, goes to the
  // reader, and its status decides.
  if (const auto* p = json::FindKey(record, "page"); p != nullptr) {
    json::ObjectReader r(*p);
    r.Read("page_index", page.page_index).Read("page_size", page.page_size).Read("total", page.total);
    if (auto st = r.Status(); !st) return base::Fail(st.error());
  }
  std::string items;
  if (!list_null) {
    // The array is joined by hand from finished objects, with a comma before each one but the
    // first: three devices give a,b,c and a single one gives no comma.
    for (size_t i = 0; i < devices.size(); ++i) {
      const Device& d = devices[i];
      json::ObjectWriter w;
      w.Field("deviceCode", d.deviceCode)
          .Field("deviceModel", d.deviceModel)
          .Field("deviceType", d.deviceType)
          .Field("hostName", d.hostName)
          .Field("id", d.id)
          .Field("osVersion", d.osVersion)
          .Field("meridid", d.meridid);
      if (i > 0) items.push_back(',');
      items.append(std::move(w).Finish());
    }
  }
  // The flag decides, not the item text: a missing list gives null, "list":[] gives [], and two
  // devices give [{…},{…}].
  const std::string list_text = list_null ? std::string("null") : "[" + items + "]";
  json::ObjectWriter pw;
  pw.Field("page_index", page.page_index).Field("page_size", page.page_size).Field("total", page.total);
  json::ObjectWriter w;
  // Both values are finished JSON text, so they go in raw and not as string values. The key
  // changes from the server's "page" to "Page" here.
  w.FieldRaw("list", list_text).FieldRaw("Page", std::move(pw).Finish());
  return std::move(w).Finish();
}

// The profile record in its declared key order.
base::Result<std::string> ProfileText(const json::Json& record) {
  std::string region, username, nickname, phone, email, image, enc_phone, enc_email;
  bool password_empty = false;
  json::ObjectReader r(record);
  r.Read("region", region)
      .Read("username", username)
      .Read("nickname", nickname)
      .Read("phoneNumber", phone)
      .Read("email", email)
      .Read("profileImage", image)
      .Read("passwordEmpty", password_empty)
      .Read("encryptPhoneNumber", enc_phone)
      .Read("encryptEmail", enc_email);
  // A field that cannot be read fails the whole profile; no half-filled record is written.
  if (auto st = r.Status(); !st) return base::Fail(st.error());
  // The text is rebuilt from the nine fields read above and not passed through, so a key the
  // server adds later does not reach the caller until it is added to both chains.
  json::ObjectWriter w;
  w.Field("region", region)
      .Field("username", username)
      .Field("nickname", nickname)
      .Field("phoneNumber", phone)
      .Field("email", email)
      .Field("profileImage", image)
      .Field("passwordEmpty", password_empty)
      .Field("encryptPhoneNumber", enc_phone)
      .Field("encryptEmail", enc_email);
  return std::move(w).Finish();
}

// PEM text of DER bytes under the given type, 64 base64 characters a line.
std::string EncodePEM(std::string_view type, std::string_view der) {
  const std::string b64 = lib::rsa::Base64Encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  // Near the end append copies just what is left: 100 characters give one line of 64 and one of
  // 36. A length of exactly 128 gives two lines and no empty third one.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

}  // namespace

// Sends the password for checking and returns only the "password_token" of the answer.
// UpdatePhoneEmail takes an argument of the same name.
dc::Reply<std::string> TalvexID::Checkpwd(std::string password) {
  auto sid = RequireSessionID();
  if (!sid) return dc::CodedError(sid.error());
  // The inner pair starts with a string, so nlohmann::json builds the object {"password":…} from
  // the double braces and not an array. The other request bodies and queries rely on the same
  // rule.
  const nlohmann::json body = {{"password", password}};
  auto payload = AccountCall("POST", "/api/daemon/checkpwd", *sid, nullptr, &body);
  if (!payload) {
    TLOG_ERROR("Checkpwd request error:[{}]", payload.error().Text());
    // A failed request keeps its own error, so the caller sees its code. Only an answer that
    // cannot be decoded is turned into ErrNetworkFail further down.
    return dc::CodedError(payload.error());
  }
  TLOG_DEBUG("uri={},resp={}", "/api/daemon/checkpwd", log::Mask(*payload));
  auto record = DecodeRecord(*payload);
  std::string token;
  if (record) {
    // A bad field replaces the decoded record with a failure, so a broken payload and a broken
    // token share the one error branch below.
    if (auto st = json::ReadField(*record, "password_token", token); !st) record = base::Fail(st.error());
  }
  if (!record) {
    TLOG_ERROR("checkpwd resp data unmarshal error:[{}]", record.error().Text());
    return dc::CodedError(errno_::ErrNetworkFail);
  }
  return token;
}

dc::Reply<std::string> TalvexID::DeviceList(int32_t page_index, int32_t page_size) {
  auto sid = RequireSessionID();
  if (!sid) return dc::CodedError(sid.error());
  // The page values travel as the query of a GET, which is the fourth argument of AccountCall; the
  // POST methods pass null there and a body as the fifth. Both numbers are sent as the caller gave
  // them.
  const nlohmann::json query = {{"page_index", page_index}, {"page_size", page_size}};
  auto payload = AccountCall("GET", "/api/daemon/devicelist", *sid, &query, nullptr);
  if (!payload) {
    TLOG_ERROR("devicelist request error:[{}]", payload.error().Text());
    return dc::CodedError(payload.error());
  }
  TLOG_DEBUG("resp={}", log::Mask(*payload));
  auto record = DecodeRecord(*payload);
  // DeviceListText runs only on a decoded record. Failures of either step end up in text and are
  // handled once.
  base::Result<std::string> text = record ? DeviceListText(*record) : base::Fail(record.error());
  if (!text) {
    TLOG_ERROR("devicelist resp data unmarshal error:[{}]", text.error().Text());
    return dc::CodedError(errno_::ErrNetworkFail);
  }
  return std::move(*text);
}

dc::Reply<> TalvexID::DeviceRemove(std::string id) {
  auto sid = RequireSessionID();
  if (!sid) return dc::CodedError(sid.error());
  const nlohmann::json body = {{"id", id}};
  // The answer's content is not looked at: a call that succeeds is the whole result, and a failed
  // one passes its own error on.
  if (auto r = AccountCall("POST", "/api/daemon/removedevice", *sid, nullptr, &body); !r) {
    TLOG_ERROR("removedevice request error:[{}]", r.error().Text());
    return dc::CodedError(r.error());
  }
  return {};
}

// Changes a password by sending the old one along with the new one; SetPassword sends only a new
// one. Neither comparison nor format check happens here, so a refusal comes back as the error of
// the request.
dc::Reply<> TalvexID::ResetPassword(std::string old_password, std::string password) {
  auto sid = RequireSessionID();
  if (!sid) return dc::CodedError(sid.error());
  const nlohmann::json body = {{"old_password", old_password}, {"password", password}};
  if (auto r = AccountCall("POST", "/api/daemon/resetpassword", *sid, nullptr, &body); !r) {
    TLOG_ERROR("resetpassword request error:[{}]", r.error().Text());
    return dc::CodedError(r.error());
  }
  return {};
}

dc::Reply<std::string> TalvexID::SendCode(std::string phone_or_email) {
  auto sid = RequireSessionID();
  if (!sid) return dc::CodedError(sid.error());
  const nlohmann::json body = {{"phone_or_email", phone_or_email}};
  auto payload = AccountCall("POST", "/api/daemon/sendcode", *sid, nullptr, &body);
  if (!payload) {
    TLOG_ERROR("sendcode request error:[{}]", payload.error().Text());
    return dc::CodedError(payload.error());
  }
  TLOG_DEBUG("resp={}", log::Mask(*payload));
  auto record = DecodeRecord(*payload);
  // Starts at 0, the value returned if the read succeeds without setting it.
  int64_t cd = 0;
  if (record) {
    if (auto st = json::ReadField(*record, "cd", cd); !st) record = base::Fail(st.error());
  }
  if (!record) {
    TLOG_ERROR("sendcode resp data unmarshal error:[{}]", record.error().Text());
    return dc::CodedError(errno_::ErrNetworkFail);
  }
  // The reply is built anew with the single key "cd", so an answer holding 60 there gives
  // {"cd":60} and its other keys are dropped.
  json::ObjectWriter w;
  w.Field("cd", cd);
  return std::move(w).Finish();
}

// Sends the new contact together with the code, the password token and the bind key, then renews
// the session. Unlike SendCode or MeteInfo it hands the server's payload back as it came, without
// decoding it.
dc::Reply<std::string> TalvexID::UpdatePhoneEmail(std::string phone_or_email, std::string code,
                                                  std::string password_token, std::string bind_key) {
  auto sid = RequireSessionID();
  if (!sid) return dc::CodedError(sid.error());
  const nlohmann::json body = {{"phone_or_email", phone_or_email},
                               {"code", code},
                               {"password_token", password_token},
                               {"bind_key", bind_key}};
  auto payload = AccountCall("POST", "/api/daemon/updatephoneemail", *sid, nullptr, &body);
  if (!payload) {
    TLOG_ERROR("updatephoneemail request error:[{}]", payload.error().Text());
    // The payload carried by the error is logged here too, in the same form as the success line
    // below, where "<nil>" takes the place of the error text.
    TLOG_DEBUG("updatephoneemail resp={},err={}", log::Mask(infrastructure::utils::ErrorPayload(payload.error())),
               payload.error().Text());
    return dc::CodedError(payload.error());
  }
  TLOG_DEBUG("updatephoneemail resp={},err={}", log::Mask(*payload), "<nil>");
  // The published user data follow the change; the renewal's own result does not matter here.
  (void)kvcloud::AutoRenewalSess();
  return std::move(*payload);
}

dc::Reply<> TalvexID::UnBindPlatform(std::string platform) {
  auto sid = RequireSessionID();
  if (!sid) return dc::CodedError(sid.error());
  // Only the chat platform can be unlinked; the name goes into the path, so nothing else is sent.
  if (platform != "wechat") return dc::CodedError(errno_::ErrParamsFormat);
  // The platform is part of the path, so neither query nor body is passed. The check above must
  // stay ahead of this line, because it limits what can be appended.
  if (auto r = AccountCall("POST", "/api//daemon/unbindplatform/" + platform, *sid, nullptr, nullptr); !r) {
    TLOG_ERROR("unbindplatform request error:[{}]", r.error().Text());
    // Every request failure is reported as ErrNetworkFail here, while DeviceRemove and others pass
    // the request's own error on. The real cause is found only in the log line above.
    return dc::CodedError(errno_::ErrNetworkFail);
  }
  (void)kvcloud::AutoRenewalSess();
  return {};
}

// Fetches the profile and returns it rewritten by ProfileText. A failed request and an unreadable
// answer both reach the caller as ErrNetworkFail; the two log texts tell them apart.
dc::Reply<std::string> TalvexID::MeteInfo() {
  auto sid = RequireSessionID();
  if (!sid) return dc::CodedError(sid.error());
  auto payload = AccountCall("GET", "/api/daemon/meteinfo", *sid, nullptr, nullptr);
  if (!payload) {
    TLOG_ERROR("meteinfo request error:[{}]", payload.error().Text());
    return dc::CodedError(errno_::ErrNetworkFail);
  }
  TLOG_DEBUG("resp={}", log::Mask(*payload));
  auto record = DecodeRecord(*payload);
  base::Result<std::string> text = record ? ProfileText(*record) : base::Fail(record.error());
  if (!text) {
    TLOG_ERROR("meteinfo resp data unmarshal error:[{}]", text.error().Text());
    return dc::CodedError(errno_::ErrNetworkFail);
  }
  return std::move(*text);
}

dc::Reply<> TalvexID::SetPassword(std::string password) {
  auto sid = RequireSessionID();
  if (!sid) return dc::CodedError(sid.error());
  const nlohmann::json body = {{"password", password}};
  if (auto r = AccountCall("POST", "/api/daemon/setpassword", *sid, nullptr, &body); !r) {
    TLOG_ERROR("SetPasswordLogic request error:[{}]", r.error().Text());
    return dc::CodedError(r.error());
  }
  return {};
}

// Returns the public key in one fixed PEM form. The fetched text is reduced to the DER bytes of
// its first PEM block and encoded again, so further blocks, the original label and the original
// line lengths do not reach the caller.
dc::Reply<std::string> TalvexID::GetRSAKey() {
  auto pem = infrastructure::bind_core::DoGetRSAKey();
  if (!pem) return dc::CodedError(pem.error());
  auto der = lib::rsa::FirstPEMBlock(*pem);
  if (!der) return dc::CodedError(base::Error("system error"));
  std::string text = EncodePEM("PUBLIC KEY", *der);
  TLOG_INFO("rsa public key={}", text);
  return text;
}

}  // namespace talvex::service::talvexid
