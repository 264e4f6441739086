/*
 * Fetches an RSA key in PEM form from the account server: the address yields a Referer header, the
 * GET answer is stripped of its JSON quotes, and the rest is base64-decoded. A failing step is
 * logged and returned at once, and the later steps don't run.
 */
#include "infrastructure/bind_core/rsa_key.h"

#include <algorithm>

#include <fmt/format.h>

#include "infrastructure/config/settings.h"
#include "infrastructure/log/log.h"
#include "infrastructure/utils/http.h"
#include "lib/rsa/rsa.h"

namespace talvex::infrastructure::bind_core {

base::Result<std::string> Referrer(std::string_view address) {
  const size_t sep = address.find("//");
  if (sep == std::string_view::npos) {
    return base::Fail(fmt::format("invalid account server address \"{}\": no \"//\"", address));
  }
  const std::string_view rest = address.substr(sep + 2);
  const std::string_view host = rest.substr(0, rest.find('/'));
  return fmt::format("{}//{}", address.substr(0, sep), host);
}

base::Result<std::string> DoGetRSAKey(std::string_view address) {
  auto referrer = Referrer(address);
  if (!referrer) {
    TLOG_ERROR("get RSA key error:[{}]", referrer.error().Text());
    return base::Fail(referrer.error());
  }
  const utils::StringMap headers{{"Referer", *referrer}};
  auto payload = utils::HTTPCall("GET", fmt::format("{}/api/key", address), &headers, nullptr, nullptr, nullptr);
  if (!payload) {
    TLOG_ERROR("get RSA key error:[{}]", payload.error().Text());
    return base::Fail(payload.error());
  }
  std::string text = std::move(*payload);
  // Standard base64 has no quote character, so dropping every quote leaves the key data itself
  // untouched.
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  auto pem = lib::rsa::Base64Decode(text);
  if (!pem) {
    TLOG_ERROR("base64 decode RSA key error:[{}]", pem.error().Text());
    return base::Fail(pem.error());
  }
  return std::move(*pem);
}

base::Result<std::string> DoGetRSAKey() { return DoGetRSAKey(config::GetString("TALVEXID_OAUTH_URI")); }

}  // namespace talvex::infrastructure::bind_core
