#pragma once
// The sign-in call: hands the outside sign-in client (com.talvex.talvexid.Client on the session bus)
// the bus coordinates of the cloud-service object and the parameters of an authorization-code
// request. The client reports back on that object with OnAuthorized (code, state) or OnCancel.
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::service::core {

inline constexpr std::string_view kSignInClientName = "com.talvex.talvexid.Client";
inline constexpr std::string_view kSignInClientPath = "/com/talvex/talvexid/Client";
inline constexpr std::string_view kSignInClientInterface = "com.talvex.talvexid.Client";

// The cloud-service object's coordinates as registered with the sign-in client.
inline constexpr std::string_view kKVCloudName = "com.talvex.kvcloud.Daemon";
inline constexpr std::string_view kKVCloudPath = "/com/talvex/kvcloud/Daemon";
inline constexpr std::string_view kKVCloudInterface = "com.talvex.kvcloud.Daemon";

// Register (kvcloud.ClientID, bus name, path, interface), then Authorize (kvcloud.ClientID,
// kvcloud.Scope, kvcloud.Server + "/oauth/callback", kvcloud.State), each waiting for its reply.
// The first failing call ends the sign-in with its error.
infrastructure::base::Status DoLogin();

}  // namespace talvex::service::core
