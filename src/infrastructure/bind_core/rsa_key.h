#pragma once
// The account server's RSA public key, fetched afresh for every use (never cached).
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::bind_core {

// The "Referer" of an address: its scheme part, "//" and host part, without any path
// ("https://id.example:8443/base/x" -> "https://id.example:8443"). An address without "//" is an
// error.
base::Result<std::string> Referrer(std::string_view address);

// GET address + "/api/key" through the account-server variant with the Referer header. The
// payload is a JSON string holding the key's PEM text in standard base64; the result is that PEM
// text (what the RSA library's Encrypt takes).
base::Result<std::string> DoGetRSAKey(std::string_view address);

// The same against the account server of the settings (TALVEXID_OAUTH_URI).
base::Result<std::string> DoGetRSAKey();

}  // namespace talvex::infrastructure::bind_core
