/*
 * Runs the local-account binding requests against the server named by TALVEXID_OAUTH_URI. Each
 * operation passes its values to Prepare, which fetches the public key and encrypts them, then
 * sends the result and decodes one member of the reply. A failure at any step ends the operation
 * with an error, so a returned value always comes from a decoded reply.
 */
#include "service/helper/bind.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "infrastructure/bind_core/rsa_key.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "infrastructure/utils/http.h"
#include "lib/rsa/rsa.h"
#include "service/helper/reply.h"

namespace talvex::service::helper {

namespace config = talvex::infrastructure::config;
namespace utils = talvex::infrastructure::utils;
namespace bind_core = talvex::infrastructure::bind_core;
namespace errno_ = talvex::infrastructure::errno_;

namespace {

// Keeps the address with the fields encrypted for it, so the request goes to the same server that
// supplied the key.
struct Prepared {
  std::string address;
  nlohmann::json fields;  // name -> encrypted value
};

// Fetches the key and encrypts every field on its own.
base::Result<Prepared> Prepare(std::initializer_list<std::pair<const char*, std::string_view>> fields) {
  // The address is read once and the key fetched anew for each operation; no key is kept between
  // calls.
  Prepared p{config::GetString("TALVEXID_OAUTH_URI"), nlohmann::json::object()};
  auto key = bind_core::DoGetRSAKey(p.address);
  if (!key) return base::Fail(key.error());
  const lib::rsa::KeyHolder holder(std::move(*key));
  for (const auto& [name, value] : fields) {
    // Values are encrypted separately, so the key's length limit applies to each alone: a 2048-bit
    // key takes at most 256 - 11 = 245 bytes. Field names stay readable, and the random padding
    // makes equal values encrypt differently.
    auto encrypted = holder.EncryptString(value);
    if (!encrypted) return base::Fail(encrypted.error());
    p.fields[name] = std::move(*encrypted);
  }
  return p;
}

base::Result<std::string> Post(const Prepared& p, std::string_view path) {
  return utils::HTTPCall("POST", p.address + std::string(path), nullptr, nullptr, &p.fields, nullptr);
}

}  // namespace

base::Result<bool> DoCheckQVSID(std::string_view qvsid) {
  auto p = Prepare({{"QVSID", qvsid}});
  if (!p) return base::Fail(p.error());
  // The GET request passes the fields in the fourth argument, whereas Post uses the fifth.
  auto payload = utils::HTTPCall("GET", p->address + "/api/localbind/qvsid", nullptr, &p->fields, nullptr, nullptr);
  if (!payload) {
    TLOG_ERROR("qvsid check error:[{}]", payload.error().Text());
    return base::Fail(payload.error());
  }
  bool flag = false;
  if (auto st = DecodeReplyMember(*payload, "Flag", flag); !st) {
    TLOG_ERROR("qvsid check resp data unmarshal error:[{}]", st.error().Text());
    return base::Fail(st.error());
  }
  return flag;
}

base::Result<std::string> DoCheckBind(std::string_view qvsid, std::string_view uuid) {
  auto p = Prepare({{"QVSID", qvsid}, {"UUID", uuid}});
  if (!p) return base::Fail(p.error());
  auto payload = Post(*p, "/api/localbind/user/bindcheck");
  if (!payload) {
    TLOG_ERROR("bind check error:[{}]", payload.error().Text());
    return base::Fail(payload.error());
  }
  std::string ubid;
  if (auto st = DecodeReplyMember(*payload, "UBID", ubid); !st) {
    TLOG_ERROR("bind check resp data unmarshal error:[{}]", st.error().Text());
    // The decoding error itself is returned here, while the two captcha operations replace theirs
    // with ErrNetworkFail.
    return base::Fail(st.error());
  }
  return ubid;
}

base::Result<int32_t> DoSendResetCaptcha(std::string_view ubid, std::string_view account) {
  auto p = Prepare({{"Account", account}, {"UBID", ubid}});
  if (!p) return base::Fail(p.error());
  auto payload = Post(*p, "/api/localbind/send/captcha");
  if (!payload) {
    TLOG_ERROR("send reset captcha error:[{}]", payload.error().Text());
    return base::Fail(payload.error());
  }
  int32_t cd = 0;
  if (auto st = DecodeReplyMember(*payload, "cd", cd); !st) {
    TLOG_ERROR("send reset captcha resp data unmarshal error:[{}]", st.error().Text());
    // The caller sees a reply that cannot be decoded as a network failure; the precise cause is
    // only in the log.
    return base::Fail(errno_::ErrNetworkFail);
  }
  return cd;
}

base::Result<bool> DoVerifyResetCaptcha(std::string_view ubid, std::string_view account, std::string_view code) {
  auto p = Prepare({{"Account", account}, {"Code", code}, {"UBID", ubid}});
  if (!p) return base::Fail(p.error());
  auto payload = Post(*p, "/api/localbind/valid");
  if (!payload) {
    std::printf("%s\n", payload.error().Text().c_str());
    // Stdout may be buffered when it is not a terminal, so the flush makes the line appear at
    // once.
    std::fflush(stdout);
    TLOG_ERROR("verify captcha error:[{}]", payload.error().Text());
    return base::Fail(payload.error());
  }
  bool flag = false;
  // The flag is returned only after decoding succeeds, so its initial false is never mistaken for
  // the server's answer.
  if (auto st = DecodeReplyMember(*payload, "flag", flag); !st) {
    TLOG_ERROR("verify captcha resp data unmarshal error:[{}]", st.error().Text());
    return base::Fail(errno_::ErrNetworkFail);
  }
  return flag;
}

}  // namespace talvex::service::helper
