#pragma once
// The local-binding requests any program on the system bus may make through the helper. They send
// no session; every value goes out encrypted on its own with the account server's public key
// (fetched afresh for each request; a failure there is returned as it is).
#include <cstdint>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::service::helper {

namespace base = talvex::infrastructure::base;

// GET "/api/localbind/qvsid" with query QVSID: whether the server knows the identity ("Flag").
base::Result<bool> DoCheckQVSID(std::string_view qvsid);

// POST "/api/localbind/user/bindcheck" {"QVSID","UUID"}: the binding id of a local user ("UBID").
base::Result<std::string> DoCheckBind(std::string_view qvsid, std::string_view uuid);

// The bus form of a failed DoSendResetCaptcha: an error reply, the number -1 is never sent.
inline constexpr int32_t kSendResetCaptchaFailed = -1;

// POST "/api/localbind/send/captcha" {"Account","UBID"}: seconds until another code may be sent
// ("cd"). An answer that does not decode gives ErrNetworkFail (7506).
base::Result<int32_t> DoSendResetCaptcha(std::string_view ubid, std::string_view account);

// POST "/api/localbind/valid" {"Account","Code","UBID"}: whether the code is right ("flag"). An
// answer that does not decode gives ErrNetworkFail (7506).
base::Result<bool> DoVerifyResetCaptcha(std::string_view ubid, std::string_view account, std::string_view code);

}  // namespace talvex::service::helper
