#pragma once
// The message sequence file: per account (OpenID) the id of the last server message handled.
#include <cstdint>
#include <filesystem>
#include <string>

#include "infrastructure/base/error.h"

namespace talvex::service::kvcloud {

// The file: /var/log/talvex-talvexid-daemon/id for the superuser (under the system root), else
// HOME/.cache/talvex/talvex-talvexid-daemon/seqid/id.
std::filesystem::path SeqIDPath();

// The last handled id of the account, 0 when none.
infrastructure::base::Result<int64_t> SeqID(const std::string& openid);
// Sets the account's last handled id, keeping every other account's. Written through a temporary
// name: the file holds the old or the new content, never a part.
infrastructure::base::Status SeqIDSave(const std::string& openid, int64_t id);

}  // namespace talvex::service::kvcloud
